// Fuzz target for the script splitter (the MySQL processor): any bytes are
// split without a crash or a hang; the statements come in text order without
// overlapping, each statement's text is the slice its span names, its start
// line is the number of line breaks before it, and a stream holding the same
// text gives the same statements. Any disagreement aborts.
//
// Input: byte 0 picks the script's delimiter (bits 0-1); the rest is the
// text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lumokit/script/DAScript.h>
#include <lumokit/core/Streams.h>
#include <lumokit/mysql/provider/MyScriptProcessor.h>

using namespace lumo;

namespace {

struct Found {
  std::string SQL;
  int Type;
  bool Omit;
  TScriptSpan Span;
};

std::vector<Found> Collect(TDAScript& script) {
  std::vector<Found> out;
  TDAStatements& list = script.Statements();
  for (int i = 0; i < list.Count(); ++i)
    out.push_back({list[i].SQL(), list[i].StatementType(), list[i].Omit(), list[i].Span()});
  return out;
}

[[noreturn]] void Fail(const char* what, std::size_t index) {
  std::fprintf(stderr, "script_split_fuzz: %s (statement %zu)\n", what, index);
  std::abort();
}

std::int64_t LinesBefore(const std::string& text, std::int64_t pos) {
  std::int64_t lines = 0;
  for (std::int64_t i = 0; i < pos; ++i) {
    const char c = text[static_cast<std::size_t>(i)];
    if (c == '\r' || (c == '\n' && (i == 0 || text[static_cast<std::size_t>(i - 1)] != '\r'))) ++lines;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static const char* const delimiters[] = {";", "$$", "//", ";;"};
  const std::string delimiter = delimiters[data[0] & 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  script.SetDelimiter(delimiter);
  script.SetSQLText(text);
  std::vector<Found> fromText;
  try {
    fromText = Collect(script);
  } catch (const Exception&) {
    return 0;
  }
  std::int64_t end = 0;
  for (std::size_t i = 0; i < fromText.size(); ++i) {
    const Found& f = fromText[i];
    if (f.Span.StartPos < end || f.Span.EndPos < f.Span.StartPos ||
        f.Span.EndPos > static_cast<std::int64_t>(text.size()))
      Fail("span out of order or outside the text", i);
    if (text.compare(static_cast<std::size_t>(f.Span.StartPos), static_cast<std::size_t>(f.Span.EndPos - f.Span.StartPos),
                     f.SQL) != 0)
      Fail("text is not the slice of its span", i);
    if (f.SQL.empty()) Fail("empty statement", i);
    if (f.Span.StartLine != LinesBefore(text, f.Span.StartPos)) Fail("wrong start line", i);
    end = f.Span.EndPos;
  }

  // The same text from a stream (a leading byte-order mark changes the
  // decoding, so those inputs are left to the string form).
  if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) ||
                           (static_cast<unsigned char>(text[0]) == 0xFE && static_cast<unsigned char>(text[1]) == 0xFF) ||
                           (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB)))
    return 0;
  // The string form reads the text without its trailing blanks; so does the
  // stream (an unterminated string would otherwise keep them).
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                              trimmed.back() == '\r'))
    trimmed.pop_back();
  TStringStream stream(trimmed);
  script.Open(stream);
  const std::vector<Found> fromStream = Collect(script);
  script.Close();
  if (fromStream.size() != fromText.size()) Fail("stream gives another number of statements", fromStream.size());
  for (std::size_t i = 0; i < fromText.size(); ++i) {
    const Found& a = fromText[i];
    const Found& b = fromStream[i];
    if (a.SQL != b.SQL || a.Type != b.Type || a.Omit != b.Omit || a.Span.StartPos != b.Span.StartPos ||
        a.Span.EndPos != b.Span.EndPos || a.Span.EndLine != b.Span.EndLine || a.Span.EndOffset != b.Span.EndOffset) {
      std::fprintf(stderr, "text:   [%s] %lld-%lld\nstream: [%s] %lld-%lld\n", a.SQL.c_str(),
                   static_cast<long long>(a.Span.StartPos), static_cast<long long>(a.Span.EndPos), b.SQL.c_str(),
                   static_cast<long long>(b.Span.StartPos), static_cast<long long>(b.Span.EndPos));
      Fail("stream and text disagree", i);
    }
  }
  return 0;
}
