/*
 * Implements TDataBuffer as a deque of equal-size chunks, with a read position in the first chunk
 * and a write position in the last. Write fills the last chunk and appends a new one when it is
 * full. Read drains from the front and releases chunks as they empty. SearchFromIndex scans
 * through ForEachPiece without taking anything.
 */
#include <lumokit/net/KxDataBuffer.h>

#include <algorithm>
#include <cstring>

namespace lumo {

TDataBuffer::TDataBuffer(std::size_t ChunkSize) : FChunkSize(ChunkSize > 0 ? ChunkSize : 1) { Clear(); }

void TDataBuffer::Clear() noexcept {
  // The first chunk is kept, so that a cleared buffer allocates nothing.
  while (FChunks.size() > 1) FChunks.pop_back();
  if (FChunks.empty()) FChunks.emplace_back(FChunkSize);
  FReadPos = FWritePos = FLength = 0;
}

void TDataBuffer::Write(const void* Data, std::size_t Offset, std::size_t Count) {
  const std::byte* p = static_cast<const std::byte*>(Data) + Offset;
  while (Count > 0) {
    // A new chunk is added only when the last one is full, so writing exactly one chunk's worth
    // leaves no empty chunk behind.
    if (FWritePos == FChunkSize) {
      FChunks.emplace_back(FChunkSize);
      FWritePos = 0;
    }
    const std::size_t n = std::min(Count, FChunkSize - FWritePos);
    std::memcpy(FChunks.back().data() + FWritePos, p, n);
    FWritePos += n;
    FLength += n;
    p += n;
    Count -= n;
  }
}

void TDataBuffer::Read(void* Data, std::size_t Offset, std::size_t Count) {
  if (Count > FLength) throw Exception("There is no enough data to read");
  std::byte* p = static_cast<std::byte*>(Data) + Offset;
  while (Count > 0) {
    // The first chunk ends at FWritePos only when it is also the last chunk; otherwise it is full.
    const std::size_t end = FChunks.size() == 1 ? FWritePos : FChunkSize;
    const std::size_t n = std::min(Count, end - FReadPos);
    std::memcpy(p, FChunks.front().data() + FReadPos, n);
    FReadPos += n;
    FLength -= n;
    p += n;
    Count -= n;
    if (FReadPos == end) {
      if (FChunks.size() > 1) {
        FChunks.pop_front();
        FReadPos = 0;
      } else {
        FReadPos = FWritePos = 0;  // the last chunk is drained: start it again
      }
    }
  }
}

std::ptrdiff_t TDataBuffer::SearchFromIndex(std::byte SearchByte, std::size_t Index) const noexcept {
  std::size_t skipped = 0;  // bytes of the queue before the current piece
  std::ptrdiff_t found = -1;
  ForEachPiece([&](const std::byte* p, std::size_t n) {
    if (found >= 0) return;
    if (Index < skipped + n) {
      // Chunk size 4, read position 2 and five bytes queued give pieces of 2 and 3 bytes; Index 3
      // starts one byte into the second piece, and a hit there reports 2 plus its offset.
      const std::size_t from = Index > skipped ? Index - skipped : 0;
      if (const void* hit = std::memchr(p + from, static_cast<int>(SearchByte), n - from))
        found = static_cast<std::ptrdiff_t>(skipped + (static_cast<const std::byte*>(hit) - p));
    }
    skipped += n;
  });
  return found;
}

}  // namespace lumo
