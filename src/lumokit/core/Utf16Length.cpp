/*
 * Counts the UTF-16 units before the first zero unit in possibly unaligned little-endian bytes,
 * reading at most maxUnits units.
 */
#include <lumokit/core/Utf16Length.h>

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lumo {

std::size_t Utf16LengthLE(const void* text, std::size_t maxUnits) noexcept {
  const auto* p = static_cast<const unsigned char*>(text);
  std::size_t n = 0;
#ifdef __SSE2__
  // Each block is 8 units. A block that contains a zero ends the fast loop, and the narrower loops
  // find the exact position. The n + 8 <= maxUnits test keeps reads within 2 * maxUnits bytes.
  for (; n + 8 <= maxUnits; n += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * n));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0) break;
  }
#endif
  // memcpy reads 4 units at any alignment. The loop stops at the first block holding a zero lane.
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
