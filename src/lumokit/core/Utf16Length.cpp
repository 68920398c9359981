#include <lumokit/core/Utf16Length.h>

#include <cstdint>
#include <cstring>

namespace lumo {

std::size_t Utf16LengthLE(const void* text, std::size_t maxUnits) noexcept {
  const auto* p = static_cast<const unsigned char*>(text);
  std::size_t n = 0;
  for (; n + 4 <= maxUnits; n += 4) {
    std::uint64_t w;
    std::memcpy(&w, p + 2 * n, 8);
    // A zero 16-bit lane in w (little-endian lanes are units).
    if (((w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL) != 0) break;
  }
  while (n < maxUnits && (p[2 * n] | p[2 * n + 1]) != 0) ++n;
  return n;
}

}  // namespace lumo
