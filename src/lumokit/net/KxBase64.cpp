/*
 * Implements TBase64: Encode sizes the padded output and lets EVP_EncodeBlock fill it, while
 * Decode builds bytes by hand from six bits per character.
 */
#include <lumokit/net/KxBase64.h>

#include <openssl/evp.h>

#include <cstdint>

namespace lumo {

std::string TBase64::Encode(std::string_view data) {
  // Four characters per started group of three bytes: 4 input bytes give 4*((4+2)/3) = 8
  // characters.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string TBase64::Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each full eight bits emits the top byte; a tail under eight bits, such as the 4 left by two
    // characters, is dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace lumo
