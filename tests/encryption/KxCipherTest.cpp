// The ciphers against OpenSSL itself: one block of each cipher equals
// OpenSSL's CBC output for the same key and IV, the tail rule equals a chain
// built here from OpenSSL's single-block operation for every length 0-40,
// and the cipher's own errors.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include <lumokit/core/SysUtils.h>
#include <lumokit/encryption/KxCipher.h>
#include "EvpReference.h"

namespace lumo {
namespace {

using namespace test;

struct TCase {
  const char* Name;
  std::function<std::unique_ptr<TKxCipher>()> Make;
  int KeySize;
  const char* Cbc;  // nullptr: RC4
  const char* Ecb;
  bool Legacy;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"3DES-2key", CreateTripleDESCipher, 16, "DES-EDE-CBC", "DES-EDE-ECB", false},
      {"3DES-3key", CreateTripleDESCipher, 24, "DES-EDE3-CBC", "DES-EDE3-ECB", false},
      {"Blowfish", CreateBlowfishCipher, 32, "BF-CBC", "BF-ECB", true},
      {"AES-128", CreateAESCipher, 16, "AES-128-CBC", "AES-128-ECB", false},
      {"AES-192", CreateAESCipher, 24, "AES-192-CBC", "AES-192-ECB", false},
      {"AES-256", CreateAESCipher, 32, "AES-256-CBC", "AES-256-ECB", false},
      {"CAST-128", CreateCast128Cipher, 16, "CAST5-CBC", "CAST5-ECB", true},
      {"RC4", CreateRC4Cipher, 32, nullptr, nullptr, true},
  };
  return cases;
}

// The single-block operation of a case, from OpenSSL; RC4 keeps its stream
// across calls as the cipher does.
std::function<Bytes(const Bytes&)> BlockOperation(const TCase& c, const Bytes& key) {
  if (c.Ecb) return [&c, key](const Bytes& in) { return Evp(c.Ecb, c.Legacy, key, {}, in); };
  auto stream = std::make_shared<Bytes>(Evp("RC4", true, key, {}, Bytes(4096, 0)));
  auto used = std::make_shared<std::size_t>(0);
  return [stream, used](const Bytes& in) {
    Bytes out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ (*stream)[(*used)++];
    return out;
  };
}

TEST(KxCipher, OneBlockEqualsOpenSSLsCBC) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    auto cipher = c.Make();
    const Bytes key = Pattern(static_cast<std::size_t>(c.KeySize), 3);
    const Bytes iv8 = Pattern(8, 99);
    cipher->Init(key.data(), key.size());
    cipher->SetIV(iv8.data(), iv8.size());
    const std::size_t b = static_cast<std::size_t>(cipher->BlockSize());
    Bytes block = Pattern(b, 11);
    const Bytes plain = block;
    cipher->Encrypt(block.data(), b);
    // The 8 IV bytes fill the front of a zeroed block-sized IV.
    Bytes iv(b, 0);
    std::copy(iv8.begin(), iv8.end(), iv.begin());
    Bytes expected;
    if (c.Cbc) {
      expected = Evp(c.Cbc, c.Legacy, key, iv, plain);
    } else {
      const Bytes stream = Evp("RC4", true, key, {}, Bytes(b, 0));
      expected.resize(b);
      for (std::size_t i = 0; i < b; ++i) expected[i] = plain[i] ^ iv[i] ^ stream[i];
    }
    EXPECT_EQ(block, expected);
    if (c.Cbc) {
      EXPECT_EQ(Evp(c.Cbc, c.Legacy, key, iv, block, false), plain);
    }
  }
}

TEST(KxCipher, TailRuleOnEveryLengthUpTo40) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    const Bytes key = Pattern(static_cast<std::size_t>(c.KeySize), 5);
    const Bytes iv8 = Pattern(8, 42);
    // One cipher for every length: each value chains from its own IV
    // whatever the cipher did before (RC4 is keyed again for each value).
    auto cipher = c.Make();
    cipher->Init(key.data(), key.size());
    for (std::size_t n = 0; n <= 40; ++n) {
      if (!c.Cbc) cipher->Init(key.data(), key.size());
      cipher->SetIV(iv8.data(), iv8.size());
      const std::size_t b = static_cast<std::size_t>(cipher->BlockSize());
      Bytes iv(b, 0);
      std::copy(iv8.begin(), iv8.end(), iv.begin());
      const Bytes plain = Pattern(n, static_cast<std::uint8_t>(n));
      Bytes data = plain;
      cipher->Encrypt(data.data(), n);
      ASSERT_EQ(data, ReferenceChain(BlockOperation(c, key), b, iv, plain)) << "length " << n;
      // Decryption mirrors it (RC4 starts its stream again when re-keyed).
      if (!c.Cbc) cipher->Init(key.data(), key.size());
      cipher->SetIV(iv8.data(), iv8.size());
      cipher->Decrypt(data.data(), n);
      ASSERT_EQ(data, plain) << "length " << n;
    }
  }
}

TEST(KxCipher, KeyIvAndStateErrors) {
  auto aes = CreateAESCipher();
  const Bytes key20(20, 1);
  EXPECT_EQ(ErrorOf([&] { aes->Init(key20.data(), key20.size()); }),
            "Length from Encryption key is invalid.\r\nKeysize for TKxCipherAES must be 16-32 bytes");
  std::uint8_t block[16] = {};
  EXPECT_EQ(ErrorOf([&] { aes->Encrypt(block, 16); }), "TKxCipherAES is not initialized. Set Key first");
  const Bytes key(16, 7);
  aes->Init(key.data(), key.size());
  const Bytes longIv(17, 1);
  EXPECT_EQ(ErrorOf([&] { aes->SetIV(longIv.data(), 0); }), "Invalid Initialization Vector");
  EXPECT_EQ(ErrorOf([&] { aes->SetIV(longIv.data(), longIv.size()); }), "Invalid Initialization Vector");
  auto cast = CreateCast128Cipher();
  const Bytes key4(4, 1);
  EXPECT_THROW(cast->Init(key4.data(), key4.size()), Exception);
  cast->Init(key4.data(), 5);  // 40 bits is the least CAST-128 takes
}

// A process whose OpenSSL cannot find the legacy module gets the clear
// error, not a crash or an empty message.
TEST(KxCipherDeathTest, MissingLegacyProviderIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent-lumo-modules", 1);
        auto bf = CreateBlowfishCipher();
        const Bytes key(16, 1);
        try {
          bf->Init(key.data(), key.size());
        } catch (const Exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "legacy provider is not available");
}

}  // namespace
}  // namespace lumo
