// Base64 for the HTTP client's authentication headers: the standard
// alphabet with "=" padding. Encoding is OpenSSL's; the decoder is lenient
// as header values need: it skips characters outside the alphabet and
// stops at the first "=".
#pragma once

#include <string>
#include <string_view>

namespace lumo {

class TBase64 {
 public:
  static std::string Encode(std::string_view data);
  static std::string Decode(std::string_view text);
};

}  // namespace lumo
