// Helpers of the encryption tests: OpenSSL run directly for known answers (a
// cipher over a buffer, CBC with the tail rule built from a single-block
// operation), and the message an operation fails with.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::test {

// The message of the exception `f` raises ("" when it raises none).
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return b;
}

inline OSSL_LIB_CTX* Legacy() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  return ctx;
}

// OpenSSL run once over `in` (no padding) with the given cipher, key and IV.
inline Bytes Evp(const char* name, bool legacy, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt = true) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(legacy ? Legacy() : nullptr, name, nullptr);
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// CBC with the tail rule built from one block operation `e` that
// encrypts block after block (for RC4: XOR with the next 32 key-stream
// bytes).
inline Bytes ReferenceChain(const std::function<Bytes(const Bytes&)>& e, std::size_t b, Bytes feedback, Bytes data) {
  std::size_t off = 0;
  for (; off + b <= data.size(); off += b) {
    Bytes x(b);
    for (std::size_t i = 0; i < b; ++i) x[i] = data[off + i] ^ feedback[i];
    feedback = e(x);
    std::copy(feedback.begin(), feedback.end(), data.begin() + static_cast<std::ptrdiff_t>(off));
  }
  const Bytes key = e(feedback);
  for (std::size_t i = 0; off + i < data.size(); ++i) data[off + i] ^= key[i];
  return data;
}

}  // namespace lumo::test
