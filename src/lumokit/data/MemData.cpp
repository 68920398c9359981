#include <lumokit/data/MemData.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <numeric>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Bcd.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/data/KxBlob.h>

namespace lumo {

namespace {

// Incremented by every TMemData::InitData, so each reopen gets a new value; bookmarks and apply
// walks compare against it to notice that the rows were rebuilt underneath them.
std::atomic<std::int32_t> gRefreshIteration{1};

// Clearing the low three bits after adding 7 rounds up to a multiple of 8: 13 gives 20 & ~7 = 16,
// and 16 gives 23 & ~7 = 16.
constexpr std::size_t RoundUp8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

// These helpers are declared [[noreturn]], so switch branches that call them need no return or
// break after the call.
[[noreturn]] void TooLong() { throw EConvertError("Value is too long"); }
[[noreturn]] void CannotConvert() { throw EConvertError("Cannot convert type"); }
[[noreturn]] void CannotConvertType(std::uint16_t dataType) {
  throw EConvertError(Format("Cannot convert type %d", {dataType}));
}

// Types whose record slot holds a pointer to a string-heap buffer rather than the value itself;
// these buffers are released through DisposeBuf, not through object references.
bool IsHeapType(std::uint16_t t) noexcept { return t == dtExtString || t == dtExtWideString || t == dtExtVarBytes; }

// Slots and heap buffers need not be aligned for the type, so values are copied out with memcpy
// instead of being read through a cast pointer.
std::uint16_t ReadU16(const void* p) noexcept {
  std::uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteU16(void* p, std::uint16_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The same unaligned-read rule as ReadU16, for any trivially copyable type stored in a slot.
template <typename T>
T ReadAs(const void* p) noexcept {
  T v{};
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void WriteAs(void* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// Length of 8-bit text that fits in `maxBytes` without cutting a UTF-8
// character (when the process code page is UTF-8).
std::size_t FitText(std::string_view text, std::size_t maxBytes) noexcept {
  // Example in UTF-8: "aé" is the bytes 61 C3 A9 and maxBytes is 2. n is 2 and text[2] is a
  // continuation byte, so start steps back to 1 (the lead byte C3) and n becomes 1, keeping only
  // "a". text[n] is always readable here, because size > maxBytes.
  if (text.size() <= maxBytes) return text.size();
  std::size_t n = maxBytes;
  if (DefaultCodePage() == CP_UTF8) {
    // Step back over continuation bytes of a character that does not fit.
    std::size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (start < n || (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = start;
  }
  return n;
}

std::size_t FitWide(std::u16string_view text, std::size_t maxUnits) noexcept {
  // The text fits whole. Otherwise, a cut between a high surrogate and its low partner moves back
  // one unit: with maxUnits 3 and a high surrogate at index 2, only 2 units are kept.
  if (text.size() <= maxUnits) return text.size();
  std::size_t n = maxUnits;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return n;
}

// UTF-16 units a dtWideString slot holds besides its terminator. The slot
// may be larger than 2 × Length + 2 (room for surrogate pairs), so its size,
// not the declared length, bounds every copy in and out.
std::size_t WideSlotUnits(const TFieldDesc& field) noexcept {
  // Example: a slot of Size 22 holds 10 UTF-16 units plus the terminator. Sizes 0 and 1 leave no
  // room for any unit.
  return field.Size() >= 2 ? static_cast<std::size_t>(field.Size()) / 2 - 1 : 0;
}

// Trailing NULs are dropped as well as spaces, because fixed slots may be padded with either.
template <typename Ch>
std::basic_string_view<Ch> RTrim(std::basic_string_view<Ch> s) noexcept {
  while (!s.empty() && (s.back() == Ch(' ') || s.back() == Ch(0))) s.remove_suffix(1);
  return s;
}

// Copies text into dest (capacity `cap` characters plus the terminator),
// turning every lone line feed into carriage return + line feed when asked.
// Code units of the character that starts at src[i]: a surrogate pair, or
// a UTF-8 sequence (lead byte and its continuation bytes) when the process
// code page is UTF-8.
std::size_t CharUnits(std::string_view src, std::size_t i) noexcept {
  std::size_t n = 1;
  // A sequence that the end of src cuts short counts only the bytes present. Outside UTF-8, every
  // byte is one character.
  if (DefaultCodePage() == CP_UTF8)
    while (i + n < src.size() && (static_cast<unsigned char>(src[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}
std::size_t CharUnits(std::u16string_view src, std::size_t i) noexcept {
  const char16_t c = src[i];
  // A pair counts as one character only when a low surrogate really follows the high one; a lone
  // surrogate counts as a single unit.
  return c >= 0xD800 && c <= 0xDBFF && i + 1 < src.size() && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF ? 2 : 1;
}

// Copies text into dest (capacity `cap` characters plus the terminator),
// turning every lone line feed into carriage return + line feed when asked.
// The copy stops before a character that does not fit whole.
template <typename Ch>
void CopyText(std::basic_string_view<Ch> src, Ch* dest, std::size_t cap, bool convertEOL) noexcept {
  // o counts the units written to dest so far, and it never exceeds cap, because dest holds cap
  // units plus the terminator.
  std::size_t o = 0;
  if (!convertEOL) {
    if constexpr (std::is_same_v<Ch, char>)
      o = FitText(src, cap);
    else
      o = FitWide(src, cap);
    std::memcpy(dest, src.data(), o * sizeof(Ch));
  } else {
    for (std::size_t i = 0; i < src.size();) {
      const Ch c = src[i];
      // Example with cap 3 and "a\nb": 'a' is copied, the bare \n becomes \r\n (o + 2 = 3 fits),
      // then 'b' would make 4 and the copy stops, leaving "a\r\n". A \n that already follows a \r
      // is copied as an ordinary character.
      if (c == Ch('\n') && (i == 0 || src[i - 1] != Ch('\r'))) {
        // When the pair does not fit, the copy stops before writing a lone \r.
        if (o + 2 > cap) break;
        dest[o++] = Ch('\r');
        dest[o++] = c;
        ++i;
        continue;
      }
      const std::size_t n = CharUnits(src, i);
      if (o + n > cap) break;
      std::memcpy(dest + o, src.data() + i, n * sizeof(Ch));
      o += n;
      i += n;
    }
  }
  // dest is always terminated, so it must hold cap + 1 units, even when nothing was copied.
  dest[o] = Ch(0);
}

template <typename Ch>
void TrimInPlace(Ch* text) noexcept {
  // Only spaces are removed. The terminator already ends the text, so embedded NULs need no
  // handling here.
  std::size_t n = 0;
  while (text[n] != Ch(0)) ++n;
  while (n > 0 && text[n - 1] == Ch(' ')) text[--n] = Ch(0);
}

}  // namespace

// The acquire load pairs with the acq_rel increment in TMemData::InitData, so a reader sees a
// value some open has already taken.
std::int32_t CurrentRefreshIteration() noexcept { return gRefreshIteration.load(std::memory_order_acquire); }

// The large-object operations the record store needs (defined at the end).
namespace {
TBlob* AsBlob(TSharedObject* obj) noexcept;
TSharedObject* AsShared(TBlob* blob) noexcept;
TSharedObject* NewBlobObject(bool unicode);
bool BlobHasData(TBlob* blob);
void BlobClear(TBlob* blob);
Variant BlobAsVariant(TBlob* blob, std::uint16_t type);
void BlobAssign(TBlob* blob, std::uint16_t type, const Variant& value);
void BlobCommit(TBlob* blob);
void BlobCancel(TBlob* blob);
bool BlobCanRollback(TBlob* blob);
// A new blob (one reference) holding a copy of the content (of the
// rollback copy when fromRollback), with rollback enabled.
TSharedObject* BlobCopy(TBlob* blob, bool fromRollback);
// `dest` takes the content of `source` and drops its rollback copy.
void BlobTakeContent(TBlob* dest, TBlob* source);
std::string BlobAnsiText(TBlob* blob);
}  // namespace

// ---- TStringHeap ----------------------------------------------------------------------

TStringHeap::TStringHeap() = default;

// The destructor frees everything without taking the lock. The blocks may end up in this thread's
// spare cache for the next heap.
TStringHeap::~TStringHeap() { ClearLocked(); }

// Every buffer is preceded by a TBufHeader. Size is the buffer's capacity, which can exceed the
// size asked for, because it is rounded to Align (or widened at a block's tail) for small buffers
// and to 8 for large ones.
std::int32_t TStringHeap::BufSize(const void* buf) noexcept {
  return reinterpret_cast<const TBufHeader*>(static_cast<const std::uint8_t*>(buf) - sizeof(TBufHeader))->Size;
}

// The marker tracks holders. RefFree means the buffer is on a free list, RefNull means one holder,
// and each step above RefNull is one more reference.
std::uint16_t TStringHeap::RefMarker(const void* buf) noexcept {
  return reinterpret_cast<const TBufHeader*>(static_cast<const std::uint8_t*>(buf) - sizeof(TBufHeader))->Marker;
}

namespace {

// Blocks of string heaps that were cleared, kept by each thread for the next
// heap that needs one: a data set opened and closed again and again would
// otherwise take a block from the system and give it back every time. A few
// blocks at most; the rest go back at once.
class TSpareHeapBlocks {
 public:
  // Cleared heaps park at most this many blocks per thread; any further block goes back to the
  // system.
  static constexpr std::size_t Keep = 4;
  ~TSpareHeapBlocks() {
    for (std::size_t i = 0; i < FCount; ++i) ::operator delete(FBlocks[i]);
    FCount = 0;
    // Once the thread's cache is destroyed, Give refuses every block, so no block is parked where
    // nobody would free it.
    FClosed = true;  // heaps cleared later in the thread's exit free their own
  }
  // Blocks are handed out last in, first out. An empty cache returns null, so the caller allocates
  // a new block.
  void* Take() noexcept { return FCount ? FBlocks[--FCount] : nullptr; }
  // Returns false when the caller must free the block itself: either the cache is full or it has
  // already been torn down.
  bool Give(void* block) noexcept {
    if (FClosed || FCount == Keep) return false;
    FBlocks[FCount++] = block;
    return true;
  }

 private:
  void* FBlocks[Keep] = {};
  std::size_t FCount = 0;
  bool FClosed = false;
};

// The cache is thread-local, so it needs no lock. Blocks only pass between heaps cleared and
// started on the same thread.
thread_local TSpareHeapBlocks gSpareHeapBlocks;

}  // namespace

// The new block goes to the head of the FRoot chain. Carving starts right after its TBlock header,
// and FAllocated counts the whole block, header included.
void TStringHeap::StartBlock() {
  void* memory = gSpareHeapBlocks.Take();
  if (!memory) memory = ::operator new(BlockSize);
  auto* block = static_cast<TBlock*>(memory);
  block->Prev = FRoot;
  FRoot = block;
  FCarve = reinterpret_cast<std::uint8_t*>(block) + sizeof(TBlock);
  FFree = BlockSpace;
  FAllocated += BlockSize;
}

// Free buffers of one class form a singly linked list. The next pointer is stored in the buffer's
// own first bytes, and FSmallTab[class − 1] is the head. The class comes from Size / Align, so
// Size must be a whole multiple of Align.
void TStringHeap::PushFree(TBufHeader* h) {
  const int cls = h->Size / Align;
  void* data = h + 1;
  std::memcpy(data, &FSmallTab[cls - 1], sizeof(void*));
  FSmallTab[cls - 1] = data;
  FSmallTabUsed = true;
}

// need includes the header placed before the buffer. The capacity passed in is always a whole
// class size (cls × Align), so carving keeps every buffer on Align boundaries relative to the
// block start.
void* TStringHeap::NewBlockBuf(std::int32_t capacity) {
  const int need = capacity + static_cast<int>(sizeof(TBufHeader));
  if (!FRoot || FFree < need) {
    // The rest of the current block becomes a free buffer of its class.
    if (FRoot && FFree >= static_cast<int>(sizeof(TBufHeader)) + Align) {
      auto* h = reinterpret_cast<TBufHeader*>(FCarve);
      // The leftover is rounded down to whole Align units. Example: a tail of 2.5 × Align after
      // the header becomes a free buffer of class 2, and the half unit is not used.
      h->Size = ((FFree - static_cast<int>(sizeof(TBufHeader))) / Align) * Align;
      h->Marker = RefFree;
      h->Large = 0;
      PushFree(h);
    }
    StartBlock();
  }
  auto* h = reinterpret_cast<TBufHeader*>(FCarve);
  h->Size = capacity;
  h->Marker = RefNull;
  h->Large = 0;
  FCarve += need;
  FFree -= need;
  // A tail smaller than a header plus one Align unit cannot hold another buffer. It goes to this
  // buffer only if the result stays within SmallSize, so the buffer still maps to a valid class
  // once freed. Otherwise the tail is abandoned.
  if (FFree < static_cast<int>(sizeof(TBufHeader)) + Align) {
    // Too little left for another buffer: give it to this one if it stays small.
    const int extra = (FFree / Align) * Align;
    if (h->Size + extra <= SmallSize) {
      h->Size += extra;
      FCarve += extra;
      FFree -= extra;
    }
    // With FFree at 0, the next request opens a new block.
    FFree = 0;
  }
  return h + 1;
}

void* TStringHeap::NewBufLocked(std::int64_t size) {
  // A size of zero or less yields null, which every caller treats as "no value". The upper limit
  // keeps the header additions and the rounding from overflowing int32.
  if (size <= 0) return nullptr;
  if (size > std::numeric_limits<std::int32_t>::max() - 64) throw EArgumentError("Value is too long");
  FEmpty = false;
  // Small class = ceil(size / Align): sizes 1 to Align give class 1, and Align + 1 gives class 2.
  // A buffer from that class's free list is reused before any new space is carved.
  if (size <= SmallSize) {
    const int cls = static_cast<int>((size + Align - 1) / Align);
    if (void* data = FSmallTab[cls - 1]) {
      std::memcpy(&FSmallTab[cls - 1], data, sizeof(void*));
      // A reused buffer still carries RefFree from its time on the list. It now has exactly one
      // holder.
      reinterpret_cast<TBufHeader*>(data)[-1].Marker = RefNull;
      return data;
    }
    return NewBlockBuf(cls * Align);
  }
  // Large buffers get their own system allocation, linked into a doubly linked list through
  // TLargeHeader, so DisposeBuf can unlink one in constant time and Clear can free them all.
  const auto capacity = static_cast<std::int32_t>(RoundUp8(static_cast<std::size_t>(size)));
  const std::size_t bytes = sizeof(TLargeHeader) + sizeof(TBufHeader) + static_cast<std::size_t>(capacity);
  auto* large = static_cast<TLargeHeader*>(::operator new(bytes));
  large->Prev = nullptr;
  large->Next = FLarge;
  if (FLarge) FLarge->Prev = large;
  FLarge = large;
  auto* h = reinterpret_cast<TBufHeader*>(large + 1);
  h->Size = capacity;
  h->Marker = RefNull;
  h->Large = 1;
  // FSysGetMem records that at least one large allocation happened since the last clear.
  FSysGetMem = true;
  FAllocated += static_cast<std::int64_t>(bytes);
  return h + 1;
}

void* TStringHeap::NewBuf(std::int64_t size) {
  // The mutex is taken only when thread safety is on. The Locked variants assume the caller either
  // holds it or does not need it, which is why AddRef calls NewBufLocked under its own lock.
  std::unique_lock<std::mutex> lock(FThreadSafetyCS, std::defer_lock);
  if (FThreadSafety) lock.lock();
  return NewBufLocked(size);
}

bool TStringHeap::DisposeBufLocked(void* buf) {
  // Returns true when the buffer was actually freed, false when only one reference was dropped.
  // FreeComplexFields clears a slot only on true. A null buffer counts as freed.
  if (!buf) return true;
  auto* h = reinterpret_cast<TBufHeader*>(buf) - 1;
  if (h->Marker > RefNull) {
    --h->Marker;
    return false;
  }
  // Any marker below RefNull, such as a buffer already on a free list, is an assertion failure.
  if (h->Marker != RefNull) AssertionFailure(__FILE__, __LINE__, "DisposeBuf failed");
  // Large buffers go straight back to the system, and FAllocated drops by exactly the bytes added
  // when the buffer was allocated.
  if (h->Large) {
    auto* large = reinterpret_cast<TLargeHeader*>(h) - 1;
    if (large->Prev)
      large->Prev->Next = large->Next;
    else
      FLarge = large->Next;
    if (large->Next) large->Next->Prev = large->Prev;
    FAllocated -= static_cast<std::int64_t>(sizeof(TLargeHeader) + sizeof(TBufHeader) + h->Size);
    ::operator delete(large);
    return true;
  }
  // Small buffers return to their class's free list. The block's memory stays with the heap until
  // Clear.
  h->Marker = RefFree;
  PushFree(h);
  return true;
}

bool TStringHeap::DisposeBuf(void* buf) {
  std::unique_lock<std::mutex> lock(FThreadSafetyCS, std::defer_lock);
  if (FThreadSafety) lock.lock();
  return DisposeBufLocked(buf);
}

// Returns the pointer the new holder must store: the same buffer with its count raised, or a fresh
// copy of the same capacity once the marker has reached RefMax. AddRefComplexFields writes that
// result back into the slot.
void* TStringHeap::AddRef(void* buf) {
  if (!buf) return nullptr;
  std::unique_lock<std::mutex> lock(FThreadSafetyCS, std::defer_lock);
  if (FThreadSafety) lock.lock();
  auto* h = reinterpret_cast<TBufHeader*>(buf) - 1;
  // Adding a reference to a free buffer is an assertion failure.
  if (h->Marker <= RefFree) AssertionFailure(__FILE__, __LINE__, "AddRefStr failed");
  if (h->Marker == RefMax) {
    // No room to count another reference: the new holder gets a copy.
    void* copy = NewBufLocked(h->Size);
    std::memcpy(copy, buf, static_cast<std::size_t>(h->Size));
    return copy;
  }
  ++h->Marker;
  return buf;
}

char* TStringHeap::AllocStr(const char* text, bool trim, std::ptrdiff_t len) {
  if (!text) return nullptr;
  // A negative len means the text is NUL-terminated. Trimming drops trailing spaces only. Because
  // n + 1 bytes are always requested, even empty text gets a real buffer, and only null text
  // yields null.
  std::size_t n = len < 0 ? std::strlen(text) : static_cast<std::size_t>(len);
  if (trim)
    while (n > 0 && text[n - 1] == ' ') --n;
  auto* buf = static_cast<char*>(NewBuf(static_cast<std::int64_t>(n) + 1));
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

char16_t* TStringHeap::AllocWideStr(const char16_t* text, bool trim, std::ptrdiff_t len) {
  if (!text) return nullptr;
  std::size_t n = len < 0 ? StrLenW(text) : static_cast<std::size_t>(len);
  if (trim)
    while (n > 0 && text[n - 1] == u' ') --n;
  // The request is in bytes: two per unit plus the terminator.
  auto* buf = static_cast<char16_t*>(NewBuf(2 * (static_cast<std::int64_t>(n) + 1)));
  std::memcpy(buf, text, 2 * n);
  buf[n] = u'\0';
  return buf;
}

char* TStringHeap::ReAllocStr(char* buf, const char* text, bool trim) {
  // The old buffer is disposed before the new one is read and copied, so text must not point into
  // buf.
  DisposeBuf(buf);
  return AllocStr(text, trim);
}

char16_t* TStringHeap::ReAllocWideStr(char16_t* buf, const char16_t* text, bool trim) {
  DisposeBuf(buf);
  return AllocWideStr(text, trim);
}

void TStringHeap::ClearLocked() noexcept {
  // Every buffer this heap gave out becomes invalid, whatever its reference count. Blocks go first
  // to the thread's spare cache, up to its limit.
  while (FRoot) {
    TBlock* prev = FRoot->Prev;
    if (!gSpareHeapBlocks.Give(FRoot)) ::operator delete(FRoot);
    FRoot = prev;
  }
  while (FLarge) {
    TLargeHeader* next = FLarge->Next;
    ::operator delete(FLarge);
    FLarge = next;
  }
  // The free-list heads are reset only if some buffer was ever freed, which spares the fill for
  // heaps that only allocated.
  if (FSmallTabUsed) std::fill(std::begin(FSmallTab), std::end(FSmallTab), nullptr);
  FSmallTabUsed = false;
  FCarve = nullptr;
  FFree = 0;
  FEmpty = true;
  FSysGetMem = false;
  FAllocated = 0;
}

void TStringHeap::Clear() {
  std::unique_lock<std::mutex> lock(FThreadSafetyCS, std::defer_lock);
  if (FThreadSafety) lock.lock();
  // A heap that gave out nothing since it was last cleared stays as it is.
  if (FEmpty && !FRoot && !FLarge) return;
  ClearLocked();
}

// ---- TBlockManager --------------------------------------------------------------------

namespace {
// The block header is rounded up to 8 bytes, so the first item of each block, and with FItemSize
// every item after it, starts on an 8-byte boundary.
constexpr std::size_t BlockHeaderSize = RoundUp8(sizeof(TBlockHeader));
}

namespace {

// Blocks of rows given back, kept by each thread for the next block of the
// same size: a data set opened and closed again and again would otherwise
// take its row block from the system and give it back every time. Two
// blocks of at most 64 KiB; the rest go back at once.
class TSpareRowBlocks {
 public:
  static constexpr std::size_t Keep = 2;
  static constexpr std::size_t MaxBytes = 64 * 1024;
  ~TSpareRowBlocks() {
    for (std::size_t i = 0; i < FCount; ++i) ::operator delete(FBlocks[i].Memory);
    FCount = 0;
    FClosed = true;  // blocks freed later in the thread's exit go back at once
  }
  // Only a block of exactly the same byte size is reused. The taken entry is replaced by the last
  // one to keep the array dense.
  void* Take(std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < FCount; ++i) {
      if (FBlocks[i].Bytes != bytes) continue;
      void* memory = FBlocks[i].Memory;
      FBlocks[i] = FBlocks[--FCount];
      return memory;
    }
    return nullptr;
  }
  bool Give(void* memory, std::size_t bytes) noexcept {
    // Empty and oversized blocks are never kept; the caller frees them at once.
    if (FClosed || bytes == 0 || bytes > MaxBytes) return false;
    if (FCount == Keep) {
      // The newest size is the likeliest next: the oldest block goes.
      ::operator delete(FBlocks[0].Memory);
      FBlocks[0] = FBlocks[--FCount];
    }
    FBlocks[FCount++] = {memory, bytes};
    return true;
  }

 private:
  struct TEntry {
    void* Memory;
    std::size_t Bytes;
  };
  TEntry FBlocks[Keep] = {};
  std::size_t FCount = 0;
  bool FClosed = false;
};

// As with the heap blocks, each thread keeps its own spare row blocks, so no lock is needed.
thread_local TSpareRowBlocks gSpareRowBlocks;

}  // namespace

void TBlockManager::TBlockDeleter::operator()(TBlockHeader* block) const noexcept {
  // Each block's byte size travels in its deleter so the spare cache can match blocks by size. The
  // map in TBlockManager owns blocks through this deleter, so erasing an entry frees or parks the
  // block.
  if (!gSpareRowBlocks.Give(block, Bytes)) ::operator delete(block);
}

TBlockManager::TBlockManager() = default;

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

void TBlockManager::SetRecordSize(int value) {
  // The item size of blocks already allocated cannot change, so the record size may only be set
  // while no block exists.
  LUMO_ASSERT(FBlocks.empty());
  FirstFree = nullptr;
  FRecordSize = value;
  // Each item is its header followed by one record image, rounded up to 8: for a 21-byte record,
  // sizeof(TItemHeader) + 21 rounded up to the next multiple of 8.
  FItemSize = RoundUp8(sizeof(TItemHeader) + static_cast<std::size_t>(value));
}

TItemHeader* TBlockManager::BlockItem(TBlockHeader* block, std::uint32_t index) const noexcept {
  // Item i sits at block + BlockHeaderSize + i × FItemSize.
  return reinterpret_cast<TItemHeader*>(reinterpret_cast<std::uint8_t*>(block) + BlockHeaderSize +
                                        static_cast<std::size_t>(index) * FItemSize);
}

TBlockHeader* TBlockManager::NewBlock(std::uint32_t itemCount) {
  LUMO_ASSERT(itemCount > 0);
  // The byte size is computed from the item count here and is later recovered from the block's
  // capacity field, which TrimBlock leaves unchanged.
  const std::size_t bytes = BlockHeaderSize + static_cast<std::size_t>(itemCount) * FItemSize;
  void* memory = gSpareRowBlocks.Take(bytes);
  if (!memory) memory = ::operator new(bytes);
  auto* block = new (memory) TBlockHeader{nullptr, FirstBlock, itemCount, 0, 0, itemCount};
  // The owner frees the block exactly once if the map cannot take it: here
  // when the node is not allocated, with the node when it is not inserted.
  std::unique_ptr<TBlockHeader, TBlockDeleter> owner(block, TBlockDeleter{bytes});
  // The map is keyed by block address. IsLiveItem uses it to check whether a pointer still lies in
  // a block of this manager.
  FBlocks.emplace(block, std::move(owner));
  // New blocks go to the head of the block list, so LastBlock is the oldest one.
  if (FirstBlock) FirstBlock->Prev = block;
  else LastBlock = block;
  FirstBlock = block;
  FAllocated += static_cast<std::int64_t>(bytes);
  return block;
}

void TBlockManager::ReleaseBlock(TBlockHeader* block) noexcept {
  if (block->Prev)
    block->Prev->Next = block->Next;
  else
    FirstBlock = block->Next;
  if (block->Next)
    block->Next->Prev = block->Prev;
  else
    LastBlock = block->Prev;
  // The capacity, not ItemCount, gives the allocation's size, because TrimBlock may have lowered
  // ItemCount while the memory stayed the same.
  FAllocated -= static_cast<std::int64_t>(BlockHeaderSize + static_cast<std::size_t>(block->Capacity) * FItemSize);
  // Erasing the entry runs the deleter, so the block must not be touched after this line.
  FBlocks.erase(block);
}

void TBlockManager::InitItem(TItemHeader* item) noexcept {
  item->Prev = nullptr;
  item->Next = nullptr;
  item->Rollback = nullptr;
  // Serials come from a counter that only grows, so an item slot that is reused gets a new serial.
  // Bookmarks compare serials to notice that kind of reuse.
  item->Serial = FNextSerial++;
  item->Order = 0;
  item->Status = isUnmodified;
  item->UpdateResult = urNone;
  item->Flag = flUsed;
  item->FilterResult = fsNotChecked;
}

TItemHeader* TBlockManager::AllocItem() {
  if (!FirstFree) {
    // Blocks grow with the store (an eighth of the items in use, at most
    // MaxBlockItemCount), so that a large store takes few allocations.
    const std::uint32_t grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(FUsedItems / 8, MaxBlockItemCount));
    TBlockHeader* block = NewBlock(std::max<std::uint32_t>({grown, DefaultItemCount, 1u}));
    // Items are pushed in reverse, so the free list starts with item 0 and runs in address order.
    for (std::uint32_t i = block->ItemCount; i-- > 0;) {
      TItemHeader* item = new (BlockItem(block, i)) TItemHeader{};
      item->Block = block;
      item->Flag = flFree;
      item->Next = FirstFree;
      if (FirstFree) FirstFree->Prev = item;
      FirstFree = item;
    }
  }
  TItemHeader* item = FirstFree;
  // An item on the free list whose flag says it is in use points to corrupted bookkeeping.
  if (item->Flag != flFree) AssertionFailure(__FILE__, __LINE__, "Item on the free list is in use");
  FirstFree = item->Next;
  if (FirstFree) FirstFree->Prev = nullptr;
  InitItem(item);
  // The counts per block and in total let FreeItem spot a block's last item and give the block up.
  ++item->Block->UsedItems;
  ++FUsedItems;
  return item;
}

TBlockHeader* TBlockManager::AllocBlock(std::uint32_t itemCount) {
  TBlockHeader* block = NewBlock(itemCount);
  // The whole block counts as used at once. The caller must follow with TrimBlock for the rows
  // actually filled, as LinkFetchedItems does.
  block->UsedItems = itemCount;
  FUsedItems += itemCount;
  // The item headers are left unset: LinkFetchedItems sets those it keeps
  // (their block, then InitItem the rest), and the others are trimmed away
  // unread, so a one-row result in a block of 25 touches one header.
  return block;
}

void TBlockManager::TrimBlock(TBlockHeader* block, std::uint32_t used) {
  // Example: a block of 25 items with 3 rows fetched leaves FUsedItems 22 lower and ItemCount 3.
  // The unused tail stays allocated but lies beyond every loop that walks a block's items.
  LUMO_ASSERT(used <= block->ItemCount && block->UsedItems == block->ItemCount);
  FUsedItems -= block->ItemCount - used;
  if (used == 0) {
    ReleaseBlock(block);
    return;
  }
  block->ItemCount = used;
  block->UsedItems = used;
}

void TBlockManager::FreeItem(TItemHeader* item) {
  if (item->Flag != flUsed) AssertionFailure(__FILE__, __LINE__, "Freeing an item that is not in use");
  item->Flag = flFree;
  --FUsedItems;
  TBlockHeader* block = item->Block;
  // On the block's last used item, every other item of the block is free and on the free list
  // (UsedItems counts the rest). Those items are unlinked from the list before the whole block
  // goes.
  if (block->UsedItems == 1) {
    // The block's last item: take the others off the free list and let go.
    for (std::uint32_t i = 0; i < block->ItemCount; ++i) {
      TItemHeader* other = BlockItem(block, i);
      if (other == item) continue;
      if (other->Prev)
        other->Prev->Next = other->Next;
      else
        FirstFree = other->Next;
      if (other->Next) other->Next->Prev = other->Prev;
    }
    ReleaseBlock(block);
    return;
  }
  // Any other freed item goes to the head of the free list, so it is reused first.
  item->Prev = nullptr;
  item->Next = FirstFree;
  if (FirstFree) FirstFree->Prev = item;
  FirstFree = item;
  --block->UsedItems;
}

void TBlockManager::FreeAllBlocks() noexcept {
  // Clearing the map frees or parks every block. Items have no destructors to run, so the complex
  // values of their records must already be released, as ReleaseAll does.
  FBlocks.clear();
  FirstBlock = nullptr;
  LastBlock = nullptr;
  FirstFree = nullptr;
  FUsedItems = 0;
  FAllocated = 0;
}

void TBlockManager::PutRecord(const void* recBuf, TItemHeader* item) const noexcept {
  // Only FRecordSize bytes are copied; calculated fields are never stored with an item.
  std::memcpy(GetRecordPtr(item), recBuf, static_cast<std::size_t>(FRecordSize));
}

void TBlockManager::GetRecord(void* recBuf, const TItemHeader* item) const noexcept {
  std::memcpy(recBuf, GetRecordPtr(item), static_cast<std::size_t>(FRecordSize));
}

void TBlockManager::CopyRecord(const TItemHeader* source, TItemHeader* dest) const noexcept {
  std::memcpy(GetRecordPtr(dest), GetRecordPtr(source), static_cast<std::size_t>(FRecordSize));
}

bool TBlockManager::IsLiveItem(const TItemHeader* item, const TBlockHeader* block,
                               std::uint64_t serial) const noexcept {
  // No pointer is read unless it lies in a block the map knows, on an item boundary and below
  // ItemCount. Only then are its flag, serial and block compared, so a bookmark into a freed or
  // reused block yields false without touching freed memory.
  if (!item || !block) return false;
  const auto it = FBlocks.find(block);
  if (it == FBlocks.end()) return false;
  const auto base = reinterpret_cast<std::uintptr_t>(block) + BlockHeaderSize;
  const auto addr = reinterpret_cast<std::uintptr_t>(item);
  if (addr < base) return false;
  const std::uintptr_t offset = addr - base;
  if (offset % FItemSize != 0 || offset / FItemSize >= block->ItemCount) return false;
  return item->Flag == flUsed && item->Serial == serial && item->Block == block;
}

// ---- TData: lifecycle -----------------------------------------------------------------

TData::TData() : FStringHeap(std::make_unique<TStringHeap>()) {}

TData::~TData() {
  // Every apply or commit walk still on the stack is told that this object is gone, so its scope
  // leaves the fields of this object alone when it unwinds.
  for (TApplyGuard* g = FApplyGuards; g; g = g->Outer) g->Destroyed = true;
}

void TData::InitData() {
  // An empty store is at both its beginning and its end.
  FBOF = true;
  FEOF = true;
  FRecordCount = 0;
  FRecordNoOffset = 0;
}

void TData::FreeData() {
  // The string heap is cleared wholesale; no value in it is released one by one.
  FStringHeap->Clear();
  InitData();
}

// Array elements are named by index: "[0]", "[1]", and so on.
std::string TData::GetArrayFieldName(const TObjectType&, int index) { return Format("[%d]", {index}); }

// One null-indicator byte for each descriptor, including child and calculated fields.
int TData::GetIndicatorSize() { return FFields.Count(); }

void TData::InternalAppend(void*) {
  if (OnAppend) OnAppend();
}

void TData::InternalDelete() {
  if (OnDelete) OnDelete();
}

void TData::InternalUpdate(void*) {
  if (OnUpdate) OnUpdate();
}

void TData::ParseFilter() {
  // The old expression goes first, so a Parse that throws leaves no expression rather than a stale
  // one. Field names resolve against the current descriptors.
  FFilterExpression.reset();
  FFilterExpression =
      TFilterExpression::Parse(FFilterText, [this](const std::string& name) { return FFields.FindField(name); });
}

void TData::SetFilterText(const std::string& value) {
  FFilterText = value;
  FFilterExpression.reset();
  // While the data set is closed, parsing waits until Open.
  if (FActive) ParseFilter();
}

void TData::InternalCacheChanged() {
  if (OnCacheChanged) OnCacheChanged();
}

void TData::InternalCacheApplied() {
  if (OnCacheApplied) OnCacheApplied();
}

void TData::InternalCacheCanceled() {
  if (OnCacheCanceled) OnCacheCanceled();
}

void TData::SetFilterItemTypes(TItemTypes value) { FFilterItemTypes = value; }

void TData::SetCachedUpdates(bool value) {
  FCachedUpdates = value;
  // Turning cached updates on resets the filter to show unmodified, updated and appended rows, so
  // cached deletes drop out of view. Turning them off leaves the filter types as they are.
  if (value) FFilterItemTypes = TItemTypes{isUnmodified, isUpdated, isAppended};
}

void TData::Open() {
  // Calling Open on an open data set does nothing. FActive is set only after both InternalOpen and
  // the filter parse have succeeded.
  if (FActive) return;
  try {
    InitData();
    InternalOpen();
    try {
      ParseFilter();
    } catch (...) {
      // A failed parse undoes the open before the outer handler frees the data, so no half-open
      // state is left.
      InternalClose();
      throw;
    }
    FActive = true;
  } catch (...) {
    FreeData();
    FFilterExpression.reset();
    throw;
  }
}

void TData::Close() {
  // The state is always reset, even when InternalClose throws. Its exception is held and rethrown
  // only after cleanup.
  std::exception_ptr error;
  try {
    if (FActive) InternalClose();
  } catch (...) {
    error = std::current_exception();
  }
  FActive = false;
  FreeData();
  // Fields created automatically are dropped on close unless the data set is prepared, in which
  // case they stay for the next open.
  if (FAutoInitFields && !FPrepared) ClearFieldsOnClose();
  FFilterExpression.reset();
  if (error) std::rethrow_exception(error);
}

void TData::Prepare() {
  InternalPrepare();
  FPrepared = true;
}

void TData::UnPrepare() {
  // UnPrepare on an unprepared data set does nothing. The flag is cleared before the hooks run.
  if (!FPrepared) return;
  FPrepared = false;
  if (FAutoInitFields) ClearFields();
  InternalUnPrepare();
}

void TData::Reopen() {
  Close();
  Open();
}

// ---- TData: fields and layout -----------------------------------------------------------

std::unique_ptr<TFieldDesc> TData::GetFieldDescType() { return std::make_unique<TFieldDesc>(); }

void TData::ClearFields() {
  // The filter expression refers to field descriptors, so it goes before they do.
  FFilterExpression.reset();
  FFields.Clear();
  FComplexFieldIndexes.clear();
  FHasComplexFields = false;
  if (!FSuppressFieldsChanged && OnFieldsChanged) OnFieldsChanged();
}

void TData::InitFields() {
  // Order matters: the fields are rebuilt, made unique, then given encryption state, offsets and
  // complex indexes, and only then is the filter parsed. OnFieldsChanged is silenced during
  // ClearFields, so it fires once at the end.
  if (FAutoInitFields) {
    FSuppressFieldsChanged = true;
    try {
      ClearFields();
    } catch (...) {
      FSuppressFieldsChanged = false;
      throw;
    }
    FSuppressFieldsChanged = false;
    InternalInitFields();
    if (OnGetCachedFields) OnGetCachedFields();
    MakeNamesUnique();
  }
  InitEncryption();
  LayOutRecord();
  CheckHasComplexFields();
  // The filter is reparsed only when none is present, for example after ClearFields dropped it.
  if (FActive && !FFilterText.empty() && !FFilterExpression) ParseFilter();
  if (OnFieldsChanged) OnFieldsChanged();
}

namespace {

// Top-level descriptors of `fields` (none null, none with a parent).
bool IsTopLevel(const TFieldDesc* d) { return d && !d->HasParent(); }

bool NamesPlainlyUnique(const TFieldDescs& fields) {
  // A fast check. Any empty name, any byte outside printable ASCII, or two names equal without
  // regard to ASCII case returns false and sends MakeNamesUnique down its full path. The pairwise
  // loop is quadratic, so callers use it only for up to 64 names.
  const int n = fields.Count();
  for (int i = 0; i < n; ++i) {
    const TFieldDesc* d = fields[i];
    if (!IsTopLevel(d)) continue;
    if (d->Name().empty()) return false;
    for (char c : d->Name())
      if (c < 0x20 || c > 0x7E) return false;
  }
  for (int i = 0; i < n; ++i) {
    if (!IsTopLevel(fields[i])) continue;
    for (int j = i + 1; j < n; ++j)
      if (IsTopLevel(fields[j]) && SameTextAscii(fields[i]->Name(), fields[j]->Name())) return false;
  }
  return true;
}

}  // namespace

void TData::MakeNamesUnique() {
  int topLevel = 0;
  // Every top-level field gets FieldNo = index + 1, which the sort below uses as a tiebreak, and
  // Reserved cleared, since Reserved will mark duplicate groups.
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* d = FFields[i];
    if (IsTopLevel(d)) {
      d->SetFieldNo(static_cast<std::uint16_t>(i + 1));
      d->SetReserved(false);
      ++topLevel;
    }
  }
  // The usual case first: a few names of printable ASCII, no two alike
  // without regard to case. The collator holds such names equal only when
  // they are equal that way, so none needs a new name.
  if (topLevel <= 64 && NamesPlainlyUnique(FFields)) return;
  std::vector<TFieldDesc*> list;
  list.reserve(static_cast<std::size_t>(topLevel));
  for (int i = 0; i < FFields.Count(); ++i)
    if (IsTopLevel(FFields[i])) list.push_back(FFields[i]);
  // AnsiCompareText is a total order, so equal names end up side by side.
  std::stable_sort(list.begin(), list.end(), [](const TFieldDesc* a, const TFieldDesc* b) {
    const int c = AnsiCompareText(a->Name(), b->Name());
    return c != 0 ? c < 0 : a->FieldNo() < b->FieldNo();
  });
  std::vector<std::string> original;
  original.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    original.push_back(list[i]->Name());
    // Both members of each equal neighbouring pair are marked, so a whole run of equal names ends
    // up Reserved.
    if (i > 0 && AnsiCompareText(original[i - 1], original[i]) == 0) {
      list[i - 1]->SetReserved(true);
      list[i]->SetReserved(true);
    }
  }
  // A candidate is checked against every top-level name, including names given earlier in this
  // loop, so no generated name collides with another.
  auto exists = [this](const std::string& name) {
    for (int i = 0; i < FFields.Count(); ++i) {
      const TFieldDesc* d = FFields[i];
      if (d && !d->HasParent() && SameFieldName(d->Name(), name)) return true;
    }
    return false;
  };
  // Example: "ID", "Id" and "id" sort as one group. The first keeps "ID", the second becomes
  // "Id_1" and the third "id_2"; each suffix goes on the field's own original spelling, and n
  // skips any number already taken.
  int n = 0;
  const std::string* prev = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    TFieldDesc* d = list[i];
    const std::string& name = original[i];
    if (!d->Reserved() && !name.empty()) {
      n = 0;
      prev = nullptr;
      continue;
    }
    const bool newGroup = !prev || AnsiCompareText(*prev, name) != 0;
    prev = &name;
    if (newGroup) n = 0;
    // Empty names are always renamed: the first becomes "_0", the next "_1", and so on, since the
    // group's first member keeps its name only when that name is not empty.
    if (newGroup && !name.empty()) {
      n = 1;  // the first of a group keeps its name
      continue;
    }
    std::string candidate;
    for (;;) {
      candidate = name + "_" + std::to_string(n);
      if (!exists(candidate)) break;
      ++n;
    }
    d->SetName(candidate);
    ++n;
  }
  // The Reserved marks were needed only while renaming.
  for (TFieldDesc* d : list) d->SetReserved(false);
}

void TData::LayOutRecord() {
  // Layout: stored fields, then one null byte per field, then the encryption state, then padding.
  // Child fields take no slot, since they read through their parent's object. Calculated fields
  // follow the whole record. Wide strings start at even offsets.
  int offset = 0;
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* d = FFields[i];
    if (!d) continue;
    d->SetFieldNo(static_cast<std::uint16_t>(i + 1));
    const int minSize = FieldTypeMinSize(d->DataType(), d->Length());
    // A descriptor's size is raised to its type's minimum, never lowered.
    if (d->Size() < minSize) d->SetSize(minSize);
    if (d->HasParent() || d->FieldDescKind() == fdkCalculated) continue;
    if (d->DataType() == dtWideString && (offset & 1)) ++offset;
    d->SetOffset(offset);
    offset += d->Size();
  }
  FDataSize = offset;
  FIndicatorSize = GetIndicatorSize();
  const int sum = FDataSize + FIndicatorSize + GetEncryptStateSize();
  // The record size always ends up odd: an even sum gets one more byte (10 becomes 11), while 11
  // stays 11.
  FRecordSize = sum + ((sum & 1) == 0 ? 1 : 0);
  offset = FRecordSize;
  for (int i = 0; i < FFields.Count(); ++i) {
    TFieldDesc* d = FFields[i];
    if (!d || d->HasParent() || d->FieldDescKind() != fdkCalculated) continue;
    if (d->DataType() == dtWideString && (offset & 1)) ++offset;
    d->SetOffset(offset);
    offset += d->Size();
  }
  FCalcDataSize = offset - FRecordSize;
  // A positive even calculated size gets one more byte; zero stays zero, so a layout without
  // calculated fields adds nothing.
  FCalcRecordSize = FCalcDataSize + ((FCalcDataSize > 0 && (FCalcDataSize & 1) == 0) ? 1 : 0);
}

bool TData::HasComplexSlot(const TFieldDesc& field) {
  // These are the fields whose slot holds a handle that must be created, copied and released with
  // the record. Child and calculated fields never have one.
  return !field.HasParent() && field.FieldDescKind() != fdkCalculated && IsComplexFieldType(field.DataType());
}

bool TData::CheckHasComplexFields() {
  // The indexes are cached so that each loop over a record's complex values visits only those
  // fields.
  FComplexFieldIndexes.clear();
  for (int i = 0; i < FFields.Count(); ++i) {
    const TFieldDesc* d = FFields[i];
    if (d && HasComplexSlot(*d)) FComplexFieldIndexes.push_back(i);
  }
  FHasComplexFields = !FComplexFieldIndexes.empty();
  return FHasComplexFields;
}

bool TData::HasFields(std::initializer_list<std::uint16_t> types) const {
  for (int i = 0; i < FFields.Count(); ++i) {
    const TFieldDesc* d = FFields[i];
    if (d && std::find(types.begin(), types.end(), d->DataType()) != types.end()) return true;
  }
  return false;
}

bool TData::HasBlobFields() {
  for (int i = 0; i < FFields.Count(); ++i) {
    const TFieldDesc* d = FFields[i];
    if (d && IsBlobFieldType(d->DataType())) return true;
  }
  return false;
}

bool TData::IsBlobFieldType(std::uint16_t dataType) { return lumo::IsBlobFieldType(dataType); }

bool TData::IsComplexFieldType(std::uint16_t dataType) { return lumo::IsComplexFieldType(dataType); }

void TData::FieldNoError(int fieldNo) {
  throw EArgumentError(Format("Field number %d is out of range", {fieldNo}));
}

// ---- TData: record buffers ------------------------------------------------------------------

void* TData::ReadHandle(const void* slot) noexcept {
  void* p = nullptr;
  std::memcpy(&p, slot, sizeof p);
  return p;
}

void TData::WriteHandle(void* slot, const void* handle) noexcept { std::memcpy(slot, &handle, sizeof handle); }

void TData::SetNullIndicator(int fieldNo, void* recBuf, bool value) noexcept {
  // Indicator byte 1 means null. The byte sits after the field data at fieldNo − 1, since field
  // numbers start at 1.
  static_cast<std::uint8_t*>(recBuf)[FDataSize + fieldNo - 1] = value ? 1 : 0;
}

// Returns −1 here, meaning no field has an encryption bit, so both bit functions return without
// touching the record.
int TData::GetEncryptState(int) { return -1; }

bool TData::GetEncryptBit(int fieldNo, const void* recBuf) {
  const int state = GetEncryptState(fieldNo);
  if (state < 0 || !recBuf) return false;
  // The state packs a byte offset into the encryption area in bits 8 to 15 and a bit mask in the
  // low byte. For example, 0x0204 addresses byte 2, bit mask 0x04.
  const auto* p = static_cast<const std::uint8_t*>(recBuf) + FDataSize + FIndicatorSize + ((state >> 8) & 0xFF);
  return (*p & static_cast<std::uint8_t>(state & 0xFF)) != 0;
}

void TData::SetEncryptBit(int fieldNo, void* recBuf, bool plain) {
  const int state = GetEncryptState(fieldNo);
  if (state < 0) return;
  auto* p = static_cast<std::uint8_t*>(recBuf) + FDataSize + FIndicatorSize + ((state >> 8) & 0xFF);
  const auto mask = static_cast<std::uint8_t>(state & 0xFF);
  if (plain)
    *p |= mask;
  else
    *p &= static_cast<std::uint8_t>(~mask);
}

TRecBuf TData::AllocRecBuf(bool withCalc) const {
  const std::size_t size = static_cast<std::size_t>(FRecordSize + (withCalc ? FCalcRecordSize : 0));
  // The buffer is zero-filled, and it always has at least one byte, so an empty layout still
  // yields a usable pointer.
  return TRecBuf(new std::uint8_t[size ? size : 1]());
}

void TData::InitRecord(void* recBuf) {
  std::memset(recBuf, 0, static_cast<std::size_t>(FRecordSize));
  // A new record starts with every field null and with fresh complex handles, blobs included.
  std::memset(static_cast<std::uint8_t*>(recBuf) + FDataSize, 1, static_cast<std::size_t>(FIndicatorSize));
  CreateComplexFields(recBuf, true);
}

void TData::AppendBlankRecord() {
  TRecBuf buf = AllocRecBuf();
  InitRecord(buf.get());
  try {
    // If the append throws, the record's complex values are released here. Once it succeeds, the
    // store owns them.
    AppendRecord(buf.get());
  } catch (...) {
    FreeComplexFields(buf.get(), true);
    throw;
  }
}

void TData::EditRecord(void* recBuf) {
  GetRecord(recBuf);
  // Without complex fields, the raw copy is all an edit needs.
  if (!FHasComplexFields) return;
  // The edit buffer keeps the values the stored record had; the stored
  // record gets copies of its own.
  TRecBuf copy = AllocRecBuf();
  std::memcpy(copy.get(), recBuf, static_cast<std::size_t>(FRecordSize));
  // withBlob is false, so blob slots keep the raw-copied handles, and the stored record and the
  // edit buffer share their blob objects. MakeRollback and PostRecord rely on that sharing.
  CopyComplexFields(recBuf, copy.get(), false);
  PutRecord(copy.get());
}

void TData::PostRecord(void* recBuf) {
  TRecBuf old = AllocRecBuf();
  // The stored image is read before the update, so the values the stored record held (its own
  // copies since EditRecord) can be released once the new image replaces them. Blobs stay, since
  // they are shared with the posted buffer.
  GetRecord(old.get());
  UpdateRecord(recBuf);
  CommitBlobs(recBuf);
  FreeComplexFields(old.get(), false);
}

void TData::CancelRecord(void* recBuf) {
  // Blob edits are rolled back first, then the edit buffer's own copies of the other complex
  // values are released.
  CancelBlobs(recBuf);
  FreeComplexFields(recBuf, false);
}

void TData::SetCacheRecBuf(void* newBuf, void* oldBuf) {
  // Owner-supplied buffers that ApplyUpdates fills with the new and old row images instead of
  // allocating its own.
  FNewCacheRecBuf = newBuf;
  FOldCacheRecBuf = oldBuf;
}

void TData::ApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
  // Without a handler, action keeps the value the caller gave it; ApplyUpdates starts it at
  // urFail.
  if (OnApplyRecord) OnApplyRecord(kind, action, lastItem);
}

// ---- TData: text in records -----------------------------------------------------------------

bool TData::TrimsField(const TFieldDesc& field) const noexcept { return field.Fixed() ? FTrimFixedChar : FTrimVarChar; }

std::string_view TData::RawAnsiText(const TFieldDesc& field, const void* recBuf) const noexcept {
  // The text ends at the first NUL within the capacity: the slot size for fixed fields, or the
  // heap buffer's capacity for dtExtString. A null handle gives empty text. No trimming happens
  // here.
  const char* p = nullptr;
  std::size_t cap = 0;
  if (field.DataType() == dtExtString) {
    p = static_cast<const char*>(ReadHandle(Slot(recBuf, field)));
    if (!p) return {};
    cap = static_cast<std::size_t>(TStringHeap::BufSize(p));
  } else {
    p = reinterpret_cast<const char*>(Slot(recBuf, field));
    cap = static_cast<std::size_t>(field.Size());
  }
  const void* z = std::memchr(p, 0, cap);
  return std::string_view(p, z ? static_cast<std::size_t>(static_cast<const char*>(z) - p) : cap);
}

std::u16string_view TData::RawWideText(const TFieldDesc& field, const void* recBuf) const noexcept {
  const char16_t* p = nullptr;
  std::size_t cap = 0;
  if (field.DataType() == dtExtWideString) {
    p = static_cast<const char16_t*>(ReadHandle(Slot(recBuf, field)));
    if (!p) return {};
    // The capacity is in UTF-16 units: half the buffer's byte capacity.
    cap = static_cast<std::size_t>(TStringHeap::BufSize(p)) / 2;
  } else {
    // Wide slots sit at even offsets of buffers that are at least 2-aligned.
    p = reinterpret_cast<const char16_t*>(Slot(recBuf, field));
    cap = static_cast<std::size_t>(field.Size()) / 2;
  }
  std::size_t n = 0;
  while (n < cap && p[n] != u'\0') ++n;
  return std::u16string_view(p, n);
}

TDBObject* TData::ParentObject(const TFieldDesc& field, const void* recBuf) const {
  const TFieldDesc* top = &field;
  while (top->ParentField()) top = top->ParentField();
  auto* obj = static_cast<TSharedObject*>(ReadHandle(Slot(recBuf, *top)));
  return dynamic_cast<TDBObject*>(obj);
}

std::string TData::AttributeName(const TFieldDesc& field) const {
  const TFieldDesc* top = &field;
  while (top->ParentField()) top = top->ParentField();
  const std::string& name = field.Name();
  const std::string prefix = top->Name() + ".";
  // Example: for "ADDR.CITY" under top-level "ADDR", the attribute is "CITY", matched without
  // regard to case. A name no longer than the prefix is returned whole.
  if (name.size() > prefix.size() && AnsiSameText(name.substr(0, prefix.size()), prefix))
    return name.substr(prefix.size());
  return name;
}

// ---- TData: reading and writing fields ------------------------------------------------------

bool TData::GetNull(int fieldNo, void* recBuf) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  // A child field is null when its parent object is absent or the object reports the attribute as
  // null.
  if (field.HasParent()) {
    TDBObject* obj = ParentObject(field, recBuf);
    return !obj || obj->GetAttrIsNull(AttributeName(field));
  }
  const bool isNull = IsNullIndicator(fieldNo, recBuf);
  if (isNull && field.FieldDescKind() != fdkCalculated && IsBlobFieldType(field.DataType())) {
    // A blob with content but a null indicator is treated as set. Its indicator and encryption bit
    // are updated in the record, so this read can write to recBuf.
    if (BlobHasData(BlobOf(field, recBuf))) {
      SetNullIndicator(fieldNo, recBuf, false);
      SetEncryptBit(fieldNo, recBuf, true);
      return false;
    }
  }
  return isNull;
}

void TData::SetNull(int fieldNo, void* recBuf, bool value) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  if (field.HasParent()) {
    // For a child field, only setting null writes anything: the attribute becomes Null. Clearing
    // the null flag is a no-op.
    if (value)
      if (TDBObject* obj = ParentObject(field, recBuf)) obj->SetAttributeValue(AttributeName(field), Variant::Null());
    return;
  }
  SetNullIndicator(fieldNo, recBuf, value);
  // Nulling a stored blob also empties its content, which keeps GetNull's content check from
  // reviving it.
  if (value && field.FieldDescKind() != fdkCalculated && IsBlobFieldType(field.DataType()))
    BlobClear(BlobOf(field, recBuf));
}

void TData::GetField(int fieldNo, void* recBuf, void* dest, bool& isBlank, bool needConvert) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  if (field.HasParent()) throw ENotSupportedError("Attribute fields are read and written as variants");
  isBlank = GetNull(fieldNo, recBuf);
  if (isBlank) {
    // For a null value, a blob's handle is still copied out, so the caller gets the object, and a
    // Variant destination becomes Null. Other destinations are left untouched.
    if (dest && field.FieldDescKind() != fdkCalculated) {
      if (IsBlobFieldType(field.DataType()))
        WriteHandle(dest, ReadHandle(Slot(recBuf, field)));
      else if (field.DataType() == dtVariant)
        *static_cast<Variant*>(dest) = Variant::Null();
    }
    return;
  }
  if (dest) GetFieldData(field, recBuf, dest, needConvert);
}

void TData::GetFieldData(const TFieldDesc& field, const void* recBuf, void* dest, bool) {
  // dest must have room for the type's copy: text capacity plus terminator, the 2-byte length plus
  // bytes for byte types, or the slot size by default.
  const std::uint8_t* slot = Slot(recBuf, field);
  const std::uint16_t type = field.DataType();
  switch (type) {
    case dtString:
    case dtExtString:
    case dtGuid: {
      const std::string_view text = RawAnsiText(field, recBuf);
      // A fixed slot is copied up to its own capacity; a heap value up to the
      // declared length (the whole value when no length is declared).
      const std::size_t cap = type != dtExtString ? static_cast<std::size_t>(std::max(field.Size() - 1, 0))
                              : field.Length() == 0 ? text.size()
                                                    : field.Length();
      auto* d = static_cast<char*>(dest);
      // Example: a dtString of Size 11 copies at most 10 bytes, and a dtExtString without a
      // declared length copies its whole text. GUIDs are never line-converted or trimmed.
      CopyText<char>(text, d, cap, type != dtGuid && NeedConvertEOL());
      if (type != dtGuid && TrimsField(field)) TrimInPlace(d);
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const std::u16string_view text = RawWideText(field, recBuf);
      const std::size_t cap = type == dtWideString    ? WideSlotUnits(field)
                              : field.Length() == 0 ? text.size()
                                                    : field.Length();
      // The wide text passes through a scratch buffer, and only the final text with its terminator
      // reaches dest.
      std::vector<char16_t> out(cap + 1);
      CopyText<char16_t>(text, out.data(), cap, NeedConvertEOL());
      if (TrimsField(field)) TrimInPlace(out.data());
      std::size_t n = 0;
      while (out[n] != u'\0') ++n;
      std::memcpy(dest, out.data(), 2 * (n + 1));
      break;
    }
    case dtBytes:
      std::memcpy(dest, slot, field.Length());
      break;
    case dtVarBytes: {
      // A dtVarBytes slot is a 2-byte length followed by the bytes. The stored length is capped at
      // the declared Length before copying.
      const std::uint16_t len = std::min<std::uint16_t>(ReadU16(slot), field.Length());
      WriteU16(dest, len);
      std::memcpy(static_cast<std::uint8_t*>(dest) + 2, slot + 2, len);
      break;
    }
    case dtExtVarBytes: {
      const auto* p = static_cast<const std::uint8_t*>(ReadHandle(slot));
      // The heap buffer carries the same 2-byte length prefix; a null handle gives length 0 and no
      // bytes.
      const std::uint16_t len = p ? ReadU16(p) : 0;
      WriteU16(dest, len);
      if (len) std::memcpy(static_cast<std::uint8_t*>(dest) + 2, p + 2, len);
      break;
    }
    case dtFMTBCD:
      std::memcpy(dest, slot, SizeOfTBcd);
      break;
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(static_cast<TSharedObject*>(ReadHandle(slot)));
      *static_cast<Variant*>(dest) = obj ? obj->Value() : Variant::Null();
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      // Date types are converted through the overridable GetDateFromBuf, with the format chosen by
      // the field's type.
      GetDateFromBuf(slot, field, dest, DateFormatOf(type));
      break;
    default:
      std::memcpy(dest, slot, static_cast<std::size_t>(field.Size()));
      break;
  }
}

void TData::PutField(int fieldNo, void* recBuf, const void* source, bool isDatabaseValue) {
  // Length −1 means the source carries its own length: NUL-terminated text, prefixed bytes or a
  // whole fixed value.
  PutFieldValue(fieldNo, recBuf, source, -1, isDatabaseValue);
}

void TData::PutFieldValue(int fieldNo, void* recBuf, const void* source, std::int64_t length, bool isDatabaseValue) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  if (field.HasParent()) throw ENotSupportedError("Attribute fields are read and written as variants");
  // A null source stores null and clears the encryption bit. Every other write goes through
  // FinishPut, which decides null-ness from the stored result.
  if (!source) {
    SetNull(fieldNo, recBuf, true);
    SetEncryptBit(fieldNo, recBuf, false);
    return;
  }
  PutFieldData(field, recBuf, source, length, isDatabaseValue);
  FinishPut(fieldNo, field, recBuf);
}

void TData::FinishPut(int fieldNo, const TFieldDesc& field, void* recBuf) {
  // With either empty-string option on, a stored empty string becomes null; any other stored value
  // clears the null flag. The encryption bit is set exactly for non-null values.
  bool makeNull = false;
  if ((FSetEmptyStrToNull || FRequireEmptyStrToNull) && IsStringFieldType(field.DataType())) {
    if (IsWideStringFieldType(field.DataType()))
      makeNull = RawWideText(field, recBuf).empty();
    else
      makeNull = RawAnsiText(field, recBuf).empty();
  }
  SetNull(fieldNo, recBuf, makeNull);
  SetEncryptBit(fieldNo, recBuf, !makeNull);
}

void TData::PutFieldData(const TFieldDesc& field, void* recBuf, const void* source, std::int64_t length,
                         bool isDatabaseValue) {
  // Fixed text that is too long is cut at whole characters without an error, while bytes over the
  // declared length raise "Value is too long".
  std::uint8_t* slot = Slot(recBuf, field);
  const std::uint16_t type = field.DataType();
  switch (type) {
    case dtString:
    case dtGuid: {
      const auto* text = static_cast<const char*>(source);
      std::string_view v =
          length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(length));
      // Example: a slot of Size 6 takes at most 5 bytes plus the NUL.
      v = v.substr(0, FitText(v, static_cast<std::size_t>(field.Size() - 1)));
      std::memcpy(slot, v.data(), v.size());
      slot[v.size()] = 0;
      break;
    }
    case dtWideString: {
      const auto* text = static_cast<const char16_t*>(source);
      std::u16string_view v = length < 0 ? std::u16string_view(text, StrLenW(text))
                                         : std::u16string_view(text, static_cast<std::size_t>(length));
      v = v.substr(0, FitWide(v, WideSlotUnits(field)));
      std::memcpy(slot, v.data(), 2 * v.size());
      WriteU16(slot + 2 * v.size(), 0);
      break;
    }
    case dtExtString: {
      void* old = ReadHandle(slot);
      // The new buffer is made before the old one is disposed, so a failing allocation leaves the
      // slot's old value in place.
      char* buf = FStringHeap->AllocStr(static_cast<const char*>(source), false, length < 0 ? -1 : length);
      FStringHeap->DisposeBuf(old);
      WriteHandle(slot, buf);
      break;
    }
    case dtExtWideString: {
      void* old = ReadHandle(slot);
      char16_t* buf = FStringHeap->AllocWideStr(static_cast<const char16_t*>(source), false, length < 0 ? -1 : length);
      FStringHeap->DisposeBuf(old);
      WriteHandle(slot, buf);
      break;
    }
    case dtVarBytes:
    case dtExtVarBytes: {
      const auto* src = static_cast<const std::uint8_t*>(source);
      // With a negative length, the source starts with its own 2-byte length. The limit is the
      // declared Length for fixed slots, or 0xFFFF for heap values, since the stored length is
      // 16-bit.
      std::int64_t n = length;
      if (n < 0) {
        n = ReadU16(src);
        src += 2;
      }
      if (n > (type == dtVarBytes ? field.Length() : 0xFFFF)) TooLong();
      if (type == dtVarBytes) {
        WriteU16(slot, static_cast<std::uint16_t>(n));
        std::memcpy(slot + 2, src, static_cast<std::size_t>(n));
      } else {
        void* old = ReadHandle(slot);
        auto* buf = static_cast<std::uint8_t*>(FStringHeap->NewBuf(n + 2));
        WriteU16(buf, static_cast<std::uint16_t>(n));
        if (n) std::memcpy(buf + 2, src, static_cast<std::size_t>(n));
        FStringHeap->DisposeBuf(old);
        WriteHandle(slot, buf);
      }
      break;
    }
    case dtBytes: {
      // A negative length means exactly Length bytes. Shorter input is zero-padded to the full
      // slot.
      const std::size_t n = length < 0 ? field.Length() : static_cast<std::size_t>(length);
      if (n > field.Length()) TooLong();
      std::memcpy(slot, source, n);
      if (n < field.Length()) std::memset(slot + n, 0, field.Length() - n);
      break;
    }
    case dtFloat: {
      double v = ReadAs<double>(source);
      // A value not read from the database is rounded to Scale decimals by printing and parsing it
      // back: 3.14159 with Scale 2 becomes "3.14", then 3.14. Non-finite values, magnitudes of
      // 1e18 or more, and Scale 0 are stored as given, and the scale is capped at 30.
      if (field.Scale() > 0 && !isDatabaseValue && std::isfinite(v) && std::fabs(v) < 1e18) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", static_cast<int>(std::min<std::uint16_t>(field.Scale(), 30)), v);
        v = std::strtod(text, nullptr);
      }
      WriteAs(slot, v);
      break;
    }
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(static_cast<TSharedObject*>(ReadHandle(slot)));
      // The variant object is created on first write, and its value is then set in place.
      if (!obj) {
        obj = NewShared<TVariantObject>().Detach();
        WriteHandle(slot, static_cast<TSharedObject*>(obj));
      }
      obj->SetValue(*static_cast<const Variant*>(source));
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime:
      PutDateToBuf(slot, field, source, DateFormatOf(type));
      break;
    default:
      std::memcpy(slot, source, static_cast<std::size_t>(field.Size()));
      break;
  }
}

void TData::GetDateFromBuf(const void* buf, const TFieldDesc&, void* date, TDateFormat format) {
  ::lumo::GetDateFromBuf(buf, date, format);
}

void TData::PutDateToBuf(void* buf, const TFieldDesc&, const void* date, TDateFormat format) {
  ::lumo::PutDateToBuf(buf, date, format);
}

Variant TData::GetFieldAsVariant(int fieldNo, void* recBuf) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  if (field.HasParent()) {
    TDBObject* obj = ParentObject(field, recBuf);
    return obj ? obj->GetAttributeValue(AttributeName(field)) : Variant::Null();
  }
  // Null wins over any content, and child fields never reach the slot readers below.
  if (GetNull(fieldNo, recBuf)) return Variant::Null();
  return GetFieldDataAsVariant(field, recBuf);
}

bool TData::ViewFieldText(int fieldNo, const void* recBuf, std::string_view& ansi, std::u16string_view& wide,
                          bool& isWide) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  const std::uint16_t type = field.DataType();
  const bool narrow = type == dtString || type == dtExtString || type == dtGuid;
  isWide = type == dtWideString || type == dtExtWideString;
  // The views point into record or heap memory and stay valid only until that value changes.
  // Non-text, child and null fields return false with the views untouched.
  if ((!narrow && !isWide) || field.HasParent() || GetNull(fieldNo, const_cast<void*>(recBuf))) return false;
  if (isWide) {
    wide = RawWideText(field, recBuf);
    if (TrimsField(field)) wide = RTrim(wide);
  } else {
    ansi = RawAnsiText(field, recBuf);
    if (type != dtGuid && TrimsField(field)) ansi = RTrim(ansi);
  }
  return true;
}

Variant TData::GetFieldDataAsVariant(const TFieldDesc& field, const void* recBuf) {
  // No null check happens here; callers such as GetFieldAsVariant test for null first.
  const std::uint8_t* slot = Slot(recBuf, field);
  const std::uint16_t type = field.DataType();
  switch (type) {
    case dtInt8:
      return Variant(ReadAs<std::int8_t>(slot));
    case dtUInt8:
      return Variant(ReadAs<std::uint8_t>(slot));
    case dtInt16:
      return Variant(ReadAs<std::int16_t>(slot));
    case dtUInt16:
      return Variant(ReadAs<std::uint16_t>(slot));
    case dtInt32:
      return Variant(ReadAs<std::int32_t>(slot));
    case dtUInt32:
      return Variant(ReadAs<std::uint32_t>(slot));
    case dtInt64:
      return Variant(ReadAs<std::int64_t>(slot));
    case dtUInt64:
      return Variant(ReadAs<std::uint64_t>(slot));
    case dtFloat:
    case dtCurrency:
      return Variant(ReadAs<double>(slot));
    case dtSingle:
      return Variant(ReadAs<float>(slot));
    case dtBoolean:
      // Booleans are stored as a 16-bit integer, where any non-zero value is true.
      return Variant(ReadAs<std::int16_t>(slot) != 0);
    case dtDate: {
      std::int32_t day = 0;
      ::lumo::GetDateFromBuf(slot, &day, dfDate);
      return Variant::FromDate(static_cast<double>(day - DateDelta));
    }
    case dtTime: {
      const auto v = ReadAs<std::int64_t>(slot);
      // A time slot holds either a time span in micros or a full date-time, whose time of day is
      // taken.
      return Variant::FromDateMicros(IsTimeSpanMicros(v) ? v : TimeOfMicros(v));
    }
    case dtDateTime: {
      std::int64_t v = 0;
      ::lumo::GetDateFromBuf(slot, &v, dfDateTimeMicros);
      TDateTimeParts parts;
      // An undecodable date-time raises rather than producing a variant that cannot be used.
      if (!TryDecodeMicros(v, parts)) throw EConvertError("Invalid date-time value");
      return Variant::FromDateMicros(v);
    }
    case dtString:
    case dtExtString:
    case dtGuid: {
      std::string_view text = RawAnsiText(field, recBuf);
      if (type != dtGuid && TrimsField(field)) text = RTrim(text);
      return Variant(std::string(text));
    }
    case dtWideString:
    case dtExtWideString: {
      std::u16string_view text = RawWideText(field, recBuf);
      if (TrimsField(field)) text = RTrim(text);
      return Variant(std::u16string(text));
    }
    case dtMemo:
    case dtWideMemo:
    case dtBlob:
      return BlobAsVariant(BlobOf(field, recBuf), type);
    case dtBytes:
      return Variant::FromBytes(slot, field.Length());
    case dtVarBytes:
      return Variant::FromBytes(slot + 2, std::min<std::uint16_t>(ReadU16(slot), field.Length()));
    case dtExtVarBytes: {
      const auto* p = static_cast<const std::uint8_t*>(ReadHandle(slot));
      return p ? Variant::FromBytes(p + 2, ReadU16(p)) : Variant::FromBytes(Variant::Bytes{});
    }
    case dtBCD:
      // A dtBCD slot holds the value scaled as a Currency integer.
      return Variant(Currency::FromScaled(ReadAs<std::int64_t>(slot)));
    case dtFMTBCD:
      return Variant(ReadAs<TBcd>(slot));
    case dtSQLTimeStamp:
      return Variant(ReadAs<TSQLTimeStamp>(slot));
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(static_cast<TSharedObject*>(ReadHandle(slot)));
      return obj ? obj->Value() : Variant::Null();
    }
    default:
      // CannotConvertType always throws, so the switch needs no return after it.
      CannotConvertType(type);
  }
}

void TData::PutFieldAsVariant(int fieldNo, void* recBuf, const Variant& value, bool isDatabaseValue) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  if (field.HasParent()) {
    TDBObject* obj = ParentObject(field, recBuf);
    if (!obj) throw Exception("Object field is null");
    obj->SetAttributeValue(AttributeName(field), value);
    return;
  }
  // Null and Empty variants store null through PutField. Each case below accepts only the variant
  // kinds it lists and raises "Cannot convert type" for the rest.
  if (value.IsNullOrEmpty()) {
    PutField(fieldNo, recBuf, nullptr, isDatabaseValue);
    return;
  }
  const std::uint16_t type = field.DataType();
  const std::uint16_t vt = value.VarType();
  std::uint8_t* slot = Slot(recBuf, field);
  // Every write goes through PutFieldValue, and so through FinishPut, except dates and blobs,
  // which write themselves and call FinishPut directly.
  auto put = [&](const void* source, std::int64_t length = -1) {
    PutFieldValue(fieldNo, recBuf, source, length, isDatabaseValue);
  };
  switch (type) {
    case dtBoolean: {
      if (vt != varBoolean) CannotConvert();
      const std::int16_t v = value.AsBoolean() ? 1 : 0;
      put(&v);
      break;
    }
    case dtInt8:
    case dtUInt8: {
      if (!IsIntegerVarType(vt)) CannotConvert();
      // A field whose Size is 2 or more receives a 16-bit value, otherwise a single byte. The
      // default branch of PutFieldData copies exactly Size bytes from this buffer.
      std::uint8_t buf[2] = {};
      if (type == dtInt8) {
        const std::int16_t v = value.AsInt8();
        if (field.Size() >= 2)
          std::memcpy(buf, &v, 2);
        else
          buf[0] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
      } else {
        const std::uint16_t v = value.AsUInt8();
        if (field.Size() >= 2)
          std::memcpy(buf, &v, 2);
        else
          buf[0] = static_cast<std::uint8_t>(v);
      }
      put(buf);
      break;
    }
    case dtInt16:
    case dtUInt16: {
      if (!IsIntegerVarType(vt)) CannotConvert();
      if (type == dtInt16) {
        const std::int16_t v = value.AsInt16();
        put(&v);
      } else {
        const std::uint16_t v = value.AsUInt16();
        put(&v);
      }
      break;
    }
    case dtInt32: {
      // dtInt32 alone among the integer types also accepts text, which AsInt32 converts.
      if (!IsIntegerVarType(vt) && !value.IsText()) CannotConvert();
      const std::int32_t v = value.AsInt32();
      put(&v);
      break;
    }
    case dtUInt32: {
      if (!IsIntegerVarType(vt)) CannotConvert();
      const std::uint32_t v = value.AsUInt32();
      put(&v);
      break;
    }
    case dtInt64: {
      if (!IsIntegerVarType(vt)) CannotConvert();
      const std::int64_t v = value.AsInt64();
      put(&v);
      break;
    }
    case dtUInt64: {
      if (!IsIntegerVarType(vt)) CannotConvert();
      const std::uint64_t v = value.AsUInt64();
      put(&v);
      break;
    }
    case dtFloat:
    case dtCurrency:
    case dtSingle: {
      if (!VarIsNumeric(value) && !value.IsText()) CannotConvert();
      if (type == dtSingle) {
        const float v = value.AsSingle();
        put(&v);
      } else {
        const double v = value.AsDouble();
        put(&v);
      }
      break;
    }
    case dtDate:
    case dtTime:
    case dtDateTime: {
      // Stored as the exact number a date variant carries, in micros.
      std::int64_t v = value.AsDateMicros();
      // A date keeps whole days only: 1.5 days of micros becomes 1 day. A time that is not a span
      // keeps only its time of day.
      if (type == dtDate)
        v = v / USecsPerDay * USecsPerDay;
      else if (type == dtTime && !IsTimeSpanMicros(v))
        v = TimeOfMicros(v);
      if (type != dtTime) {
        TDateTimeParts parts;
        if (!TryDecodeMicros(v, parts)) throw EConvertError("Invalid date-time value");
      }
      // The micros go straight into the slot, bypassing PutDateToBuf.
      WriteAs(slot, v);
      FinishPut(fieldNo, field, recBuf);
      break;
    }
    case dtSQLTimeStamp: {
      const TSQLTimeStamp v = value.AsSQLTimeStamp();
      put(&v);
      break;
    }
    case dtBCD: {
      const std::int64_t v = value.AsCurrency().Scaled;
      put(&v);
      break;
    }
    case dtFMTBCD: {
      const TBcd v = value.AsBcd();
      put(&v);
      break;
    }
    case dtString:
    case dtGuid:
    case dtExtString: {
      const std::string v = value.AsString();
      put(v.c_str(), static_cast<std::int64_t>(v.size()));
      break;
    }
    case dtWideString:
    case dtExtWideString: {
      const std::u16string v = value.AsWideString();
      put(v.c_str(), static_cast<std::int64_t>(v.size()));
      break;
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      // BytesPtr may be null for an empty array, so the size falls back to 0.
      const Variant::Bytes* bytes = value.BytesPtr();
      if (!value.IsByteArray()) CannotConvert();
      const std::size_t n = bytes ? bytes->size() : 0;
      // dtBytes needs exactly Length bytes, while dtVarBytes takes up to Length.
      if (type == dtBytes && n != field.Length()) CannotConvert();
      if (type == dtVarBytes && n > field.Length()) CannotConvert();
      if (type == dtExtVarBytes && n > 0xFFFF) TooLong();
      static const std::uint8_t kEmpty = 0;
      // A zero-length value passes a non-null pointer, because a null source would store null
      // instead of empty bytes.
      put(n ? bytes->data() : &kEmpty, static_cast<std::int64_t>(n));
      break;
    }
    case dtMemo:
    case dtWideMemo:
    case dtBlob: {
      TBlob* blob = BlobOf(field, recBuf);
      // A blob is created on demand when the slot is empty, for example in a buffer set up without
      // blobs.
      if (!blob) {
        CreateComplexField(recBuf, fieldNo - 1, true);
        blob = BlobOf(field, recBuf);
      }
      // dtBlob takes only bytes or text. Memo types convert any variant through AsString or
      // AsWideString in BlobAssign.
      if (type == dtBlob && !value.IsByteArray() && !value.IsText()) CannotConvert();
      BlobAssign(blob, type, value);
      FinishPut(fieldNo, field, recBuf);
      break;
    }
    case dtVariant:
      put(&value);
      break;
    default:
      CannotConvertType(type);
  }
}

// ---- TData: complex values ----------------------------------------------------------------

namespace {

TSharedObject* SharedAt(const void* slot) noexcept {
  void* p = nullptr;
  std::memcpy(&p, slot, sizeof p);
  return static_cast<TSharedObject*>(p);
}

// Bytes a heap value of the type occupies (its content, terminator included).
std::size_t HeapValueSize(std::uint16_t type, const void* p) noexcept {
  switch (type) {
    case dtExtString:
      return std::strlen(static_cast<const char*>(p)) + 1;
    case dtExtWideString:
      return 2 * (StrLenW(static_cast<const char16_t*>(p)) + 1);
    default:
      return 2 + std::size_t{ReadU16(p)};
  }
}

}  // namespace

void TData::CreateComplexFields(void* recBuf, bool withBlob) {
  // Slots are overwritten without releasing what they held, so this is for fresh buffers only.
  for (int index : FComplexFieldIndexes) CreateComplexField(recBuf, index, withBlob);
}

void TData::CreateComplexField(void* recBuf, int fieldIndex, bool withBlob) {
  const TFieldDesc* field = FFields[fieldIndex];
  if (!field || !HasComplexSlot(*field)) return;
  std::uint8_t* slot = Slot(recBuf, *field);
  const std::uint16_t type = field->DataType();
  if (IsBlobFieldType(type)) {
    // With withBlob false, blob slots are left as they are. Heap-type slots start null, meaning no
    // value.
    if (withBlob) WriteHandle(slot, NewBlobObject(type == dtWideMemo));
  } else if (type == dtVariant) {
    WriteHandle(slot, static_cast<TSharedObject*>(NewShared<TVariantObject>().Detach()));
  } else if (IsHeapType(type)) {
    WriteHandle(slot, nullptr);
  }
}

void TData::FreeComplexFields(void* recBuf, bool withBlob) {
  // Each handle loses one reference. The slot is cleared only when that was the last reference;
  // otherwise it keeps the pointer, now held by the other holders.
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    std::uint8_t* slot = Slot(recBuf, field);
    void* p = ReadHandle(slot);
    if (!p) continue;
    const std::uint16_t type = field.DataType();
    if (IsHeapType(type)) {
      if (FStringHeap->DisposeBuf(p)) WriteHandle(slot, nullptr);
      continue;
    }
    // With withBlob false, blobs are kept, since the edit flow shares them between buffers.
    if (IsBlobFieldType(type) && !withBlob) continue;
    TSharedObject* obj = SharedAt(slot);
    // The count is read before Release, because the object may no longer exist afterwards.
    const bool last = obj->RefCount() == 1;
    obj->Release();
    if (last) WriteHandle(slot, nullptr);
  }
}

void TData::AddRefComplexFields(void* recBuf) {
  // Used after a raw copy of a record, so the copy holds references of its own. A heap AddRef may
  // return a new buffer, which replaces the handle.
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    std::uint8_t* slot = Slot(recBuf, field);
    void* p = ReadHandle(slot);
    if (!p) continue;
    if (IsHeapType(field.DataType()))
      WriteHandle(slot, FStringHeap->AddRef(p));
    else
      SharedAt(slot)->AddRef();
  }
}

void TData::CopyComplexFields(const void* source, void* dest, bool withBlob) {
  // Heap values, variants and (with withBlob) blobs get deep copies. dest's slots are overwritten
  // without release, since dest normally holds a raw copy of source's handles.
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    const std::uint16_t type = field.DataType();
    void* p = ReadHandle(Slot(source, field));
    std::uint8_t* slot = Slot(dest, field);
    if (IsHeapType(type)) {
      void* copy = nullptr;
      if (p) {
        const std::size_t n = HeapValueSize(type, p);
        copy = FStringHeap->NewBuf(static_cast<std::int64_t>(n));
        std::memcpy(copy, p, n);
      }
      WriteHandle(slot, copy);
    } else if (type == dtVariant) {
      TSharedObject* copy = nullptr;
      // SharedAt(&p) reads the object pointer held in p, then a new variant object is built from
      // its value.
      if (p) copy = NewShared<TVariantObject>(static_cast<TVariantObject*>(SharedAt(&p))->Value()).Detach();
      WriteHandle(slot, copy);
    } else if (IsBlobFieldType(type)) {
      // A blob copy comes from the current content (fromRollback false) and has rollback enabled.
      if (withBlob) WriteHandle(slot, p ? BlobCopy(AsBlob(static_cast<TSharedObject*>(p)), false) : nullptr);
    } else if (p && source != dest) {
      // Provider objects cannot be copied here: the copy shares them.
      SharedAt(&p)->AddRef();
      WriteHandle(slot, p);
    }
  }
}

// ---- TData: blobs through records ---------------------------------------------------------

TBlob* TData::BlobOf(const TFieldDesc& field, const void* recBuf) const noexcept {
  // The result is null when the slot holds no object.
  return AsBlob(SharedAt(Slot(recBuf, field)));
}

TBlob* TData::CheckedBlob(int fieldNo, const void* recBuf) {
  const TFieldDesc& field = FieldDescOf(fieldNo);
  // Non-blob and child fields raise. A blob field with an empty slot returns null.
  if (!IsBlobFieldType(field.DataType()) || field.HasParent()) throw Exception("Field is not BLOB");
  return BlobOf(field, recBuf);
}

TBlob* TData::GetObject(int fieldNo, const void* recBuf) { return CheckedBlob(fieldNo, recBuf); }

void TData::SetObject(int fieldNo, void* recBuf, TSharedObject* obj) {
  CheckedBlob(fieldNo, recBuf);
  // The handle is replaced without any reference counting; the caller manages the old and new
  // objects.
  WriteHandle(Slot(recBuf, FieldDescOf(fieldNo)), obj);
}

void TData::CommitBlobs(void* recBuf) {
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    // Blob edits become permanent, and the rollback copy each blob kept is dropped.
    if (IsBlobFieldType(field.DataType())) BlobCommit(BlobOf(field, recBuf));
  }
}

void TData::CancelBlobs(void* recBuf) {
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    if (IsBlobFieldType(field.DataType())) BlobCancel(BlobOf(field, recBuf));
  }
}

// ---- TMemData: lifecycle --------------------------------------------------------------------

TMemData::TMemData() = default;

TMemData::~TMemData() { ReleaseAll(); }

void TMemData::ReleaseAll() noexcept {
  // Heap values go with the heap; shared objects need their references dropped.
  bool shared = false;
  for (int index : FComplexFieldIndexes)
    if (!IsHeapType(FFields[index]->DataType())) shared = true;
  if (shared) {
    // Only linked items and their rollback items are visited, since those are all the records that
    // hold values.
    for (TItemHeader* item = FFirstItem; item; item = item->Next) {
      try {
        FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
        if (item->Rollback) FreeComplexFields(TBlockManager::GetRecordPtr(item->Rollback), true);
      } catch (...) {
        // A release that raises must not stop the others.
      }
    }
  }
  // The cache goes first, since its entries point at items.
  FreeCache();
  FStringHeap->Clear();
  FBlockMan.FreeAllBlocks();
  FFirstItem = FLastItem = FCurrentItem = nullptr;
  ClearRecordNoCache();
}

void TMemData::InitData() {
  ReleaseAll();
  TData::InitData();
  // fetch_add returns the old value, so adding one gives the value this store now holds. Bookmarks
  // taken before this point no longer match by item.
  FRefreshIteration = gRefreshIteration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// InitData already releases everything, so freeing is just starting empty.
void TMemData::FreeData() { InitData(); }

void TMemData::InitFields() {
  // Rows must go before the record size changes, since SetRecordSize asserts that no block is
  // left.
  if (FFirstItem || FBlockMan.BlockCount() > 0) FreeData();
  TData::InitFields();
  FBlockMan.SetRecordSize(FRecordSize);
  FIndexFields.Clear();
  // Index names are parsed again against the new descriptors.
  if (!TrimView(FIndexFieldNames).empty()) {
    ParseIndexFieldNames(
        FIndexFieldNames, [this](const std::string& name) { return FFields.FindField(name); },
        [this](TSortColumn& c) { SetSortDefaults(c); }, FIndexFields);
  }
}

void TMemData::ClearFields() {
  FIndexFields.Clear();
  TData::ClearFields();
}

void TMemData::Reopen() {
  Close();
  Open();
  ClearRecordNoCache();
  // After reopening, visibility is rechecked for the filter and the sort is applied again.
  if (!FFilterText.empty()) FilterUpdated();
  if (FIndexFields.Count() > 0) SortItems();
}

// Fetch loads further rows; here nothing more is ever fetched. Every walk that reaches the end of
// the list asks Fetch and stops when it returns false.
bool TMemData::Fetch(bool) { return false; }

// ---- TMemData: visibility and record numbers --------------------------------------------------

namespace {

class TRecordFilterAdapter : public TFilterRecord {
 public:
  TRecordFilterAdapter(TData& data, void* recBuf) : FData(data), FRecBuf(recBuf) {}
  // The filter expression reads each field through GetFieldAsVariant on the record being tested.
  Variant FieldValue(const TFieldDesc& field) override { return FData.GetFieldAsVariant(field.FieldNo(), FRecBuf); }

 private:
  TData& FData;
  void* FRecBuf;
};

}  // namespace

bool TData::FilterAccepts(void* recBuf) {
  // All three filters must accept the record. An Exception from any of them rejects it.
  // FilterRecBuf exposes the record to the callbacks while they run.
  FilterRecBuf = recBuf;
  try {
    if (FFilterFunc && !FFilterFunc(recBuf)) return false;
    if (FFilterMDFunc && !FFilterMDFunc(recBuf)) return false;
    if (FFilterExpression) {
      TRecordFilterAdapter adapter(*this, recBuf);
      if (!FFilterExpression->Evaluate(adapter, FFilterCaseInsensitive, FFilterNoPartialCompare)) return false;
    }
  } catch (const Exception&) {
    FilterRecBuf = nullptr;
    return false;
  }
  FilterRecBuf = nullptr;
  return true;
}

bool TMemData::OmitRecord(TItemHeader* item) {
  // Cached-update status is checked before any filter, and only while cached updates are on.
  if (FCachedUpdates && !FFilterItemTypes.Contains(item->Status)) return true;
  if (!Filtered()) return false;
  void* recBuf = TBlockManager::GetRecordPtr(item);
  // With calculated fields, the filter sees a scratch copy that OnGetCachedBuffer has filled in.
  if (FCalcRecordSize > 0 && OnGetCachedBuffer) recBuf = const_cast<void*>(CalcBuffer(recBuf, 0));
  return !FilterAccepts(recBuf);
}

// The answer is cached in the item, so later visibility checks do not run the filter again.
void TMemData::CheckVisibility(TItemHeader* item) { item->FilterResult = OmitRecord(item) ? fsOmitted : fsNotOmitted; }

void TMemData::ClearRecordNoCache() noexcept {
  FRecordNoCacheValid = false;
  FRecordNoCache.clear();
}

void TMemData::RenumberAll() {
  std::int32_t r = 0;
  // Visible items are numbered 1, 2, 3 in list order and hidden ones get 0. With the offset at
  // zero, Order is the record number itself.
  for (TItemHeader* item = FFirstItem; item; item = item->Next) item->Order = IsVisible(item) ? ++r : 0;
  FRecordNoOffset = 0;
  FRecordCount = r;
  ClearRecordNoCache();
}

void TMemData::ReorderItems(TItemHeader* item, TReorderOption option) {
  // The offset drifts with every change numbered from the front; far out,
  // one full renumbering brings it back.
  constexpr std::int32_t OffsetLimit = 1 << 30;
  // A record number is always Order + FRecordNoOffset. Partial updates renumber only the shorter
  // side of the change and shift the other through the offset, which therefore drifts.
  if (option == roFull || !item || FRecordNoOffset > OffsetLimit || FRecordNoOffset < -OffsetLimit) {
    // On the full path, a deleted item is marked omitted first, so RenumberAll skips it.
    if (option == roDelete) item->FilterResult = fsOmitted;
    RenumberAll();
    return;
  }
  TItemHeader* succ = item->Next;
  while (succ && !IsVisible(succ)) succ = succ->Next;
  if (option == roInsert) {
    TItemHeader* pred = item->Prev;
    while (pred && !IsVisible(pred)) pred = pred->Prev;
    // The record number the item takes is one past its nearest visible predecessor's, or 1 when
    // there is none.
    const std::int32_t pos = pred ? pred->Order + FRecordNoOffset + 1 : 1;
    // A built position array follows the change (moving pointers is far
    // cheaper than walking the list again).
    if (FRecordNoCacheValid)
      FRecordNoCache.insert(FRecordNoCache.begin() + static_cast<std::ptrdiff_t>(pos - 1), item);
    ++FRecordCount;
    if (!succ) {
      item->Order = pos - FRecordNoOffset;
      return;
    }
    // Example: inserting at position 8 of a store that now counts 11 renumbers the item and the
    // records after it as 8, 9, 10, 11. Inserting at position 2 instead raises the offset by one,
    // gives the item its successor's stored Order − 1 and steps down through the records before
    // it.
    if (pos - 1 > FRecordCount / 2) {
      std::int32_t r = pos;
      item->Order = r - FRecordNoOffset;
      for (TItemHeader* it = item->Next; it; it = it->Next) it->Order = IsVisible(it) ? ++r - FRecordNoOffset : 0;
    } else {
      // Renumber the shorter side before the record; those after it move
      // up by one through the offset.
      ++FRecordNoOffset;
      // The successor's stored Order is unchanged, but with the offset one higher its record
      // number has grown by one, and the item takes the number just below it.
      std::int32_t o = succ->Order - 1;
      item->Order = o;
      for (TItemHeader* it = item->Prev; it; it = it->Prev) it->Order = IsVisible(it) ? --o : 0;
    }
    return;
  }
  // roDelete: the item is hidden now; its Order is still the old one.
  const std::int32_t pos = item->Order + FRecordNoOffset;
  if (FRecordNoCacheValid) {
    LUMO_ASSERT(pos >= 1 && static_cast<std::size_t>(pos) <= FRecordNoCache.size() && FRecordNoCache[pos - 1] == item);
    FRecordNoCache.erase(FRecordNoCache.begin() + static_cast<std::ptrdiff_t>(pos - 1));
  }
  item->Order = 0;
  --FRecordCount;
  if (!succ) return;
  // The same split as for inserts. Past the middle, the records after the item count on from pos −
  // 1. Otherwise the offset drops by one and the records before the item step down from the
  // successor's stored Order.
  if (pos > FRecordCount / 2) {
    std::int32_t r = pos - 1;
    for (TItemHeader* it = item->Next; it; it = it->Next) it->Order = IsVisible(it) ? ++r - FRecordNoOffset : 0;
  } else {
    --FRecordNoOffset;
    std::int32_t o = succ->Order;
    for (TItemHeader* it = item->Prev; it; it = it->Prev) it->Order = IsVisible(it) ? --o : 0;
  }
}

void TMemData::PrepareRecNoCache() {
  FRecordNoCache.clear();
  // Entry i is the item with record number i + 1.
  FRecordNoCache.reserve(static_cast<std::size_t>(std::max(FRecordCount, 0)));
  for (TItemHeader* item = FFirstItem; item; item = item->Next)
    if (IsVisible(item)) FRecordNoCache.push_back(item);
  FRecordNoCacheValid = true;
}

int TMemData::GetRecordNo() {
  // 0 when there is no current record or it is hidden.
  if (FCurrentItem && IsVisible(FCurrentItem)) return FCurrentItem->Order + FRecordNoOffset;
  return 0;
}

void TMemData::SetRecordNo(int value) {
  if (value <= 0) return;
  // Fetches more rows until the number exists or nothing more comes; a number past the end then
  // clamps to the last record.
  while (value > FRecordCount && Fetch(false)) {
  }
  if (FRecordCount == 0) return;
  if (value > FRecordCount) value = FRecordCount;
  TItemHeader* item = nullptr;
  // The position array is trusted only while its length matches the record count.
  if (FRecordNoCacheValid && static_cast<int>(FRecordNoCache.size()) == FRecordCount) {
    item = FRecordNoCache[static_cast<std::size_t>(value - 1)];
  } else {
    // Start from the nearest of the first, the current and the last record.
    TItemHeader* first = FFirstItem;
    while (first && !IsVisible(first)) first = first->Next;
    TItemHeader* last = FLastItem;
    while (last && !IsVisible(last)) last = last->Prev;
    item = first;
    int at = 1;
    // Example: with 100 records and target 90, the walk starts from the last record, 10 steps
    // away, instead of from the first, 89 steps away.
    if (FRecordCount - value < value - at) {
      item = last;
      at = FRecordCount;
    }
    if (FCurrentItem && IsVisible(FCurrentItem)) {
      const int cur = FCurrentItem->Order + FRecordNoOffset;
      if (std::abs(value - cur) < std::abs(value - at)) {
        item = FCurrentItem;
        at = cur;
      }
    }
    // Walks longer than the limit build the position array instead, so repeated far jumps become
    // direct lookups.
    if (std::abs(value - at) > RecNoCacheWalkLimit) {
      PrepareRecNoCache();
      item = FRecordNoCache[static_cast<std::size_t>(value - 1)];
    } else {
      // Only visible items count as steps. The walk stays within the first and last visible items,
      // because the target lies between them.
      while (at < value) {
        item = item->Next;
        if (IsVisible(item)) ++at;
      }
      while (at > value) {
        item = item->Prev;
        if (IsVisible(item)) --at;
      }
    }
  }
  FCurrentItem = item;
  FBOF = FEOF = false;
}

// ---- TMemData: navigation --------------------------------------------------------------------

void TMemData::SetToBegin() {
  FCurrentItem = nullptr;
  FBOF = true;
  // With no rows at all, the beginning is also the end.
  FEOF = FRecordCount == 0 && !FFirstItem;
}

void TMemData::SetToEnd() {
  FCurrentItem = nullptr;
  FEOF = true;
  FBOF = FRecordCount == 0 && !FFirstItem;
}

TItemHeader* TMemData::VisibleCurrent() {
  // A hidden current record is replaced by the next visible one, fetching more rows if needed.
  // When none remains, the position is EOF.
  if (!FCurrentItem || IsVisible(FCurrentItem)) return FCurrentItem;
  TItemHeader* item = FCurrentItem->Next;
  for (;;) {
    while (item && !IsVisible(item)) item = item->Next;
    if (item) break;
    TItemHeader* last = FLastItem;
    if (!Fetch(false)) break;
    // Rows that come in are linked after the old last item, or start the list when it was empty.
    item = last ? last->Next : FFirstItem;
  }
  FCurrentItem = item;
  if (!item) {
    FEOF = true;
  } else {
    FBOF = FEOF = false;
  }
  return item;
}

void TMemData::GetRecord(void* recBuf) {
  TItemHeader* item = VisibleCurrent();
  // Nothing is copied when there is no visible record or no buffer.
  if (item && recBuf) FBlockMan.GetRecord(recBuf, item);
}

void TMemData::GetNextRecord(void* recBuf) {
  TItemHeader* item = nullptr;
  bool atEnd = false;
  // Without a current item, BOF (or neither flag) starts at the first item, while EOF stays at the
  // end.
  if (FCurrentItem)
    item = FCurrentItem->Next;
  else if (FBOF)
    item = FFirstItem;
  else if (FEOF)
    atEnd = true;
  else
    item = FFirstItem;
  while (!atEnd) {
    while (item && !IsVisible(item)) item = item->Next;
    if (item) break;
    // Past the last item: ask for more rows.
    if (!FetchForWalk(false, item)) break;
  }
  if (!item) {
    FCurrentItem = nullptr;
    FEOF = true;
    return;
  }
  FCurrentItem = item;
  FBOF = FEOF = false;
  if (recBuf) FBlockMan.GetRecord(recBuf, item);
}

void TMemData::GetPriorRecord(void* recBuf) {
  TItemHeader* item = nullptr;
  bool atBegin = false;
  if (FCurrentItem)
    item = FCurrentItem->Prev;
  else if (!FBOF)
    item = FLastItem;
  else
    atBegin = true;
  while (!atBegin) {
    while (item && !IsVisible(item)) item = item->Prev;
    // A walk backwards fetches only from sources that can fetch rows before the first.
    if (item || !CanFetchBack()) break;
    // Before the first item: ask for the rows before it.
    if (!FetchForWalk(true, item)) break;
  }
  if (!item) {
    FCurrentItem = nullptr;
    FBOF = true;
    return;
  }
  FCurrentItem = item;
  FBOF = FEOF = false;
  if (recBuf) FBlockMan.GetRecord(recBuf, item);
}

TData::TStep TMemData::StepRecordFar(bool back, TRecBookmark& bookmark) {
  // A row was reached when the walk ends on an item, which is then visible.
  if (back)
    TMemData::GetPriorRecord(nullptr);
  else
    TMemData::GetNextRecord(nullptr);
  TItemHeader* item = FCurrentItem;
  // An empty step means the walk ran off either end.
  if (!item) return {};
  FillBookmark(item, bookmark);
  return {TBlockManager::GetRecordPtr(item), item->Status};
}

bool TMemData::FetchForWalk(bool fetchBack, TItemHeader*& item) {
  // The edge is taken before fetching, since the new rows are linked beyond it.
  TItemHeader* edge = fetchBack ? FFirstItem : FLastItem;
  if (!Fetch(fetchBack)) return false;
  if (fetchBack)
    item = edge ? edge->Prev : FLastItem;
  else
    item = edge ? edge->Next : FFirstItem;
  return true;
}

void TMemData::PutRecord(const void* recBuf) {
  // Without a current item nothing is written.
  if (FCurrentItem) FBlockMan.PutRecord(recBuf, FCurrentItem);
}

// ---- TMemData: the list -----------------------------------------------------------------------

void TMemData::LinkBefore(TItemHeader* item, TItemHeader* before) noexcept {
  // A null before appends the item at the end of the list.
  if (before) {
    item->Next = before;
    item->Prev = before->Prev;
    if (before->Prev)
      before->Prev->Next = item;
    else
      FFirstItem = item;
    before->Prev = item;
  } else {
    item->Prev = FLastItem;
    item->Next = nullptr;
    if (FLastItem)
      FLastItem->Next = item;
    else
      FFirstItem = item;
    FLastItem = item;
  }
}

void TMemData::Unlink(TItemHeader* item) noexcept {
  if (item->Prev)
    item->Prev->Next = item->Next;
  else
    FFirstItem = item->Next;
  if (item->Next)
    item->Next->Prev = item->Prev;
  else
    FLastItem = item->Prev;
  // Cleared links keep an unlinked item from passing as linked, which SortItems checks for.
  item->Prev = item->Next = nullptr;
}

TItemHeader* TMemData::InsertItem() {
  TItemHeader* item = FBlockMan.AllocItem();
  TItemHeader* before = FCurrentItem;
  // At BOF with rows present, the item goes before the first row. In any other case without a
  // current item it goes at the end, which is where AppendRecord's SetToEnd leads.
  if (!before && FBOF && !FEOF) before = FFirstItem;
  LinkBefore(item, before);
  return item;
}

void TMemData::FreeRollback(TItemHeader* item) {
  if (TItemHeader* rb = item->Rollback) {
    // The rollback record's complex values are released before its item is freed.
    item->Rollback = nullptr;
    FreeComplexFields(TBlockManager::GetRecordPtr(rb), true);
    FBlockMan.FreeItem(rb);
  }
}

void TMemData::FreeItemWithValues(TItemHeader* item) {
  FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
  FreeRollback(item);
  FBlockMan.FreeItem(item);
}

void TMemData::RemoveItem(TItemHeader* item) {
  // Renumbering happens while the item is still linked, because ReorderItems walks its neighbours.
  // The current position moves to the next item, or to the previous one at the end.
  if (IsVisible(item)) ReorderItems(item, roDelete);
  RemoveCacheItem(item);
  if (FCurrentItem == item) FCurrentItem = item->Next ? item->Next : item->Prev;
  Unlink(item);
  FreeItemWithValues(item);
  if (!FFirstItem) {
    FCurrentItem = nullptr;
    FBOF = FEOF = true;
  }
}

void TMemData::LinkFetchedItems(TBlockHeader* block, std::uint32_t rowsFetched, bool fetchBack) {
  // The block's record images were already filled from a fetch; only their headers are set up
  // here.
  LUMO_ASSERT(rowsFetched <= block->ItemCount);
  TItemHeader* first = nullptr;
  // Forward rows are appended in order. Backward rows each go before the previous one, starting at
  // the old first item: A, B, C fetched before X end up as C, B, A, X.
  TItemHeader* anchor = fetchBack ? FFirstItem : nullptr;
  for (std::uint32_t i = 0; i < rowsFetched; ++i) {
    TItemHeader* item = new (FBlockMan.BlockItem(block, i)) TItemHeader;
    item->Block = block;
    FBlockMan.InitItem(item);
    LinkBefore(item, anchor);
    if (fetchBack) anchor = item;
    if (i == 0) first = item;
  }
  // Unused items are dropped (the block goes when none was used): a
  // result's last block is seldom full, and its tail would only lengthen
  // the free list.
  FBlockMan.TrimBlock(block, rowsFetched);
  if (first) InitFetchedItems(first, rowsFetched, fetchBack);
}

void TMemData::InitFetchedItems(TItemHeader* first, std::uint32_t count, bool fetchBack, bool countVisible) {
  ClearRecordNoCache();
  // Forward rows continue the numbers after the nearest visible predecessor.
  if (!fetchBack) {
    TItemHeader* pred = first->Prev;
    while (pred && !IsVisible(pred)) pred = pred->Prev;
    std::int32_t r = pred ? pred->Order + FRecordNoOffset : 0;
    TItemHeader* item = first;
    for (std::uint32_t i = 0; i < count && item; ++i, item = item->Next) {
      if (IsVisible(item)) {
        item->Order = ++r - FRecordNoOffset;
        if (countVisible) ++FRecordCount;
      } else {
        item->Order = 0;
      }
    }
    return;
  }
  // Items linked before the old first, `first` nearest to it.
  TItemHeader* succ = first->Next;
  while (succ && !IsVisible(succ)) succ = succ->Next;
  // Without a visible successor, a full renumbering is simpler.
  if (!succ) {
    RenumberAll();
    return;
  }
  // Backward rows get stored orders below the successor's, and the offset then rises by the number
  // of visible rows. Example: successor Order 1, offset 0, rows A, B, C stored as 0, −1, −2;
  // offset 3 makes them 3, 2, 1 in list order C, B, A, and the successor becomes 4.
  std::int32_t o = succ->Order;
  std::int32_t added = 0;
  TItemHeader* item = first;
  for (std::uint32_t i = 0; i < count && item; ++i, item = item->Prev) {
    if (IsVisible(item)) {
      item->Order = --o;
      ++added;
    } else {
      item->Order = 0;
    }
  }
  FRecordNoOffset += added;
  if (countVisible) FRecordCount += added;
}

// ---- TMemData: sorted positions ----------------------------------------------------------------

int TMemData::CompareItems(TItemHeader* a, TItemHeader* b) {
  return CompareRecords(TBlockManager::GetRecordPtr(a), TBlockManager::GetRecordPtr(b));
}

bool TMemData::MoveSortedRecord(TItemHeader* item, int direction) {
  // Without sort columns nothing moves. Direction ≤ 0 searches backwards and ≥ 0 forwards, so 0
  // tries both. The comparisons are strict, so equal keys leave the item where it is.
  if (FIndexFields.Count() == 0) return false;
  if (direction <= 0) {
    TItemHeader* p = item->Prev;
    while (p && CompareItems(item, p) < 0) p = p->Prev;
    if (p != item->Prev) {
      Unlink(item);
      LinkBefore(item, p ? p->Next : FFirstItem);
      return true;
    }
  }
  if (direction >= 0) {
    TItemHeader* n = item->Next;
    while (n && CompareItems(item, n) > 0) n = n->Next;
    if (n != item->Next) {
      Unlink(item);
      LinkBefore(item, n);
      return true;
    }
  }
  return false;
}

void TMemData::ItemChanged(TItemHeader* item, bool wasVisible, int sortDirection) {
  // The cached visibility is cleared, so nowVisible reflects the item's new values and status.
  item->FilterResult = fsNotChecked;
  const bool nowVisible = IsVisible(item);
  // Without a sort, or when the sort keys did not change direction, only the numbering follows the
  // visibility change.
  if (FIndexFields.Count() == 0 || sortDirection == 0) {
    if (wasVisible && !nowVisible) {
      ReorderItems(item, roDelete);
    } else if (!wasVisible && nowVisible) {
      ReorderItems(item, roInsert);
    }
    return;
  }
  // Out of the numbering while it moves, back in at its new place.
  if (wasVisible) {
    item->FilterResult = fsOmitted;
    ReorderItems(item, roDelete);
  }
  std::exception_ptr error;
  try {
    MoveSortedRecord(item, sortDirection);
  } catch (...) {
    error = std::current_exception();  // a comparison failed: numbered where it is
  }
  // The item's true visibility is restored here, since the delete above may have marked it
  // omitted.
  item->FilterResult = nowVisible ? fsNotOmitted : fsOmitted;
  if (nowVisible) ReorderItems(item, roInsert);
  if (error) std::rethrow_exception(error);
}

// ---- TMemData: editing ---------------------------------------------------------------------------

void TMemData::AppendRecord(void* recBuf) {
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::InsertRecord(void* recBuf) {
  // Outside cached mode, the append handler runs before anything is linked, so a failure there
  // inserts nothing.
  if (!FCachedUpdates) InternalAppend(recBuf);
  // The cache entry is made before the item is allocated, so a failed allocation cannot leave an
  // appended item with no entry.
  const bool cacheIt = FCachedUpdates && !FLocalUpdate;
  std::unique_ptr<TCacheItem> entry;
  if (cacheIt) entry = std::make_unique<TCacheItem>();
  TItemHeader* item = InsertItem();
  FBlockMan.PutRecord(recBuf, item);
  if (cacheIt) {
    item->Status = isAppended;
    item->UpdateResult = urNone;
    entry->Item = item;
    entry->Prev = FLastCacheItem;
    if (FLastCacheItem)
      FLastCacheItem->Next = entry.get();
    else
      FCache = entry.get();
    FLastCacheItem = entry.get();
    FCacheIndex[item] = std::move(entry);
  }
  FCurrentItem = item;
  FBOF = FEOF = false;
  // Blob edits become permanent on the stored copy.
  if (FHasComplexFields) CommitBlobs(TBlockManager::GetRecordPtr(item));
  std::exception_ptr error;
  try {
    if (FIndexFields.Count() > 0) MoveSortedRecord(item, 0);
  } catch (...) {
    error = std::current_exception();  // a comparison failed: numbered where it is
  }
  if (IsVisible(item)) ReorderItems(item, roInsert);
  if (error) std::rethrow_exception(error);
}

void TMemData::UpdateRecord(void* recBuf) {
  TItemHeader* item = VisibleCurrent();
  if (!item) return;
  // The sign of new versus stored record tells MoveSortedRecord which way to search.
  const int direction = FIndexFields.Count() > 0 ? CompareRecords(recBuf, TBlockManager::GetRecordPtr(item)) : 0;
  if (!FCachedUpdates) InternalUpdate(recBuf);
  if (FCachedUpdates && !FLocalUpdate) {
    // The first change to an unmodified row adds its cache entry.
    if (item->Status == isUnmodified && !FindCacheItem(item)) AddCacheItem(item);
    // Only an appended row that has not been applied is excluded, since there is no original to
    // keep. An applied appended row gets a rollback and becomes an update.
    if (!(item->Status == isAppended && item->UpdateResult != urApplied)) {
      MakeRollback(item, recBuf);
      item->Status = isUpdated;
    }
    item->UpdateResult = urNone;
  }
  const bool wasVisible = IsVisible(item);
  FBlockMan.PutRecord(recBuf, item);
  ItemChanged(item, wasVisible, direction);
}

void TMemData::DeleteRecord() {
  TItemHeader* item = VisibleCurrent();
  if (!item) return;
  // More rows are fetched before the last row goes, so the position can move on to a row that
  // follows.
  if (item == FLastItem) Fetch(false);
  if (!FCachedUpdates) {
    InternalDelete();
    RemoveItem(item);
    return;
  }
  // Appended rows and local changes are simply removed. Other rows stay in the list, marked
  // deleted, until they are applied or reverted.
  if (FLocalUpdate || item->Status == isAppended) {
    RemoveItem(item);
    return;
  }
  int direction = 0;
  // An updated row goes back to its original values first, so the delete carries the row as it was
  // read.
  if (item->Status == isUpdated && item->Rollback) {
    if (FIndexFields.Count() > 0)
      direction = CompareRecords(TBlockManager::GetRecordPtr(item->Rollback), TBlockManager::GetRecordPtr(item));
    RestoreRollback(item);
  }
  if (!FindCacheItem(item)) AddCacheItem(item);
  item->Status = isDeleted;
  item->UpdateResult = urNone;
  // The row was visible, since VisibleCurrent returned it.
  ItemChanged(item, true, direction);
}

// ---- TMemData: cached updates --------------------------------------------------------------------

TCacheItem* TMemData::FindCacheItem(TItemHeader* item) const {
  const auto it = FCacheIndex.find(item);
  return it == FCacheIndex.end() ? nullptr : it->second.get();
}

// Entries are appended to the end of the cache, so they are applied in the order the rows were
// first changed.
TCacheItem* TMemData::AddCacheItem(TItemHeader* item) {
  auto entry = std::make_unique<TCacheItem>();
  TCacheItem* e = entry.get();
  e->Item = item;
  FCacheIndex[item] = std::move(entry);
  e->Prev = FLastCacheItem;
  if (FLastCacheItem)
    FLastCacheItem->Next = e;
  else
    FCache = e;
  FLastCacheItem = e;
  return e;
}

void TMemData::RemoveCacheItem(TItemHeader* item) {
  // Removing an item that has no entry does nothing.
  const auto it = FCacheIndex.find(item);
  if (it == FCacheIndex.end()) return;
  TCacheItem* e = it->second.get();
  if (e->Prev)
    e->Prev->Next = e->Next;
  else
    FCache = e->Next;
  if (e->Next)
    e->Next->Prev = e->Prev;
  else
    FLastCacheItem = e->Prev;
  // While an apply walk runs, the entry stays readable (its Next still
  // leads on) until the walk ends.
  if (FApplyDepth > 0) {
    e->Removed = true;
    FRemovedCache.push_back(std::move(it->second));
  }
  FCacheIndex.erase(it);
}

void TMemData::FreeCache() noexcept {
  // Cache entries are freed with the index that owns them. Rollback items are released separately.
  FCache = FLastCacheItem = nullptr;
  FCacheIndex.clear();
  FRemovedCache.clear();
}

void TMemData::MakeRollback(TItemHeader* item, const void* newRecBuf) {
  // The rollback is made once, on the first change. The raw copy plus AddRef shares every complex
  // value with the stored record, and later edits keep this first original.
  if (!item->Rollback) {
    TItemHeader* rb = FBlockMan.AllocItem();
    FBlockMan.CopyRecord(item, rb);
    AddRefComplexFields(TBlockManager::GetRecordPtr(rb));
    item->Rollback = rb;
  }
  // Also on later changes: a blob the rollback record still shares with the
  // edited record (it was not changed before) must not take the new content
  // with it.
  void* old = TBlockManager::GetRecordPtr(item->Rollback);
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    if (!IsBlobFieldType(field.DataType())) continue;
    TBlob* blob = BlobOf(field, old);
    // The edit changed a blob the stored record still shares: the old
    // content moves to a blob of the rollback record's own.
    if (blob && blob == BlobOf(field, newRecBuf) && BlobCanRollback(blob)) {
      // The rollback record now holds a copy of the blob's rollback content, and its reference to
      // the shared blob is dropped. The commit then makes the new content the shared blob's own.
      WriteHandle(Slot(old, field), BlobCopy(blob, true));
      AsShared(blob)->Release();
      BlobCommit(blob);
    }
  }
}

void TMemData::RestoreRollback(TItemHeader* item) {
  TItemHeader* rb = item->Rollback;
  if (!rb) return;
  // The current record's complex values are released, and the raw copy below brings back the
  // rollback record's values, whose references pass to the item.
  void* cur = TBlockManager::GetRecordPtr(item);
  void* old = TBlockManager::GetRecordPtr(rb);
  for (int index : FComplexFieldIndexes) {
    const TFieldDesc& field = *FFields[index];
    std::uint8_t* curSlot = Slot(cur, field);
    void* p = ReadHandle(curSlot);
    if (!p) continue;
    const std::uint16_t type = field.DataType();
    if (IsHeapType(type)) {
      FStringHeap->DisposeBuf(p);
    } else if (IsBlobFieldType(type)) {
      TBlob* current = AsBlob(SharedAt(curSlot));
      TBlob* previous = BlobOf(field, old);
      // When the rollback holds a different blob, its content moves into the blob the current
      // record holds. After the copy below, the restored slot points at that blob again.
      if (previous && previous != current) {
        // The blob the data set may hold keeps its identity and takes the
        // old content; the rollback's blob goes.
        BlobTakeContent(current, previous);
        WriteHandle(Slot(old, field), AsShared(current));
        AsShared(previous)->Release();
      } else {
        AsShared(current)->Release();
      }
    } else {
      SharedAt(curSlot)->Release();
    }
  }
  // Copying the rollback image back hands its handles over to the item, so the rollback item is
  // freed without releasing them.
  FBlockMan.CopyRecord(rb, item);
  item->Rollback = nullptr;
  FBlockMan.FreeItem(rb);
}

void TMemData::RevertItem(TItemHeader* item) {
  // Each status reverts differently: updates restore the rollback, appends are removed, deletes
  // become unmodified, and the sort position and numbering follow.
  switch (item->Status) {
    case isUnmodified:
      item->UpdateResult = urNone;
      break;
    case isUpdated: {
      const bool wasVisible = IsVisible(item);
      int direction = 0;
      if (item->Rollback && FIndexFields.Count() > 0)
        direction = CompareRecords(TBlockManager::GetRecordPtr(item->Rollback), TBlockManager::GetRecordPtr(item));
      RestoreRollback(item);
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      ItemChanged(item, wasVisible, direction);
      break;
    }
    case isAppended:
      RemoveItem(item);
      break;
    case isDeleted: {
      const bool wasVisible = IsVisible(item);
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      ItemChanged(item, wasVisible, 0);
      break;
    }
  }
  InternalCacheChanged();
}

void TMemData::RevertRecord() {
  TItemHeader* item = FCurrentItem;
  // A row with no cache entry has nothing to revert.
  if (!item || !FindCacheItem(item)) return;
  RemoveCacheItem(item);
  RevertItem(item);
}

void TMemData::CancelUpdates() {
  InternalCacheCanceled();
  // The head entry is removed on each pass until the cache is empty. A full renumbering follows,
  // since reverts can move many rows.
  while (FCache) {
    TItemHeader* item = FCache->Item;
    RemoveCacheItem(item);
    RevertItem(item);
  }
  RenumberAll();
}

void TMemData::RestoreUpdates() {
  // Every result is reset, so already applied entries are applied again on the next ApplyUpdates.
  for (TCacheItem* e = FCache; e; e = e->Next) e->Item->UpdateResult = urNone;
}

bool TMemData::GetUpdatesPending() {
  // Pending means any entry whose result is not urApplied.
  for (TCacheItem* e = FCache; e; e = e->Next)
    if (e->Item->UpdateResult != urApplied) return true;
  return false;
}

bool TMemData::HasUpdatedOrDeletedRecords() {
  for (TCacheItem* e = FCache; e; e = e->Next)
    if ((e->Item->Status == isUpdated || e->Item->Status == isDeleted) && e->Item->UpdateResult != urApplied)
      return true;
  return false;
}

TItemStatus TMemData::GetUpdateStatus() { return FCurrentItem ? FCurrentItem->Status : isUnmodified; }

TUpdateRecAction TMemData::GetUpdateResult() { return FCurrentItem ? FCurrentItem->UpdateResult : urNone; }

void TMemData::GetOldRecord(void* recBuf) {
  if (!FCurrentItem) return;
  // The old image is the rollback when one exists, otherwise the current image.
  FBlockMan.GetRecord(recBuf, FCurrentItem->Rollback ? FCurrentItem->Rollback : FCurrentItem);
}

void TMemData::SetCachedUpdates(bool value) {
  if (value == FCachedUpdates) return;
  if (!value) {
    // Turning cached updates off reverts every pending change first.
    CancelUpdates();
    FCachedUpdates = false;
  } else {
    TData::SetCachedUpdates(true);
  }
  if (FFirstItem) FilterUpdated();
}

void TMemData::SetFilterItemTypes(TItemTypes value) {
  TData::SetFilterItemTypes(value);
  if (FFirstItem && FCachedUpdates) FilterUpdated();
}

// Visibility is rechecked for every item, and the rows are renumbered from scratch.
void TMemData::FilterUpdated() {
  std::int32_t r = 0;
  for (TItemHeader* item = FFirstItem; item; item = item->Next) {
    item->FilterResult = fsNotChecked;
    item->Order = IsVisible(item) ? ++r : 0;
  }
  FRecordNoOffset = 0;
  FRecordCount = r;
  ClearRecordNoCache();
}

void TMemData::ApplyUpdates(TUpdateRecKinds kinds) {
  // Walks the cache in order and hands each entry's new and old images to the apply handler, which
  // sets the action. A run of urSuspended entries waits for the next decisive action, which is
  // then given to the whole run. urRetry restarts at the run's first entry, or retries the same
  // entry when there is no run.
  if (!FCachedUpdates) return;
  // Registers the walk; on the way out (unless a handler destroyed the data
  // object) it unregisters and frees the entries removed meanwhile.
  struct TScope {
    TMemData& Data;
    // The guard lets the destructor of TData mark the walk, so unwinding touches nothing of a
    // destroyed object. FApplyDepth keeps removed entries alive until the outermost walk ends.
    TApplyGuard Guard;
    bool OwnNew = false, OwnOld = false;
    explicit TScope(TMemData& data) : Data(data) {
      Guard.Outer = data.FApplyGuards;
      data.FApplyGuards = &Guard;
      ++data.FApplyDepth;
    }
    ~TScope() {
      if (Guard.Destroyed) return;
      Data.FApplyGuards = Guard.Outer;
      if (--Data.FApplyDepth == 0) Data.FRemovedCache.clear();
      if (OwnNew) Data.FNewCacheRecBuf = nullptr;
      if (OwnOld) Data.FOldCacheRecBuf = nullptr;
    }
  } scope(*this);
  const TApplyGuard& guard = scope.Guard;
  const bool wasActive = FActive;
  const std::int32_t iteration = FRefreshIteration;
  TRecBookmark saved;
  GetBookmark(saved);
  const bool savedBOF = FBOF, savedEOF = FEOF;
  // The buffers hold the calculated part too, so handlers can read calculated fields.
  const std::size_t bufSize = static_cast<std::size_t>(FRecordSize + FCalcRecordSize);
  // Without buffers from the owner the walk uses its own (handlers find
  // them through NewCacheRecBuf/OldCacheRecBuf while it runs).
  if (!FNewCacheRecBuf) {
    FApplyNewBuf.assign(bufSize ? bufSize : 1, 0);
    FNewCacheRecBuf = FApplyNewBuf.data();
    scope.OwnNew = true;
  }
  if (!FOldCacheRecBuf) {
    FApplyOldBuf.assign(bufSize ? bufSize : 1, 0);
    FOldCacheRecBuf = FApplyOldBuf.data();
    scope.OwnOld = true;
  }
  // The buffer pointers are fixed for the whole walk, even if a handler changes FNewCacheRecBuf or
  // FOldCacheRecBuf.
  void* const newBuf = FNewCacheRecBuf;
  void* const oldBuf = FOldCacheRecBuf;

  TCacheItem* entry = FCache;
  TCacheItem* runStart = nullptr;
  while (entry) {
    if (entry->Removed) {
      entry = entry->Next;
      continue;
    }
    TItemHeader* item = entry->Item;
    if (item->UpdateResult == urApplied) {
      entry = entry->Next;
      continue;
    }
    FCurrentItem = item;
    FBOF = FEOF = false;
    // urFail stands unless the handler sets another action.
    TUpdateRecAction action = urFail;
    // The flag tells the handler whether this entry is currently the last one in the cache.
    const bool last = entry->Next == nullptr;
    bool writeBack = false;
    std::exception_ptr error;
    try {
      switch (item->Status) {
        case isUpdated:
          if (kinds.Contains(ukUpdate)) {
            FBlockMan.GetRecord(newBuf, item);
            // The old image is the rollback when one exists, otherwise the row itself.
            FBlockMan.GetRecord(oldBuf, item->Rollback ? item->Rollback : item);
            writeBack = true;
            ApplyRecord(ukUpdate, action, last);
          }
          break;
        case isAppended:
          if (kinds.Contains(ukInsert)) {
            FBlockMan.GetRecord(newBuf, item);
            // An inserted row has no original, so both images are the row as inserted.
            FBlockMan.GetRecord(oldBuf, item);
            writeBack = true;
            ApplyRecord(ukInsert, action, last);
          }
          break;
        case isDeleted:
          if (kinds.Contains(ukDelete)) {
            FBlockMan.GetRecord(newBuf, item);
            FBlockMan.GetRecord(oldBuf, item);
            ApplyRecord(ukDelete, action, last);
          }
          break;
        case isUnmodified:
          AssertionFailure(__FILE__, __LINE__, "Unmodified record in the cache");
      }
    } catch (...) {
      error = std::current_exception();
    }
    // A handler that destroyed, closed or reopened the data object ends the
    // walk before anything of the old state is touched.
    if (guard.Destroyed || (wasActive && !FActive) || FRefreshIteration != iteration) {
      if (error) std::rethrow_exception(error);
      return;
    }
    if (!entry->Removed) {
      // Only updates and inserts are written back. The write may move the row in a sorted list and
      // change its visibility.
      if (writeBack) {
        // The handler may have changed the row image (server values).
        const int direction = FIndexFields.Count() > 0 ? CompareRecords(newBuf, TBlockManager::GetRecordPtr(item)) : 0;
        const bool wasVisible = IsVisible(item);
        FBlockMan.PutRecord(newBuf, item);
        ItemChanged(item, wasVisible, direction);
      }
      item->UpdateResult = action;
      // A decisive action also applies to every suspended entry of the run that preceded it.
      if (action != urSuspended && runStart)
        for (TCacheItem* e = runStart; e && e != entry; e = e->Next)
          if (!e->Removed) e->Item->UpdateResult = action;
    }
    if (error) std::rethrow_exception(error);
    // The error is rethrown only after the result has been recorded, so the entry keeps its
    // outcome.
    if (action == urSuspended) {
      if (!runStart) runStart = entry;
      entry = entry->Next;
    } else if (action == urRetry) {
      if (runStart) entry = runStart;
    } else {
      runStart = nullptr;
      entry = entry->Next;
    }
  }
  // The saved row becomes current again only if it still exists. If no row was current, the BOF
  // and EOF flags come back instead.
  if (saved.Item) {
    if (FBlockMan.IsLiveItem(saved.Item, saved.Block, saved.Serial)) {
      FCurrentItem = saved.Item;
      FBOF = FEOF = false;
    }
  } else {
    FCurrentItem = nullptr;
    FBOF = savedBOF;
    FEOF = savedEOF;
  }
  InternalCacheApplied();
}

void TMemData::CommitUpdates() {
  // This guard is not counted in FApplyDepth, so entries removed here are freed at once.
  struct TScope {
    TMemData& Data;
    TApplyGuard Guard;
    explicit TScope(TMemData& data) : Data(data) {
      Guard.Outer = data.FApplyGuards;
      data.FApplyGuards = &Guard;
    }
    ~TScope() {
      if (!Guard.Destroyed) Data.FApplyGuards = Guard.Outer;
    }
  } scope(*this);
  const bool wasActive = FActive;
  const std::int32_t iteration = FRefreshIteration;
  // The commit stops if a handler destroyed, closed or reopened the data set during the apply.
  if (GetUpdatesPending()) ApplyUpdates(TUpdateRecKinds{ukUpdate, ukInsert, ukDelete});
  if (scope.Guard.Destroyed || (wasActive && !FActive) || FRefreshIteration != iteration) return;
  TCacheItem* e = FCache;
  while (e) {
    // The next entry is read first, since RemoveCacheItem may free this one.
    TCacheItem* next = e->Next;
    TItemHeader* item = e->Item;
    // Applied deletes leave the list. Other applied rows become unmodified and drop their
    // rollback.
    if (item->UpdateResult == urApplied) {
      RemoveCacheItem(item);
      FreeRollback(item);
      if (item->Status == isDeleted) {
        RemoveItem(item);
      } else {
        const bool wasVisible = IsVisible(item);
        item->Status = isUnmodified;
        item->UpdateResult = urNone;
        ItemChanged(item, wasVisible, 0);
      }
    }
    e = next;
  }
}

// ---- TMemData: bookmarks ------------------------------------------------------------------------

void TMemData::GetBookmark(TRecBookmark& bookmark) {
  // The item pointer, with its block and serial, finds the row again while it lives. The record
  // number is a fallback for when it does not, and is −1 for hidden rows.
  bookmark.RefreshIteration = FRefreshIteration;
  bookmark.Item = FCurrentItem;
  if (FCurrentItem) {
    bookmark.Block = FCurrentItem->Block;
    bookmark.Serial = FCurrentItem->Serial;
    bookmark.Order = IsVisible(FCurrentItem) ? FCurrentItem->Order + FRecordNoOffset : -1;
  } else {
    bookmark.Block = nullptr;
    bookmark.Serial = 0;
    bookmark.Order = -1;
  }
}

bool TMemData::SetToBookmark(const TRecBookmark& bookmark) {
  // A live item from the same refresh is used directly. Otherwise the saved record number is
  // reached, fetching as needed.
  if (bookmark.RefreshIteration == FRefreshIteration &&
      FBlockMan.IsLiveItem(bookmark.Item, bookmark.Block, bookmark.Serial)) {
    FCurrentItem = bookmark.Item;
    FBOF = FEOF = false;
    return true;
  }
  if (bookmark.Order > 0) {
    while (bookmark.Order > FRecordCount && Fetch(false)) {
    }
    if (bookmark.Order <= FRecordCount) {
      SetRecordNo(bookmark.Order);
      return true;
    }
  }
  return false;
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) {
  if (!bookmark) return false;
  // A bookmark is valid while its row lives, or while its saved number still lies within the
  // record count.
  const bool live = bookmark->RefreshIteration == FRefreshIteration &&
                    FBlockMan.IsLiveItem(bookmark->Item, bookmark->Block, bookmark->Serial);
  // Only a filter makes a live record's bookmark invalid: a record hidden by
  // its cached-update status (a cached delete) is still a place to go to.
  if (live && Filtered() && !IsVisible(bookmark->Item)) return false;
  return live || (bookmark->Order > 0 && bookmark->Order <= FRecordCount);
}

int TMemData::CompareBookmarks(const TRecBookmark* b1, const TRecBookmark* b2) {
  // Null bookmarks sort after all others, and two nulls are equal.
  if (!b1 || !b2) return (!b1 && !b2) ? 0 : (!b1 ? 1 : -1);
  if (b1->RefreshIteration == FRefreshIteration && b2->RefreshIteration == FRefreshIteration) {
    const bool live1 = FBlockMan.IsLiveItem(b1->Item, b1->Block, b1->Serial);
    const bool live2 = FBlockMan.IsLiveItem(b2->Item, b2->Block, b2->Serial);
    // Two live visible rows compare by stored Order; the offset they share does not change the
    // result.
    if (live1 && live2) {
      if (b1->Item == b2->Item) return 0;
      if (IsVisible(b1->Item) && IsVisible(b2->Item)) {
        const std::int32_t o1 = b1->Item->Order, o2 = b2->Item->Order;
        return o1 < o2 ? -1 : o1 > o2 ? 1 : 0;
      }
    }
  }
  // Otherwise the saved record numbers decide.
  return b1->Order < b2->Order ? -1 : b1->Order > b2->Order ? 1 : 0;
}

// ---- TMemData: comparing values --------------------------------------------------------------

struct TMemData::TKeyValue {
  // Ptr points at the key in the form CompareFieldValue reads for Type. When the slot cannot serve
  // directly, Text, Bytes or Number hold the converted value, so the key must outlive the
  // comparison.
  const void* Ptr = nullptr;
  std::uint16_t Type = dtUnknown;
  std::string Text;
  std::vector<std::uint8_t> Bytes;
  double Number = 0;
};

namespace {

int Sign(int c) noexcept { return c < 0 ? -1 : c > 0 ? 1 : 0; }

template <typename T>
int Cmp(T a, T b) noexcept {
  return a < b ? -1 : b < a ? 1 : 0;
}

// A number read from a record slot or a key.
struct TNum {
  // Only the member named by Kind holds the value.
  enum TKind { nkSigned, nkUnsigned, nkFloat } Kind = nkSigned;
  std::int64_t I = 0;
  std::uint64_t U = 0;
  double D = 0;
};

bool IsNumericType(std::uint16_t t) noexcept {
  // Dates count as numbers, since their slots hold micros, and so does dtBCD.
  return IsIntegerFieldType(t) || t == dtBoolean || t == dtFloat || t == dtCurrency || t == dtSingle || t == dtDate ||
         t == dtTime || t == dtDateTime || t == dtBCD;
}

// dtBCD keys are doubles; dtBCD slots hold the value × 10 000.
TNum ReadNumber(std::uint16_t type, const void* p, bool isKey) noexcept {
  TNum n;
  auto sgn = [&](std::int64_t v) {
    n.Kind = TNum::nkSigned;
    n.I = v;
  };
  auto uns = [&](std::uint64_t v) {
    n.Kind = TNum::nkUnsigned;
    n.U = v;
  };
  auto flt = [&](double v) {
    n.Kind = TNum::nkFloat;
    n.D = v;
  };
  switch (type) {
    case dtInt8:
      sgn(ReadAs<std::int8_t>(p));
      break;
    case dtUInt8:
      uns(ReadAs<std::uint8_t>(p));
      break;
    case dtInt16:
      sgn(ReadAs<std::int16_t>(p));
      break;
    case dtUInt16:
      uns(ReadAs<std::uint16_t>(p));
      break;
    case dtInt32:
      sgn(ReadAs<std::int32_t>(p));
      break;
    case dtUInt32:
      uns(ReadAs<std::uint32_t>(p));
      break;
    case dtInt64:
      sgn(ReadAs<std::int64_t>(p));
      break;
    case dtUInt64:
      uns(ReadAs<std::uint64_t>(p));
      break;
    case dtBoolean:
      // Booleans read as 0 or 1.
      sgn(ReadAs<std::int16_t>(p) != 0 ? 1 : 0);
      break;
    case dtSingle:
      flt(ReadAs<float>(p));
      break;
    case dtDate:
    case dtTime:
    case dtDateTime:
      // Slots and keys of dates alike hold micros.
      sgn(ReadAs<std::int64_t>(p));
      break;
    case dtBCD:
      if (isKey)
        flt(ReadAs<double>(p));
      else
        flt(static_cast<double>(ReadAs<std::int64_t>(p)) / 10000.0);
      break;
    default:
      flt(ReadAs<double>(p));
      break;
  }
  return n;
}

int CompareNumbers(const TNum& a, const TNum& b) noexcept {
  // Integers compare exactly. Across signedness, any negative signed value is below every unsigned
  // value.
  if (a.Kind != TNum::nkFloat && b.Kind != TNum::nkFloat) {
    if (a.Kind == b.Kind) return a.Kind == TNum::nkSigned ? Cmp(a.I, b.I) : Cmp(a.U, b.U);
    if (a.Kind == TNum::nkSigned) return a.I < 0 ? -1 : Cmp(static_cast<std::uint64_t>(a.I), b.U);
    return b.I < 0 ? 1 : Cmp(a.U, static_cast<std::uint64_t>(b.I));
  }
  auto wide = [](const TNum& n) -> long double {
    return n.Kind == TNum::nkSigned     ? static_cast<long double>(n.I)
           : n.Kind == TNum::nkUnsigned ? static_cast<long double>(n.U)
                                        : static_cast<long double>(n.D);
  };
  const long double x = wide(a), y = wide(b);
  const bool nx = std::isnan(x), ny = std::isnan(y);
  // A NaN sorts after every number, and two NaNs are equal: with nx true and ny false, Cmp gives
  // 1.
  if (nx || ny) return Cmp<int>(nx, ny);
  return Cmp(x, y);
}

int CompareBytes(const std::uint8_t* key, std::size_t nk, const std::uint8_t* val, std::size_t nv,
                 TCompareOptions options) noexcept {
  // A partial compare is a substring search, giving 0 when found and 1 when not. A partial key
  // must be a prefix. A full compare is lexicographic and then by length. Example: key "ab"
  // against "abc" gives −1 in full, 0 as a partial key.
  if (options.Contains(coPartialCompare)) {
    if (nk == 0) return 0;
    return std::search(val, val + nv, key, key + nk) != val + nv ? 0 : 1;
  }
  if (options.Contains(coPartialKey)) {
    if (nv < nk) return 1;
    return nk ? Sign(std::memcmp(key, val, nk)) : 0;
  }
  const std::size_t n = std::min(nk, nv);
  const int c = n ? std::memcmp(key, val, n) : 0;
  return c ? Sign(c) : Cmp(nk, nv);
}

// The first `chars` characters of 8-bit text (UTF-8 aware).
std::size_t PrefixBytes(std::string_view s, std::size_t chars, std::size_t& counted) noexcept {
  // Returns the bytes that hold the first `chars` characters, and reports in counted how many were
  // found. Outside UTF-8, one byte is one character.
  if (DefaultCodePage() != CP_UTF8) {
    counted = std::min(chars, s.size());
    return counted;
  }
  std::size_t pos = 0;
  counted = 0;
  while (counted < chars && pos < s.size()) {
    char32_t cp = 0;
    pos += DecodeUtf8Char(s.data() + pos, s.data() + s.size(), cp);
    ++counted;
  }
  return pos;
}

std::size_t CharCount(std::string_view s) noexcept {
  // The character count is the counted output of a scan over the whole string.
  std::size_t counted = 0;
  PrefixBytes(s, s.size(), counted);
  return counted;
}

}  // namespace

void TMemData::SetSortDefaults(TSortColumn& column) {
  // Index columns sort ascending and case-sensitively unless the names say otherwise.
  column.DescendingOrder = false;
  column.SortType = stCaseSensitive;
}

int TMemData::InternalAnsiStrComp(std::string_view s1, std::string_view s2, TCompareOptions options) {
  // Ordinal compares bytes, then length. Otherwise the locale collation decides, with or without
  // case.
  if (options.Contains(coOrdinalCompare)) {
    const std::size_t n = std::min(s1.size(), s2.size());
    const int c = n ? std::memcmp(s1.data(), s2.data(), n) : 0;
    return c ? Sign(c) : Cmp(s1.size(), s2.size());
  }
  return options.Contains(coCaseInsensitive) ? AnsiCompareText(s1, s2) : AnsiCompareStr(s1, s2);
}

int TMemData::InternalAnsiCompareText(std::string_view s1, std::string_view s2, TCompareOptions options) {
  return InternalAnsiStrComp(s1, s2, options);
}

int TMemData::InternalWStrComp(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) {
  if (options.Contains(coOrdinalCompare)) {
    const int c = s1.compare(s2);
    return Sign(c);
  }
  return options.Contains(coCaseInsensitive) ? AnsiStrICompWS(s1, s2) : AnsiStrCompWS(s1, s2);
}

int TMemData::InternalWStrLComp(std::u16string_view s1, std::u16string_view s2, std::size_t len,
                                TCompareOptions options) {
  if (options.Contains(coOrdinalCompare)) return Sign(s1.substr(0, len).compare(s2.substr(0, len)));
  return options.Contains(coCaseInsensitive) ? AnsiStrLICompWS(s1, s2, len) : AnsiStrLCompWS(s1, s2, len);
}

int TMemData::CompareStrValues(std::string_view key, std::string_view value, TCompareOptions options) {
  // The key comes first and the value second. A case-insensitive partial compare upper-cases both
  // sides before searching.
  if (options.Contains(coPartialCompare)) {
    if (options.Contains(coCaseInsensitive))
      return AnsiUpperCase(value).find(AnsiUpperCase(key)) != std::string::npos ? 0 : 1;
    return value.find(key) != std::string_view::npos ? 0 : 1;
  }
  if (options.Contains(coPartialKey) && !key.empty()) {
    const std::size_t chars = CharCount(key);
    std::size_t counted = 0;
    const std::size_t bytes = PrefixBytes(value, chars, counted);
    // The value must have at least as many characters as the key: key "ab" against "a" gives 1.
    if (counted < chars) return 1;
    return InternalAnsiStrComp(key, value.substr(0, bytes), options);
  }
  return InternalAnsiStrComp(key, value, options);
}

int TMemData::CompareWideStrValues(std::u16string_view key, std::u16string_view value, TCompareOptions options) {
  if (options.Contains(coPartialCompare)) {
    if (options.Contains(coCaseInsensitive))
      return AnsiUpperCase(value).find(AnsiUpperCase(key)) != std::u16string::npos ? 0 : 1;
    return value.find(key) != std::u16string_view::npos ? 0 : 1;
  }
  if (options.Contains(coPartialKey) && !key.empty()) {
    // Wide prefixes count UTF-16 units rather than characters.
    if (value.size() < key.size()) return 1;
    return InternalWStrLComp(key, value, key.size(), options);
  }
  return InternalWStrComp(key, value, options);
}

namespace {

std::string FieldText(TData& data, const TFieldDesc& field, const void* recBuf, std::string_view ansi,
                      std::u16string_view wide) {
  // Turns any field into text for comparisons across types. Text fields use the views the caller
  // read.
  const std::uint8_t* slot = static_cast<const std::uint8_t*>(recBuf) + field.Offset();
  switch (field.DataType()) {
    case dtString:
    case dtExtString:
    case dtGuid:
      return std::string(ansi);
    case dtWideString:
    case dtExtWideString:
      return UnicodeToAnsi(wide);
    case dtInt8:
    case dtInt16:
    case dtInt32:
    case dtInt64:
      return std::to_string(ReadNumber(field.DataType(), slot, false).I);
    case dtUInt8:
    case dtUInt16:
    case dtUInt32:
    case dtUInt64:
      return std::to_string(ReadNumber(field.DataType(), slot, false).U);
    case dtBoolean:
      return BoolToStr(ReadAs<std::int16_t>(slot) != 0);
    case dtFloat:
    case dtCurrency:
      return FloatToStr(ReadAs<double>(slot));
    case dtSingle:
      return SingleToStr(ReadAs<float>(slot));
    case dtDate:
      return DateToStr(MicrosToDateTime(ReadAs<std::int64_t>(slot)));
    case dtTime: {
      const auto v = ReadAs<std::int64_t>(slot);
      return TimeSpanMicrosToStr(IsTimeSpanMicros(v) ? v : TimeOfMicros(v));
    }
    case dtDateTime:
      return DateTimeToStr(MicrosToDateTime(ReadAs<std::int64_t>(slot)));
    case dtBCD:
      return CurrToStr(Currency::FromScaled(ReadAs<std::int64_t>(slot)));
    case dtFMTBCD:
      return BcdToStr(ReadAs<TBcd>(slot));
    case dtSQLTimeStamp:
      return SQLTimeStampToStr(ReadAs<TSQLTimeStamp>(slot));
    case dtBytes:
      return std::string(reinterpret_cast<const char*>(slot), field.Length());
    case dtVarBytes:
      return std::string(reinterpret_cast<const char*>(slot) + 2,
                         std::min<std::uint16_t>(ReadU16(slot), field.Length()));
    case dtExtVarBytes: {
      const void* p = nullptr;
      std::memcpy(&p, slot, sizeof p);
      return p ? std::string(static_cast<const char*>(p) + 2, ReadU16(p)) : std::string();
    }
    case dtMemo:
    case dtWideMemo:
    case dtBlob: {
      void* p = nullptr;
      std::memcpy(&p, slot, sizeof p);
      return BlobAnsiText(AsBlob(static_cast<TSharedObject*>(p)));
    }
    default:
      return VarToStr(data.GetFieldDataAsVariant(field, recBuf));
  }
}

}  // namespace

void TMemData::PrepareKey(const TFieldDesc& field, const void* recBuf, TKeyValue& key) {
  // Turns a record's slot into a key for comparison against the same field of another record. Date
  // types become dtDateTime, since all three hold micros. Heap strings become plain strings. Fixed
  // bytes get a length prefix so they read like VarBytes keys. BCD is unscaled to the double that
  // numeric keys use. Blobs become ANSI text.
  const std::uint8_t* slot = Slot(recBuf, field);
  key.Ptr = slot;
  key.Type = field.DataType();
  switch (field.DataType()) {
    case dtDate:
    case dtTime:
    case dtDateTime:
      key.Type = dtDateTime;
      break;
    case dtExtString: {
      static const char kEmpty = '\0';
      const void* p = ReadHandle(slot);
      // A null heap string becomes an empty key, never a null pointer.
      key.Ptr = p ? p : &kEmpty;
      key.Type = dtString;
      break;
    }
    case dtExtWideString: {
      static const char16_t kEmpty = u'\0';
      const void* p = ReadHandle(slot);
      key.Ptr = p ? p : &kEmpty;
      key.Type = dtWideString;
      break;
    }
    case dtBytes:
      key.Bytes.resize(2 + field.Length());
      WriteU16(key.Bytes.data(), field.Length());
      std::memcpy(key.Bytes.data() + 2, slot, field.Length());
      key.Ptr = key.Bytes.data();
      break;
    case dtExtVarBytes: {
      static const std::uint8_t kEmpty[2] = {0, 0};
      const void* p = ReadHandle(slot);
      key.Ptr = p ? p : kEmpty;
      break;
    }
    case dtBCD:
      key.Number = static_cast<double>(ReadAs<std::int64_t>(slot)) / 10000.0;
      key.Ptr = &key.Number;
      break;
    case dtMemo:
    case dtWideMemo:
    case dtBlob:
      key.Text = BlobAnsiText(BlobOf(field, recBuf));
      key.Ptr = key.Text.c_str();
      key.Type = dtString;
      break;
    case dtVariant: {
      key.Bytes.clear();
      auto* obj = static_cast<TVariantObject*>(SharedAt(slot));
      static const Variant kNull = Variant::Null();
      key.Ptr = obj ? &obj->Value() : &kNull;
      break;
    }
    default:
      break;
  }
}

namespace {

int CompareVariants(TMemData& data, const Variant& a, const Variant& b, TCompareOptions options) {
  const std::uint16_t ta = a.VarType(), tb = b.VarType();
  // A lower type code sorts after a higher one.
  auto byType = [&]() { return ta == tb ? 0 : (ta < tb ? 1 : -1); };
  // Null and empty byte arrays sort after the others. Differing types order by type code. Unequal
  // lengths decide first unless the comparison is partial.
  if (a.IsByteArray() || b.IsByteArray()) {
    const bool na = a.IsNullOrEmpty(), nb = b.IsNullOrEmpty();
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    if (ta != tb) return byType();
    const Variant::Bytes* x = a.BytesPtr();
    const Variant::Bytes* y = b.BytesPtr();
    const std::size_t nx = x ? x->size() : 0, ny = y ? y->size() : 0;
    if (!options.Contains(coPartialKey) && !options.Contains(coPartialCompare) && nx != ny) return Cmp(nx, ny);
    return CompareBytes(nx ? x->data() : nullptr, nx, ny ? y->data() : nullptr, ny, options);
  }
  const bool numA = VarIsNumeric(a), numB = VarIsNumeric(b);
  // Same types, or two numbers, go through VarCompare; if it throws, the type order decides.
  if (ta == tb || (numA && numB)) {
    try {
      return VarCompare(a, b);
    } catch (const Exception&) {
      return byType();
    }
  }
  // When either value is text, both are compared as text.
  if (a.IsText() || b.IsText()) return data.CompareStrValues(VarToStr(a), VarToStr(b), options);
  return byType();
}

}  // namespace

int TMemData::CompareFieldValue(const void* value, std::uint16_t valueType, TCompareOptions options, const void* recBuf,
                                const TFieldDesc& field) {
  // Returns the sign of key versus field value. Numeric keys compare numerically with numeric and
  // FMTBCD fields, and as text with anything else.
  const std::uint16_t ft = field.DataType();
  const std::uint8_t* slot = Slot(recBuf, field);
  auto textOfField = [&]() {
    std::string_view ansi;
    std::u16string_view wide;
    if (ft == dtString || ft == dtExtString || ft == dtGuid) ansi = RawAnsiText(field, recBuf);
    if (IsWideStringFieldType(ft)) wide = RawWideText(field, recBuf);
    return FieldText(*this, field, recBuf, ansi, wide);
  };
  if (IsNumericType(valueType)) {
    if (valueType == dtBCD && ft == dtBCD) {
      // Example: a key of 1.23456 scales to 12345.6 and rounds to 12346, then compares exactly
      // against the slot's scaled integer. A NaN key sorts after everything.
      const double k = ReadAs<double>(value) * 10000.0;
      if (std::isnan(k)) return 1;
      return CompareNumbers(TNum{TNum::nkFloat, 0, 0, std::round(k)},
                            TNum{TNum::nkSigned, ReadAs<std::int64_t>(slot), 0, 0});
    }
    if (IsNumericType(ft)) return CompareNumbers(ReadNumber(valueType, value, true), ReadNumber(ft, slot, false));
    if (ft == dtFMTBCD) {
      const TNum k = ReadNumber(valueType, value, true);
      return CompareNumbers(k, TNum{TNum::nkFloat, 0, 0, BcdToDouble(ReadAs<TBcd>(slot))});
    }
    const TNum k = ReadNumber(valueType, value, true);
    const std::string keyText = k.Kind == TNum::nkSigned     ? std::to_string(k.I)
                                : k.Kind == TNum::nkUnsigned ? std::to_string(k.U)
                                                             : FloatToStr(k.D);
    return CompareStrValues(keyText, textOfField(), options);
  }
  switch (valueType) {
    case dtFMTBCD: {
      const TBcd k = ReadAs<TBcd>(value);
      if (ft == dtFMTBCD) return BcdCompare(k, ReadAs<TBcd>(slot));
      if (IsNumericType(ft))
        return CompareNumbers(TNum{TNum::nkFloat, 0, 0, BcdToDouble(k)}, ReadNumber(ft, slot, false));
      return CompareStrValues(BcdToStr(k), textOfField(), options);
    }
    case dtSQLTimeStamp: {
      const TSQLTimeStamp k = ReadAs<TSQLTimeStamp>(value);
      if (ft == dtSQLTimeStamp) return CompareSQLTimeStamp(k, ReadAs<TSQLTimeStamp>(slot));
      return CompareStrValues(SQLTimeStampToStr(k), textOfField(), options);
    }
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      // Byte keys carry a 2-byte length prefix.
      const auto* k = static_cast<const std::uint8_t*>(value);
      const std::size_t nk = ReadU16(k);
      const std::uint8_t* v = nullptr;
      std::size_t nv = 0;
      if (ft == dtBytes) {
        v = slot;
        nv = field.Length();
      } else if (ft == dtVarBytes) {
        v = slot + 2;
        nv = std::min<std::uint16_t>(ReadU16(slot), field.Length());
      } else if (ft == dtExtVarBytes) {
        const auto* p = static_cast<const std::uint8_t*>(ReadHandle(slot));
        if (p) {
          v = p + 2;
          nv = ReadU16(p);
        }
      } else {
        const std::string t = textOfField();
        return CompareBytes(k + 2, nk, reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), options);
      }
      return CompareBytes(k + 2, nk, v, nv, options);
    }
    case dtVariant: {
      const Variant& k = *static_cast<const Variant*>(value);
      if (ft == dtVariant) {
        auto* obj = static_cast<TVariantObject*>(SharedAt(slot));
        return CompareVariants(*this, k, obj ? obj->Value() : Variant::Null(), options);
      }
      return CompareVariants(*this, k, GetFieldDataAsVariant(field, recBuf), options);
    }
    case dtWideString: {
      std::u16string_view key(static_cast<const char16_t*>(value), StrLenW(static_cast<const char16_t*>(value)));
      if (IsWideStringFieldType(ft)) {
        std::u16string_view v = RawWideText(field, recBuf);
        if (TrimsField(field)) {
          v = RTrim(v);
          key = RTrim(key);
        }
        return CompareWideStrValues(key, v, options);
      }
      const std::u16string v = AnsiToUnicode(textOfField());
      return CompareWideStrValues(key, v, options);
    }
    case dtString:
    case dtGuid: {
      std::string_view key(static_cast<const char*>(value));
      const bool partial = options.Contains(coPartialKey) || options.Contains(coPartialCompare);
      // Plain untrimmed strings, without a partial option, compare directly on the raw text.
      if ((ft == dtString || ft == dtExtString) && !partial && !TrimsField(field))
        return InternalAnsiStrComp(key, RawAnsiText(field, recBuf), options);
      std::string v = textOfField();
      if (IsStringFieldType(ft) || ft == dtGuid) {
        if (TrimsField(field)) {
          v.resize(RTrim(std::string_view(v)).size());
          key = RTrim(key);
        }
      }
      // Numbers and GUIDs shown as text compare without regard to case.
      if (ft == dtBCD || ft == dtFMTBCD || ft == dtGuid) options.Include(coCaseInsensitive);
      return CompareStrValues(key, v, options);
    }
    default:
      AssertionFailure(__FILE__, __LINE__, Format("Unknown key type %d", {valueType}));
  }
}

int TMemData::CompareFields(const void* recBuf1, const void* recBuf2, const TSortColumn& column) {
  TCompareOptions options;
  // The column's sort type picks the options: case-insensitive, ordinal, or the default collation.
  if (column.SortType == stCaseInsensitive)
    options.Include(coCaseInsensitive);
  else if (column.SortType == stBinary)
    options.Include(coOrdinalCompare);
  return CompareFields(recBuf1, recBuf2, options, *column.FieldDesc);
}

int TMemData::CompareFields(const void* recBuf1, const void* recBuf2, TCompareOptions options,
                            const TFieldDesc& field) {
  const int fieldNo = field.FieldNo();
  const bool n1 = GetNull(fieldNo, const_cast<void*>(recBuf1));
  const bool n2 = GetNull(fieldNo, const_cast<void*>(recBuf2));
  // Null sorts before any value, unless coInvertNullOrder reverses that.
  if (n1 || n2) {
    if (n1 && n2) return 0;
    const int c = n1 ? -1 : 1;
    return options.Contains(coInvertNullOrder) ? -c : c;
  }
  TKeyValue key;
  // The first record becomes the key, and the second is compared against it.
  PrepareKey(field, recBuf1, key);
  return CompareFieldValue(key.Ptr, key.Type, options, recBuf2, field);
}

bool TMemData::SortColumnsNeedCalc() const noexcept {
  for (const auto& c : FIndexFields)
    if (c && c->FieldDesc && c->FieldDesc->FieldDescKind() == fdkCalculated) return true;
  return false;
}

const void* TMemData::CalcBuffer(const void* recBuf, int which) {
  // Two scratch buffers (which 0 and 1) let both records of one comparison hold calculated fields
  // at once. Each pointer stays valid until the next call with the same index.
  std::vector<std::uint8_t>& buf = FCalcBuf[which];
  buf.assign(static_cast<std::size_t>(FRecordSize + FCalcRecordSize), 0);
  std::memcpy(buf.data(), recBuf, static_cast<std::size_t>(FRecordSize));
  if (OnGetCachedBuffer) OnGetCachedBuffer(buf.data());
  return buf.data();
}

int TMemData::CompareRecords(const void* recBuf1, const void* recBuf2) {
  // Calculated buffers are built only when a sort column needs them and a handler can fill them.
  if (SortColumnsNeedCalc() && FCalcRecordSize > 0 && OnGetCachedBuffer) {
    recBuf1 = CalcBuffer(recBuf1, 0);
    recBuf2 = CalcBuffer(recBuf2, 1);
  }
  for (const auto& column : FIndexFields) {
    int c = CompareFields(recBuf1, recBuf2, *column);
    // A descending column negates its result. The first column that differs decides.
    if (column->DescendingOrder) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

void TMemData::SetIndexFieldNames(const std::string& value) {
  TSortColumns columns;
  // Names are parsed only when fields exist. Otherwise the text is kept, and InitFields parses it
  // later.
  if (FFields.Count() > 0 || FPrepared || FActive)
    ParseIndexFieldNames(
        value, [this](const std::string& name) { return FFields.FindField(name); },
        [this](TSortColumn& c) { SetSortDefaults(c); }, columns);
  FIndexFieldNames = value;
  FIndexFields = std::move(columns);
  if (FIndexFields.Count() > 0 && FFirstItem) SortItems();
}

bool TMemData::SortByKeys(std::vector<TItemHeader*>& items, std::vector<std::uint32_t>& order) {
  // A faster sort on the first column: its values become orderable keys (fixed 64-bit numbers or
  // collation bytes), and further columns only break ties. Returns false for types it cannot key,
  // so the caller falls back to full comparisons.
  const TSortColumn& c0 = *FIndexFields[0];
  const TFieldDesc& f = *c0.FieldDesc;
  const std::uint16_t t = f.DataType();
  const bool ansi = t == dtString || t == dtExtString || t == dtGuid;
  const bool wide = IsWideStringFieldType(t);
  if (!IsNumericType(t) && !ansi && !wide) return false;
  if (f.HasParent() || f.FieldDescKind() == fdkCalculated) return false;

  const int fieldNo = f.FieldNo();
  const bool trims = TrimsField(f);
  TKeySorter sorter(ansi || wide);
  sorter.Reserve(items.size());
  std::unique_ptr<TCollationKeyMaker> maker;
  if (ansi || wide) {
    TCollationKeyMaker::TMode mode = TCollationKeyMaker::kmCaseSensitive;
    if (c0.SortType == stBinary)
      mode = TCollationKeyMaker::kmBinary;
    else if (c0.SortType == stCaseInsensitive || t == dtGuid)
      mode = TCollationKeyMaker::kmCaseInsensitive;
    maker = std::make_unique<TCollationKeyMaker>(mode);
  }
  // The common fixed-width columns: one tight loop per type.
  auto addAll = [&](auto key) {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      const std::uint8_t* rec = TBlockManager::GetRecordPtr(items[i]);
      // Null rows are handed to the sorter separately, so null placement is left to it.
      if (IsNullIndicator(fieldNo, rec))
        sorter.AddNull(i);
      else
        sorter.AddFixed(i, key(rec + f.Offset()));
    }
  };
  bool added = true;
  switch (t) {
    case dtInt32:
      addAll([](const std::uint8_t* p) { return OrderableInt64(ReadAs<std::int32_t>(p)); });
      break;
    case dtInt64:
      addAll([](const std::uint8_t* p) { return OrderableInt64(ReadAs<std::int64_t>(p)); });
      break;
    case dtFloat:
      addAll([](const std::uint8_t* p) { return OrderableDouble(ReadAs<double>(p)); });
      break;
    default:
      added = false;
      break;
  }
  for (std::uint32_t i = 0; !added && i < items.size(); ++i) {
    const std::uint8_t* rec = TBlockManager::GetRecordPtr(items[i]);
    if (IsNullIndicator(fieldNo, rec)) {
      sorter.AddNull(i);
      continue;
    }
    if (ansi) {
      std::string_view v = RawAnsiText(f, rec);
      if (trims) v = RTrim(v);
      // Collation keys are appended to the sorter's own arena.
      sorter.AddText(i, maker->AppendAnsi(v, sorter.Arena()));
    } else if (wide) {
      std::u16string_view v = RawWideText(f, rec);
      if (trims) v = RTrim(v);
      sorter.AddText(i, maker->AppendWide(v, sorter.Arena()));
    } else if (t == dtBCD) {
      sorter.AddFixed(i, OrderableInt64(ReadAs<std::int64_t>(rec + f.Offset())));
    } else {
      const TNum n = ReadNumber(t, rec + f.Offset(), false);
      sorter.AddFixed(i, n.Kind == TNum::nkSigned     ? OrderableInt64(n.I)
                         : n.Kind == TNum::nkUnsigned ? n.U
                                                      : OrderableDouble(n.D));
    }
  }
  // With a single column, the tiebreak stays empty.
  std::function<int(std::uint32_t, std::uint32_t)> tieBreak;
  if (FIndexFields.Count() > 1) {
    tieBreak = [&](std::uint32_t a, std::uint32_t b) {
      const void* ra = TBlockManager::GetRecordPtr(items[a]);
      const void* rb = TBlockManager::GetRecordPtr(items[b]);
      for (int k = 1; k < FIndexFields.Count(); ++k) {
        const TSortColumn& c = *FIndexFields[k];
        int r = CompareFields(ra, rb, c);
        if (c.DescendingOrder) r = -r;
        if (r != 0) return r;
      }
      return 0;
    };
  }
  order = sorter.Sort(c0.DescendingOrder, tieBreak);
  return true;
}

void TMemData::SortItems() {
  if (FIndexFields.Count() == 0) return;
  // The linked items, gathered block by block (in memory order, so that a
  // list already shuffled by an earlier sort costs no cache miss per item)
  // and put in the order they were made: equal keys keep that order.
  std::vector<TItemHeader*> items;
  items.reserve(static_cast<std::size_t>(std::max(FRecordCount, 0)));
  std::int32_t visibleCount = 0;
  bool inOrder = true;
  std::uint64_t lastSerial = 0;
  // Only items in use and linked are gathered; an item counts as linked when it has a Prev or is
  // the first. This skips free items and rollback items, which are in use but never linked.
  for (TBlockHeader* block = FBlockMan.LastBlock; block; block = block->Prev)
    for (std::uint32_t i = 0; i < block->ItemCount; ++i) {
      TItemHeader* item = FBlockMan.BlockItem(block, i);
      if (item->Flag != flUsed || !(item->Prev || item == FFirstItem)) continue;
      items.push_back(item);
      if (IsVisible(item)) ++visibleCount;
      // Serials rise in order of creation. One out of place means the items must be put back in
      // that order, so that equal keys keep it.
      if (item->Serial < lastSerial) inOrder = false;
      lastSerial = item->Serial;
    }
  if (!inOrder) {
    std::vector<std::pair<std::uint64_t, TItemHeader*>> made;
    made.reserve(items.size());
    for (TItemHeader* item : items) made.emplace_back(item->Serial, item);
    std::sort(made.begin(), made.end());
    for (std::size_t i = 0; i < made.size(); ++i) items[i] = made[i].second;
  }
  const std::size_t n = items.size();
  // With fewer than two items, only the numbering needs work.
  if (n < 2) {
    RenumberAll();
    return;
  }
  std::vector<std::uint32_t> order;
  if (!CanSortByKeys() || SortColumnsNeedCalc() || !SortByKeys(items, order)) {
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    // On equal records the original index decides, which keeps the sort stable.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = CompareItems(items[a], items[b]);
      return c != 0 ? c < 0 : a < b;
    });
  }
  // Record numbers by sorted position (the position itself when nothing is
  // hidden), then one pass over the items in their old order (usually their
  // order in memory) that relinks them.
  // Each item with its sorted position (one random access a position), and
  // the items in sorted order with a null at each end, so that an item's
  // two neighbours lie next to each other in memory.
  struct TSlot {
    TItemHeader* Item;
    std::uint32_t Pos;
  };
  std::vector<TSlot> slots(n);
  for (std::uint32_t i = 0; i < n; ++i) slots[i].Item = items[i];
  std::vector<TItemHeader*> sorted(n + 2, nullptr);
  // The random accesses are asked for a few steps ahead.
  constexpr std::uint32_t kAhead = 16;
  // sorted holds the items by position with a null before the first and after the last, so
  // sorted[pos] and sorted[pos + 2] are each item's neighbours.
  for (std::uint32_t pos = 0; pos < n; ++pos) {
    if (pos + kAhead < n) __builtin_prefetch(&slots[order[pos + kAhead]], 1);
    TSlot& slot = slots[order[pos]];
    slot.Pos = pos;
    sorted[pos + 1] = slot.Item;
  }
  std::vector<std::int32_t> numbers;
  if (static_cast<std::size_t>(visibleCount) < n) {
    numbers.resize(n);
    std::int32_t r = 0;
    // A separate numbering is needed only when some rows are hidden. Visibility was recorded while
    // the items were gathered.
    for (std::uint32_t pos = 0; pos < n; ++pos)
      numbers[pos] = sorted[pos + 1]->FilterResult == fsNotOmitted ? ++r : 0;
  }
  // One pass relinks every item from its sorted neighbours and sets its Order.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&sorted[slots[i + kAhead].Pos]);
    TItemHeader* item = slots[i].Item;
    const std::uint32_t pos = slots[i].Pos;
    item->Prev = sorted[pos];
    item->Next = sorted[pos + 2];
    // When nothing is hidden, the record number is simply the sorted position plus one.
    item->Order = numbers.empty() ? static_cast<std::int32_t>(pos) + 1 : numbers[pos];
  }
  FFirstItem = sorted[1];
  FLastItem = sorted[n];
  FRecordNoOffset = 0;
  FRecordCount = visibleCount;
  ClearRecordNoCache();
}

// ---- large objects ----------------------------------------------------------------------------

namespace {

// Blob fields' slots always hold blob objects, so the cast needs no check.
TBlob* AsBlob(TSharedObject* obj) noexcept { return static_cast<TBlob*>(obj); }
TSharedObject* AsShared(TBlob* blob) noexcept { return blob; }

TSharedObject* NewBlobObject(bool unicode) {
  // New blobs have rollback on. Detach hands the single reference to the slot.
  TSharedRef<TCompressedBlob> blob = NewShared<TCompressedBlob>(unicode);
  blob->EnableRollback();
  return blob.Detach();
}

bool BlobHasData(TBlob* blob) { return blob && blob->Size() > 0; }

void BlobClear(TBlob* blob) {
  if (blob) blob->Clear();
}

Variant BlobAsVariant(TBlob* blob, std::uint16_t type) {
  // dtBlob reads as bytes, dtWideMemo as a wide string, and other memos as ANSI text. A null blob
  // gives an empty value of that kind.
  if (type == dtBlob) return blob ? Variant::FromBytes(blob->AsBytes()) : Variant::FromBytes(Variant::Bytes{});
  if (type == dtWideMemo) return Variant(blob ? blob->AsWideString() : std::u16string());
  return Variant(blob ? blob->AsAnsiString() : std::string());
}

void BlobAssign(TBlob* blob, std::uint16_t type, const Variant& value) {
  if (type == dtBlob)
    blob->SetAsBytes(value.AsBytes());
  else if (type == dtWideMemo)
    blob->SetAsWideString(value.AsWideString());
  else
    blob->SetAsAnsiString(value.AsString());
}

void BlobCommit(TBlob* blob) {
  if (blob) blob->Commit();
}

void BlobCancel(TBlob* blob) {
  // A blob is cancelled only when it has rollback data to return to.
  if (blob && blob->CanRollback()) blob->Cancel();
}

bool BlobCanRollback(TBlob* blob) { return blob && blob->CanRollback(); }

TSharedObject* BlobCopy(TBlob* blob, bool fromRollback) {
  // The clone reads from the rollback copy when asked, and gets rollback enabled so it can take
  // edits of its own.
  TSharedRef<TBlob> copy = blob->Clone(fromRollback, true);
  copy->EnableRollback();
  return copy.Detach();
}

void BlobTakeContent(TBlob* dest, TBlob* source) {
  // The commit drops dest's own rollback before it takes a shared reference to source's data.
  dest->Commit();
  dest->SetData(TSharedRef<TKxBlobData>::Share(source->Data()));
}

std::string BlobAnsiText(TBlob* blob) { return blob ? blob->AsAnsiString() : std::string(); }

// Reads through the rollback copy for the lifetime of the object.
class TRollbackReader {
 public:
  // The previous mode is restored in the destructor, even when a read throws.
  TRollbackReader(TBlob* blob, bool fromRollback) : FBlob(blob), FOld(blob->UseRollback()) {
    if (fromRollback) blob->SetUseRollback(true);
  }
  ~TRollbackReader() { FBlob->SetUseRollback(FOld); }
  TRollbackReader(const TRollbackReader&) = delete;
  TRollbackReader& operator=(const TRollbackReader&) = delete;

 private:
  TBlob* FBlob;
  bool FOld;
};

// The content in the other text form, as bytes (UTF-16 code units little-endian).
std::string OtherForm(TBlob* blob) {
  // A wide blob gives its ANSI conversion. An ANSI blob gives its wide form's raw bytes, two per
  // unit.
  if (blob->IsUnicode()) return blob->AsAnsiString();
  const std::u16string w = blob->AsWideString();
  return std::string(reinterpret_cast<const char*>(w.data()), 2 * w.size());
}

// Stores bytes given in the other text form.
void SetOtherForm(TBlob* blob, const std::string& bytes) {
  if (blob->IsUnicode()) {
    blob->SetAsAnsiString(bytes);
  } else {
    // An odd trailing byte is dropped, since only whole units are kept.
    std::u16string w(bytes.size() / 2, u'\0');
    std::memcpy(w.data(), bytes.data(), 2 * w.size());
    blob->SetAsWideString(w);
  }
}

}  // namespace

std::int64_t TData::ReadBlob(int fieldNo, const void* recBuf, std::int64_t position, std::int64_t count, void* dest,
                             bool fromRollback, bool translateToUnicode) {
  TBlob* blob = CheckedBlob(fieldNo, recBuf);
  // An empty blob slot reads as 0 bytes.
  if (!blob) return 0;
  TRollbackReader reader(blob, fromRollback);
  if (translateToUnicode == blob->IsUnicode()) {
    const std::int64_t size = blob->Size();
    // A position outside the content reads nothing. A count of 0 or less reads to the end. The
    // result is the number of bytes delivered.
    if (position < 0 || position >= size) return 0;
    const std::int64_t n = count > 0 ? std::min(count, size - position) : size - position;
    return blob->Read(position, n, dest, n);
  }
  // A translated read converts the whole content, then copies the requested slice.
  const std::string bytes = OtherForm(blob);
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (position < 0 || position >= size) return 0;
  const std::int64_t n = count > 0 ? std::min(count, size - position) : size - position;
  std::memcpy(dest, bytes.data() + position, static_cast<std::size_t>(n));
  return n;
}

void TData::WriteBlob(int fieldNo, void* recBuf, std::int64_t position, std::int64_t count, const void* source,
                      bool translateFromUnicode) {
  TBlob* blob = CheckedBlob(fieldNo, recBuf);
  // A missing blob is created first, so a write always has a target.
  if (!blob) {
    CreateComplexField(recBuf, fieldNo - 1, true);
    blob = CheckedBlob(fieldNo, recBuf);
  }
  // Rollback is enabled before the write, so the change can still be cancelled.
  blob->EnableRollback();
  if (translateFromUnicode == blob->IsUnicode()) {
    blob->Write(position, count, source);
  } else {
    std::string bytes = OtherForm(blob);
    // The position is clamped into the converted content, and resize zero-fills any gap before the
    // written bytes. The whole content is then stored again.
    const auto at =
        static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(bytes.size())));
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    if (bytes.size() < at + n) bytes.resize(at + n);
    std::memcpy(bytes.data() + at, source, n);
    SetOtherForm(blob, bytes);
  }
  // A written blob is no longer null.
  SetNullIndicator(fieldNo, recBuf, false);
  SetEncryptBit(fieldNo, recBuf, true);
}

void TData::TruncateBlob(int fieldNo, void* recBuf, std::int64_t size, bool translateFromUnicode) {
  TBlob* blob = CheckedBlob(fieldNo, recBuf);
  if (!blob) return;
  blob->EnableRollback();
  if (translateFromUnicode == blob->IsUnicode()) {
    blob->Truncate(size);
    return;
  }
  std::string bytes = OtherForm(blob);
  // In the other form, the content is only ever shortened, never grown.
  if (static_cast<std::int64_t>(bytes.size()) > size) {
    bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    SetOtherForm(blob, bytes);
  }
}

std::int64_t TData::GetBlobSize(int fieldNo, const void* recBuf, bool fromRollback, bool translateToUnicode) {
  TBlob* blob = CheckedBlob(fieldNo, recBuf);
  if (!blob) return 0;
  TRollbackReader reader(blob, fromRollback);
  // Without translation, the size is the stored size; otherwise it is the size in the requested
  // form.
  if (translateToUnicode == blob->IsUnicode()) return blob->Size();
  return translateToUnicode ? blob->GetSizeUni() : blob->GetSizeAnsi();
}

void TData::SetBlobSize(int fieldNo, void* recBuf, std::int64_t size, bool, bool translateToUnicode) {
  TBlob* blob = CheckedBlob(fieldNo, recBuf);
  if (!blob) return;
  blob->EnableRollback();
  if (translateToUnicode == blob->IsUnicode()) {
    blob->SetSize(size);
    return;
  }
  std::string bytes = OtherForm(blob);
  // In the other form, growing pads with zero bytes and shrinking cuts the converted bytes.
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  SetOtherForm(blob, bytes);
}

}  // namespace lumo
