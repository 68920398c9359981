/*
 * Checks the UTF-8, UTF-16 and code-page conversion helpers against fixed cases, iconv and seeded
 * random input. The buffer helpers UnicodeToUtf8 and Utf8ToUnicode return the units a conversion
 * needs, terminator included. They write only whole characters into the room given, and are tried
 * at capacities just below and at that size. The string conversions turn each ill-formed part into
 * U+FFFD, so every round trip here ends in well-formed text. The code-page tests lean on the
 * process default page, which one test changes and restores through a TCodePageOverride.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <lumokit/core/CodePages.h>
#include <lumokit/core/SysUtils.h>
#include <lumokit/core/Utf16Length.h>

namespace lumo {
namespace {

const std::u16string kFFFD(1, u'\xFFFD');

// Builds n replacement units, for inputs where one malformed run yields several.
std::u16string Rep(int n) { return std::u16string(static_cast<std::size_t>(n), u'\xFFFD'); }

TEST(Utf8Buffers, UnicodeToUtf8NeverCutsASequence) {
  char dest[16];
  const std::u16string euro = u"ab\u20AC";  // 'a' 'b' + three-byte character
  // Room for "ab" and the terminator but not for all three bytes of the euro sign.
  for (std::size_t cap : {4u, 5u}) {
    std::memset(dest, 'x', sizeof dest);
    // The result counts the bytes written plus the terminator: with 4 or 5 bytes only 'a', 'b' and
    // the zero fit, so 3, while the euro sign alone needs three more.
    EXPECT_EQ(UnicodeToUtf8(dest, cap, euro.data(), euro.size()), 3u) << cap;
    EXPECT_STREQ(dest, "ab");
  }
  // Six bytes hold 'a', 'b', the three euro bytes and the terminator.
  EXPECT_EQ(UnicodeToUtf8(dest, 6, euro.data(), euro.size()), 6u);
  EXPECT_STREQ(dest, "ab\xE2\x82\xAC");

  const std::u16string emoji = u"a\U0001F600";  // surrogate pair -> four bytes
  for (std::size_t cap : {2u, 3u, 4u, 5u}) {
    std::memset(dest, 'x', sizeof dest);
    // 'a', four bytes and the terminator need six, so any capacity from 2 to 5 keeps only 'a' and
    // the zero.
    EXPECT_EQ(UnicodeToUtf8(dest, cap, emoji.data(), emoji.size()), 2u) << cap;
    EXPECT_STREQ(dest, "a");
  }
  EXPECT_EQ(UnicodeToUtf8(dest, 6, emoji.data(), emoji.size()), 6u);
  EXPECT_STREQ(dest, "a\xF0\x9F\x98\x80");

  // No destination: the size needed, terminator included.
  EXPECT_EQ(UnicodeToUtf8(nullptr, 0, emoji.data(), emoji.size()), 6u);
  // 2 + 3 + 1 bytes, the same total as the emoji text.
  EXPECT_EQ(UnicodeToUtf8(nullptr, 0, euro.data(), euro.size()), 6u);
  // A destination of no bytes is left alone.
  dest[0] = 'x';
  EXPECT_EQ(UnicodeToUtf8(dest, 0, euro.data(), euro.size()), 0u);
  EXPECT_EQ(dest[0], 'x');
  // One byte is room only for the terminator.
  EXPECT_EQ(UnicodeToUtf8(dest, 1, euro.data(), euro.size()), 1u);
  EXPECT_EQ(dest[0], '\0');
}

TEST(Utf8Buffers, Utf8ToUnicodeNeverSplitsASurrogatePair) {
  const std::string src = "a\xF0\x9F\x98\x80z";
  char16_t dest[8];
  for (std::size_t cap : {2u, 3u}) {
    std::fill(std::begin(dest), std::end(dest), u'x');
    // 'a', the two-unit pair and the zero need four units, so with 2 or 3 the pair is left out
    // whole.
    EXPECT_EQ(Utf8ToUnicode(dest, cap, src.data(), src.size()), 2u) << cap;
    EXPECT_EQ(dest[0], u'a');
    EXPECT_EQ(dest[1], u'\0');
  }
  // Four units take 'a', the pair and the terminator; 'z' no longer fits.
  EXPECT_EQ(Utf8ToUnicode(dest, 4, src.data(), src.size()), 4u);
  EXPECT_EQ(std::u16string(dest, 3), u"a\U0001F600");
  EXPECT_EQ(dest[3], u'\0');
  EXPECT_EQ(Utf8ToUnicode(dest, 8, src.data(), src.size()), 5u);
  EXPECT_EQ(std::u16string(dest), u"a\U0001F600z");
  EXPECT_EQ(Utf8ToUnicode(nullptr, 0, src.data(), src.size()), 5u);
  // A malformed byte still takes one unit (U+FFFD).
  const std::string bad = "a\xFFz";
  // 'a', U+FFFD, 'z' and the terminator make 4.
  EXPECT_EQ(Utf8ToUnicode(nullptr, 0, bad.data(), bad.size()), 4u);
  EXPECT_EQ(Utf8ToUnicode(dest, 8, bad.data(), bad.size()), 4u);
  EXPECT_EQ(std::u16string(dest), u"a\uFFFDz");
}

TEST(Utf8Conversion, MalformedSequencesBecomeReplacementCharacters) {
  // One U+FFFD per maximal ill-formed subpart.
  EXPECT_EQ(Utf8ToUtf16("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            u"a" + Rep(3) + u"b" + Rep(1) + u"c" + Rep(2) + u"d");
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), Rep(2));              // overlong '/'
  EXPECT_EQ(Utf8ToUtf16("\xE0\x80\xAF"), Rep(3));          // overlong, three bytes
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80x"), Rep(3) + u"x");  // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80"), Rep(4));      // above U+10FFFF
  EXPECT_EQ(Utf8ToUtf16("ok\xE2\x82"), u"ok" + kFFFD);     // cut off at the end
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98"), kFFFD);
  EXPECT_EQ(Utf8ToUtf16("\xFE\xFF"), Rep(2));
  EXPECT_EQ(Utf8ToUtf16("\xEF\xBF\xBD"), kFFFD);  // a real U+FFFD is kept
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));
  EXPECT_FALSE(IsValidUtf8("abc\xE2\x82"));
  EXPECT_TRUE(IsValidUtf8("abc\xE2\x82\xAC\xF4\x8F\xBF\xBF"));
  // The lead byte is replaced, and '(' after it is kept because it cannot continue the sequence.
  EXPECT_EQ(SanitizeUtf8("a\xC3(b"), "a\xEF\xBF\xBD(b");
}

TEST(Utf8Conversion, LoneSurrogatesBecomeReplacementCharacters) {
  // A high surrogate not followed by a low one becomes U+FFFD, and the next unit is kept.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD800x")), "\xEF\xBF\xBDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"x\xDC00")), "x\xEF\xBF\xBD");
  // A low surrogate before a high one pairs with nothing, so both are replaced.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xDC00\xD800")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(u"\U0010FFFF\u00E9\u20AC"), "\xF4\x8F\xBF\xBF\xC3\xA9\xE2\x82\xAC");
  // Texts of three bytes a unit around the length that still converts on the stack.
  for (std::size_t units : {127u, 128u, 129u, 300u}) {
    std::string expected;
    for (std::size_t i = 0; i < units; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(Utf16ToUtf8(std::u16string(units, u'\u20AC')), expected) << units;
    // Each lone low surrogate becomes the three-byte U+FFFD, so the size stays three bytes a unit.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(units, char16_t{0xDC00})).size(), 3 * units) << units;
  }
  const char16_t lone[] = {u'a', 0xD83D, u'b'};
  char dest[8];
  // 'a', three replacement bytes, 'b' and the terminator make 6.
  EXPECT_EQ(UnicodeToUtf8(dest, sizeof dest, lone, 3), 6u);
  EXPECT_STREQ(dest, "a\xEF\xBF\xBD" "b");
}

// The hand-written path must agree with iconv on well-formed text of every
// length class, including the ASCII runs that take the fast path.
TEST(Utf8Conversion, AgreesWithIconvOnRandomText) {
  // A fixed seed makes the text the same on every run, so a failure repeats.
  std::mt19937 rng(12345);
  std::u16string text;
  for (int i = 0; i < 20000; ++i) {
    char32_t cp;
    // Cases 0 and 1 give printable ASCII twice as often; case 2 gives two-byte characters, case 3
    // three-byte ones below the surrogates, the default supplementary ones up to U+10FFFF.
    switch (rng() % 5) {
      case 0: case 1: cp = 0x20 + rng() % 0x5F; break;
      case 2: cp = 0x80 + rng() % 0x780; break;
      case 3: cp = 0x800 + rng() % (0xD800 - 0x800); break;
      default: cp = 0x10000 + rng() % 0x100000; break;
    }
    // Split into a pair: for U+1F600, 0xF600 >> 10 is 0x3D giving D83D, and 0xF600 & 0x3FF is
    // 0x200 giving DE00.
    if (cp >= 0x10000) {
      text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(cp));
    }
  }
  std::string utf8 = Utf16ToUtf8(text);
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four bytes a unit is enough, since a unit gives at most three bytes and a pair four for two
  // units; the unused tail is cut off afterwards.
  std::string ref(text.size() * 4, '\0');
  char* in = reinterpret_cast<char*>(text.data());
  std::size_t inLeft = text.size() * 2;
  char* out = ref.data();
  std::size_t outLeft = ref.size();
  ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
  iconv_close(cd);
  ref.resize(ref.size() - outLeft);
  EXPECT_EQ(utf8, ref);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToUtf16(utf8), text);
  // The buffer helpers take a bulk path when everything fits.
  std::string buf8(text.size() * 3 + 1, 'x');
  ASSERT_EQ(UnicodeToUtf8(buf8.data(), buf8.size(), text.data(), text.size()), utf8.size() + 1);
  EXPECT_EQ(buf8.substr(0, utf8.size() + 1), utf8 + '\0');
  // Every UTF-8 byte yields at most one unit.
  std::u16string buf16(utf8.size() + 1, u'x');
  ASSERT_EQ(Utf8ToUnicode(buf16.data(), buf16.size(), utf8.data(), utf8.size()), text.size() + 1);
  EXPECT_EQ(buf16.substr(0, text.size() + 1), text + u'\0');
}

TEST(Utf8Conversion, RandomBytesAlwaysGiveWellFormedText) {
  std::mt19937 rng(777);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(rng() % 64, '\0');
    // Three bytes in four are 0x80 or above, so most inputs are malformed.
    for (auto& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    std::u16string u = Utf8ToUtf16(bytes);
    std::string back = Utf16ToUtf8(u);
    ASSERT_TRUE(IsValidUtf8(back));
    // Decoding and encoding again must equal sanitizing the bytes directly.
    ASSERT_EQ(back, SanitizeUtf8(bytes));
    ASSERT_EQ(Utf8ToUtf16(back), u);
    std::vector<char16_t> dest(u.size() + 1);
    ASSERT_EQ(Utf8ToUnicode(dest.data(), dest.size(), bytes.data(), bytes.size()), u.size() + 1);
    // Random bytes can hold zero, so both sides are compared only up to their first zero unit.
    ASSERT_EQ(std::u16string(dest.data()).size(), std::u16string(u.c_str()).size());
    std::vector<char16_t> big(bytes.size() + 1);  // bulk path
    ASSERT_EQ(Utf8ToUnicode(big.data(), big.size(), bytes.data(), bytes.size()), u.size() + 1);
    ASSERT_EQ(std::u16string(big.data(), u.size()), u);
    std::vector<char> narrow(back.size() + 1);  // exact room: character by character
    ASSERT_EQ(UnicodeToUtf8(narrow.data(), narrow.size(), u.data(), u.size()), back.size() + 1);
    ASSERT_EQ(std::string(narrow.data(), back.size()), back);
  }
}

TEST(CodePageConversion, SingleByteAndMultiByteRoundTrips) {
  // cp1252: the euro sign sits at 0x80; 0x81 is unassigned.
  EXPECT_EQ(CodePageToUnicode("\x80 Gr\xFC\xDF" "e", 1252), u"\u20AC Gr\u00FC\u00DFe");
  EXPECT_EQ(UnicodeToCodePage(u"\u20AC Gr\u00FC\u00DFe", 1252), "\x80 Gr\xFC\xDF" "e");
  // An unassigned byte decodes to U+FFFD.
  EXPECT_EQ(CodePageToUnicode("a\x81" "b", 1252), u"a\uFFFDb");
  // A character the page cannot hold becomes one '?', a surrogate pair too.
  EXPECT_EQ(UnicodeToCodePage(u"x\u4E2D\U0001F600y", 1252), "x??y");

  EXPECT_EQ(UnicodeToCodePage(u"\u4E2D\u6587", 936), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(CodePageToUnicode("\xD6\xD0\xCE\xC4", 936), u"\u4E2D\u6587");
  EXPECT_EQ(CodePageToUnicode("a\xD6", 936), u"a\uFFFD");  // lead byte without trail byte
  EXPECT_EQ(UnicodeToCodePage(u"\u65E5\u672C", 932), "\x93\xFA\x96\x7B");
  EXPECT_EQ(CodePageToUnicode("\x93\xFA\x96\x7B", 932), u"\u65E5\u672C");
  EXPECT_EQ(ConvertCodePage("\x93\xFA\x96\x7B", 932, CP_UTF8), "\xE6\x97\xA5\xE6\x9C\xAC");
  // Converting from UTF-8 to 54936 must match the route through UTF-16.
  EXPECT_EQ(ConvertCodePage("\xE6\x97\xA5", CP_UTF8, 54936), UnicodeToCodePage(u"\u65E5", 54936));

  const std::u16string mixed = u"A\u00E9\U0001F600";
  // Big-endian: 'A' and U+00E9 take one unit each and the emoji a pair, four units in eight bytes,
  // high byte first.
  EXPECT_EQ(UnicodeToCodePage(mixed, CP_UTF16BE), std::string("\x00" "A\x00\xE9\xD8\x3D\xDE\x00", 8));
  EXPECT_EQ(CodePageToUnicode(UnicodeToCodePage(mixed, CP_UTF16LE), CP_UTF16LE), mixed);
  // The odd last byte cannot form a unit and becomes U+FFFD.
  EXPECT_EQ(CodePageToUnicode(std::string("A\x00" "B", 3), CP_UTF16LE), u"A\uFFFD");
  EXPECT_EQ(CodePageToUnicode(UnicodeToCodePage(mixed, 12001), 12001), mixed);
  // ASCII writes '?' for anything it lacks and decodes a high byte to U+FFFD; Latin-1 maps each
  // byte to the same code point.
  EXPECT_EQ(UnicodeToCodePage(u"a\u00E9", CP_ASCII), "a?");
  EXPECT_EQ(CodePageToUnicode("a\xE9", CP_ASCII), u"a\uFFFD");
  EXPECT_EQ(CodePageToUnicode("a\xE9", CP_LATIN1), u"a\u00E9");
}

TEST(CodePageConversion, UnknownPagesAreRejected) {
  try {
    CodePageToUnicode("x", 12345);
    FAIL() << "no exception";
  } catch (const EArgumentError& e) {
    // The message carries the rejected page number.
    EXPECT_STREQ(e.what(), "Invalid codepage (12345)");
  }
  EXPECT_THROW(UnicodeToCodePage(u"x", -7), EArgumentError);
  EXPECT_THROW(CodePageMaxBytesPerChar(4), EArgumentError);
  EXPECT_FALSE(IsCodePageSupported(12345));
  EXPECT_TRUE(IsCodePageSupported(1258));
  EXPECT_TRUE(IsCodePageSupported(28605));
  EXPECT_EQ(CodePageMaxBytesPerChar(CP_UTF8), 3);
  EXPECT_EQ(CodePageMaxBytesPerChar(54936), 4);
  try {
    SetDefaultCodePage(CP_UTF16LE);  // not an 8-bit page
    FAIL() << "no exception";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(), "Invalid codepage (1200)");
  }
  // The rejected call leaves the default page as it was.
  EXPECT_EQ(DefaultCodePage(), CP_UTF8);
}

TEST(CodePageConversion, ProcessCodePageDrivesTheAnsiHelpers) {
  // The guard puts the earlier default back when the test ends, so the tests after it see it
  // unchanged.
  TCodePageOverride guard(DefaultCodePage());
  // Under the UTF-8 default valid bytes pass through and the stray 0xFF becomes U+FFFD.
  EXPECT_EQ(AnsiToUtf8("caf\xC3\xA9\xFF"), "caf\xC3\xA9\xEF\xBF\xBD");
  SetDefaultCodePage(1252);
  EXPECT_EQ(CodePageIconvName(CP_ACP), std::string("CP1252"));
  EXPECT_EQ(AnsiToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // The CJK character has no place in cp1252 and becomes '?'.
  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"), "caf\xE9 \x80 ?");
  EXPECT_EQ(AnsiToUnicode("\xE9"), u"\u00E9");
  EXPECT_EQ(UnicodeToAnsi(u"\u00E9"), "\xE9");
  // Other threads see the page and can convert at the same time.
  std::vector<std::thread> threads;
  // int rather than vector<bool>, so each thread writes its own element without sharing bits.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &ok] {
      bool good = DefaultCodePage() == 1252;
      // The loop stops at the first mismatch, leaving good false.
      for (int i = 0; i < 200 && good; ++i)
        good = UnicodeToCodePage(CodePageToUnicode("\xD6\xD0", 936), 936) == "\xD6\xD0" &&
               AnsiToUtf8("\x80") == "\xE2\x82\xAC";
      ok[static_cast<std::size_t>(t)] = good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(WideStrings, CopyLengthAndTrim) {
  char16_t buf[8];
  // At most three units are copied and a terminator is added.
  StrLCopyW(buf, u"abcdef", 3);
  EXPECT_EQ(std::u16string(buf), u"abc");
  StrLCopyW(buf, u"ab", 5);
  EXPECT_EQ(std::u16string(buf), u"ab");
  EXPECT_EQ(StrLenW(u"hello"), 5u);
  EXPECT_EQ(StrLenW(nullptr), 0u);

  // The embedded zero ends the text when the length is -1, so only "name  " is trimmed, to 4.
  char text[] = "name  \0 x";
  EXPECT_EQ(StrTrim(text, -1), 4u);
  EXPECT_STREQ(text, "name");
  char fixed[] = {'a', ' ', 'b', ' ', '\0', ' ', 'z'};
  EXPECT_EQ(StrTrim(fixed, 6), 3u);  // only the first six characters are looked at
  // Within the first six characters trailing spaces become zeros; 'z' at index 6 is untouched.
  EXPECT_EQ(std::string(fixed, 7), std::string("a b\0\0\0z", 7));
  char16_t wide[] = u"id \0\0";
  // The space after "id" is zeroed and the length 2 returned.
  EXPECT_EQ(StrTrimW(wide, 5), 2u);
  EXPECT_EQ(std::u16string(wide, 5), std::u16string(u"id\0\0\0", 5));
}

// The bulk paths (sixteen, eight, then one unit at a time) must stop exactly
// at a non-ASCII byte or a zero unit wherever it falls, and never read past
// the length they are given.
TEST(WideStrings, BulkPathsStopAtEveryOffset) {
  // Lengths 0 to 40 put the non-ASCII byte at every offset in and around the 16- and 8-unit
  // blocks.
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string ascii(len, 'a');
    ASSERT_EQ(Utf8ToUtf16(ascii), std::u16string(len, u'a'));
    for (std::size_t at = 0; at < len; ++at) {
      std::string mixed = ascii;
      // The two-byte é stands in for one 'a', so the decoded length stays len.
      mixed[at] = '\xC3';
      mixed.insert(at + 1, 1, '\xA9');
      std::u16string want(len, u'a');
      want[at] = u'\u00E9';
      ASSERT_EQ(Utf8ToUtf16(mixed), want) << len << " " << at;
    }
    std::vector<char16_t> units(len + 8, u'x');  // units past len must not be looked at
    for (std::size_t i = len; i < units.size(); ++i) units[i] = 0;
    EXPECT_EQ(Utf16LengthLE(units.data(), len), len);
    for (std::size_t at = 0; at < len; ++at) {
      units[at] = 0;
      ASSERT_EQ(Utf16LengthLE(units.data(), len), at) << len;
      // Alternating 0x0001 and 0x0100 puts the zero byte in either half; neither may count as a
      // terminator.
      units[at] = static_cast<char16_t>(at % 2 ? 0x0100 : 0x0001);  // one zero byte is no zero unit
      ASSERT_EQ(Utf16LengthLE(units.data(), len), len) << len;
    }
    // Odd alignment, as record slots give it.
    std::vector<unsigned char> bytes(2 * len + 3, 0x41);
    bytes[2 * len + 1] = bytes[2 * len + 2] = 0;
    // From offset 1 there are len units of 0x4141 and then a zero unit, so the result is len.
    EXPECT_EQ(Utf16LengthLE(bytes.data() + 1, len + 1), len);
  }
}

}  // namespace
}  // namespace lumo
