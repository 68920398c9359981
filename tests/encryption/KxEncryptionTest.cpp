// The encryptor: the stored formats checked byte by byte against OpenSSL and
// libsodium run here, header modes and hash actions, tampered regions of
// both formats, strict decoding, the sound-behaviour rules (random bytes from
// OpenSSL, RC4 writes behind a switch, odd UTF-16 refused) and large
// objects decrypted piece by piece.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include <lumokit/core/CodePages.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/encryption/KxCipher.h>
#include <lumokit/encryption/KxEncryption.h>
#include "EvpReference.h"

namespace lumo {
namespace {

using namespace test;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Enc(TKxEncryptor& e, const std::string& plain, std::string_view binding = {}) {
  std::int64_t size = static_cast<std::int64_t>(plain.size());
  return e.Encrypt(plain.data(), dtBytes, size, binding).AsBytes();
}

// Decrypts a copy of a byte value: the plaintext, or "" with *result false.
std::string Dec(TKxEncryptor& e, Bytes value, bool* result = nullptr, std::string_view binding = {}) {
  std::int64_t size = static_cast<std::int64_t>(value.size());
  const bool r = e.Decrypt(value.data(), dtBytes, size, binding);
  if (result) *result = r;
  return std::string(value.begin(), value.begin() + size);
}

Bytes Digest(const char* name, const std::string& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

std::uint32_t LE32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

TEST(KxEncryption, ClassicFormatByteByByte) {
  // Blowfish, SHA-1, tag and hash: 3 bytes give P = 32 and 56 bytes.
  TKxEncryptor e;
  const Bytes key = Pattern(32, 1);
  e.SetKey(key.data(), 32);
  const Bytes v = Enc(e, "abc");
  ASSERT_EQ(v.size(), 56u);
  std::int64_t size = 3;
  EXPECT_EQ(e.Encrypt("abc", dtString, size).AsString().size(), 112u);
  EXPECT_EQ(size, 112);
  EXPECT_EQ(std::memcmp(v.data(), KEY_GUID, 16), 0);
  // Decrypted here with OpenSSL: one CBC block from the stored IV, then the
  // tail (4 bytes) under the encryption of that block.
  Bytes iv(v.begin() + 16, v.begin() + 24);
  const Bytes first = Evp("BF-CBC", true, key, iv, Bytes(v.begin() + 24, v.begin() + 32), false);
  const Bytes pad = Evp("BF-ECB", true, key, {}, Bytes(v.begin() + 24, v.begin() + 32));
  EXPECT_EQ(LE32(first.data()), 0xBAADF00Du);
  EXPECT_EQ(LE32(first.data() + 4), 3u);
  std::string plain;
  for (int i = 0; i < 3; ++i) plain += static_cast<char>(v[32 + i] ^ pad[i]);
  EXPECT_EQ(plain, "abc");
  EXPECT_EQ(Bytes(v.begin() + 36, v.end()), Digest("SHA1", "abc"));  // the plaintext hash, in clear

  // AES with a tag only: 16 bytes give P = 32 and 56 bytes.
  TKxEncryptor aes;
  aes.SetEncryptionAlgorithm(eaAES128);
  aes.SetDataHeader(ehTag);
  aes.SetKey(key.data(), 16);
  EXPECT_EQ(Enc(aes, std::string(16, 'x')).size(), 56u);
}

TEST(KxEncryption, HeaderModesFormsAndHashActions) {
  for (TKxEncDataHeader mode : {ehTagAndHash, ehTag, ehNone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TKxEncryptor e;
    e.SetEncryptionAlgorithm(eaAES256);
    e.SetDataHeader(mode);
    e.SetHashAlgorithm(haMD5);
    e.SetPassword("pw");
    const std::string text = "Hello, field";
    // 8-bit hexadecimal text, UTF-16 hexadecimal text and bytes.
    std::int64_t size = static_cast<std::int64_t>(text.size());
    std::string hex = e.Encrypt(text.data(), dtString, size).AsString();
    EXPECT_TRUE(e.Decrypt(hex.data(), dtString, size));
    EXPECT_EQ(hex.substr(0, static_cast<std::size_t>(size)), text);
    const std::u16string wideText = u"Wide ü";
    size = static_cast<std::int64_t>(wideText.size() * 2);
    std::u16string wide = e.Encrypt(wideText.data(), dtWideString, size).AsWideString();
    size *= 2;  // characters out, bytes in
    EXPECT_TRUE(e.Decrypt(wide.data(), dtWideString, size));
    EXPECT_EQ(wide.substr(0, static_cast<std::size_t>(size / 2)), wideText);
    const Bytes a = Enc(e, text), b = Enc(e, text);
    EXPECT_EQ(Dec(e, a), text);
    if (mode == ehNone) {
      EXPECT_EQ(a, b);  // deterministic and as long as the value
      EXPECT_EQ(a.size(), text.size());
    } else {
      EXPECT_NE(a, b);
      bool result = true;
      EXPECT_EQ(Dec(e, Bytes{'p', 'l', 'a', 'i', 'n'}, &result), "plain");  // no tag: passes through
      EXPECT_FALSE(result);
    }
  }
  // A bad plaintext hash, by action.
  TKxEncryptor e;
  e.SetPassword("pw");
  Bytes v = Enc(e, "secret");
  v.back() ^= 1;
  EXPECT_THROW(Dec(e, v), EInvalidHash);
  e.SetInvalidHashAction(ihSkipData);
  bool result = true;
  EXPECT_EQ(Dec(e, v, &result), "");
  EXPECT_FALSE(result);
  e.SetInvalidHashAction(ihIgnoreError);
  EXPECT_EQ(Dec(e, v, &result), "secret");
  EXPECT_TRUE(result);
}

TEST(KxEncryption, TamperedRegionsAndWrongKeyOfClassicValues) {
  TKxEncryptor e;
  e.SetEncryptionAlgorithm(eaAES128);
  e.SetPassword("right");
  const Bytes v = Enc(e, "a value of some length");
  // Tag, IV (the byte that chains into the stored length), text, hash.
  for (std::size_t at : {std::size_t{3}, std::size_t{20}, std::size_t{30}, v.size() - 2}) {
    SCOPED_TRACE(at);
    Bytes t = v;
    t[at] ^= 0x40;
    bool result = true;
    if (at < 16) {
      EXPECT_EQ(Dec(e, t, &result).size(), t.size());  // no longer tagged: read as a plain value
      EXPECT_FALSE(result);
    } else {
      EXPECT_ANY_THROW(Dec(e, t));
    }
  }
  TKxEncryptor wrong;
  wrong.SetEncryptionAlgorithm(eaAES128);
  wrong.SetPassword("wrong");
  EXPECT_ANY_THROW(Dec(wrong, v));
}

TEST(KxEncryption, AuthenticatedFormatMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  TKxEncryptor e;
  e.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  const Bytes key = Pattern(32, 9);
  e.SetKey(key.data(), 32);
  const std::string binding = TKxEncryptor::ColumnBinding("Orders", "Card");
  EXPECT_EQ(binding, std::string("orders\0card", 11));
  const Bytes v = Enc(e, "4111 1111", binding);
  ASSERT_EQ(v.size(), 9u + 60u);
  EXPECT_EQ(std::memcmp(v.data(), AEAD_TAG, 16), 0);
  EXPECT_EQ(LE32(v.data() + 40), 9u);
  auto open = [&](const Bytes& value, const Bytes& k, const std::string& bind) {
    std::string ad(value.begin(), value.begin() + 44);
    ad += bind;
    Bytes out(value.size() - 60);
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        out.data(), nullptr, value.data() + 44, out.size(), value.data() + 44 + out.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), value.data() + 16, k.data());
    return rc == 0 ? Str(out) : std::string("<refused>");
  };
  EXPECT_EQ(open(v, key, binding), "4111 1111");

  // A password: Argon2id over the password and the stored salt.
  TKxEncryptor p;
  p.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  p.SetPasswordOpsLimit(crypto_pwhash_OPSLIMIT_MIN);
  p.SetPasswordMemLimit(crypto_pwhash_MEMLIMIT_MIN);
  p.SetPassword("correct horse");
  EXPECT_THROW(Enc(p, "x"), Exception);  // no salt yet
  const std::vector<std::uint8_t> salt = TKxEncryptor::NewSalt();
  p.SetSalt(salt);
  Bytes derived(32);
  ASSERT_EQ(crypto_pwhash(derived.data(), 32, "correct horse", 13, salt.data(), crypto_pwhash_OPSLIMIT_MIN,
                          crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(open(Enc(p, "pin 1234", binding), derived, binding), "pin 1234");
}

TEST(KxEncryption, TamperedRegionsOfAuthenticatedValues) {
  TKxEncryptor e;
  e.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  const Bytes key = Pattern(32, 4);
  e.SetKey(key.data(), 32);
  const std::string binding = TKxEncryptor::ColumnBinding("t", "a");
  const Bytes v = Enc(e, "authentic", binding);
  EXPECT_EQ(Dec(e, v, nullptr, binding), "authentic");
  EXPECT_THROW(Dec(e, v, nullptr, TKxEncryptor::ColumnBinding("t", "b")), EInvalidHash);  // another column
  TKxEncryptor wrong;
  wrong.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  const Bytes otherKey = Pattern(32, 5);
  wrong.SetKey(otherKey.data(), 32);
  EXPECT_THROW(Dec(wrong, v, nullptr, binding), EInvalidHash);
  EXPECT_EQ(Dec(e, v, nullptr, TKxEncryptor::ColumnBinding("T", "A")), "authentic");
  for (std::size_t at : {std::size_t{20}, std::size_t{46}, v.size() - 3}) {  // nonce, text, tag
    SCOPED_TRACE(at);
    Bytes t = v;
    t[at] ^= 1;
    e.SetInvalidHashAction(ihFail);
    EXPECT_THROW(Dec(e, t, nullptr, binding), EInvalidHash);
    e.SetInvalidHashAction(ihSkipData);
    bool result = true;
    EXPECT_EQ(Dec(e, t, &result, binding), "");
    EXPECT_FALSE(result);
    e.SetInvalidHashAction(ihIgnoreError);
    const std::string unverified = Dec(e, t, &result, binding);
    EXPECT_TRUE(result);
    if (at == v.size() - 3) {
      EXPECT_EQ(unverified, "authentic");  // only the tag was hit
    } else if (at == 46) {
      EXPECT_EQ(unverified, "auuhentic");  // 't' ^ 1, unverified
    }
  }
  e.SetInvalidHashAction(ihFail);
  Bytes length = v;
  length[40] += 1;  // longer than the data
  EXPECT_THROW(Dec(e, length, nullptr, binding), EInvalidEncData);
  length[40] -= 2;  // shorter: bytes left over
  EXPECT_EQ(ErrorOf([&] { Dec(e, length, nullptr, binding); }), "Invalid encrypted data size");
  Bytes tag = v;
  tag[0] ^= 1;
  bool result = true;
  EXPECT_EQ(Dec(e, tag, &result, binding).size(), v.size());  // no tag: a plain value
  EXPECT_FALSE(result);
}

TEST(KxEncryption, BothFormatsReadInOneColumn) {
  const Bytes key = Pattern(32, 6);
  TKxEncryptor classic;
  classic.SetEncryptionAlgorithm(eaAES256);
  classic.SetKey(key.data(), 32);
  TKxEncryptor modern;
  modern.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  modern.SetLegacyAlgorithm(eaAES256);
  modern.SetKey(key.data(), 32);
  EXPECT_EQ(Dec(modern, Enc(classic, "old")), "old");
  EXPECT_EQ(Dec(classic, Enc(modern, "new")), "new");
  // Text is UTF-8 inside: written from UTF-16, read as 8-bit text.
  const std::u16string wide = u"Grüße";
  std::int64_t size = static_cast<std::int64_t>(wide.size() * 2);
  std::u16string hexWide = modern.Encrypt(wide.data(), dtWideString, size).AsWideString();
  std::string hex = Utf16ToUtf8(hexWide);
  size = static_cast<std::int64_t>(hex.size());
  EXPECT_TRUE(modern.Decrypt(hex.data(), dtString, size));
  EXPECT_EQ(hex.substr(0, static_cast<std::size_t>(size)), "Grüße");
}

TEST(KxEncryption, StrictHexStoredLengthAndOddUtf16) {
  TKxEncryptor e;
  e.SetPassword("pw");
  std::int64_t size = 5;
  const std::string good = e.Encrypt("hello", dtString, size).AsString();
  auto decryptText = [&](std::string text) {
    std::int64_t n = static_cast<std::int64_t>(text.size());
    e.Decrypt(text.data(), dtString, n);
    return text.substr(0, static_cast<std::size_t>(n));
  };
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(decryptText(lower), "hello");
  for (std::string bad : {good.substr(0, good.size() - 1), good.substr(0, 40) + "G" + good.substr(41)}) {
    EXPECT_EQ(ErrorOf([&] { decryptText(bad); }), "Invalid encrypted data size") << bad;
  }
  // UTF-16 digits are digits only in their low byte: U+0130 is not '0'.
  std::u16string wideHex = Utf8ToUtf16(good);
  wideHex[40] = u'\u0130';
  size = static_cast<std::int64_t>(wideHex.size() * 2);
  EXPECT_EQ(ErrorOf([&] { e.Decrypt(wideHex.data(), dtWideString, size); }), "Invalid encrypted data size");
  // A stored length beyond the data (read unsigned: 0xFFFFFFF0 is not -16).
  auto cipher = CreateBlowfishCipher();
  const Bytes key = Pattern(32, 2);
  TKxEncryptor k;
  k.SetDataHeader(ehTag);
  k.SetKey(key.data(), 32);
  Bytes forged(24 + 16, 0);
  std::memcpy(forged.data(), KEY_GUID, 16);
  const std::uint8_t body[8] = {0x0D, 0xF0, 0xAD, 0xBA, 0xF0, 0xFF, 0xFF, 0xFF};
  std::memcpy(forged.data() + 24, body, 8);
  cipher->Init(key.data(), 32);
  cipher->SetIV(forged.data() + 16, 8);
  cipher->Encrypt(forged.data() + 24, 16);
  EXPECT_THROW(Dec(k, forged), EInvalidEncData);
  // Zero padding of a fixed-length column trimmed below the length header
  // and the hash: too short, not an over-read.
  TKxEncryptor hashed;
  hashed.SetKey(key.data(), 32);
  Bytes padded(24 + 64, 0);
  std::memcpy(padded.data(), KEY_GUID, 16);
  padded[30] = 1;
  EXPECT_EQ(ErrorOf([&] { Dec(hashed, padded); }), "Invalid encrypted data size");
  // Three plaintext bytes read into UTF-16 text.
  size = 3;
  std::u16string wide = k.Encrypt("abc", dtWideString, size).AsWideString();
  size *= 2;
  EXPECT_EQ(ErrorOf([&] { k.Decrypt(wide.data(), dtWideString, size); }),
            "Encrypted data is corrupt - Odd length of UTF-16 text");
}

// The random bytes of a value are OpenSSL's: with OpenSSL's generator
// replaced by one that answers 0xA5, the IV, the fill and the nonce are 0xA5.
int FixedBytes(unsigned char* buf, int num) {
  std::memset(buf, 0xA5, static_cast<std::size_t>(num));
  return 1;
}
int FixedStatus() { return 1; }

TEST(KxEncryption, RandomBytesComeFromOpenSSL) {
  static const RAND_METHOD fixed = {nullptr, FixedBytes, nullptr, nullptr, FixedBytes, FixedStatus};
  const RAND_METHOD* saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&fixed), 1);
  TKxEncryptor e;
  e.SetDataHeader(ehTag);
  const Bytes key = Pattern(16, 8);
  e.SetKey(key.data(), 16);
  const Bytes v = Enc(e, "x");
  TKxEncryptor aead;
  aead.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  const Bytes key32 = Pattern(32, 8);
  aead.SetKey(key32.data(), 32);
  const Bytes a = Enc(aead, "x");
  RAND_set_rand_method(saved);
  EXPECT_EQ(Bytes(v.begin() + 16, v.begin() + 24), Bytes(8, 0xA5));
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 40), Bytes(24, 0xA5));
  // The fill after the one plaintext byte, decrypted here.
  Bytes body(v.begin() + 24, v.end());
  auto cipher = CreateBlowfishCipher();
  cipher->Init(key.data(), 16);
  cipher->SetIV(v.data() + 16, 8);
  cipher->Decrypt(body.data(), body.size());
  EXPECT_EQ(Bytes(body.begin() + 9, body.end()), Bytes(body.size() - 9, 0xA5));
}

TEST(KxEncryption, RC4WritesNeedTheSwitch) {
  TKxEncryptor e;
  e.SetEncryptionAlgorithm(eaRC4);
  e.SetPassword("pw");
  const std::string refused = ErrorOf([&] { Enc(e, "x"); });
  EXPECT_NE(refused.find("same key stream"), std::string::npos) << refused;
  EXPECT_NE(refused.find("AllowInsecureRC4"), std::string::npos) << refused;
  e.SetAllowInsecureRC4(true);
  const Bytes v1 = Enc(e, "first value"), v2 = Enc(e, "other value");
  TKxEncryptor reader;
  reader.SetEncryptionAlgorithm(eaRC4);
  reader.SetPassword("pw");
  EXPECT_EQ(Dec(reader, v1), "first value");  // read without the switch, value after value
  EXPECT_EQ(Dec(reader, v2), "other value");
}

TEST(KxEncryption, KeysPasswordsAndErrors) {
  // The password key is SHA-1 then MD5 of the UTF-16LE password.
  const std::string pw16("p\0w\0", 4);
  Bytes derived = Digest("SHA1", pw16);
  const Bytes md5 = Digest("MD5", pw16);
  derived.insert(derived.end(), md5.begin(), md5.end());
  for (auto [algorithm, length] : {std::pair{eaBlowfish, 32}, std::pair{eaAES128, 16}, std::pair{eaCast128, 16},
                                   std::pair{eaTripleDES, 24}}) {
    TKxEncryptor byPassword, byKey;
    byPassword.SetEncryptionAlgorithm(algorithm);
    byKey.SetEncryptionAlgorithm(algorithm);
    byPassword.SetPassword("pw");
    byKey.SetKey(derived, 0, length);
    EXPECT_EQ(Dec(byKey, Enc(byPassword, "same key")), "same key") << static_cast<int>(algorithm);
  }
  TKxEncryptor e;
  EXPECT_EQ(ErrorOf([&] { Enc(e, "x"); }), "Key is invalid. Set Key or Password first");
  e.SetPassword("pw");
  e.SetPassword("");  // forgets the key material; no error until it is used
  EXPECT_EQ(ErrorOf([&] { Enc(e, "x"); }), "Key is invalid. Set Key or Password first");
  e.SetPassword("pw");
  const Bytes key(16, 1);
  e.SetKey(key.data(), 16);
  EXPECT_EQ(e.Password(), "");  // a key clears the password
  EXPECT_THROW(e.SetKey(key.data(), 3), Exception);  // Blowfish takes 4-56 bytes
  std::int64_t size = 1;
  EXPECT_EQ(ErrorOf([&] { e.Encrypt("x", dtInt32, size); }), "Data type cannot be encrypted: " + std::to_string(dtInt32));
}

TEST(KxEncryption, LargeObjectsPieceByPiece) {
  const std::string plain(300, 'q');
  auto blobWith = [](const Bytes& value, std::size_t piece) {
    auto blob = NewShared<TCompressedBlob>();
    for (std::size_t off = 0; off < value.size(); off += piece) {
      const std::size_t n = std::min(piece, value.size() - off);
      TPiecePtr p = TKxBlobData::AllocPiece(static_cast<std::int64_t>(n));
      std::memcpy(PieceData(p.get()), value.data() + off, n);
      p->Used = static_cast<std::int64_t>(n);
      blob->Data()->AppendPiece(std::move(p));
    }
    return blob;
  };
  for (TKxEncryptionAlgorithm algorithm : {eaAES256, eaBlowfish, eaXChaCha20Poly1305}) {
    TKxEncryptor e;
    e.SetEncryptionAlgorithm(algorithm);
    const Bytes key = Pattern(32, 7);
    e.SetKey(key.data(), 32);
    const Bytes v = Enc(e, plain);
    for (std::size_t piece : {std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
      auto blob = blobWith(v, piece);
      std::int64_t size = 0;
      EXPECT_TRUE(e.Decrypt(blob.Get(), dtBlob, size));
      EXPECT_EQ(size, 300);
      EXPECT_EQ(blob->AsString(), plain) << static_cast<int>(algorithm) << " in pieces of " << piece;
    }
    // A plaintext that begins with the compressed header of a large object
    // stays what it is (it is not inflated).
    std::string looksCompressed(reinterpret_cast<const char*>(CCompressBlobHeaderGuid), CCompressBlobHeaderGuidSize);
    looksCompressed += std::string("\x0A\0\0\0", 4) + "plain bytes, never deflated";
    auto wrapped = blobWith(Enc(e, looksCompressed), 9);
    std::int64_t wrappedSize = 0;
    EXPECT_TRUE(e.Decrypt(wrapped.Get(), dtBlob, wrappedSize));
    EXPECT_EQ(wrapped->AsString(), looksCompressed) << static_cast<int>(algorithm);
    Bytes bad = v;
    bad.back() ^= 1;
    e.SetInvalidHashAction(ihSkipData);
    auto blob = blobWith(bad, 7);
    std::int64_t size = 0;
    EXPECT_FALSE(e.Decrypt(blob.Get(), dtBlob, size));
    EXPECT_EQ(size, 0);
  }
}

}  // namespace
}  // namespace lumo
