// The length of zero-terminated UTF-16 text held as little-endian bytes at
// any alignment (record slots, hexadecimal text of encrypted values), found
// sixteen bytes at a time where SSE2 is there, else eight: what the record
// store and the field decryptor ask of every UTF-16 value they are handed.
#pragma once

#include <cstddef>

namespace lumo {

// Units before the first zero unit, at most maxUnits.
std::size_t Utf16LengthLE(const void* text, std::size_t maxUnits) noexcept;

}  // namespace lumo
