/*
 * Keeps one process-wide ICU locale and gives each thread its own pair of collators built for it,
 * one at tertiary strength and one at secondary strength, for locale-aware comparison and case
 * mapping. SetCollationLocale swaps the locale under a mutex and bumps a generation counter.
 * Current() compares that counter with the one its thread-local collators were built for, and
 * rebuilds them when the two differ. UTF-16 text goes straight to the collators or to ICU case
 * mapping. Eight-bit text is compared as UTF-8 when that is the process code page, and otherwise
 * is converted to UTF-16 first. ASCII-only text skips ICU for case mapping except in Turkish and
 * Azeri locales.
 */
#include <lumokit/core/Collation.h>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/ustring.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>

namespace lumo {

namespace {

std::mutex gLocaleLock;
std::string gLocale = "en_US";        // guarded by gLocaleLock
// Written only while gLocaleLock is held. Readers load it without the lock to decide cheaply
// whether their thread's collators are stale.
std::atomic<unsigned> gGeneration{1};  // bumped on every locale change

// generation starts at 0 while gGeneration starts at 1, so the first call on each thread always
// builds its collators.
struct ThreadCollators {
  unsigned generation = 0;
  std::string locale;
  std::unique_ptr<icu::Collator> sensitive;
  std::unique_ptr<icu::Collator> insensitive;
};

// ICU calls do nothing once status holds a failure, so the three setAttribute calls share one
// status that is checked once afterwards.
std::unique_ptr<icu::Collator> MakeCollator(const std::string& locale, UColAttributeValue strength) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
  if (U_FAILURE(status) || !c)
    throw Exception(Format("Cannot create a collator for locale \"%s\": %s", {locale, u_errorName(status)}));
  c->setAttribute(UCOL_STRENGTH, strength, status);
  c->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
  c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
  if (U_FAILURE(status))
    throw Exception(Format("Cannot configure the collator for locale \"%s\": %s", {locale, u_errorName(status)}));
  return c;
}

// The lock is taken only when the thread's collators are stale. The common path is one atomic load
// and a comparison.
ThreadCollators& Current() {
  thread_local ThreadCollators tc;
  unsigned gen = gGeneration.load(std::memory_order_acquire);
  if (tc.generation != gen) {
    std::string locale;
    {
      std::lock_guard<std::mutex> lock(gLocaleLock);
      locale = gLocale;
      gen = gGeneration.load(std::memory_order_acquire);
    }
    // The collators are built outside the lock. If MakeCollator throws, tc.generation keeps its
    // old value, so the next call tries again.
    tc.sensitive = MakeCollator(locale, UCOL_TERTIARY);
    tc.insensitive = MakeCollator(locale, UCOL_SECONDARY);
    tc.locale = std::move(locale);
    tc.generation = gen;
  }
  return tc;
}

// ICU takes int32_t lengths, so any text longer than INT32_MAX code units is rejected before it
// reaches ICU.
int32_t CheckedLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) throw EArgumentError("Text too long for comparison");
  return static_cast<int32_t>(n);
}

// Clamps the collator result to exactly -1, 0 or 1, as the header promises.
int Sign(UCollationResult r) noexcept { return r < 0 ? -1 : r > 0 ? 1 : 0; }

int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  ThreadCollators& tc = Current();
  icu::Collator& c = ignoreCase ? *tc.insensitive : *tc.sensitive;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = c.compare(a.data(), CheckedLength(a.size()), b.data(), CheckedLength(b.size()), status);
  if (U_FAILURE(status)) throw Exception(Format("Text comparison failed: %s", {u_errorName(status)}));
  return Sign(r);
}

int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) {
  int cp = DefaultCodePage();
  // Code pages other than UTF-8 are converted to UTF-16 and compared through CompareWide. UTF-8
  // text goes to compareUTF8 without conversion.
  if (cp != CP_UTF8) return CompareWide(CodePageToUnicode(a, cp), CodePageToUnicode(b, cp), ignoreCase);
  ThreadCollators& tc = Current();
  icu::Collator& c = ignoreCase ? *tc.insensitive : *tc.sensitive;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = c.compareUTF8(icu::StringPiece(a.data(), CheckedLength(a.size())),
                                     icu::StringPiece(b.data(), CheckedLength(b.size())), status);
  if (U_FAILURE(status)) throw Exception(Format("Text comparison failed: %s", {u_errorName(status)}));
  return Sign(r);
}

using CaseMapFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Uses the thread's current locale, so that Turkish and similar locales get their own i/I mapping.
std::u16string MapCase(std::u16string_view s, bool upper) {
  if (s.empty()) return {};
  std::string locale = Current().locale;
  CaseMapFn fn = upper ? u_strToUpper : u_strToLower;
  int32_t len = CheckedLength(s.size());
  // Starts with 8 units of headroom beyond the input. For example, "ß" (1 unit) maps to "SS" (2
  // units), which fits in the first buffer of 9.
  std::u16string out(s.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(out.data(), CheckedLength(out.size()), s.data(), len, locale.c_str(), &status);
    // On overflow ICU returns the length it needs, so the second attempt gets a buffer of exactly
    // that size. An overflow on the second attempt falls through to the failure check and throws.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw Exception(Format("Case mapping failed: %s", {u_errorName(status)}));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw Exception("Case mapping failed");
}

// Turkish and Azeri map 'i' and 'I' differently, so ASCII cannot take the
// shortcut there.
bool AsciiCaseIsPlain(const std::string& locale) {
  return locale.compare(0, 2, "tr") != 0 && locale.compare(0, 2, "az") != 0;
}

// Empty and all-ASCII text takes the plain ASCII shortcut unless the locale starts with "tr" or
// "az".
std::string MapCaseAnsi(std::string_view s, bool upper) {
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii && AsciiCaseIsPlain(Current().locale)) return upper ? AsciiUpperCase(s) : AsciiLowerCase(s);
  int cp = DefaultCodePage();
  // Non-ASCII text makes a round trip through UTF-16 in the process code page, so a mapping that
  // changes length, such as "ß" to "SS", is kept.
  return UnicodeToCodePage(MapCase(CodePageToUnicode(s, cp), upper), cp);
}

}  // namespace

std::string CollationLocale() {
  std::lock_guard<std::mutex> lock(gLocaleLock);
  return gLocale;
}

// Only the shared state changes here. Each thread rebuilds its collators lazily on its next
// comparison or case mapping.
void SetCollationLocale(const std::string& localeId) {
  std::lock_guard<std::mutex> lock(gLocaleLock);
  gLocale = localeId;
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
}

int AnsiStrCompWS(std::u16string_view S1, std::u16string_view S2) { return CompareWide(S1, S2, false); }

int AnsiStrICompWS(std::u16string_view S1, std::u16string_view S2) { return CompareWide(S1, S2, true); }

// substr clamps MaxLen to each text's length. A MaxLen of 0 compares two empty texts and gives 0.
int AnsiStrLCompWS(std::u16string_view S1, std::u16string_view S2, std::size_t MaxLen) {
  return CompareWide(S1.substr(0, MaxLen), S2.substr(0, MaxLen), false);
}

int AnsiStrLICompWS(std::u16string_view S1, std::u16string_view S2, std::size_t MaxLen) {
  return CompareWide(S1.substr(0, MaxLen), S2.substr(0, MaxLen), true);
}

int AnsiCompareStr(std::string_view S1, std::string_view S2) { return CompareAnsi(S1, S2, false); }

int AnsiCompareText(std::string_view S1, std::string_view S2) { return CompareAnsi(S1, S2, true); }

bool AnsiSameStr(std::string_view S1, std::string_view S2) { return CompareAnsi(S1, S2, false) == 0; }

bool AnsiSameText(std::string_view S1, std::string_view S2) { return CompareAnsi(S1, S2, true) == 0; }

bool AnsiSameText(std::u16string_view S1, std::u16string_view S2) { return CompareWide(S1, S2, true) == 0; }

std::string AnsiUpperCase(std::string_view S) { return MapCaseAnsi(S, true); }

// Equal bytes return true without any mapping. Only when both texts are all ASCII and the locale
// maps i/I plainly is the ASCII comparison used. Otherwise both texts are fully upper-cased and
// compared.
bool AnsiSameUpperCase(std::string_view A, std::string_view B) {
  if (A == B) return true;
  bool ascii = true;
  for (char ch : A) ascii &= static_cast<unsigned char>(ch) < 0x80;
  for (char ch : B) ascii &= static_cast<unsigned char>(ch) < 0x80;
  if (!ascii || !AsciiCaseIsPlain(Current().locale)) return MapCaseAnsi(A, true) == MapCaseAnsi(B, true);
  return SameTextAscii(A, B);
}

std::string AnsiLowerCase(std::string_view S) { return MapCaseAnsi(S, false); }

std::u16string AnsiUpperCase(std::u16string_view S) { return MapCase(S, true); }

std::u16string AnsiLowerCase(std::u16string_view S) { return MapCase(S, false); }

}  // namespace lumo
