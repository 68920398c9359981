/*
 * Encrypts and decrypts single field values in two formats. The classic format runs a TKxCipher in
 * CBC under a random IV over a body holding a marker, the plaintext length, random padding and an
 * optional digest. The authenticated format uses libsodium's XChaCha20-Poly1305, with the value's
 * header and a column binding as associated data. Encrypt picks the format from
 * FEncryptionAlgorithm; Decrypt strips the hexadecimal text form of string values, reads the tag
 * at the head and routes each value by it, so one encryptor reads both formats. Keys come from
 * SetKey or from the password (SHA-1 and MD5 digests for the classic ciphers, Argon2id with a salt
 * for the authenticated mode), are cached, and are dropped when a setting they rest on changes.
 * Bound methods reach the encryptor through a shared pointer that the destructor clears.
 */
#include <lumokit/encryption/KxEncryption.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <lumokit/core/CodePages.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/Utf16Length.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/encryption/KxCipher.h>

namespace lumo {

namespace {

// Written into the first four bytes of every classic body, ahead of the plaintext length.
constexpr std::uint32_t Marker = 0xBAADF00D;
// Bytes an authenticated value adds to its plaintext: the header (tag, nonce, length) plus the
// Poly1305 MAC.
constexpr int AeadOverhead = AEAD_HEADER_LEN + AEAD_MAC_LEN;

[[noreturn]] void InvalidSize() { throw Exception("Invalid encrypted data size"); }

[[noreturn]] void OddUtf16() { throw EInvalidEncData("Encrypted data is corrupt - Odd length of UTF-16 text"); }

// Runs sodium_init once per process, through the function-local static; if it failed, every later
// call throws again instead of retrying.
void SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Exception("libsodium could not be initialised");
}

// Skips the call for zero bytes; any failure of OpenSSL's generator throws, so no caller ever
// proceeds with an unfilled IV, nonce or salt.
void RandomBytes(std::uint8_t* out, std::size_t n) {
  if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) throw Exception("OpenSSL: no random bytes");
}

// Little-endian whatever the host order, so the length fields read the same on every platform.
std::uint32_t ReadLE32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLE32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when the process code page resolves to 65001, the UTF-8 page; then narrow text bytes are
// already UTF-8 and need no conversion.
bool Utf8IsProcessPage() noexcept { return ResolveCodePage(DefaultCodePage()) == 65001; }

// ---- hexadecimal text -------------------------------------------------------------------------

constexpr char HexDigits[] = "0123456789ABCDEF";

// Decoding tables: a digit's value shifted into the high or the low nibble,
// 0x100 for a character that is not a hexadecimal digit.
constexpr std::uint16_t NotHex = 0x100;
// Built at compile time; OR-ing the high table entry of one character with the low table entry of
// the next gives the byte, and the 0x100 bit survives whenever either character is invalid.
struct THexTables {
  std::uint16_t Hi[256];
  std::uint16_t Lo[256];
  constexpr THexTables() : Hi(), Lo() {
    for (int i = 0; i < 256; ++i) Hi[i] = Lo[i] = NotHex;
    for (int i = 0; i < 16; ++i) {
      // The lower-case letters are entered first; upper case is then copied 32 codes below, e.g.
      // 'b' gives Hi 0xB0 and Lo 0x0B, and 'B' gets the same.
      const int c = i < 10 ? '0' + i : 'a' + i - 10;
      Hi[c] = static_cast<std::uint16_t>(i << 4);
      Lo[c] = static_cast<std::uint16_t>(i);
      if (i >= 10) {
        Hi[c - 32] = Hi[c];  // upper case
        Lo[c - 32] = Lo[c];
      }
    }
  }
};
// Built once at compile time; the scalar decoders below look characters up in it.
constexpr THexTables Hex;

#ifdef __SSE2__
// Sixteen characters to their nibble values; false when one is not a
// hexadecimal digit.
inline bool Nibbles(__m128i c, __m128i& values) noexcept {
  // Unsigned wrap-around makes the test one comparison: c - '0' is at most 9 only for '0'..'9';
  // anything below '0' wraps to a large value.
  const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  // OR with 0x20 folds upper case to lower, so 'F' (0x46) becomes 'f' and then 5 after subtracting
  // 'a'; only 0..5 passes, which rejects other letters.
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  // Digits keep their value, letters get 10 added, so 'F' yields 15; lanes that are neither become
  // 0 but fail the mask below.
  values = _mm_or_si128(_mm_and_si128(isDigit, digit),
                        _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  // Each of the 16 lanes must be a digit or a letter; one bad character anywhere makes the whole
  // call return false.
  return _mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) == 0xFFFF;
}

// Eight pairs of nibble values (16-bit lanes: high nibble in the low byte)
// to eight bytes in the low half.
inline __m128i JoinNibbles(__m128i values) noexcept {
  // Lanes are little-endian, so the first character's nibble sits in the low byte: for "3A" the
  // lane is 0x0A03, giving 0x30 here and 0x0A from the shift below, joined to 0x3A.
  const __m128i hi = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x000F)), 4);
  const __m128i lo = _mm_srli_epi16(values, 8);
  return _mm_or_si128(hi, lo);
}
#endif

// 8-bit hexadecimal text of `chars` characters decoded into `out`, which may
// be the text itself (bytes are written only after the characters they come
// from were read); false for an odd length or a character that is not a
// hexadecimal digit.
bool DecodeHex(const std::uint8_t* text, std::size_t chars, std::uint8_t* out) noexcept {
  // An odd count cannot pair up into bytes.
  if (chars % 2 != 0) return false;
  std::size_t i = 0;
#ifdef __SSE2__
  // 32 characters per step yield 16 bytes; out + i / 2 never passes text + i + 32, so the in-place
  // write never clobbers unread characters.
  for (; i + 32 <= chars; i += 32) {
    __m128i a, b;
    if (!Nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), a) ||
        !Nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 16)), b))
      return false;
    // Every joined lane is at most 0xFF, so the saturating pack keeps the values exactly and just
    // drops the zero high bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(JoinNibbles(a), JoinNibbles(b)));
  }
#endif
  // Branch-free tail: invalid characters are only remembered in `bad`, and garbage bytes written
  // meanwhile are irrelevant because the call then returns false.
  unsigned bad = 0;
  for (; i < chars; i += 2) {
    const unsigned v = Hex.Hi[text[i]] | Hex.Lo[text[i + 1]];
    bad |= v;
    out[i / 2] = static_cast<std::uint8_t>(v);
  }
  // The 0x100 bit of any lookup marks a character that was not a hexadecimal digit.
  return (bad & NotHex) == 0;
}

// The same for UTF-16 (little-endian) text of `units` characters.
bool DecodeHexWide(const std::uint8_t* text, std::size_t units, std::uint8_t* out) noexcept {
  // The count is in UTF-16 units, two bytes each.
  if (units % 2 != 0) return false;
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i highBytes = _mm_set1_epi16(static_cast<short>(0xFF00));
  // 16 units (32 bytes) per step decode to 8 bytes.
  for (; i + 16 <= units; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i + 16));
    // Every unit must have a zero high byte; a non-ASCII unit fails here even if its low byte is a
    // digit.
    const __m128i high = _mm_and_si128(_mm_or_si128(a, b), highBytes);
    __m128i values;
    // With the high bytes zero, the saturating pack just gathers the 16 low bytes, which are
    // checked as 8-bit characters.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF ||
        !Nibbles(_mm_packus_epi16(a, b), values))
      return false;
    // Only the low 8 bytes are stored; the second operand of the pack only fills the discarded
    // half.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i / 2), _mm_packus_epi16(JoinNibbles(values), values));
  }
#endif
  unsigned bad = 0, high = 0;
  for (; i < units; i += 2) {
    const std::uint8_t* p = text + 2 * i;
    // p[1] and p[3] are the high bytes of the two units; any nonzero one invalidates the text.
    high |= p[1] | p[3];
    const unsigned v = Hex.Hi[p[0]] | Hex.Lo[p[2]];
    bad |= v;
    out[i / 2] = static_cast<std::uint8_t>(v);
  }
  return (bad & NotHex) == 0 && high == 0;
}

// Classic and authenticated results as uppercase hexadecimal text for the two text types (two
// characters per byte), raw bytes otherwise; size becomes the result's length in characters for
// text, in bytes for binary.
Variant ResultForm(const std::uint8_t* data, std::size_t n, std::uint16_t dataType, std::int64_t& size) {
  switch (dataType) {
    case dtString: {
      std::string text(2 * n, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = HexDigits[data[i] >> 4];
        text[2 * i + 1] = HexDigits[data[i] & 15];
      }
      size = static_cast<std::int64_t>(text.size());
      return Variant(std::move(text));
    }
    case dtWideString: {
      std::u16string text(2 * n, u'\0');
      for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = static_cast<char16_t>(HexDigits[data[i] >> 4]);
        text[2 * i + 1] = static_cast<char16_t>(HexDigits[data[i] & 15]);
      }
      size = static_cast<std::int64_t>(text.size());
      return Variant(std::move(text));
    }
    default:
      size = static_cast<std::int64_t>(n);
      return Variant::FromBytes(data, n);
  }
}

enum class TTag { None, Classic, Aead };

// Tells the two encrypted formats apart by their first KEY_GUID_LEN bytes; anything shorter is
// untagged.
TTag TagOf(const std::uint8_t* head, std::int64_t size) noexcept {
  if (size < KEY_GUID_LEN) return TTag::None;
  if (std::memcmp(head, KEY_GUID, KEY_GUID_LEN) == 0) return TTag::Classic;
  if (std::memcmp(head, AEAD_TAG, KEY_GUID_LEN) == 0) return TTag::Aead;
  return TTag::None;
}

// Calls f(pointer, count) for the parts of the logical range [from, to) of
// a plain data object, piece by piece.
template <class F>
void ForSpans(TKxBlobData& data, std::int64_t from, std::int64_t to, F f) {
  // pos is the logical offset of the current piece. E.g. with pieces of 10 and 10 used bytes and
  // the range [8, 14), f gets the last 2 bytes of the first piece and the first 4 of the second.
  std::int64_t pos = 0;
  for (int i = 0; i < data.PieceCount() && pos < to; ++i) {
    TPieceHeader* piece = data.Pieces(i);
    const std::int64_t used = piece->Used;
    const std::int64_t s = std::max(from, pos), e = std::min(to, pos + used);
    if (s < e) f(PieceData(piece) + (s - pos), static_cast<std::size_t>(e - s));
    pos += used;
  }
}

// Replaces a blob's content with plain bytes, keeping their meaning (a
// compressing blob wraps content that itself looks compressed).
void StorePlain(TBlob& blob, const std::uint8_t* data, std::int64_t size) {
  // The new content goes through a fresh blob of the same Unicode kind and is assigned in, rather
  // than overwriting the blob's own data in place.
  auto plain = NewShared<TBlob>(blob.IsUnicode());
  if (size > 0) plain->Write(0, size, data);
  blob.Assign(*plain);
}

}  // namespace

// ---- hashes -------------------------------------------------------------------------------------

class TKxEncryptor::THash {
 public:
  // FMD is fetched first; if the context cannot be made, the destructor will not run for this
  // half-built object, so the digest is freed here.
  explicit THash(const char* name) : FMD(Fetch(name)), FCtx(EVP_MD_CTX_new()) {
    if (!FCtx) {
      EVP_MD_free(FMD);
      throw Exception("OpenSSL: digest context");
    }
    // Bytes of one digest, taken from the fetched digest.
    FLength = EVP_MD_get_size(FMD);
  }
  ~THash() {
    EVP_MD_CTX_free(FCtx);
    EVP_MD_free(FMD);
  }
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;

  int Length() const noexcept { return FLength; }
  void Init() {
    if (EVP_DigestInit_ex2(FCtx, FMD, nullptr) != 1) throw Exception("OpenSSL: digest init");
  }
  void Update(const void* data, std::size_t n) {
    if (n > 0 && EVP_DigestUpdate(FCtx, data, n) != 1) throw Exception("OpenSSL: digest update");
  }
  void Final(std::uint8_t* out) {
    if (EVP_DigestFinal_ex(FCtx, out, nullptr) != 1) throw Exception("OpenSSL: digest final");
  }
  // Restarts the context each time, so one THash serves any number of values in turn.
  void Digest(const void* data, std::size_t n, std::uint8_t* out) {
    Init();
    Update(data, n);
    Final(out);
  }

 private:
  // Fetched explicitly once: a digest found by name is fetched again by
  // every EVP_DigestInit_ex2 (a name search under a lock per value).
  static EVP_MD* Fetch(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) throw Exception(std::string("OpenSSL: no digest ") + name);
    return md;
  }
  EVP_MD* FMD;
  EVP_MD_CTX* FCtx;
  int FLength = 0;
};

// ---- TKxEncryptor -------------------------------------------------------------------------------

TKxEncryptor::TKxEncryptor()
    : FHashSHA1(std::make_unique<THash>("SHA1")),
      FHashMD5(std::make_unique<THash>("MD5")),
      FOpsLimit(crypto_pwhash_OPSLIMIT_MODERATE),
      FMemLimit(crypto_pwhash_MEMLIMIT_MODERATE),
      FLife(std::make_shared<TKxEncryptor*>(this)) {
  // libsodium picks its fastest implementations here.
  SodiumReady();
  // SHA-1 until CheckEncryptor picks the hash from FHashAlgorithm.
  FHash = FHashSHA1.get();
}

// Bound methods still holding FLife see null from now on and throw "Encryptor is not defined"
// instead of using a dead object.
TKxEncryptor::~TKxEncryptor() {
  Destroying();
  *FLife = nullptr;
  // Key material and the scratch buffer are cleansed, not just released.
  WipeKeys();
}

void TKxEncryptor::WipeKeys() noexcept {
  // Each key is cleansed before clear, since clear does not overwrite the bytes.
  for (std::vector<std::uint8_t>* key : {&FKey, &FKeyFromPassword, &FAeadKey}) {
    if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
    key->clear();
  }
  OPENSSL_cleanse(FTmpBuffer, sizeof FTmpBuffer);
}

// The next CheckEncryptor creates and keys a new cipher.
void TKxEncryptor::DropCipher() noexcept { FEncryptor.reset(); }

TKxEncryptionAlgorithm TKxEncryptor::ClassicAlgorithm() const noexcept {
  // The authenticated mode cannot encrypt classic values, but still reads old ones: those use
  // FLegacyAlgorithm.
  return FEncryptionAlgorithm == eaXChaCha20Poly1305 ? FLegacyAlgorithm : FEncryptionAlgorithm;
}

void TKxEncryptor::SetEncryptionAlgorithm(TKxEncryptionAlgorithm value) {
  // Values past eaXChaCha20Poly1305 are rejected; changing the algorithm drops the cipher so it is
  // rebuilt for the new one.
  if (value > eaXChaCha20Poly1305) throw EArgumentError("Invalid encryption algorithm");
  if (value == FEncryptionAlgorithm) return;
  FEncryptionAlgorithm = value;
  DropCipher();
}

void TKxEncryptor::SetLegacyAlgorithm(TKxEncryptionAlgorithm value) {
  // The legacy algorithm must be a classic one; the cipher is only dropped when the legacy
  // algorithm is the one in use.
  if (value >= eaXChaCha20Poly1305) throw EArgumentError("Invalid legacy encryption algorithm");
  if (value == FLegacyAlgorithm) return;
  FLegacyAlgorithm = value;
  if (FEncryptionAlgorithm == eaXChaCha20Poly1305) DropCipher();
}

void TKxEncryptor::SetPassword(const std::string& value) {
  // An unchanged password keeps the cached derived keys, including a costly Argon2id key.
  if (value == FPassword) return;
  // Also wipes FKey, so a password replaces any raw key set before.
  WipeKeys();
  FPassword = value;
  Password2Key();
  DropCipher();
  // Classic mode keys the cipher right away so a bad setting throws here; the Argon2id key is
  // derived later, on first use, because it also needs a salt.
  if (!FPassword.empty() && FEncryptionAlgorithm != eaXChaCha20Poly1305) CheckEncryptor();
}

void TKxEncryptor::SetSalt(const std::vector<std::uint8_t>& value) {
  // Empty or exactly AEAD_SALT_LEN bytes; a new salt invalidates the Argon2id key derived with the
  // old one.
  if (!value.empty() && value.size() != AEAD_SALT_LEN) throw EArgumentError("Salt must be 16 bytes");
  if (value == FSalt) return;
  FSalt = value;
  if (!FAeadKey.empty()) OPENSSL_cleanse(FAeadKey.data(), FAeadKey.size());
  FAeadKey.clear();
}

void TKxEncryptor::SetPasswordOpsLimit(std::uint64_t value) {
  // A new limit clears the cached key so the next AeadKey derives it with the new cost.
  if (value < crypto_pwhash_OPSLIMIT_MIN || value > crypto_pwhash_OPSLIMIT_MAX)
    throw EArgumentError("Invalid Argon2id operations limit");
  FOpsLimit = value;
  FAeadKey.clear();
}

void TKxEncryptor::SetPasswordMemLimit(std::size_t value) {
  if (value < crypto_pwhash_MEMLIMIT_MIN || value > crypto_pwhash_MEMLIMIT_MAX)
    throw EArgumentError("Invalid Argon2id memory limit");
  FMemLimit = value;
  FAeadKey.clear();
}

// A fresh random salt for SetSalt; the same salt is needed again to derive the same key from the
// password.
std::vector<std::uint8_t> TKxEncryptor::NewSalt() {
  std::vector<std::uint8_t> salt(AEAD_SALT_LEN);
  RandomBytes(salt.data(), salt.size());
  return salt;
}

// A raw key replaces the password and every derived key.
void TKxEncryptor::SetKey(const void* key, int count) {
  WipeKeys();
  FPassword.clear();
  // A null key or count <= 0 leaves FKey empty; the keying below then throws "Key is invalid".
  if (key && count > 0) {
    const auto* p = static_cast<const std::uint8_t*>(key);
    FKey.assign(p, p + count);
  }
  DropCipher();
  // Keys at once in both modes, so a key of the wrong length throws from SetKey itself.
  if (FEncryptionAlgorithm == eaXChaCha20Poly1305)
    AeadKey();
  else
    CheckEncryptor();
}

void TKxEncryptor::SetKey(const std::vector<std::uint8_t>& key, int offset, int count) {
  // Offset and count are added as size_t so that large ints cannot overflow before the bounds
  // check.
  if (offset < 0 || count < 0 || static_cast<std::size_t>(offset) + static_cast<std::size_t>(count) > key.size())
    throw EArgumentError("Key offset or count out of range");
  SetKey(key.data() + offset, count);
}

// The classic password key: SHA-1 then MD5 over the password's UTF-16LE bytes, concatenated (20 +
// 16 = 36 bytes).
void TKxEncryptor::Password2Key() {
  FKeyFromPassword.clear();
  if (FPassword.empty()) return;
  // Converted from the process code page, so the same characters give the same key under any page.
  const std::u16string wide = AnsiToUnicode(FPassword);
  std::vector<std::uint8_t> bytes(wide.size() * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
  }
  FKeyFromPassword.resize(static_cast<std::size_t>(FHashSHA1->Length() + FHashMD5->Length()));
  FHashSHA1->Digest(bytes.data(), bytes.size(), FKeyFromPassword.data());
  FHashMD5->Digest(bytes.data(), bytes.size(), FKeyFromPassword.data() + FHashSHA1->Length());
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void TKxEncryptor::CheckEncryptor() {
  // The hash is picked on every call, so a change of FHashAlgorithm takes effect with the next
  // value.
  FHash = FHashAlgorithm == haMD5 ? FHashMD5.get() : FHashSHA1.get();
  const TKxEncryptionAlgorithm algorithm = ClassicAlgorithm();
  // Created lazily; every algorithm not listed, eaBlowfish included, gets Blowfish.
  if (!FEncryptor) {
    switch (algorithm) {
      case eaTripleDES:
        FEncryptor = CreateTripleDESCipher();
        break;
      case eaAES128:
      case eaAES192:
      case eaAES256:
        FEncryptor = CreateAESCipher();
        break;
      case eaCast128:
        FEncryptor = CreateCast128Cipher();
        break;
      case eaRC4:
        FEncryptor = CreateRC4Cipher();
        break;
      default:
        FEncryptor = CreateBlowfishCipher();
        break;
    }
  }
  // RC4 is re-keyed on every call: keying restarts its key stream, so every value starts from the
  // stream's beginning.
  if (FEncryptor->Initialized() && algorithm != eaRC4) return;
  // A raw key is passed as is; the cipher's Init rejects a length it does not take.
  if (!FKey.empty()) {
    FEncryptor->Init(FKey.data(), FKey.size());
    return;
  }
  // Both must be set: a password of only an empty string leaves no derived key.
  if (FPassword.empty() || FKeyFromPassword.empty()) throw Exception("Key is invalid. Set Key or Password first");
  std::size_t length;
  switch (algorithm) {
    case eaAES128:
      length = 16;
      break;
    case eaAES192:
      length = 24;
      break;
    case eaAES256:
      length = 32;
      break;
    default:
      // Other ciphers take their default key size from the 36 derived bytes, capped at 32; AES
      // takes 16, 24 or 32 by its variant.
      length = static_cast<std::size_t>(std::min(FEncryptor->DefaultKeySize(), 32));
      break;
  }
  FEncryptor->Init(FKeyFromPassword.data(), length);
}

const std::vector<std::uint8_t>& TKxEncryptor::AeadKey() {
  // A raw key must be exactly AEAD_KEY_LEN bytes and is used without derivation.
  if (!FKey.empty()) {
    if (FKey.size() != AEAD_KEY_LEN)
      throw Exception(Format("Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes",
                             {"TKxCipherXChaCha20Poly1305", AEAD_KEY_LEN, AEAD_KEY_LEN}));
    return FKey;
  }
  if (FPassword.empty()) throw Exception("Key is invalid. Set Key or Password first");
  // The Argon2id key is cached until the password, salt or a limit changes.
  if (FAeadKey.empty()) {
    if (FSalt.empty())
      throw Exception(
          "Salt is not defined. Set Salt (16 bytes, kept with the password) for a password in the "
          "authenticated mode");
    SodiumReady();
    // The password's UTF-8 bytes, so the key does not depend on the process
    // code page.
    std::string password = Utf8IsProcessPage() ? FPassword : AnsiToUtf8(FPassword);
    std::vector<std::uint8_t> key(AEAD_KEY_LEN);
    // Argon2id with the configured operations and memory limits; a nonzero result is treated as a
    // failed memory allocation.
    const int rc = crypto_pwhash(key.data(), key.size(), password.data(), password.size(), FSalt.data(), FOpsLimit,
                                 FMemLimit, crypto_pwhash_ALG_ARGON2ID13);
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != 0) throw Exception("Out of memory deriving the key from the password (Argon2id)");
    FAeadKey = std::move(key);
  }
  return FAeadKey;
}

// The digest is stored only in ehTagAndHash mode; in the other modes the body ends with padding.
int TKxEncryptor::HashLength() const { return FDataHeader == ehTagAndHash ? FHash->Length() : 0; }

// Lowercases ASCII letters only, so the binding does not depend on how the names are cased:
// ("Orders", "Card") gives "orders\0card".
std::string TKxEncryptor::ColumnBinding(std::string_view table, std::string_view column) {
  std::string binding;
  binding.reserve(table.size() + column.size() + 1);
  for (char c : table) binding += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  // The NUL separator keeps ("ab", "c") and ("a", "bc") apart.
  binding += '\0';
  for (char c : column) binding += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return binding;
}

// ---- encrypting -------------------------------------------------------------------------------

Variant TKxEncryptor::Encrypt(const void* data, std::uint16_t dataType, std::int64_t& size,
                              std::string_view binding) {
  // Only the three plain types; blobs are only handled by Decrypt.
  if (dataType != dtString && dataType != dtWideString && dataType != dtBytes)
    throw Exception(Format("Data type cannot be encrypted: %s", {std::to_string(dataType)}));
  // A null pointer or a non-positive size counts as an empty value.
  const std::size_t n = size > 0 && data ? static_cast<std::size_t>(size) : 0;
  const auto* plain = static_cast<const std::uint8_t*>(data);
  // The format follows the current algorithm; the binding only matters in the authenticated
  // format.
  if (FEncryptionAlgorithm == eaXChaCha20Poly1305) return EncryptAead(plain, n, dataType, size, binding);
  return EncryptClassic(plain, n, dataType, size);
}

Variant TKxEncryptor::EncryptClassic(const std::uint8_t* data, std::size_t n, std::uint16_t dataType,
                                     std::int64_t& size) {
  // Only new values are refused; existing RC4 values still decrypt.
  if (FEncryptionAlgorithm == eaRC4 && !FAllowInsecureRC4)
    throw Exception(
        "RC4 is refused for new values: it uses the same key stream for every value, so two values XOR to "
        "the XOR of their plaintexts (set AllowInsecureRC4 to write it anyway)");
  CheckEncryptor();
  TKxCipher& cipher = *FEncryptor;
  const auto b = static_cast<std::size_t>(cipher.BlockSize());
  // Headerless: no tag, IV or length; the tail rule keeps the ciphertext as long as the plaintext,
  // and an empty value becomes Null.
  if (FDataHeader == ehNone) {
    if (n == 0) {
      size = 0;
      return Variant::Null();
    }
    std::vector<std::uint8_t> buffer(data, data + n);
    // A fixed all-zero IV, since there is nowhere to store a random one.
    const std::uint8_t zero[IV_LEN] = {};
    cipher.SetIV(zero, IV_LEN);
    cipher.Encrypt(buffer.data(), n);
    return ResultForm(buffer.data(), n, dataType, size);
  }
  // Layout: KEY_GUID, IV, then the body: marker, 32-bit length, plaintext, random padding, and the
  // digest in the last h bytes.
  const auto h = static_cast<std::size_t>(HashLength());
  // Keeps n within the 32-bit length field, with room to spare for header, digest and padding.
  if (n > std::numeric_limits<std::uint32_t>::max() - 256) InvalidSize();
  // Rounds up to the next multiple of the block size, always adding at least one padding byte:
  // with 16-byte blocks, a content of 40 bytes gives p = 16 * (2 + 1) = 48, and one of 48 gives
  // 64.
  const std::size_t p = b * ((n + h + INTERNAL_HEADER_LEN) / b + 1);
  const std::size_t total = KEY_GUID_LEN + IV_LEN + p;
  std::vector<std::uint8_t> buffer(total);
  std::uint8_t* out = buffer.data();
  std::memcpy(out, KEY_GUID, KEY_GUID_LEN);
  RandomBytes(out + KEY_GUID_LEN, IV_LEN);
  std::uint8_t* body = out + KEY_GUID_LEN + IV_LEN;
  WriteLE32(body, Marker);
  WriteLE32(body + 4, static_cast<std::uint32_t>(n));
  if (n > 0) std::memcpy(body + INTERNAL_HEADER_LEN, data, n);
  // The gap after the plaintext is filled with random bytes, not zeros.
  RandomBytes(body + INTERNAL_HEADER_LEN + n, p - h - INTERNAL_HEADER_LEN - n);
  // The digest covers the plaintext only and stays unencrypted after the ciphertext.
  if (h > 0) FHash->Digest(data, n, body + p - h);
  // A fresh random IV per value, stored in front of the body.
  cipher.SetIV(out + KEY_GUID_LEN, IV_LEN);
  // The digest is left out, so p - h is usually not a whole number of blocks and the last part is
  // encrypted by the tail rule.
  cipher.Encrypt(body, p - h);
  return ResultForm(out, total, dataType, size);
}

Variant TKxEncryptor::EncryptAead(const std::uint8_t* data, std::size_t n, std::uint16_t dataType,
                                  std::int64_t& size, std::string_view binding) {
  // Text is stored as UTF-8.
  std::string converted;
  // UTF-16 input is reassembled from little-endian byte pairs; an odd byte count cannot be whole
  // units.
  if (dataType == dtWideString) {
    if (n % 2 != 0) throw Exception("UTF-16 text of odd length cannot be encrypted");
    std::u16string wide(n / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    converted = Utf16ToUtf8(wide);
  } else if (dataType == dtString && !Utf8IsProcessPage()) {
    converted = AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(data), n));
  }
  // Same test as above rather than converted.empty(), so an empty text still switches to the
  // converted buffer with length 0.
  if (dataType == dtWideString || (dataType == dtString && !Utf8IsProcessPage())) {
    data = reinterpret_cast<const std::uint8_t*>(converted.data());
    n = converted.size();
  }
  if (n > std::numeric_limits<std::uint32_t>::max() - 256) InvalidSize();
  const std::vector<std::uint8_t>& key = AeadKey();
  // Layout: AEAD_TAG, random nonce, 32-bit plaintext length, ciphertext of n bytes, then the MAC.
  std::vector<std::uint8_t> buffer(n + AeadOverhead);
  std::uint8_t* out = buffer.data();
  std::memcpy(out, AEAD_TAG, KEY_GUID_LEN);
  RandomBytes(out + KEY_GUID_LEN, AEAD_NONCE_LEN);
  WriteLE32(out + KEY_GUID_LEN + AEAD_NONCE_LEN, static_cast<std::uint32_t>(n));
  // The associated data is the header (tag, nonce, length) plus the binding, so changing any of
  // them, or reading the value under another binding, fails verification.
  FAd.assign(reinterpret_cast<const char*>(out), AEAD_HEADER_LEN);
  FAd.append(binding);
  unsigned long long macLength = 0;
  // Detached: the ciphertext is written after the header and the MAC right after it; the nonce is
  // the random bytes just written.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      out + AEAD_HEADER_LEN, out + AEAD_HEADER_LEN + n, &macLength, data, n,
      reinterpret_cast<const unsigned char*>(FAd.data()), FAd.size(), nullptr, out + KEY_GUID_LEN, key.data());
  // The UTF-8 copy of the plaintext is wiped before it is freed.
  if (!converted.empty()) OPENSSL_cleanse(converted.data(), converted.size());
  return ResultForm(out, buffer.size(), dataType, size);
}

// ---- decrypting -------------------------------------------------------------------------------

bool TKxEncryptor::Decrypt(void* data, std::uint16_t dataType, std::int64_t& size, std::string_view binding) {
  // Values come in as text, bytes or a TBlob; decryption overwrites them in place and sets size to
  // the plaintext's length.
  switch (dataType) {
    case dtString: {
      auto* text = static_cast<std::uint8_t*>(data);
      // Stops at a NUL within size, so a terminator or fixed-width padding is not taken as
      // hexadecimal text.
      const std::size_t chars = text && size > 0 ? strnlen(reinterpret_cast<const char*>(text), size) : 0;
      std::uint8_t head[KEY_GUID_LEN];
      const TTag tag =
          chars >= 2 * KEY_GUID_LEN && DecodeHex(text, 2 * KEY_GUID_LEN, head) ? TagOf(head, KEY_GUID_LEN) : TTag::None;
      // Only the first KEY_GUID_LEN bytes are decoded to look for a tag; untagged text is left
      // untouched as not encrypted, unless values carry no header.
      if (tag != TTag::Aead && FDataHeader != ehNone && tag != TTag::Classic) {
        size = static_cast<std::int64_t>(chars);
        return false;
      }
      // Decoded in place; text that is not valid hexadecimal, or of odd length, is an error.
      if (!DecodeHex(text, chars, text)) InvalidSize();
      size = static_cast<std::int64_t>(chars / 2);
      return DecryptBuffer(text, size, dtString, binding);
    }
    case dtWideString: {
      auto* text = static_cast<std::uint8_t*>(data);
      // Counted in UTF-16 units within size / 2 bytes; the untouched size is reported back in
      // bytes.
      const std::size_t units = text && size > 0 ? Utf16LengthLE(text, static_cast<std::size_t>(size) / 2) : 0;
      std::uint8_t head[KEY_GUID_LEN];
      const TTag tag = units >= 2 * KEY_GUID_LEN && DecodeHexWide(text, 2 * KEY_GUID_LEN, head)
                           ? TagOf(head, KEY_GUID_LEN)
                           : TTag::None;
      if (tag != TTag::Aead && FDataHeader != ehNone && tag != TTag::Classic) {
        size = static_cast<std::int64_t>(2 * units);
        return false;
      }
      if (!DecodeHexWide(text, units, text)) InvalidSize();
      size = static_cast<std::int64_t>(units / 2);
      return DecryptBuffer(text, size, dtWideString, binding);
    }
    // Binary values are not hexadecimal, so the tag is read straight from the bytes.
    case dtBytes: {
      auto* bytes = static_cast<std::uint8_t*>(data);
      if (!bytes || size < 0) size = 0;
      const TTag tag = TagOf(bytes, size);
      if (tag == TTag::None && FDataHeader != ehNone) return false;
      return DecryptBuffer(bytes, size, dtBytes, binding);
    }
    // Here data points at a TBlob.
    case dtBlob:
      if (!data) {
        size = 0;
        return false;
      }
      return DecryptBlob(*static_cast<TBlob*>(data), size, binding);
    default:
      throw Exception(Format("Data type cannot be encrypted: %s", {std::to_string(dataType)}));
  }
}

bool TKxEncryptor::DecryptBuffer(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType,
                                 std::string_view binding) {
  // Routed by the value's own tag, not the current algorithm, so authenticated and classic values
  // can share a column.
  if (TagOf(data, size) == TTag::Aead) return DecryptAead(data, size, dataType, binding);
  return DecryptClassic(data, size, dataType);
}

// What a failed digest or MAC check does: ihSkipData drops the value, ihIgnoreError keeps its
// plaintext, any other action throws EInvalidHash.
bool TKxEncryptor::HashFailed() {
  switch (FInvalidHashAction) {
    case ihSkipData:
      return false;
    case ihIgnoreError:
      return true;
    default:
      throw EInvalidHash();
  }
}

// Reverses EncryptClassic in place: the plaintext ends at the front of data with size set to its
// length.
bool TKxEncryptor::DecryptClassic(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType) {
  CheckEncryptor();
  TKxCipher& cipher = *FEncryptor;
  const std::int64_t b = cipher.BlockSize();
  // Headerless values are decrypted whole under the zero IV; the tail rule handles any length.
  if (FDataHeader == ehNone) {
    const std::uint8_t zero[IV_LEN] = {};
    cipher.SetIV(zero, IV_LEN);
    if (size > 0) cipher.Decrypt(data, static_cast<std::size_t>(size));
    // Decrypted UTF-16 must be whole units.
    if (dataType == dtWideString && size % 2 != 0) OddUtf16();
    return true;
  }
  const std::int64_t h = HashLength();
  // 32 is the tag, IV and internal header together; the digest must fit after them.
  if (size < h + 32) InvalidSize();
  std::int64_t p = size - KEY_GUID_LEN - IV_LEN;
  std::uint8_t* body = data + KEY_GUID_LEN + IV_LEN;
  if (dataType == dtBytes) {
    // Fixed-length binary columns come back padded with zero bytes.
    const std::int64_t stored = p;
    while (p > b && body[p - 1] == 0) --p;
    // Trailing zero bytes are trimmed down to no less than one block and rounded up to a block
    // again: with 16-byte blocks, a 64-byte body ending in 20 zeros is trimmed to 44 and rounded
    // to 48.
    p = (p + b - 1) / b * b;
    if (p > stored) InvalidSize();
  }
  // Trimmed padding must leave room for the length header and the hash.
  if (p % b != 0 || p - h < INTERNAL_HEADER_LEN) InvalidSize();
  // The IV is the one stored in front of the body; the digest is not encrypted, so only p - h
  // bytes are decrypted.
  cipher.SetIV(data + KEY_GUID_LEN, IV_LEN);
  cipher.Decrypt(body, static_cast<std::size_t>(p - h));
  // The length is only readable after decryption; it is then bounded by the room the body has for
  // plaintext.
  const std::uint32_t n = ReadLE32(body + 4);
  if (static_cast<std::int64_t>(n) > p - h - INTERNAL_HEADER_LEN) throw EInvalidEncData();
  bool keep = true;
  if (h > 0) {
    FHash->Digest(body + INTERNAL_HEADER_LEN, n, FTmpBuffer);
    // CRYPTO_memcmp takes the same time whichever byte differs.
    if (CRYPTO_memcmp(FTmpBuffer, body + p - h, static_cast<std::size_t>(h)) != 0) keep = HashFailed();
  }
  if (!keep) {
    size = 0;
    return false;
  }
  // Moves the plaintext over the tag, IV and internal header.
  std::memmove(data, body + INTERNAL_HEADER_LEN, n);
  size = n;
  if (dataType == dtWideString && n % 2 != 0) OddUtf16();
  return true;
}

bool TKxEncryptor::DecryptAead(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType,
                               std::string_view binding) {
  // Reverses EncryptAead in place; the value must at least hold header and MAC.
  if (size < AeadOverhead) InvalidSize();
  const std::uint32_t n = ReadLE32(data + KEY_GUID_LEN + AEAD_NONCE_LEN);
  const std::int64_t room = size - AeadOverhead;
  if (static_cast<std::int64_t>(n) > room) throw EInvalidEncData();
  // Room left over after the plaintext is only allowed for a fixed-length binary column, and then
  // only zero bytes.
  if (static_cast<std::int64_t>(n) < room) {
    // Only zero padding of a fixed-length binary column may follow.
    std::uint8_t* rest = data + AeadOverhead + n;
    if (dataType != dtBytes || std::any_of(rest, data + size, [](std::uint8_t c) { return c != 0; }))
      InvalidSize();
  }
  const std::vector<std::uint8_t>& key = AeadKey();
  const std::uint8_t* nonce = data + KEY_GUID_LEN;
  std::uint8_t* text = data + AEAD_HEADER_LEN;
  FAd.assign(reinterpret_cast<const char*>(data), AEAD_HEADER_LEN);
  FAd.append(binding);
  const auto* ad = reinterpret_cast<const unsigned char*>(FAd.data());
  // XChaCha20-Poly1305 as libsodium builds it: the ChaCha20-Poly1305 (IETF)
  // construction under the HChaCha20 subkey of the nonce's first 16 bytes,
  // with 4 zero bytes and the nonce's last 8 as its nonce. Spelled out so
  // that the subkey is made once per value.
  std::uint8_t subkey[AEAD_KEY_LEN];
  std::uint8_t inner[12] = {};
  // The subkey is derived from the nonce's first 16 bytes; the inner 12-byte nonce is 4 zero bytes
  // and the nonce's last 8.
  crypto_core_hchacha20(subkey, nonce, key.data(), nullptr);
  std::memcpy(inner + 4, nonce + 16, 8);
  bool verified;
  // Only ihIgnoreError lets HashFailed return true, so only this branch can keep an unverified
  // plaintext.
  if (FInvalidHashAction == ihIgnoreError) {
    // A failed check must leave the ciphertext, whose unverified plaintext
    // is kept: verified first, then decrypted with the key stream from
    // block 1.
    verified = crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, text, n, text + n, ad, FAd.size(),
                                                                   inner, subkey) == 0;
    // Counter 1 because the ChaCha20-Poly1305 construction uses block 0 for the Poly1305 key.
    crypto_stream_chacha20_ietf_xor_ic(text, text, n, inner, 1, subkey);
  } else {
    // In this branch an unverified value never reaches the caller: HashFailed then throws or
    // returns false.
    verified = crypto_aead_chacha20poly1305_ietf_decrypt_detached(text, nullptr, text, n, text + n, ad, FAd.size(),
                                                                   inner, subkey) == 0;
  }
  sodium_memzero(subkey, sizeof subkey);
  // A value dropped by the invalid-hash action reports size 0.
  if (!verified && !HashFailed()) {
    size = 0;
    return false;
  }
  if (dataType == dtWideString) {
    // The UTF-16 hexadecimal text held 4 bytes for every byte decoded.
    FWide.resize(n + 1);
    // n UTF-8 bytes make at most n UTF-16 units, plus the terminator that the - 1 discounts.
    const std::size_t units =
        Utf8ToUnicode(FWide.data(), FWide.size(), reinterpret_cast<const char*>(text), n) - 1;
    // The decoded size is a quarter of the wide hexadecimal text's bytes, so the output must fit
    // in size * 4 bytes.
    if (units * 2 > static_cast<std::size_t>(size) * 4) throw EInvalidEncData();
    for (std::size_t i = 0; i < units; ++i) {
      data[2 * i] = static_cast<std::uint8_t>(FWide[i] & 0xFF);
      data[2 * i + 1] = static_cast<std::uint8_t>(FWide[i] >> 8);
    }
    size = static_cast<std::int64_t>(units * 2);
  } else if (dataType == dtString && !Utf8IsProcessPage()) {
    const std::string local = Utf8ToAnsi(std::string_view(reinterpret_cast<const char*>(text), n));
    // The narrow hexadecimal text held 2 characters per decoded byte, so the local-page text must
    // fit in size * 2 bytes.
    if (local.size() > static_cast<std::size_t>(size) * 2) throw EInvalidEncData();
    std::memcpy(data, local.data(), local.size());
    size = static_cast<std::int64_t>(local.size());
  } else {
    std::memmove(data, text, n);
    size = n;
  }
  return true;
}

// ---- large objects ----------------------------------------------------------------------------

bool TKxEncryptor::DecryptBlob(TBlob& blob, std::int64_t& size, std::string_view binding) {
  // Decrypts the blob's content in place and replaces it with the plaintext; size returns the
  // plaintext length.
  blob.CheckValue();
  const std::int64_t total = blob.Size();
  std::uint8_t head[KEY_GUID_LEN] = {};
  // Shorter content keeps a zeroed head and counts as untagged.
  if (total >= KEY_GUID_LEN) blob.Read(0, KEY_GUID_LEN, head, KEY_GUID_LEN);
  const TTag tag = TagOf(head, total);
  // Untagged content is left alone as not encrypted, unless values carry no header.
  if (tag == TTag::None && FDataHeader != ehNone) {
    size = total;
    return false;
  }
  // Classic values can be decrypted piece by piece in place; the authenticated format needs the
  // whole value, and a blob that uses rollback is not changed in place.
  if (tag != TTag::Aead && !blob.UseRollback()) {
    // Another holder would see its content change, so a shared data object is cloned first.
    TKxBlobData* data = blob.Data();
    if (data->RefCount() > 1) {
      // Shared content is copied before it changes in place.
      blob.SetData(data->Clone());
      data = blob.Data();
    }
    // When EnsurePlain returns false, the value falls through to the whole-value path below.
    if (data->EnsurePlain()) {
      const bool result = DecryptBlobPieces(*data, size);
      // Only a compressing data object can misread a plaintext, and only one at least as long as
      // the header.
      if (size >= CCompressBlobHeaderGuidSize && dynamic_cast<TCompressedBlobData*>(data)) {
        // A plaintext that begins with the compressed header would now be
        // read as compressed: its bytes are taken from the pieces as they
        // are (reading through the data would inflate them) and stored so
        // that they keep their meaning.
        auto raw = [&](std::int64_t count) {
          std::vector<std::uint8_t> bytes;
          bytes.reserve(static_cast<std::size_t>(count));
          ForSpans(*data, 0, count, [&](std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); });
          return bytes;
        };
        // Only the plaintext's first bytes are compared against the compressed header before
        // copying all of it.
        if (std::memcmp(raw(CCompressBlobHeaderGuidSize).data(), CCompressBlobHeaderGuid,
                        CCompressBlobHeaderGuidSize) == 0) {
          std::vector<std::uint8_t> plain = raw(size);
          StorePlain(blob, plain.data(), size);
          OPENSSL_cleanse(plain.data(), plain.size());
        }
      }
      return result;
    }
  }
  // The whole value at once (the authenticated format, or content that
  // cannot be changed in place).
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
  // The whole value is read into memory, decrypted there and written back.
  if (total > 0) blob.Read(0, total, bytes.data(), total);
  size = total;
  // Passed as dtBlob, not dtBytes: the zero-trimming for fixed-length columns does not apply.
  const bool result = DecryptBuffer(bytes.data(), size, dtBlob, binding);
  // Stores size bytes, so a value dropped by the invalid-hash action leaves the blob empty.
  StorePlain(blob, bytes.data(), size);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

// Decrypts a classic value piece by piece and cuts the data down to the plaintext.
bool TKxEncryptor::DecryptBlobPieces(TKxBlobData& blob, std::int64_t& size) {
  CheckEncryptor();
  TKxCipher& cipher = *FEncryptor;
  const std::int64_t total = blob.GetSize();
  const auto b = static_cast<std::size_t>(cipher.BlockSize());
  // Decrypts the logical range [from, from + length) in place; a block that
  // spans pieces is gathered in the scratch buffer and scattered back.
  auto decryptRange = [&](std::int64_t from, std::int64_t length) {
    // The parts of one gathered block, at most one per piece it spans.
    std::uint8_t* parts[32];
    std::size_t partLengths[32];
    int partCount = 0;
    std::size_t gathered = 0;
    // Decrypts the gathered bytes as one call and scatters them back to where they came from.
    auto flush = [&] {
      cipher.Decrypt(FTmpBuffer, gathered);
      std::size_t off = 0;
      for (int i = 0; i < partCount; ++i) {
        std::memcpy(parts[i], FTmpBuffer + off, partLengths[i]);
        off += partLengths[i];
      }
      partCount = 0;
      gathered = 0;
    };
    // Cipher::Decrypt continues the chain only if every call but the last passes whole blocks:
    // in-place runs are cut to whole blocks and a gathered block is flushed only when full. With
    // 16-byte blocks and pieces of 20 and 30 bytes, 16 are decrypted in place, 4 gathered, 12 more
    // complete a flush, 16 more in place, and the final 2 go to the tail.
    ForSpans(blob, from, from + length, [&](std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        // Whole blocks are decrypted in place only when no partial block is pending, which keeps
        // the chain's order.
        if (gathered == 0 && n >= b) {
          const std::size_t whole = n - n % b;
          cipher.Decrypt(p, whole);
          p += whole;
          n -= whole;
          continue;
        }
        const std::size_t take = std::min(b - gathered, n);
        std::memcpy(FTmpBuffer + gathered, p, take);
        parts[partCount] = p;
        partLengths[partCount++] = take;
        gathered += take;
        p += take;
        n -= take;
        if (gathered == b) flush();
      }
    });
    // The leftover of fewer than a block bytes is decrypted by the tail rule.
    if (gathered > 0) flush();  // the tail
  };

  // Headerless: the whole content is decrypted under the zero IV.
  if (FDataHeader == ehNone) {
    const std::uint8_t zero[IV_LEN] = {};
    cipher.SetIV(zero, IV_LEN);
    decryptRange(0, total);
    size = total;
    return true;
  }
  const std::int64_t h = HashLength();
  if (total < h + 32) InvalidSize();
  const std::int64_t p = total - KEY_GUID_LEN - IV_LEN;
  // Here the padded body must be a whole number of blocks; the in-place path does not trim zero
  // bytes.
  if (p % static_cast<std::int64_t>(b) != 0) InvalidSize();
  std::uint8_t iv[IV_LEN];
  // The IV stays unencrypted in front of the body.
  blob.Read(KEY_GUID_LEN, IV_LEN, iv, IV_LEN);
  cipher.SetIV(iv, IV_LEN);
  constexpr std::int64_t Body = KEY_GUID_LEN + IV_LEN;
  // The digest, stored after the ciphertext, is left out as in EncryptClassic.
  decryptRange(Body, p - h);
  std::uint8_t lengthBytes[4];
  // The length field is read after decryption.
  blob.Read(Body + 4, 4, lengthBytes, 4);
  const std::uint32_t n = ReadLE32(lengthBytes);
  if (static_cast<std::int64_t>(n) > p - h - INTERNAL_HEADER_LEN) throw EInvalidEncData();
  bool keep = true;
  if (h > 0) {
    // The digest is computed incrementally over the plaintext's spans, without copying it.
    FHash->Init();
    ForSpans(blob, Body + INTERNAL_HEADER_LEN, Body + INTERNAL_HEADER_LEN + n,
             [&](std::uint8_t* s, std::size_t count) { FHash->Update(s, count); });
    // 32 bytes is enough for both digests used (20 for SHA-1, 16 for MD5).
    std::uint8_t digest[32];
    FHash->Final(digest);
    std::uint8_t stored[32];
    blob.Read(Body + p - h, h, stored, sizeof stored);
    if (CRYPTO_memcmp(digest, stored, static_cast<std::size_t>(h)) != 0) keep = HashFailed();
  }
  if (!keep) {
    size = 0;
    return false;
  }
  // The plaintext to the front: cut the end, then the 32 bytes before it.
  blob.Truncate(Body + INTERNAL_HEADER_LEN + n);
  // The 32 bytes of tag, IV and internal header: whole pieces are freed, then the first piece that
  // remains is shifted down.
  std::int64_t cut = Body + INTERNAL_HEADER_LEN;
  while (cut > 0 && blob.PieceCount() > 0) {
    TPieceHeader* piece = blob.FirstPiece();
    if (piece->Used <= cut) {
      cut -= piece->Used;
      blob.FreePiece(piece);
    } else {
      // Moves the rest of the piece down over its first cut bytes.
      std::memmove(PieceData(piece), PieceData(piece) + cut, static_cast<std::size_t>(piece->Used - cut));
      piece->Used -= cut;
      cut = 0;
    }
  }
  size = n;
  return true;
}

// ---- bound methods ----------------------------------------------------------------------------

TKxEncryptMethod TKxEncryptorUtils::Encryptor(TKxEncryptor& encryptor, std::string binding) {
  // Captures FLife, not the encryptor, so it never uses an encryptor that has been destroyed; the
  // binding is copied into the closure.
  return [life = encryptor.FLife, binding = std::move(binding)](const void* data, std::uint16_t dataType,
                                                                std::int64_t& size) {
    // The encryptor is looked up on every call, so one destroyed between calls is caught.
    TKxEncryptor* e = *life;
    if (!e) throw Exception("Encryptor is not defined");
    return e->Encrypt(data, dataType, size, binding);
  };
}

// The decrypting counterpart, with the same binding and lifetime rule.
TKxDecryptMethod TKxEncryptorUtils::Decryptor(TKxEncryptor& encryptor, std::string binding) {
  return [life = encryptor.FLife, binding = std::move(binding)](void* data, std::uint16_t dataType,
                                                                std::int64_t& size) {
    TKxEncryptor* e = *life;
    if (!e) throw Exception("Encryptor is not defined");
    return e->Decrypt(data, dataType, size, binding);
  };
}

// Returns a function that fills an encrypt and a decrypt method for a given binding, both tied to
// the same encryptor.
TKxEncryptorUtils::TBinder TKxEncryptorUtils::Binder(TKxEncryptor& encryptor) {
  return [life = encryptor.FLife](const std::string& binding, TKxEncryptMethod& encrypt, TKxDecryptMethod& decrypt) {
    TKxEncryptor* e = *life;
    if (!e) throw Exception("Encryptor is not defined");
    encrypt = Encryptor(*e, binding);
    decrypt = Decryptor(*e, binding);
  };
}

}  // namespace lumo
