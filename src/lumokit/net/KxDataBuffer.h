// A byte queue in fixed-size chunks: the HTTP client keeps the response
// body it received and the request body it is about to send in one. Bytes
// are appended at the end and taken from the front; drained chunks are
// released, so a long exchange keeps only what is still queued.
//
// Decision: Read takes exactly the bytes asked for or raises; a caller that
// wants "what there is" asks GetDataLength first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

#include <lumokit/core/SysUtils.h>

namespace lumo {

class TDataBuffer {
 public:
  explicit TDataBuffer(std::size_t ChunkSize = 32768);

  // Appends `Count` bytes of `Data` from `Offset`.
  void Write(const void* Data, std::size_t Offset, std::size_t Count);
  // Takes exactly `Count` bytes into `Data` at `Offset`; fewer queued raise
  // Exception "There is no enough data to read" (nothing is taken then).
  void Read(void* Data, std::size_t Offset, std::size_t Count);
  std::size_t GetDataLength() const noexcept { return FLength; }
  // Position, relative to the read position, of the first `SearchByte` at
  // or after `Index`, or -1.
  std::ptrdiff_t SearchFromIndex(std::byte SearchByte, std::size_t Index) const noexcept;
  // Drops every queued byte.
  void Clear() noexcept;
  std::size_t ChunkSize() const noexcept { return FChunkSize; }

  // Calls `f(const std::byte*, std::size_t)` for each queued piece in order,
  // without taking anything (a piece is at most one chunk).
  template <class F>
  void ForEachPiece(F f) const {
    std::size_t left = FLength;
    std::size_t pos = FReadPos;
    for (const auto& chunk : FChunks) {
      if (left == 0) break;
      const std::size_t n = std::min(left, chunk.size() - pos);
      if (n) f(chunk.data() + pos, n);
      left -= n;
      pos = 0;
    }
  }

 private:
  std::size_t FChunkSize;
  std::deque<std::vector<std::byte>> FChunks;  // oldest first; each FChunkSize bytes
  std::size_t FReadPos = 0;   // next byte to read in the first chunk
  std::size_t FWritePos = 0;  // next byte to write in the last chunk
  std::size_t FLength = 0;    // bytes queued
};

}  // namespace lumo
