#include <lumokit/encryption/KxCipher.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>

namespace lumo {

namespace {

[[noreturn]] void OpenSSLFailure(const char* what) {
  std::string text = std::string("OpenSSL: ") + what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw Exception(text);
}

// The library context that holds the legacy provider, made once.
OSSL_LIB_CTX* LegacyContext() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx && !OSSL_PROVIDER_load(ctx, "legacy")) {
      OSSL_LIB_CTX_free(ctx);
      ctx = nullptr;
    }
    ERR_clear_error();
    return ctx;
  }();
  if (!context)
    throw Exception(
        "The OpenSSL legacy provider is not available: Blowfish, CAST-128 and RC4 need its module "
        "(ossl-modules/legacy.so of libssl3)");
  return context;
}

// A cipher fetched once by name, from the default context or the legacy
// one; kept for the life of the process (the table is never destroyed, so
// nothing is freed after OpenSSL's own clean-up at exit).
const EVP_CIPHER* FetchCipher(const char* name, bool legacy) {
  static std::mutex lock;
  static auto& fetched = *new std::map<std::string, EVP_CIPHER*>();
  OSSL_LIB_CTX* ctx = legacy ? LegacyContext() : nullptr;
  std::lock_guard<std::mutex> guard(lock);
  const std::string key = std::string(legacy ? "legacy:" : "") + name;
  auto it = fetched.find(key);
  if (it != fetched.end()) return it->second;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
  if (!cipher) OpenSSLFailure(name);
  fetched.emplace(key, cipher);
  return cipher;
}

struct TCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using TCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, TCtxFree>;

// A context keyed for `cipher` in one direction, without padding.
TCtxPtr KeyedContext(const EVP_CIPHER* cipher, const std::uint8_t* key, std::size_t size, bool encrypt) {
  TCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) OpenSSLFailure("cipher context");
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) OpenSSLFailure("cipher init");
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(size) &&
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(size)) != 1)
    OpenSSLFailure("key length");
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key, nullptr, enc, nullptr) != 1) OpenSSLFailure("cipher key");
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Runs `ctx` over `size` bytes in place (in steps that fit an int).
void Update(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
  constexpr std::size_t Step = (INT_MAX / 64) * 32;  // a multiple of every block size
  while (size > 0) {
    const std::size_t n = size < Step ? size : Step;
    int out = 0;
    if (EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n)) != 1 || out != static_cast<int>(n))
      OpenSSLFailure("cipher update");
    data += n;
    size -= n;
  }
}

// A block cipher of OpenSSL: CBC contexts for both directions and an ECB
// context for the tail's key block.
class TEvpBlockCipher : public TKxCipher {
 public:
  struct TNames {
    const char* Cbc;
    const char* Ecb;
  };
  using TNamesFor = TNames (*)(std::size_t keySize);

  TEvpBlockCipher(std::string className, int blockSize, int minKey, int maxKey, int keyStep, int defaultKey,
                  bool legacy, TNamesFor names)
      : TKxCipher(blockSize, minKey, maxKey, keyStep, defaultKey),
        FClassName(std::move(className)),
        FLegacy(legacy),
        FNames(names) {}

  std::string ClassName() const override { return FClassName; }

 protected:
  void DoInit(const std::uint8_t* key, std::size_t size) override {
    const TNames names = FNames(size);
    const EVP_CIPHER* cbc = FetchCipher(names.Cbc, FLegacy);
    const EVP_CIPHER* ecb = FetchCipher(names.Ecb, FLegacy);
    TCtxPtr enc = KeyedContext(cbc, key, size, true);
    TCtxPtr dec = KeyedContext(cbc, key, size, false);
    TCtxPtr block = KeyedContext(ecb, key, size, true);
    FEnc = std::move(enc);
    FDec = std::move(dec);
    FEcb = std::move(block);
    Restart();
  }

  // The CBC contexts are never given an IV again after keying (that costs a
  // parameter search per value): they keep chaining from the last block they
  // saw (FEncChain, FDecChain), and the first block of a call is corrected
  // by that block XOR the feedback wanted, which gives CBC from `feedback`.
  void EncryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) override {
    const auto b = static_cast<std::size_t>(BlockSize());
    for (std::size_t i = 0; i < b; ++i) data[i] ^= feedback[i] ^ FEncChain[i];
    Run(FEnc.get(), data, size);
    std::memcpy(FEncChain, data + size - b, b);
    std::memcpy(feedback, FEncChain, b);
  }

  void DecryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) override {
    const auto b = static_cast<std::size_t>(BlockSize());
    std::uint8_t last[32];
    std::memcpy(last, data + size - b, b);
    Run(FDec.get(), data, size);
    for (std::size_t i = 0; i < b; ++i) data[i] ^= feedback[i] ^ FDecChain[i];
    std::memcpy(FDecChain, last, b);
    std::memcpy(feedback, last, b);
  }

  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) override {
    int n = 0;
    if (EVP_CipherUpdate(FEcb.get(), out, &n, in, BlockSize()) != 1) OpenSSLFailure("cipher update");
  }

 private:
  // Both CBC contexts back at a zero chaining value.
  void Restart() {
    const std::uint8_t zero[32] = {};
    if (EVP_CipherInit_ex2(FEnc.get(), nullptr, nullptr, zero, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(FDec.get(), nullptr, nullptr, zero, 0, nullptr) != 1)
      OpenSSLFailure("cipher IV");
    std::memset(FEncChain, 0, sizeof FEncChain);
    std::memset(FDecChain, 0, sizeof FDecChain);
  }

  // A context over whole blocks; after a failure the chain is not known, so
  // the contexts start again from zero.
  void Run(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
    try {
      Update(ctx, data, size);
    } catch (...) {
      Restart();
      throw;
    }
  }

  std::string FClassName;
  bool FLegacy;
  TNamesFor FNames;
  TCtxPtr FEnc, FDec, FEcb;
  std::uint8_t FEncChain[32] = {}, FDecChain[32] = {};
};

// RC4: the block operation XORs with the next 32 bytes of the key stream.
class TRC4Cipher : public TKxCipher {
 public:
  TRC4Cipher() : TKxCipher(32, 5, 256, 1, 256) {}
  std::string ClassName() const override { return "TKxCipherRC4"; }

 protected:
  void DoInit(const std::uint8_t* key, std::size_t size) override {
    FStream = KeyedContext(FetchCipher("RC4", true), key, size, true);
  }

  void EncryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) override {
    for (std::size_t off = 0; off < size; off += 32) {
      std::uint8_t* block = data + off;
      for (int i = 0; i < 32; ++i) block[i] ^= feedback[i];
      EncryptBlock(block, block);
      std::memcpy(feedback, block, 32);
    }
  }

  void DecryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) override {
    for (std::size_t off = 0; off < size; off += 32) {
      std::uint8_t* block = data + off;
      std::uint8_t cipher[32];
      std::memcpy(cipher, block, 32);
      EncryptBlock(block, block);
      for (int i = 0; i < 32; ++i) block[i] ^= feedback[i];
      std::memcpy(feedback, cipher, 32);
    }
  }

  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) override {
    int n = 0;
    if (EVP_CipherUpdate(FStream.get(), out, &n, in, 32) != 1) OpenSSLFailure("cipher update");
  }

 private:
  TCtxPtr FStream;
};

}  // namespace

// ---- TKxCipher ----------------------------------------------------------------------------------

TKxCipher::TKxCipher(int blockSize, int minKey, int maxKey, int keyStep, int defaultKey)
    : FBlockSize(blockSize),
      FMinKey(minKey),
      FMaxKey(maxKey),
      FKeyStep(keyStep),
      FDefaultKey(defaultKey),
      FIV(static_cast<std::size_t>(blockSize)),
      FFeedback(static_cast<std::size_t>(blockSize)),
      FScratch(static_cast<std::size_t>(blockSize)) {}

TKxCipher::~TKxCipher() {
  OPENSSL_cleanse(FFeedback.data(), FFeedback.size());
  OPENSSL_cleanse(FScratch.data(), FScratch.size());
}

void TKxCipher::Init(const std::uint8_t* key, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  if (!key || n < FMinKey || n > FMaxKey || (n - FMinKey) % FKeyStep != 0)
    throw Exception(Format("Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes",
                           {ClassName(), FMinKey, FMaxKey}));
  FInitialized = false;
  DoInit(key, size);
  FInitialized = true;
  std::fill(FIV.begin(), FIV.end(), 0);
  Reset();
}

void TKxCipher::CheckInitialized() const {
  if (!FInitialized) throw Exception(Format("%s is not initialized. Set Key first", {ClassName()}));
}

void TKxCipher::SetIV(const std::uint8_t* iv, std::size_t size) {
  CheckInitialized();
  if (!iv || size == 0 || size > FIV.size()) throw Exception("Invalid Initialization Vector");
  std::memcpy(FIV.data(), iv, size);
  Reset();
}

void TKxCipher::Reset() { FFeedback = FIV; }

void TKxCipher::Tail(std::uint8_t* data, std::size_t size) {
  EncryptBlock(FFeedback.data(), FScratch.data());
  for (std::size_t i = 0; i < size; ++i) data[i] ^= FScratch[i];
}

void TKxCipher::Encrypt(std::uint8_t* data, std::size_t size) {
  CheckInitialized();
  const std::size_t whole = size - size % static_cast<std::size_t>(FBlockSize);
  if (whole > 0) EncryptBlocks(data, whole, FFeedback.data());
  if (whole < size) Tail(data + whole, size - whole);
}

void TKxCipher::Decrypt(std::uint8_t* data, std::size_t size) {
  CheckInitialized();
  const std::size_t whole = size - size % static_cast<std::size_t>(FBlockSize);
  if (whole > 0) DecryptBlocks(data, whole, FFeedback.data());
  if (whole < size) Tail(data + whole, size - whole);
}

// ---- the ciphers --------------------------------------------------------------------------------

std::unique_ptr<TKxCipher> CreateTripleDESCipher() {
  return std::make_unique<TEvpBlockCipher>(
      "TKxCipherTripleDES", 8, 16, 24, 8, 24, false, [](std::size_t size) -> TEvpBlockCipher::TNames {
        if (size == 16) return {"DES-EDE-CBC", "DES-EDE-ECB"};
        return {"DES-EDE3-CBC", "DES-EDE3-ECB"};
      });
}

std::unique_ptr<TKxCipher> CreateBlowfishCipher() {
  return std::make_unique<TEvpBlockCipher>("TKxCipherBlowfish", 8, 4, 56, 1, 56, true,
                                           [](std::size_t) -> TEvpBlockCipher::TNames {
                                             return {"BF-CBC", "BF-ECB"};
                                           });
}

std::unique_ptr<TKxCipher> CreateAESCipher() {
  return std::make_unique<TEvpBlockCipher>(
      "TKxCipherAES", 16, 16, 32, 8, 32, false, [](std::size_t size) -> TEvpBlockCipher::TNames {
        if (size == 16) return {"AES-128-CBC", "AES-128-ECB"};
        if (size == 24) return {"AES-192-CBC", "AES-192-ECB"};
        return {"AES-256-CBC", "AES-256-ECB"};
      });
}

std::unique_ptr<TKxCipher> CreateCast128Cipher() {
  return std::make_unique<TEvpBlockCipher>("TKxCipherCast128", 8, 5, 16, 1, 16, true,
                                           [](std::size_t) -> TEvpBlockCipher::TNames {
                                             return {"CAST5-CBC", "CAST5-ECB"};
                                           });
}

std::unique_ptr<TKxCipher> CreateRC4Cipher() { return std::make_unique<TRC4Cipher>(); }

}  // namespace lumo
