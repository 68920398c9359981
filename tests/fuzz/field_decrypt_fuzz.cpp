// Feeds arbitrary stored values to the field decryptor, in every form
// (8-bit and UTF-16 hexadecimal text, bytes, a large object in pieces),
// header mode, cipher, format and hash action. A value must either decrypt
// (the plaintext no longer than what came in) or fail with one of the
// decryptor's own errors (or, for a large object whose stored bytes claim a
// compressed form they do not have, the large object's own); never a crash,
// an over-read or another error.
//
// Input: byte 0 selects form (bits 0-1), header mode (bits 2-3), cipher
// (bits 4-5: AES-256, Blowfish, the authenticated mode, RC4) and hash
// action (bits 6-7); byte 1 puts a tag in front (bit 6: the classic tag,
// bit 5: the authenticated one), writes text forms as the raw bytes instead
// of their hexadecimal digits (bit 7) and sets the piece size of a large
// object (bits 0-4). The rest is the value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <lumokit/data/KxBlob.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/encryption/KxEncryption.h>

using namespace lumo;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool KnownError(const Exception& e) {
  const std::string m = e.what();
  return m == "Invalid encrypted data size" || m == "Encrypted data is corrupt - Invalid encrypted data" ||
         m == "Encrypted data is corrupt - Invalid hash" ||
         m == "Encrypted data is corrupt - Odd length of UTF-16 text";
}

TKxEncryptor& Encryptor(int algorithm) {
  static TKxEncryptor encryptors[4];
  static bool ready = false;
  if (!ready) {
    const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const TKxEncryptionAlgorithm algorithms[4] = {eaAES256, eaBlowfish, eaXChaCha20Poly1305, eaRC4};
    for (int i = 0; i < 4; ++i) {
      encryptors[i].SetEncryptionAlgorithm(algorithms[i]);
      encryptors[i].SetKey(key, 32);
    }
    ready = true;
  }
  return encryptors[algorithm];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int form = data[0] & 3;
  const int header = (data[0] >> 2) & 3;
  TKxEncryptor& e = Encryptor((data[0] >> 4) & 3);
  e.SetDataHeader(header == 3 ? ehTagAndHash : static_cast<TKxEncDataHeader>(header));
  e.SetInvalidHashAction(static_cast<TKxInvalidHashAction>((data[0] >> 6) % 3));
  std::vector<std::uint8_t> value;
  if (data[1] & 0x40)
    value.assign(KEY_GUID, KEY_GUID + KEY_GUID_LEN);
  else if (data[1] & 0x20)
    value.assign(AEAD_TAG, AEAD_TAG + KEY_GUID_LEN);
  value.insert(value.end(), data + 2, data + size);
  const bool raw = (data[1] & 0x80) != 0;

  try {
    if (form == 3) {
      auto blob = NewShared<TCompressedBlob>();
      const std::size_t piece = 1 + (data[1] & 31) * 9u;
      for (std::size_t off = 0; off < value.size(); off += piece) {
        const std::size_t n = std::min(piece, value.size() - off);
        TPiecePtr p = TKxBlobData::AllocPiece(static_cast<std::int64_t>(n));
        std::memcpy(PieceData(p.get()), value.data() + off, n);
        p->Used = static_cast<std::int64_t>(n);
        blob->Data()->AppendPiece(std::move(p));
      }
      std::int64_t n = 0;
      e.Decrypt(blob.Get(), dtBlob, n);
      Check(n >= 0 && n <= static_cast<std::int64_t>(value.size()));
      Check(n == 0 || blob->Size() == n);
      return 0;
    }
    // The value as the record store holds it: text with a terminator.
    static const char digits[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> buffer;
    for (std::uint8_t b : value) {
      const std::uint8_t chars[2] = {static_cast<std::uint8_t>(digits[b >> 4]),
                                     static_cast<std::uint8_t>(digits[b & 15])};
      if (form == 2) {
        buffer.push_back(b);
        continue;
      }
      for (int i = 0; i < (raw ? 1 : 2); ++i) {
        buffer.push_back(raw ? b : chars[i]);
        if (form == 1) buffer.push_back(0);
      }
    }
    const std::size_t length = buffer.size();
    buffer.resize(length + 2, 0);
    std::int64_t n = static_cast<std::int64_t>(length);
    const std::uint16_t type = form == 0 ? dtString : form == 1 ? dtWideString : dtBytes;
    e.Decrypt(buffer.data(), type, n);
    Check(n >= 0 && n <= static_cast<std::int64_t>(length));
    Check(buffer[length] == 0 && buffer[length + 1] == 0);  // nothing written past the value
  } catch (const Exception& ex) {
    // A large object whose stored bytes claim to be compressed and are not
    // is refused by the large object itself, before any decryption.
    const std::string m = ex.what();
    const bool damagedCompressed =
        form == 3 && value.size() > CCompressBlobHeaderSize &&
        std::memcmp(value.data(), CCompressBlobHeaderGuid, CCompressBlobHeaderGuidSize) == 0 &&
        (m == "Invalid compressed blob data" || m == "Invalid uncompressed blob size");
    Check(KnownError(ex) || damagedCompressed);
  }
  return 0;
}
