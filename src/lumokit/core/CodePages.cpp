/*
 * Converts text between UTF-8, UTF-16 and a fixed table of Windows-numbered code pages. UTF-8,
 * UTF-16LE/BE, ASCII and Latin-1 are handled by hand-written loops, and every other table entry
 * goes through iconv with UTF-16LE as the pivot. Public entry points first resolve CP_ACP through
 * a process-wide default page, then look the page up in the table, and throw EArgumentError when
 * it is absent or iconv cannot open it. Each thread keeps its own cache of iconv descriptors and
 * resets it before every conversion. Ill-formed or unrepresentable input is not an error: decoders
 * emit U+FFFD and encoders emit a replacement sequence.
 */
#include <lumokit/core/CodePages.h>

#include <iconv.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <vector>

#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>

namespace lumo {

namespace {

// The page that CP_ACP resolves to. Relaxed ordering suffices because only this single int is
// published and nothing else is ordered against it.
std::atomic<int> gDefaultCodePage{CP_UTF8};

// Ascii8 covers every byte-oriented page, including UTF-8 and the multibyte sets. Only Ascii8
// pages may become the default.
enum class PageKind { Ascii8, Unicode16, Unicode32 };

// One table row: the Windows number, the name passed to iconv_open, the worst-case width used to
// size encode buffers, and which conversion path applies.
struct CodePageInfo {
  int codePage;
  const char* iconvName;
  int maxBytesPerUnit;  // bytes per UTF-16 code unit, worst case
  PageKind kind;
};

// Windows code page numbers and the iconv names of the same character sets.
constexpr CodePageInfo kPages[] = {
    {437, "CP437", 1, PageKind::Ascii8},          {737, "CP737", 1, PageKind::Ascii8},
    {775, "CP775", 1, PageKind::Ascii8},          {850, "CP850", 1, PageKind::Ascii8},
    {852, "CP852", 1, PageKind::Ascii8},          {855, "CP855", 1, PageKind::Ascii8},
    {857, "CP857", 1, PageKind::Ascii8},          {860, "CP860", 1, PageKind::Ascii8},
    {861, "CP861", 1, PageKind::Ascii8},          {862, "CP862", 1, PageKind::Ascii8},
    {863, "CP863", 1, PageKind::Ascii8},          {865, "CP865", 1, PageKind::Ascii8},
    {866, "CP866", 1, PageKind::Ascii8},          {869, "CP869", 1, PageKind::Ascii8},
    {874, "CP874", 1, PageKind::Ascii8},          {932, "CP932", 2, PageKind::Ascii8},
    {936, "GBK", 2, PageKind::Ascii8},            {949, "CP949", 2, PageKind::Ascii8},
    {950, "BIG5", 2, PageKind::Ascii8},           {1200, "UTF-16LE", 2, PageKind::Unicode16},
    {1201, "UTF-16BE", 2, PageKind::Unicode16},   {1250, "CP1250", 1, PageKind::Ascii8},
    {1251, "CP1251", 1, PageKind::Ascii8},        {1252, "CP1252", 1, PageKind::Ascii8},
    {1253, "CP1253", 1, PageKind::Ascii8},        {1254, "CP1254", 1, PageKind::Ascii8},
    {1255, "CP1255", 1, PageKind::Ascii8},        {1256, "CP1256", 1, PageKind::Ascii8},
    {1257, "CP1257", 1, PageKind::Ascii8},        {1258, "CP1258", 1, PageKind::Ascii8},
    {1361, "JOHAB", 2, PageKind::Ascii8},         {10000, "MACINTOSH", 1, PageKind::Ascii8},
    {12000, "UTF-32LE", 4, PageKind::Unicode32},  {12001, "UTF-32BE", 4, PageKind::Unicode32},
    {20127, "ASCII", 1, PageKind::Ascii8},        {20866, "KOI8-R", 1, PageKind::Ascii8},
    {20932, "EUC-JP", 3, PageKind::Ascii8},       {20936, "GB2312", 2, PageKind::Ascii8},
    {21866, "KOI8-U", 1, PageKind::Ascii8},       {28591, "ISO-8859-1", 1, PageKind::Ascii8},
    {28592, "ISO-8859-2", 1, PageKind::Ascii8},   {28593, "ISO-8859-3", 1, PageKind::Ascii8},
    {28594, "ISO-8859-4", 1, PageKind::Ascii8},   {28595, "ISO-8859-5", 1, PageKind::Ascii8},
    {28596, "ISO-8859-6", 1, PageKind::Ascii8},   {28597, "ISO-8859-7", 1, PageKind::Ascii8},
    {28598, "ISO-8859-8", 1, PageKind::Ascii8},   {28599, "ISO-8859-9", 1, PageKind::Ascii8},
    {28603, "ISO-8859-13", 1, PageKind::Ascii8},  {28605, "ISO-8859-15", 1, PageKind::Ascii8},
    {51932, "EUC-JP", 3, PageKind::Ascii8},       {51949, "EUC-KR", 2, PageKind::Ascii8},
    {54936, "GB18030", 4, PageKind::Ascii8},      {65001, "UTF-8", 3, PageKind::Ascii8},
};

// Linear scan where the first matching entry wins. An unknown number yields nullptr, and callers
// resolve CP_ACP before looking up.
const CodePageInfo* FindPage(int codePage) noexcept {
  for (const auto& p : kPages)
    if (p.codePage == codePage) return &p;
  return nullptr;
}

[[noreturn]] void RaiseInvalidCodePage(int codePage) {
  throw EArgumentError(Format("Invalid codepage (%d)", {codePage}));
}

// Conversion descriptors of the calling thread, opened on first use.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  // Closes only descriptors that opened successfully. Because the cache is thread_local, this runs
  // when the owning thread exits.
  ~IconvCache() {
    for (auto& e : FEntries)
      if (e.cd != kInvalid) iconv_close(e.cd);
  }

  // nullptr-like kInvalid when iconv cannot convert the page.
  iconv_t Get(const CodePageInfo& page, bool toUnicode) {
    // Entries are keyed by page and direction, so each page holds at most two descriptors per
    // thread.
    for (auto& e : FEntries)
      if (e.codePage == page.codePage && e.toUnicode == toUnicode) return e.cd;
    // Decoding converts from the page into UTF-16LE and encoding does the reverse, so UTF-16LE is
    // the fixed pivot in both directions.
    iconv_t cd = toUnicode ? iconv_open("UTF-16LE", page.iconvName) : iconv_open(page.iconvName, "UTF-16LE");
    // A failed open is stored as well. The page then keeps returning kInvalid on this thread
    // instead of being reopened on every call.
    FEntries.push_back({page.codePage, toUnicode, cd});
    return cd;
  }

  // The value iconv_open returns on failure.
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

 private:
  struct Entry {
    int codePage;
    bool toUnicode;
    iconv_t cd;
  };
  std::vector<Entry> FEntries;
};

IconvCache& ThreadIconv() {
  // One cache per thread, so a descriptor and the conversion state it carries are never used by
  // two threads.
  thread_local IconvCache cache;
  return cache;
}

// ---- UTF-8 -----------------------------------------------------------------

constexpr char32_t kBad = 0x110000;  // marks an ill-formed subsequence

// Decodes one character at p (p < end) and returns the bytes consumed. An
// ill-formed sequence yields kBad and consumes its maximal well-formed
// prefix (at least one byte), so that each such subpart becomes one U+FFFD.
inline std::size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
  // Bytes below 0x80 decode to themselves in one byte.
  unsigned b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // lo and hi bound only the first continuation byte and are reset to 80..BF after it. This
  // rejects overlongs (lead E0, F0), surrogates (ED) and values above U+10FFFF (F4) at the second
  // byte.
  unsigned lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5..FF and stray continuation bytes start no sequence, so each consumes exactly one
    // byte.
    cp = kBad;
    return 1;
  }
  std::size_t avail = static_cast<std::size_t>(end - p);
  for (std::size_t i = 1; i <= need; ++i) {
    // Example: E2 82 at the end of the input gives avail 2. Step i=1 passes, i=2 fails this test
    // and returns 2, so the cut-off pair becomes one U+FFFD.
    if (i >= avail) {
      cp = kBad;
      return i;
    }
    unsigned b = p[i];
    // A bad continuation byte is not consumed, so it starts the next decode. Example: E0 80 fails
    // at i=1 because 80 is below A0, consuming only E0.
    if (b < lo || b > hi) {
      cp = kBad;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
    // Example: E2 82 AC builds c as 2, then 0x82, then 0x20AC, and returns 3.
    c = (c << 6) | (b & 0x3F);
  }
  cp = c;
  return need + 1;
}

inline bool IsHighSurrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Reads one character from UTF-16 at s (s < end); lone surrogates give
// U+FFFD. Returns the units consumed.
inline std::size_t DecodeUtf16(const char16_t* s, const char16_t* end, char32_t& cp) noexcept {
  char32_t c = s[0];
  if (c < 0xD800 || c > 0xDFFF) {
    cp = c;
    return 1;
  }
  // A high surrogate followed by a low one combines. Example: D83D DE00 gives 0x10000 + (0x3D <<
  // 10) + 0x200 = 0x1F600.
  if (IsHighSurrogate(c) && end - s >= 2 && IsLowSurrogate(s[1])) {
    cp = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
    return 2;
  }
  // A low surrogate first, or a high one that is last or not followed by a low one, consumes just
  // that one unit.
  cp = 0xFFFD;
  return 1;
}

inline std::size_t Utf8Length(char32_t cp) noexcept {
  // Byte count EncodeUtf8 writes for cp, used to check fit before encoding.
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline char* EncodeUtf8(char32_t cp, char* d) noexcept {
  // Writes one to four bytes and returns the advanced pointer; callers size the destination
  // through Utf8Length, Utf8LengthOf or a four-byte buffer.
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

inline char16_t* EncodeUtf16(char32_t cp, char16_t* d) noexcept {
  // Example: 0x1F600 minus 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    *d++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *d++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    *d++ = static_cast<char16_t>(cp);
  }
  return d;
}

// ---- iconv -----------------------------------------------------------------

[[maybe_unused]] void SwapUnits(char16_t* p, std::size_t n) noexcept {
  // Swaps the two bytes of each unit, converting between native big-endian units and the
  // little-endian order iconv is opened with.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char16_t>((p[i] >> 8) | (p[i] << 8));
}

// Bytes the target page uses for an unrepresentable character.
std::string_view ReplacementBytes(const CodePageInfo& page) noexcept {
  // UTF-16 and UTF-32 targets get a replacement in their own unit width and byte order; every
  // other page gets a single '?'.
  switch (page.codePage) {
    case 1200: return std::string_view("\xFD\xFF", 2);
    case 1201: return std::string_view("\xFF\xFD", 2);
    case 12000: return std::string_view("\xFD\xFF\x00\x00", 4);
    case 12001: return std::string_view("\x00\x00\xFF\xFD", 4);
    default: return "?";
  }
}

std::u16string IconvDecode(std::string_view bytes, const CodePageInfo& page) {
  iconv_t cd = ThreadIconv().Get(page, true);
  // Any failure to open the descriptor surfaces here as the invalid-codepage error.
  if (cd == IconvCache::kInvalid) RaiseInvalidCodePage(page.codePage);
  // Clears shift state left by an earlier conversion on this thread.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  // Every supported page yields at most one UTF-16 unit per input byte.
  std::u16string out(bytes.size() + 2, u'\0');
  // The const_cast exists only because iconv takes a non-const input pointer.
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* base = reinterpret_cast<char*>(out.data());
  char* o = base;
  // iconv counts output in bytes, two per UTF-16 unit.
  std::size_t outLeft = out.size() * 2;
  // Enlarges the buffer and rebases o, because resize may move the storage; units already written
  // are kept.
  auto grow = [&] {
    std::size_t used = static_cast<std::size_t>(o - base);
    out.resize(out.size() * 2 + 8);
    base = reinterpret_cast<char*>(out.data());
    o = base + used;
    outLeft = out.size() * 2 - used;
  };
  while (inLeft > 0) {
    // A result other than -1 means all input was consumed.
    std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r != static_cast<std::size_t>(-1)) break;
    int err = errno;
    if (err == E2BIG) {
      grow();
      continue;
    }
    // One grow adds at least sixteen bytes, enough for the two-byte replacement unit.
    if (outLeft < 2) grow();
    // Undecodable byte (EILSEQ) or a sequence cut off at the end (EINVAL).
    o[0] = static_cast<char>(0xFD);
    o[1] = static_cast<char>(0xFF);
    o += 2;
    outLeft -= 2;
    // EINVAL means the input ends in an incomplete sequence, so one replacement ends it. EILSEQ
    // skips a single byte and resumes with a reset state.
    if (err != EILSEQ) break;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  for (;;) {  // flush a stateful decoder
    // Null input asks iconv to emit any pending shift output; only E2BIG causes a retry.
    std::size_t r = iconv(cd, nullptr, nullptr, &o, &outLeft);
    if (r != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    grow();
  }
  // Bytes written, halved, give the unit count; the slack and any growth are dropped.
  out.resize(static_cast<std::size_t>(o - base) / 2);
  // iconv wrote little-endian units, so big-endian hosts swap them into native order.
  if constexpr (std::endian::native == std::endian::big) SwapUnits(out.data(), out.size());
  return out;
}

std::string IconvEncode(std::u16string_view text, const CodePageInfo& page) {
  iconv_t cd = ThreadIconv().Get(page, false);
  if (cd == IconvCache::kInvalid) RaiseInvalidCodePage(page.codePage);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  // The descriptor reads UTF-16LE, so big-endian hosts copy and swap the input. Elsewhere the
  // caller's units are passed in place.
  std::u16string le;
  const char16_t* units = text.data();
  if constexpr (std::endian::native == std::endian::big) {
    le.assign(text);
    SwapUnits(le.data(), le.size());
    units = le.data();
  }
  // Starts from the page's worst case per unit plus slack, and grow covers the rest. Example: 10
  // units to EUC-JP start with 38 bytes.
  std::string out(text.size() * static_cast<std::size_t>(page.maxBytesPerUnit) + 8, '\0');
  char* const inBase = reinterpret_cast<char*>(const_cast<char16_t*>(units));
  char* in = inBase;
  std::size_t inLeft = text.size() * 2;
  char* o = out.data();
  std::size_t outLeft = out.size();
  auto grow = [&] {
    std::size_t used = static_cast<std::size_t>(o - out.data());
    out.resize(out.size() * 2 + 8);
    o = out.data() + used;
    outLeft = out.size() - used;
  };
  const std::string_view repl = ReplacementBytes(page);
  while (inLeft > 0) {
    std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r != static_cast<std::size_t>(-1)) break;
    int err = errno;
    if (err == E2BIG) {
      grow();
      continue;
    }
    while (outLeft < repl.size()) grow();
    std::memcpy(o, repl.data(), repl.size());
    o += repl.size();
    outLeft -= repl.size();
    // EINVAL means the text ends in an incomplete sequence, so one replacement ends the
    // conversion.
    if (err != EILSEQ) break;
    // Skip the unrepresentable character: a whole surrogate pair or one unit.
    std::size_t pos = static_cast<std::size_t>(in - inBase) / 2;
    std::size_t step = 1;
    if (pos + 1 < text.size() && IsHighSurrogate(text[pos]) && IsLowSurrogate(text[pos + 1])) step = 2;
    // Clamps the skip to what remains; a zero step stops instead of looping without progress.
    if (step * 2 > inLeft) step = inLeft / 2;
    if (step == 0) break;
    in += step * 2;
    inLeft -= step * 2;
    // Resets state so the skipped character leaves no partial shift sequence.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  for (;;) {
    std::size_t r = iconv(cd, nullptr, nullptr, &o, &outLeft);
    if (r != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    grow();
  }
  // Trims to the bytes actually produced.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// Resolves CP_ACP and throws with the resolved number if the table lacks it. Whether iconv can
// open the page is checked later, in IconvDecode or IconvEncode.
const CodePageInfo& PageOrRaise(int codePage) {
  int cp = ResolveCodePage(codePage);
  const CodePageInfo* page = FindPage(cp);
  if (!page) RaiseInvalidCodePage(cp);
  return *page;
}

}  // namespace

// ---- the process code page -------------------------------------------------

int DefaultCodePage() noexcept { return gDefaultCodePage.load(std::memory_order_relaxed); }

// Only CP_ACP is remapped; every other number passes through unchanged, whether valid or not.
int ResolveCodePage(int codePage) noexcept { return codePage == CP_ACP ? DefaultCodePage() : codePage; }

void SetDefaultCodePage(int codePage) {
  const CodePageInfo* page = FindPage(codePage);
  // The default must be a byte-oriented page that converts both ways, so table entries for UTF-16
  // and UTF-32 are refused.
  if (!page || page->kind != PageKind::Ascii8 || !IsCodePageSupported(codePage)) RaiseInvalidCodePage(codePage);
  gDefaultCodePage.store(codePage, std::memory_order_relaxed);
}

const char* CodePageIconvName(int codePage) noexcept {
  // Table lookup only, with no iconv check; unknown numbers give nullptr.
  const CodePageInfo* page = FindPage(ResolveCodePage(codePage));
  return page ? page->iconvName : nullptr;
}

bool IsCodePageSupported(int codePage) noexcept {
  const CodePageInfo* page = FindPage(ResolveCodePage(codePage));
  if (!page) return false;
  // These pages convert without iconv, so they count as supported even where iconv lacks them.
  switch (page->codePage) {
    case CP_UTF8:
    case CP_UTF16LE:
    case CP_UTF16BE:
    case CP_ASCII:
    case CP_LATIN1:
      return true;
    default:
      break;
  }
  // Both directions must open. Get can throw while growing its vector, and this function is
  // noexcept, so any exception reports the page as unsupported.
  try {
    return ThreadIconv().Get(*page, true) != IconvCache::kInvalid &&
           ThreadIconv().Get(*page, false) != IconvCache::kInvalid;
  } catch (...) {
    return false;
  }
}

void CheckCodePage(int codePage) {
  // The error names the resolved number, so a CP_ACP failure reports the actual default page.
  if (!IsCodePageSupported(codePage)) RaiseInvalidCodePage(ResolveCodePage(codePage));
}

// The table's worst-case bytes per UTF-16 unit, for example 3 for UTF-8 and 4 for GB18030.
int CodePageMaxBytesPerChar(int codePage) { return PageOrRaise(codePage).maxBytesPerUnit; }

// ---- whole-string conversions ----------------------------------------------

namespace {

// Converts [p, end) into d, which has room for at least end - p units (no
// character takes more units than bytes); returns the end of the output.
char16_t* ConvertUtf8ToUtf16(const unsigned char* p, const unsigned char* end, char16_t* d) noexcept {
  // Every branch consumes at least one byte and writes no more units than bytes consumed, which
  // keeps the caller's sizing valid.
  while (p < end) {
    unsigned b0 = *p;
    if (b0 < 0x80) {
      // ASCII: sixteen, then eight bytes at a time while they last.
#ifdef __SSE2__
      while (end - p >= 16) {
        // Sixteen bytes with no high bit set widen to sixteen units by interleaving with zero
        // bytes. Any high bit hands the block to the narrower loops.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(v) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
        p += 16;
        d += 16;
      }
#endif
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // Tests all eight high bits at once; a single non-ASCII byte sends the word to the byte
        // loop.
        if (w & 0x8080808080808080ULL) break;
        for (int i = 0; i < 8; ++i) d[i] = p[i];
        p += 8;
        d += 8;
      }
      while (p < end && *p < 0x80) *d++ = *p++;
      continue;
    }
    // Well-formed two- and three-byte sequences inline; the rest (four
    // bytes and anything ill-formed) through the full decoder.
    std::ptrdiff_t left = end - p;
    // Lead bytes C2..DF cannot form an overlong, so only the continuation byte is checked.
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && (p[1] & 0xC0) == 0x80) {
      *d++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    if ((b0 & 0xF0) == 0xE0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      unsigned c = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      // Overlong forms below 0x800 and encoded surrogates fall through to DecodeUtf8, which turns
      // each maximal subpart into one U+FFFD.
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        *d++ = static_cast<char16_t>(c);
        p += 3;
        continue;
      }
    }
    char32_t cp;
    p += DecodeUtf8(p, end, cp);
    // A four-byte sequence becomes a surrogate pair: four bytes in, two units out.
    d = EncodeUtf16(cp == kBad ? 0xFFFD : cp, d);
  }
  return d;
}

// Exact UTF-8 length of UTF-16 text (lone surrogates count as U+FFFD).
std::size_t Utf8LengthOf(const char16_t* s, const char16_t* end) noexcept {
  // Must agree unit for unit with ConvertUtf16ToUtf8, because callers allocate exactly this size.
  std::size_t n = 0;
  while (s < end) {
    char32_t c = *s;
    if (c < 0x80) {
      ++n;
      ++s;
    } else if (c < 0x800) {
      n += 2;
      ++s;
    } else if (IsHighSurrogate(c) && end - s >= 2 && IsLowSurrogate(s[1])) {
      n += 4;
      s += 2;
    } else {
      // Units 0x800..0xFFFF and lone surrogates both take three bytes, the latter because they
      // become U+FFFD.
      n += 3;
      ++s;
    }
  }
  return n;
}

// Converts [s, end) into d, which has room for Utf8LengthOf(s, end) bytes;
// returns the end of the output.
char* ConvertUtf16ToUtf8(const char16_t* s, const char16_t* end, char* d) noexcept {
  while (s < end) {
    char32_t c = *s;
    if (c < 0x80) {
      // Reads four units as one 64-bit word. Each 16-bit lane is masked with FF80, so the test
      // gives the same answer in either byte order.
      while (end - s >= 4) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        if (w & 0xFF80FF80FF80FF80ULL) break;
        d[0] = static_cast<char>(s[0]);
        d[1] = static_cast<char>(s[1]);
        d[2] = static_cast<char>(s[2]);
        d[3] = static_cast<char>(s[3]);
        s += 4;
        d += 4;
      }
      while (s < end && *s < 0x80) *d++ = static_cast<char>(*s++);
      continue;
    }
    if (c < 0x800) {
      d[0] = static_cast<char>(0xC0 | (c >> 6));
      d[1] = static_cast<char>(0x80 | (c & 0x3F));
      d += 2;
      ++s;
      continue;
    }
    if (c < 0xD800 || c > 0xDFFF) {
      d[0] = static_cast<char>(0xE0 | (c >> 12));
      d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      d[2] = static_cast<char>(0x80 | (c & 0x3F));
      d += 3;
      ++s;
      continue;
    }
    // Only surrogates reach this point; DecodeUtf16 pairs them or yields U+FFFD.
    char32_t cp;
    s += DecodeUtf16(s, end, cp);
    d = EncodeUtf8(cp, d);
  }
  return d;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  // UTF-8 never needs more units than bytes, so the byte count is a safe size; the excess is
  // trimmed afterwards.
  std::u16string out(text.size(), u'\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char16_t* d = ConvertUtf8ToUtf16(p, p + text.size(), out.data());
  out.resize(static_cast<std::size_t>(d - out.data()));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  const char16_t* s = text.data();
  const char16_t* end = s + text.size();
  // A short text (a field value, a name) converts in one pass on the stack:
  // a unit takes at most three bytes (a surrogate pair four for two units).
  constexpr std::size_t kStackUnits = 128;
  if (text.size() <= kStackUnits) {
    // 128 units need at most 384 bytes, so short input skips the counting pass.
    char buf[3 * kStackUnits];
    return std::string(buf, ConvertUtf16ToUtf8(s, end, buf));
  }
  // Longer texts are counted first and converted straight into a string of exact size.
  std::string out(Utf8LengthOf(s, end), '\0');
  ConvertUtf16ToUtf8(s, end, out.data());
  return out;
}

bool IsValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Plain ASCII eight bytes at a time: the usual SQL text and names.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The word loop can land exactly on the end.
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    p += DecodeUtf8(p, end, cp);
    // Stops at the first ill-formed subsequence.
    if (cp == kBad) return false;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  // Valid input is copied unchanged, with no re-encoding pass.
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  char buf[4];
  while (p < end) {
    char32_t cp;
    p += DecodeUtf8(p, end, cp);
    // Each maximal ill-formed subpart becomes one three-byte U+FFFD, so a single stray byte grows
    // to three; the reserve is only a starting size.
    char* e = EncodeUtf8(cp == kBad ? 0xFFFD : cp, buf);
    out.append(buf, static_cast<std::size_t>(e - buf));
  }
  return out;
}

std::size_t DecodeUtf8Char(const char* p, const char* end, char32_t& cp) noexcept {
  std::size_t n = DecodeUtf8(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end), cp);
  // Maps the internal marker to the public constant, so callers never see kBad.
  if (cp == kBad) cp = kInvalidUtf8;
  return n;
}

std::size_t EncodeUtf8Char(char32_t cp, char* dest) noexcept {
  // dest must hold up to four bytes; the result is the count written.
  return static_cast<std::size_t>(EncodeUtf8(cp, dest) - dest);
}

std::u16string CodePageToUnicode(std::string_view bytes, int codePage) {
  const CodePageInfo& page = PageOrRaise(codePage);
  switch (page.codePage) {
    case CP_UTF8:
      return Utf8ToUtf16(bytes);
    case CP_UTF16LE:
    case CP_UTF16BE: {
      // Odd lengths round up so a dangling byte gets a unit. Example: 5 bytes give 3 units, the
      // last being U+FFFD.
      std::u16string out(bytes.size() / 2 + (bytes.size() & 1), u'\0');
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      bool le = page.codePage == CP_UTF16LE;
      // The bound i + 1 < size stops before a dangling byte. Unit values, lone surrogates
      // included, are copied without validation.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out[i / 2] = le ? static_cast<char16_t>(b[i] | (b[i + 1] << 8)) : static_cast<char16_t>((b[i] << 8) | b[i + 1]);
      if (bytes.size() & 1) out.back() = u'\xFFFD';  // a dangling byte
      return out;
    }
    case CP_ASCII: {
      std::u16string out(bytes.size(), u'\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // Each byte maps to one unit, so output length equals input length.
        out[i] = b < 0x80 ? b : u'\xFFFD';
      }
      return out;
    }
    case CP_LATIN1: {
      std::u16string out(bytes.size(), u'\0');
      // Latin-1 bytes equal their code points.
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
      return out;
    }
    default:
      // Every other page goes through iconv, which throws if it cannot open the page.
      return IconvDecode(bytes, page);
  }
}

std::string UnicodeToCodePage(std::u16string_view text, int codePage) {
  const CodePageInfo& page = PageOrRaise(codePage);
  switch (page.codePage) {
    case CP_UTF8:
      return Utf16ToUtf8(text);
    case CP_UTF16LE:
    case CP_UTF16BE: {
      // Units are written as stored, lone surrogates included, in the requested byte order.
      std::string out(text.size() * 2, '\0');
      bool le = page.codePage == CP_UTF16LE;
      for (std::size_t i = 0; i < text.size(); ++i) {
        char lo = static_cast<char>(text[i] & 0xFF), hi = static_cast<char>(text[i] >> 8);
        out[2 * i] = le ? lo : hi;
        out[2 * i + 1] = le ? hi : lo;
      }
      return out;
    }
    case CP_ASCII:
    case CP_LATIN1: {
      // Characters at or above the limit become '?'. Decoding first means a surrogate pair yields
      // one '?' rather than two.
      char32_t limit = page.codePage == CP_ASCII ? 0x80 : 0x100;
      std::string out;
      out.reserve(text.size());
      const char16_t* s = text.data();
      const char16_t* end = s + text.size();
      while (s < end) {
        char32_t cp;
        s += DecodeUtf16(s, end, cp);
        out.push_back(cp < limit ? static_cast<char>(cp) : '?');
      }
      return out;
    }
    default:
      return IconvEncode(text, page);
  }
}

std::string ConvertCodePage(std::string_view bytes, int fromCodePage, int toCodePage) {
  int from = ResolveCodePage(fromCodePage), to = ResolveCodePage(toCodePage);
  // Validates the target before any decoding, so a bad target throws whatever the input.
  PageOrRaise(to);
  // A UTF-8 to UTF-8 request only repairs ill-formed sequences. Other same-page pairs still
  // round-trip through UTF-16.
  if (from == to && from == CP_UTF8) return SanitizeUtf8(bytes);
  return UnicodeToCodePage(CodePageToUnicode(bytes, from), to);
}

// The usual process code page, UTF-8, without looking the page up.
std::u16string AnsiToUnicode(std::string_view text) {
  const int cp = DefaultCodePage();
  return cp == CP_UTF8 ? Utf8ToUtf16(text) : CodePageToUnicode(text, cp);
}

std::string UnicodeToAnsi(std::u16string_view text) {
  const int cp = DefaultCodePage();
  return cp == CP_UTF8 ? Utf16ToUtf8(text) : UnicodeToCodePage(text, cp);
}

// ---- the classic helpers ---------------------------------------------------

std::size_t UnicodeToUtf8(char* Dest, std::size_t MaxDestBytes, const char16_t* Source, std::size_t SourceChars) {
  // A null Source converts as empty. A null Dest writes nothing and returns the bytes a full
  // conversion needs, terminator included.
  if (!Source) SourceChars = 0;
  const char16_t* s = Source;
  const char16_t* end = Source + SourceChars;
  if (!Dest) {
    std::size_t need = 0;
    while (s < end) {
      char32_t cp;
      s += DecodeUtf16(s, end, cp);
      need += Utf8Length(cp);
    }
    return need + 1;
  }
  // With no room even for the terminator, nothing is written and 0 is returned.
  if (MaxDestBytes == 0) return 0;
  std::size_t room = MaxDestBytes - 1;  // keep one byte for the terminator
  // Each unit yields at most three bytes, so when room covers three per unit the bulk converter
  // cannot overrun.
  if (room / 3 >= SourceChars) {       // everything fits: the bulk path
    char* e = ConvertUtf16ToUtf8(s, end, Dest);
    *e = '\0';
    return static_cast<std::size_t>(e - Dest) + 1;
  }
  char* d = Dest;
  while (s < end) {
    char32_t cp;
    std::size_t used = DecodeUtf16(s, end, cp);
    // Stops before a character that would not fit whole, so output never ends mid-sequence.
    // Example: MaxDestBytes 4 with "aé€" writes 'a' and 'é', stops at '€' and returns 4.
    if (Utf8Length(cp) > room) break;
    char* e = EncodeUtf8(cp, d);
    room -= static_cast<std::size_t>(e - d);
    d = e;
    s += used;
  }
  *d = '\0';
  // The count includes the terminator, matching the null-Dest size query.
  return static_cast<std::size_t>(d - Dest) + 1;
}

std::size_t Utf8ToUnicode(char16_t* Dest, std::size_t MaxDestChars, const char* Source, std::size_t SourceBytes) {
  if (!Source) SourceBytes = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(Source);
  const auto* end = p + SourceBytes;
  if (!Dest) {
    std::size_t need = 0;
    while (p < end) {
      char32_t cp;
      p += DecodeUtf8(p, end, cp);
      // An ill-formed subpart counts one unit for its U+FFFD, and a four-byte character counts
      // two.
      need += cp != kBad && cp >= 0x10000 ? 2 : 1;
    }
    return need + 1;
  }
  if (MaxDestChars == 0) return 0;
  std::size_t room = MaxDestChars - 1;
  // No byte yields more than one unit, so room of at least SourceBytes guarantees a fit.
  if (room >= SourceBytes) {  // everything fits: the bulk path
    char16_t* e = ConvertUtf8ToUtf16(p, end, Dest);
    *e = u'\0';
    return static_cast<std::size_t>(e - Dest) + 1;
  }
  char16_t* d = Dest;
  while (p < end) {
    char32_t cp;
    std::size_t used = DecodeUtf8(p, end, cp);
    if (cp == kBad) cp = 0xFFFD;
    std::size_t units = cp >= 0x10000 ? 2 : 1;
    // A surrogate pair is never split at the limit.
    if (units > room) break;
    d = EncodeUtf16(cp, d);
    room -= units;
    p += used;
  }
  *d = u'\0';
  return static_cast<std::size_t>(d - Dest) + 1;
}

// Lone surrogates become U+FFFD, as in Utf16ToUtf8.
std::string Utf8Encode(std::u16string_view text) { return Utf16ToUtf8(text); }

std::u16string Utf8Decode(std::string_view text) { return Utf8ToUtf16(text); }

std::string AnsiToUtf8(std::string_view text) {
  int cp = DefaultCodePage();
  // With a UTF-8 default the text is only repaired, not re-encoded.
  if (cp == CP_UTF8) return SanitizeUtf8(text);
  return Utf16ToUtf8(CodePageToUnicode(text, cp));
}

std::string Utf8ToAnsi(std::string_view text) {
  int cp = DefaultCodePage();
  if (cp == CP_UTF8) return SanitizeUtf8(text);
  // Characters the default page lacks become that page's replacement.
  return UnicodeToCodePage(Utf8ToUtf16(text), cp);
}

// Copies until a NUL or MaxChars units, then terminates at Dest[i], so Dest needs MaxChars + 1
// units. A null Source gives an empty string.
char16_t* StrLCopyW(char16_t* Dest, const char16_t* Source, std::size_t MaxChars) {
  if (!Dest) return Dest;
  std::size_t i = 0;
  if (Source)
    for (; i < MaxChars && Source[i] != u'\0'; ++i) Dest[i] = Source[i];
  Dest[i] = u'\0';
  return Dest;
}

std::size_t StrLenW(const char16_t* Text) noexcept {
  // A null pointer counts as empty.
  if (!Text) return 0;
  std::size_t n = 0;
  while (Text[n] != u'\0') ++n;
  return n;
}

std::size_t StrTrim(char* Text, std::ptrdiff_t Len) noexcept {
  if (!Text) return 0;
  // A negative Len means measure with strlen. Trailing spaces and NULs within the length are
  // cleared in place and the new length is returned; "ab  " with Len 4 gives 2.
  std::size_t n = Len < 0 ? std::strlen(Text) : static_cast<std::size_t>(Len);
  while (n > 0 && (Text[n - 1] == ' ' || Text[n - 1] == '\0')) Text[--n] = '\0';
  return n;
}

std::size_t StrTrimW(char16_t* Text, std::ptrdiff_t Len) noexcept {
  if (!Text) return 0;
  // Same trimming rule for UTF-16, measuring with StrLenW when Len is negative.
  std::size_t n = Len < 0 ? StrLenW(Text) : static_cast<std::size_t>(Len);
  while (n > 0 && (Text[n - 1] == u' ' || Text[n - 1] == u'\0')) Text[--n] = u'\0';
  return n;
}

}  // namespace lumo
