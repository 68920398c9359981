// The script executor: splitting a script into statements with the lexer,
// running them through a command or a data set with their events and error
// actions, and joining them into multi-statement requests.
#include <lumokit/script/DAScript.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DBAccess.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/Streams.h>
#include <lumokit/dataset/DB.h>
#include <lumokit/dataset/DataSet.h>

namespace lumo {

namespace {

// The limit on the joined request's size that CanOptimize checks: a statement that would bring the
// buffer to 65535 bytes or more makes the buffer flush first.
constexpr std::size_t MaxJoinedLength = 65535;

// Only ASCII space, tab, LF and CR count as blank; any other whitespace stays in the text.
bool IsBlankByte(char ch) noexcept { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Line breaks as the lexer counts them: CR LF, CR or LF.
void CountBreaks(std::string_view text, std::int64_t& lines, std::int64_t& lastBreakEnd) noexcept {
  // Example "a\r\nb\rc\n": the CR at 1 counts, the LF at 2 follows a CR and does not, the CR at 4
  // and the LF at 6 count, so 3 lines are counted and lastBreakEnd is 7. Callers start
  // lastBreakEnd at -1 to tell when no break was found.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch != '\r' && ch != '\n') continue;
    if (ch == '\r' || i == 0 || text[i - 1] != '\r') ++lines;
    lastBreakEnd = static_cast<std::int64_t>(i) + 1;
  }
}

// The offset of the first byte that does not start or continue a valid
// UTF-8 sequence, or -1.
std::int64_t InvalidUtf8At(std::string_view s) noexcept {
  // The ranges reject overlong forms (C0, C1, and E0 or F0 with a too-low second byte), surrogates
  // (ED above 9F), code points above U+10FFFF (F4 above 8F, F5 and up), and stray continuation
  // bytes. Example "A\xC3\x28": C3 starts a 2-byte sequence, but 28 is no continuation byte, so 1
  // is returned.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return static_cast<std::int64_t>(i);
    }
    // A sequence cut by the end of the text reports the offset of its lead byte.
    if (i + len > n) return static_cast<std::int64_t>(i);
    if (p[i + 1] < lo || p[i + 1] > hi) return static_cast<std::int64_t>(i);
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return static_cast<std::int64_t>(i);
    i += len;
  }
  return -1;
}

// Standard UTF-8 encoding; for example U+20AC becomes E2 82 AC. DecodeUtf16 only passes values up
// to U+10FFFF, which fit in four bytes.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

[[noreturn]] void InvalidText(std::int64_t offset) {
  throw EDAError(Format("Invalid text in the script at byte offset %d", {offset}));
}

// A UTF-16 stream (its byte-order mark first) as UTF-8; a cut unit or an
// unpaired surrogate raises with the offset of its first byte in the stream.
std::string DecodeUtf16(TStream& stream, bool bigEndian) {
  // The read starts at the stream's current position, which CheckParser restored to the byte-order
  // mark, so the loop starts at 2 to skip it. Little-endian FF FE 41 00 decodes to "A".
  const std::string bytes = stream.ReadToEnd();
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8) | b : (b << 8) | a;
  };
  for (std::size_t i = 2; i < bytes.size();) {
    // With an odd byte count, the last lone byte raises with its own offset.
    if (i + 1 >= bytes.size()) InvalidText(static_cast<std::int64_t>(i));
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one in the next two bytes. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = U+1F600.
      if (i + 3 >= bytes.size()) InvalidText(static_cast<std::int64_t>(i));
      const std::uint32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) InvalidText(static_cast<std::int64_t>(i));
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      i += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      InvalidText(static_cast<std::int64_t>(i));
    } else {
      AppendUtf8(out, u);
      i += 2;
    }
  }
  return out;
}

// The joined request ends each statement with ";" on a line of its own
// when its last line may hold a line comment (the ";" would be part of it).
bool LastLineMayComment(const std::string& sql) {
  // Only the last line is checked, and "--" or '#' anywhere in it counts, so a match inside a
  // string literal only costs an extra line break.
  const std::size_t nl = sql.find_last_of("\r\n");
  const std::string_view last = std::string_view(sql).substr(nl == std::string::npos ? 0 : nl + 1);
  return last.find("--") != std::string_view::npos || last.find('#') != std::string_view::npos;
}

// The script's macros: a reference is replaced only when its macro was given
// a value (or switched off); any other stays as it stands.
class TScriptMacros : public TMacros {
 public:
  // An active macro with an empty value is left as written in the script.
  bool Replaces(const TMacro& macro) const override { return !macro.Value().empty() || !macro.Active(); }
  bool KeepsUnknown() const override { return true; }
};

}  // namespace

// ---- TDAStatement / TDAStatements -----------------------------------------------------------

TDAStatement::TDAStatement(TDAStatements& owner, int statementType, bool omit, const TScriptSpan& span,
                           std::string sql)
    : FOwner(owner), FStatementType(statementType), FOmit(omit), FSpan(span), FSQL(std::move(sql)) {}

TDAScript& TDAStatement::Script() const noexcept { return FOwner.Script(); }

TDAParams& TDAStatement::Params() {
  // The parameters are built on the first call and kept; a change of text discards the whole
  // statement list, this statement included.
  if (!FParams) {
    // A command of the script's kind scans the text with its connection's
    // rules; only the parameter names and types are kept.
    TDAScript& script = Script();
    // The scanning command lives only for this call; only its parameter list is copied out.
    std::unique_ptr<TCustomDASQL> scan = script.CreateCommand();
    scan->SetConnection(script.Connection());
    scan->SetSQLText(FSQL);
    FParams = std::make_unique<TDAParams>();
    FParams->Assign(scan->Params());
  }
  return *FParams;
}

void TDAStatement::Execute() {
  TDAScript& script = Script();
  TCustomDAConnection* c = script.UsedConnection();
  if (!c) throw EDatabaseError("Connection is not defined");
  // Unless NoPreconnect is set, the connection is held open for the run.
  std::optional<TDAConnectionUse> use;
  if (!script.NoPreconnect()) use.emplace(*c);
  // omit and breakExec are local copies, so an omit set by BeforeExecute and a break request reach
  // neither this statement nor the caller.
  bool omit = FOmit;
  bool breakExec = false;
  // The script's span and offset are set to this statement so that error offsets point into it.
  script.FSpan = FSpan;
  script.FStmtOffset = FSpan.StartPos;
  script.Processor().ExecuteStatement(FSQL, FStatementType, omit, breakExec, FParams ? FParams.get() : nullptr);
}

TDAStatement& TDAStatements::Items(int index) const {
  // Negative or too-large indexes raise EArgumentError instead of reading outside the vector.
  if (index < 0 || index >= Count()) throw EArgumentError(Format("List index out of bounds (%d)", {index}));
  return *FItems[static_cast<std::size_t>(index)];
}

TDAStatement& TDAStatements::CreateStatement(int statementType, bool omit, const TScriptSpan& span, std::string sql) {
  FItems.push_back(std::make_unique<TDAStatement>(*this, statementType, omit, span, std::move(sql)));
  return *FItems.back();
}

// ---- TDAScriptProcessor ---------------------------------------------------------------------

TDAScriptProcessor::TDAScriptProcessor(TDAScript& owner) : FOwner(owner), FCurrDelimiter(owner.Delimiter()) {}

TDAScriptProcessor::~TDAScriptProcessor() = default;

TSQLParserClass TDAScriptProcessor::GetParserClass() { AssertionFailure(__FILE__, __LINE__, "Should be overriden"); }

bool TDAScriptProcessor::SetProp(int /*prop*/, const Variant& /*value*/) { AssertionFailure(__FILE__, __LINE__); }

bool TDAScriptProcessor::GetProp(int /*prop*/, Variant& /*value*/) { AssertionFailure(__FILE__, __LINE__); }

// The base hook leaves the statement type and omit unchanged.
void TDAScriptProcessor::CheckLexem(int /*code*/, std::string_view /*text*/, int& /*statementType*/,
                                    bool& /*omit*/) {}

bool TDAScriptProcessor::CanOptimize(const std::string& sql, int /*statementType*/) {
  // Example: a buffer of 65000 bytes and a statement of 600 bytes reach 65600, so this answers
  // false and ExecuteStatement flushes before buffering.
  return sql.size() + FOwner.FBuffer.size() < MaxJoinedLength;
}

void TDAScriptProcessor::DoBeforeStatementExecute(std::string& /*sql*/, int statementType, bool& omit) {
  // A statement holding only comments is never sent to the server.
  if (statementType == stScriptComments) omit = true;
}

void TDAScriptProcessor::CreateStatement(int statementType, bool omit, const TScriptSpan& span,
                                         const std::string& sql) {
  // The list is created on demand while Statements() populates it.
  if (!FOwner.FStatements) FOwner.FStatements = std::make_unique<TDAStatements>(FOwner);
  FOwner.FStatements->CreateStatement(statementType, omit, span, sql);
}

void TDAScriptProcessor::BreakExec() {
  // The flag is set before FreeParser so that a step running on another thread drops the parser
  // when it ends.
  FDropAsked.store(true, std::memory_order_release);
  FreeParser();
}

void TDAScriptProcessor::FreeParser() {
  // While a step runs, only the flag is set; the lexer is left alone until TStepEnd in
  // ExecuteNext.
  std::lock_guard<std::mutex> guard(FStateLock);
  if (FStepRunning) {
    FDropAsked.store(true, std::memory_order_release);
    return;
  }
  DropParserIfAsked();
  FParser.reset();
}

void TDAScriptProcessor::DropParserIfAsked() {
  // exchange clears the flag, so one request resets the parser and the script's offsets once.
  if (!FDropAsked.exchange(false, std::memory_order_acq_rel)) return;
  FParser.reset();
  FOwner.FStmtOffset = 0;
  FOwner.FSpan = TScriptSpan();
}

TSQLParser& TDAScriptProcessor::CheckParser() {
  if (FParser) return *FParser;
  const TSQLParserClass cls = GetParserClass();
  FCheckUtf8 = false;
  if (TStream* s = FOwner.FStream) {
    // Up to three bytes are peeked and the position restored, so the decoder or parser reads the
    // stream from where it stood, mark included.
    const std::int64_t start = s->Position();
    unsigned char bom[3] = {};
    const std::int64_t n = s->Read(bom, 3);
    s->SetPosition(start);
    const bool le = n >= 2 && bom[0] == 0xFF && bom[1] == 0xFE;
    const bool be = n >= 2 && bom[0] == 0xFE && bom[1] == 0xFF;
    // UTF-16 is decoded whole into UTF-8 text. A UTF-8 mark switches on the per-statement
    // validation in SplitNext; streams without a mark are parsed as they are, unchecked.
    if (le || be) {
      FParser = cls.Create(DecodeUtf16(*s, be));
    } else {
      FCheckUtf8 = n == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF;
      FParser = cls.Create(*s);
    }
  } else {
    FParser = cls.Create(FOwner.ScriptText());
  }
  // Blanks and comments stay lexemes because the splitter copies them into the statement and uses
  // blanks for line starts; case and quoted strings are kept intact.
  FParser->SetOmitBlank(false);
  FParser->SetOmitComment(false);
  FParser->SetUppered(false);
  FParser->SetQuotedString(true);
  FParser->SetAdvancedStringParsing(true);
  return *FParser;
}

bool TDAScriptProcessor::ExecuteNext() {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // FStepRunning makes a concurrent FreeParser only set the drop flag.
    FStepRunning = true;
  }
  struct TStepEnd {
    TDAScriptProcessor& P;
    bool Result = false;
    // TStepEnd also runs when the step throws. A false result (end, stop or error) drops the
    // parser, so the next step starts reading from the beginning; a drop asked during the step is
    // honoured here.
    ~TStepEnd() {
      std::lock_guard<std::mutex> guard(P.FStateLock);
      P.FStepRunning = false;
      if (!Result) P.FParser.reset();
      P.DropParserIfAsked();
    }
  } end{*this};
  // The prebuilt list is used only when it exists, is not being filled, and no stream is open;
  // otherwise the text is split lexeme by lexeme.
  if (FOwner.FStatements && !FStatementsPopulating && !FOwner.FStream)
    end.Result = ExecuteListed();
  else
    end.Result = SplitNext();
  return end.Result && !FOwner.BreakRequested();
}

bool TDAScriptProcessor::ExecuteListed() {
  // -1 means start from the first statement; after the last one the index goes back to -1 and
  // false is returned, so the next run starts over.
  const int idx = FCurrentStatementIdx < 0 ? 0 : FCurrentStatementIdx;
  if (idx >= FOwner.FStatements->Count()) {
    FCurrentStatementIdx = -1;
    return false;
  }
  TDAStatement& st = FOwner.FStatements->Items(idx);
  FCurrentStatementIdx = idx + 1;
  FOwner.FSpan = st.Span();
  FOwner.FStmtOffset = st.StartPos();
  FOwner.FErrorOffset = 0;
  bool omit = st.Omit();
  bool stop = false;
  ExecuteStatement(st.SQL(), st.StatementType(), omit, stop, st.HasParams() ? &st.Params() : nullptr);
  // An omitted statement always lets the run go on; otherwise only a stop ends it.
  return omit || !stop;
}

bool TDAScriptProcessor::SplitNext() {
  TSQLParser& p = CheckParser();
  TDAScript& s = FOwner;
  // The outer loop goes on when a piece yields no text, for example only blanks before a
  // delimiter, and reads the next piece.
  for (;;) {
    FSQL.clear();
    FNewDelimiter.clear();
    int type = stScriptOrdinary;
    bool omit = false;
    FDelimiterState = dsNone;
    s.FErrorOffset = 0;
    TScriptSpan span;
    span.StartPos = p.CurrPos();
    span.StartLine = p.CurrLine();
    span.StartOffset = p.CurrCol();
    Reset();
    // Under the script's own delimiter, statements IsSpecificSQL marks (such as blocks) are not
    // ended by it; under a delimiter set by a DELIMITER command, every statement is.
    const bool defaultDelimiter = FCurrDelimiter == s.FDelimiter;
    const std::string delimiter = FCurrDelimiter;
    bool lineStart = p.CurrCol() == 0;
    bool onlyComments = true;
    bool executableComment = false;
    bool atEnd = false;
    std::size_t runStart = 0;  // where the run of adjacent plain lexemes began
    std::size_t cut = 0;       // bytes of the delimiter at the end of FSQL
    for (;;) {
      int code;
      std::string_view text;
      char unknown = 0;
      try {
        code = p.GetNextToken();
        text = p.LexemView();
      } catch (const EParserError& e) {
        // A control byte: plain text to the splitter, the server judges it.
        const std::string& m = e.Message();
        // The last four characters of the parser's message are parsed as a hex code, and that byte
        // goes on as a one-byte symbol; a shorter message gives '?'.
        unknown = m.size() >= 4 ? static_cast<char>(std::stoi(m.substr(m.size() - 4), nullptr, 16)) : '?';
        code = lcSymbol;
        text = std::string_view(&unknown, 1);
      }
      if (code == lcEnd) {
        atEnd = true;
        // At the end of the script, an unfinished DELIMITER command still takes effect.
        if (FDelimiterState == dsValue || FDelimiterState == dsBlank || FDelimiterState == dsDelimiter)
          FDelimiterState = dsSet;
        break;
      }
      const bool blank = code == lcBlank;
      const bool comment = code == lcComment;
      const bool breakInside = (blank || comment) && text.find_first_of("\r\n") != std::string_view::npos;

      if (FDelimiterState != dsNone) {
        // The DELIMITER command: its value is what follows the blank.
        bool ends = false;
        // After the keyword, a blank with a line break ends the command with no value, a blank
        // without one waits for the value, comments are skipped, and anything else shows the word
        // was a name.
        if (FDelimiterState == dsDelimiter) {
          if (blank)
            FDelimiterState = breakInside ? dsSet : dsBlank;
          else if (comment)
            ;
          else {
            FDelimiterState = dsNone;  // "delimiter" used as a name
            type = stScriptOrdinary;
          }
        } else if (FDelimiterState == dsBlank) {
          if (blank && breakInside) {
            FDelimiterState = dsSet;
          } else if (!blank) {
            FDelimiterState = dsValue;
            FNewDelimiter.append(text);
          }
        } else if (FDelimiterState == dsValue) {
          // The value grows lexeme by lexeme. It ends at a blank when IsBlankEndsDelimeter, or
          // else when it ends with the current delimiter, which is then stripped. With ";"
          // current, "DELIMITER $$;" sets "$$".
          if (blank && IsBlankEndsDelimeter()) {
            FDelimiterState = dsSet;
            ends = true;
          } else {
            FNewDelimiter.append(text);
            if (!IsBlankEndsDelimeter() && FNewDelimiter.size() >= delimiter.size() &&
                FNewDelimiter.ends_with(delimiter)) {
              FNewDelimiter.resize(FNewDelimiter.size() - delimiter.size());
              FDelimiterState = dsSet;
            }
          }
        }
        if (FDelimiterState == dsSet) {
          // The lexeme that closed the command joins its text unless it is a blank.
          if (!ends && !blank) FSQL.append(text);
          break;
        }
        if (FDelimiterState != dsNone) {
          FSQL.append(text);
          continue;
        }
      }

      // The span start moves past leading blanks, and lineStart stays true if any skipped blank
      // held a line break.
      if (blank && FSQL.empty()) {
        // Leading blanks are not part of the statement.
        span.StartPos = p.CurrPos();
        span.StartLine = p.CurrLine();
        span.StartOffset = p.CurrCol();
        lineStart = breakInside || lineStart;
        continue;
      }
      // Whether this lexeme began a line; the "/" rule below needs it.
      const bool wasLineStart = lineStart;
      lineStart = breakInside;
      if (comment) {
        // An executable comment keeps a comment-only statement from being typed as comments and so
        // from being omitted.
        if (IsExecutableComment(text)) executableComment = true;
      } else if (!blank) {
        onlyComments = false;
      }
      CheckLexem(code, text, type, omit);
      // If CheckLexem has just seen the DELIMITER keyword, the keyword goes into the text without
      // a delimiter check.
      if (FDelimiterState == dsDelimiter) {
        FSQL.append(text);
        continue;
      }
      FSQL.append(text);
      // Strings and quoted names hold no delimiter.
      const bool quoted = code == lcString || (!text.empty() && (text[0] == '`' || text[0] == '"' || text[0] == '\''));
      // runStart bounds the delimiter search to the adjacent plain lexemes after the last blank,
      // comment or quoted lexeme. Example with delimiter "$$": the lexemes "$" and "$" form a run
      // of 2 ending in "$$", so the statement is cut.
      if (blank || comment || quoted) {
        runStart = FSQL.size();
        continue;
      }
      // The last byte first: most lexemes end in no delimiter.
      if (FSQL.size() - runStart >= delimiter.size() && FSQL.back() == delimiter.back() &&
          FSQL.ends_with(delimiter) && (!defaultDelimiter || !IsSpecificSQL(type))) {
        cut = delimiter.size();
        break;
      }
      if (defaultDelimiter && wasLineStart && text == "/" && !IsSpecificSQL(type)) {
        // "/" alone on its line ends the statement.
        int next;
        try {
          // The peeked token is pushed back with Back(), so the loop reads it again; the "/" is
          // alone when the script ends after it or a blank with a line break follows it.
          next = p.GetNextToken();
        } catch (const EParserError&) {
          next = lcSymbol;  // read again (and passed over) by the loop
        }
        const bool alone = next == lcEnd || (next == lcBlank && p.LexemView().find_first_of("\r\n") != std::string_view::npos);
        p.Back();
        if (alone) {
          cut = 1;
          break;
        }
      }
      // GetReady lets the processor end a statement on a lexeme of its own choice; nothing is cut
      // then.
      if (GetReady(code)) break;
    }

    // A DELIMITER command is always omitted; an empty value keeps the current delimiter.
    if (FDelimiterState == dsSet) {
      omit = true;
      type = stScriptDelimiter;
      if (!FNewDelimiter.empty()) FCurrDelimiter = FNewDelimiter;
    } else {
      // The delimiter bytes, and then any trailing blanks, are removed.
      FSQL.resize(FSQL.size() - cut);
      while (!FSQL.empty() && IsBlankByte(FSQL.back())) FSQL.pop_back();
      if (type == stScriptOrdinary && onlyComments && !executableComment && !FSQL.empty()) type = stScriptComments;
    }
    // The span end comes from the final text. A statement starting at column 4 as "SELECT 1" ends
    // at offset 12; "a\r\nbc" ends at offset 5 - 3 = 2 on the next line.
    span.EndPos = span.StartPos + static_cast<std::int64_t>(FSQL.size());
    std::int64_t lines = 0, lastBreakEnd = -1;
    CountBreaks(FSQL, lines, lastBreakEnd);
    span.EndLine = span.StartLine + lines;
    span.EndOffset = lastBreakEnd < 0 ? span.StartOffset + static_cast<std::int64_t>(FSQL.size())
                                      : static_cast<std::int64_t>(FSQL.size()) - lastBreakEnd;
    s.FSpan = span;
    s.FStmtOffset = span.StartPos;
    if (!FSQL.empty()) {
      // The bad byte is reported by its offset in the stream: the statement's start plus the
      // byte's position in the text.
      if (FCheckUtf8) {
        const std::int64_t bad = InvalidUtf8At(FSQL);
        if (bad >= 0) InvalidText(span.StartPos + bad);
      }
      bool stop = false;
      ExecuteStatement(FSQL, type, omit, stop, nullptr);
      // After the run, the offset points past this statement, at the parser's position.
      s.FStmtOffset = p.CurrPos();
      return omit || !stop;
    }
    if (atEnd) return false;
  }
}

void TDAScriptProcessor::ExecuteStatement(const std::string& sql, int statementType, bool& omit, bool& breakExec,
                                          TDAParams* params) {
  breakExec = false;
  // While populating, the statement is only recorded, with no macro expansion, events or
  // execution.
  if (FStatementsPopulating) {
    CreateStatement(statementType, omit, FOwner.FSpan, sql);
    return;
  }
  if (sql.empty()) return;
  TDAScript& s = FOwner;
  std::string text = sql;
  // Macros are expanded before BeforeExecute, so the handler sees and may change the expanded
  // text.
  s.FMacros->Expand(text);
  if (s.BeforeExecute) s.BeforeExecute(s, text, omit);
  DoBeforeStatementExecute(text, statementType, omit);
  if (omit) return;
  // Joinable statements are buffered, separated by the delimiter and CR LF. FBuffer and FBuffered
  // grow together, one entry per statement, which Flush relies on to map a failure back to a
  // statement.
  if (s.FUseOptimization && s.FAllowOptimization && IsJoinable(text, statementType)) {
    if (!CanOptimize(text, statementType)) s.Flush(breakExec);
    if (breakExec) return;
    if (!s.FBuffer.empty()) s.FBuffer += s.FDelimiter + "\r\n";
    s.FBuffer += text;
    // The extra "\n" puts the next delimiter on its own line, outside any line comment.
    if (LastLineMayComment(text)) s.FBuffer += "\n";
    s.FBuffered.push_back({std::move(text), statementType, s.FSpan});
    return;
  }
  // A statement that is not joined flushes the buffered ones first, so statements still run in
  // script order.
  if (s.FUseOptimization && s.FAllowOptimization) {
    s.Flush(breakExec);
    if (breakExec) return;
  }
  const bool ok = s.InternalExecute(text, breakExec, params, s.FSpan);
  s.FinishStatement(text, statementType, ok);
}

// ---- TDAScript ------------------------------------------------------------------------------

TDAScript::TDAScript() : FMacros(std::make_unique<TScriptMacros>()) {
  // The command exists from construction on, so the connection, transaction and debug setters can
  // delegate to it.
  FSQL.SetOnChange([this](TStrings&) { SQLChanged(); });
  RecreateCommand();
}

TDAScript::~TDAScript() {
  if (FDataSet) FDataSet->RemoveFreeNotification(*this);
}

// Parameter checking is off (RunText turns it on per statement), macros are locked because the
// script expands them itself, and the empty line break sends the single line unchanged.
void TDAScript::RecreateCommand() {
  FCommand = CreateCommand();
  FCommand->SetAutoCommit(FAutoCommit);
  FCommand->SetParamCheck(false);
  FCommand->SetLockMacros(true);
  FCommand->SQL().SetLineBreak("");
}

std::unique_ptr<TCustomDASQL> TDAScript::CreateCommand() { return std::make_unique<TCustomDASQL>(); }

TDAScriptProcessorClass TDAScript::GetProcessorClass() { return FProcessorClass; }

void TDAScript::CheckProcessor() {
  const TDAScriptProcessorClass cls = GetProcessorClass();
  // The processor is reused only while it is of the current processor class; a new one also resets
  // the parser class of both macro sets.
  if (FProcessor && cls.IsClassOf(*FProcessor)) return;
  SetProcessor(cls.Create(*this));
}

void TDAScript::SetProcessor(std::unique_ptr<TDAScriptProcessor> value) {
  FProcessor = std::move(value);
  if (FProcessor) {
    const TSQLParserClass cls = FProcessor->GetParserClass();
    FMacros->SetParserClass(cls);
    FCommand->Macros().SetParserClass(cls);
  }
}

TDAScriptProcessor& TDAScript::Processor() {
  CheckProcessor();
  return *FProcessor;
}

void TDAScript::SetSQLText(const std::string& text) {
  // The text is kept as given (line breaks and all): the list would join its
  // lines with CR LF, which would change string literals spanning lines.
  FExactText = text;
  FSettingText = true;
  // TReset clears FSettingText even if SetText throws.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FSettingText};
  FChanged = false;
  FSQL.SetText(text);
  // SetText raises no change when the lines are the same, so SQLChanged is called here to make the
  // exact text take effect.
  if (!FChanged) SQLChanged();  // the same lines, maybe other line breaks
}

void TDAScript::SetSQL(const TStrings& value) {
  // Assigning only on a text difference avoids discarding the lexer and the statement list for
  // nothing.
  if (value.Text() != FSQL.Text()) FSQL.Assign(value);
}

void TDAScript::SQLChanged() {
  FChanged = true;
  if (!FSettingText) FExactText.reset();
  // Macros are rescanned from the new text, and then the lexer and the statement list over the old
  // text are dropped.
  FMacros->Scan(ScriptText());
  // The lexer over the old text goes; a run in progress is not stopped.
  if (FProcessor) FProcessor->BreakExec();
  FStatements.reset();
  FSQLActual = true;
}

std::string TDAScript::ScriptText() const {
  // Trailing blank bytes are trimmed, so a script ending in line breaks yields no empty last
  // piece.
  std::string text = FExactText ? *FExactText : FSQL.Text();
  while (!text.empty() && IsBlankByte(text.back())) text.pop_back();
  return text;
}

bool TDAScript::Debug() const { return FCommand->Debug(); }
void TDAScript::SetDebug(bool value) { FCommand->SetDebug(value); }
TCustomDAConnection* TDAScript::Connection() const { return FCommand->Connection(); }
void TDAScript::SetConnection(TCustomDAConnection* value) { FCommand->SetConnection(value); }
TDATransaction* TDAScript::Transaction() const { return FCommand->Transaction(); }
void TDAScript::SetTransaction(TDATransaction* value) { FCommand->SetTransaction(value); }
TDAParams& TDAScript::Params() { return FDataSet ? FDataSet->Params() : FCommand->Params(); }

void TDAScript::SetAutoCommit(bool value) {
  FAutoCommit = value;
  FCommand->SetAutoCommit(value);
}

void TDAScript::SetDataSet(TCustomDADataSet* value) {
  if (value == FDataSet) return;
  if (FDataSet) FDataSet->RemoveFreeNotification(*this);
  FDataSet = value;
  // With the free notification, Notification clears FDataSet when the data set is destroyed.
  if (FDataSet) FDataSet->FreeNotification(*this);
}

void TDAScript::Notification(TComponent& component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && &component == FDataSet) FDataSet = nullptr;
}

TCustomDAConnection* TDAScript::UsedConnection() const {
  if (FDataSet) return FDataSet->UsedConnection();
  return FCommand->Connection();
}

// The error offset defaults to the start of the failing statement.
void TDAScript::CalculateErrorOffset(const std::exception& /*e*/) { FErrorOffset = FStmtOffset; }

TDAStatements& TDAScript::Statements() {
  if (!FStatements) {
    CheckProcessor();
    TDAScriptProcessor& p = *FProcessor;
    p.FreeParser();
    // Populating mode makes ExecuteStatement record statements instead of running them;
    // TPopulating ends it and frees the lexer even on a throw, and a list left half-built by an
    // error is discarded.
    FStatements = std::make_unique<TDAStatements>(*this);
    p.SetStatementsPopulating(true);
    p.SetCurrDelimiter(FDelimiter);
    struct TPopulating {
      TDAScriptProcessor& P;
      ~TPopulating() {
        P.SetStatementsPopulating(false);
        P.FreeParser();
      }
    } populating{p};
    try {
      while (p.ExecuteNext()) {
      }
    } catch (...) {
      FStatements.reset();
      throw;
    }
  }
  return *FStatements;
}

void TDAScript::Execute() {
  FBreakExecution.store(false, std::memory_order_release);
  CheckProcessor();
  TDAScriptProcessor& p = *FProcessor;
  FBuffer.clear();
  FBuffered.clear();
  std::optional<TDAConnectionUse> use;
  // No connection is needed while the list is only being populated.
  if (!p.StatementsPopulating()) {
    TCustomDAConnection* c = UsedConnection();
    if (!c) throw EDatabaseError("Connection is not defined");
    if (!FNoPreconnect) use.emplace(*c);
  }
  struct TRun {
    TDAScript& S;
    ~TRun() {
      S.FAllowOptimization = false;
      S.FBuffer.clear();
      S.FBuffered.clear();
      S.FProcessor->FreeParser();
      if (S.FDataSet) S.FDataSet->EnableControls();
    }
  };
  // Data-aware controls are disabled for the run; TRun re-enables them and clears the buffers even
  // when the run throws.
  if (FDataSet) FDataSet->DisableControls();
  TRun run{*this};
  TFlagScope executing(FExecuting);
  FAllowOptimization = true;
  p.SetCurrDelimiter(FDelimiter);
  p.SetCurrentStatementIdx(-1);
  while (!BreakRequested())
    if (!ExecuteNext()) break;
  // After a break the buffered statements are not sent; TRun discards them.
  if (!BreakRequested()) {
    bool stop = false;
    Flush(stop);
  }
}

bool TDAScript::ExecuteNext() {
  CheckProcessor();
  // Outside Execute a break stops the step it meets; an older one (which
  // already dropped the lexer) does not stop this step.
  if (!FExecuting) FBreakExecution.store(false, std::memory_order_release);
  return FProcessor->ExecuteNext();
}

void TDAScript::BreakExec() {
  FBreakExecution.store(true, std::memory_order_release);
  if (FProcessor) FProcessor->BreakExec();
}

void TDAScript::ExecuteStream(TStream& stream) {
  // TDetach closes the stream even when Execute throws.
  Open(stream);
  struct TDetach {
    TDAScript& S;
    ~TDetach() { S.Close(); }
  } detach{*this};
  Execute();
}

void TDAScript::ExecuteFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead);
  ExecuteStream(file);
}

void TDAScript::Open(TStream& stream) {
  // Switching to a stream drops the lexer and the list built from the text.
  if (FProcessor) FProcessor->FreeParser();
  FStatements.reset();
  FStream = &stream;
}

void TDAScript::Close() {
  if (FProcessor) FProcessor->FreeParser();
  FStream = nullptr;
}

std::string TDAScript::GetSQLText(std::int64_t startLine, std::int64_t endLine, std::int64_t startOffset,
                                  std::int64_t endOffset, std::int64_t length) const {
  std::string out;
  // length is only a capacity hint; the result's size comes from the offsets.
  if (length > 0) out.reserve(static_cast<std::size_t>(length));
  const std::int64_t count = FSQL.Count();
  // Lines from startLine to endLine, cut at startOffset on the first and endOffset on the last,
  // joined by CR LF. With lines "ab" and "cdef", (0, 1, 1, 2) gives "b\r\ncd".
  for (std::int64_t i = std::max<std::int64_t>(startLine, 0); i <= endLine && i < count; ++i) {
    const std::string& line = FSQL[static_cast<int>(i)];
    std::size_t from = 0, to = line.size();
    if (i == startLine) from = std::min(line.size(), static_cast<std::size_t>(std::max<std::int64_t>(startOffset, 0)));
    if (i == endLine) to = std::min(line.size(), static_cast<std::size_t>(std::max<std::int64_t>(endOffset, 0)));
    if (i > startLine) out += "\r\n";
    if (to > from) out.append(line, from, to - from);
  }
  return out;
}

void TDAScript::AssignTo(TDAScript& dest) const {
  // Only the connection, text, debug flag, macros and delimiter are copied.
  dest.SetConnection(Connection());
  dest.FSQL.Assign(FSQL);
  dest.SetDebug(Debug());
  dest.FMacros->Assign(*FMacros);
  dest.FDelimiter = FDelimiter;
}

void TDAScript::SetCommandText(TCustomDASQL& command, const std::string& sql) {
  command.SetLockMacros(true);
  TStringList& list = command.SQL();
  // The whole statement is one list entry with an empty line break, so the command sends it byte
  // for byte.
  list.SetLineBreak("");
  list.BeginUpdate();
  list.Clear();
  list.Add(sql);
  list.EndUpdate();
}

void TDAScript::RunText(const std::string& sql, TDAParams* params) {
  TCustomDASQL& command = FDataSet ? FDataSet->Command() : *FCommand;
  const bool withParams = params && params->Count() > 0;
  // Parameter checking is on only when parameters were given; they are copied by name into the
  // command's matching ones, and names with no match are ignored.
  if (command.ParamCheck() != withParams) command.SetParamCheck(withParams);
  // A statement without parameters is not scanned for markers again.
  command.SetLockScanParams(!withParams);
  SetCommandText(command, sql);
  if (withParams)
    for (int i = 0; i < params->Count(); ++i)
      if (TDAParam* target = command.FindParam((*params)[i].Name())) target->Assign((*params)[i]);
  if (FDataSet) {
    // The script's debug flag applies to the data set only for this run; TRestore puts the data
    // set's own flag back, even on a throw.
    const bool debug = FDataSet->Debug();
    FDataSet->SetDebug(Debug());
    struct TRestore {
      TCustomDADataSet& D;
      bool Debug;
      ~TRestore() { D.SetDebug(Debug); }
    } restore{*FDataSet, debug};
    FDataSet->Execute();
  } else {
    FCommand->Execute();
  }
}

bool TDAScript::InternalExecute(const std::string& sql, bool& breakExec, TDAParams* params, const TScriptSpan& span) {
  try {
    RunText(sql, params);
    return true;
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception&) {
    HandleError(sql, span, breakExec);
    return false;
  }
}

bool TDAScript::HandleError(const std::string& sql, const TScriptSpan& span, bool& breakExec) {
  // It must be called inside a catch handler, since it takes the exception in flight.
  const std::exception_ptr error = std::current_exception();
  FSpan = span;
  FStmtOffset = span.StartPos;
  // Without an OnError handler, the action stays eaException.
  TErrorAction action = eaException;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    CalculateErrorOffset(e);
    if (OnError) OnError(*this, e, sql, action);
  }
  switch (action) {
    // eaAbort ends the run without raising: both the caller's flag and the script's break flag are
    // set.
    case eaAbort:
      breakExec = true;
      FBreakExecution.store(true, std::memory_order_release);
      return false;
    case eaFail:
      std::rethrow_exception(error);
    case eaException:
      // Under eaException, the exception hook may absorb the error; if it does not, the error is
      // raised again.
      if (!CallHandleExceptionHook(error)) std::rethrow_exception(error);
      return true;
    case eaContinue:
      return true;
  }
  return true;
}

void TDAScript::FinishStatement(std::string& sql, int statementType, bool ok) {
  // The after-execute hook runs for every statement; AfterExecute runs only for one that
  // succeeded.
  FProcessor->DoAfterStatementExecute(sql, statementType);
  if (ok && AfterExecute) AfterExecute(*this, sql);
}

void TDAScript::Flush(bool& breakExec) {
  while (!FBuffered.empty()) {
    // The batch and the text are moved out before running, so the statements after a failure can
    // be buffered again and the loop sends them.
    std::vector<TBuffered> batch = std::move(FBuffered);
    std::string text = std::move(FBuffer);
    FBuffered.clear();
    FBuffer.clear();
    const TScriptSpan saved = FSpan;
    try {
      RunText(text, nullptr);
    } catch (const EAbort&) {
      throw;
    } catch (const std::exception&) {
      const TCustomDASQL& command = FDataSet ? FDataSet->Command() : *FCommand;
      // ExecutedInBatch tells how many statements of the request ran before the error.
      int ran = FProcessor->ExecutedInBatch(const_cast<TCustomDASQL&>(command));
      const int count = static_cast<int>(batch.size());
      // A count outside the batch is reported as one error spanning the whole request.
      if (ran < 0 || ran >= count) {
        // Which one failed is not known: the request counts as one.
        TScriptSpan span = batch.front().Span;
        span.EndPos = batch.back().Span.EndPos;
        span.EndLine = batch.back().Span.EndLine;
        span.EndOffset = batch.back().Span.EndOffset;
        HandleError(text, span, breakExec);
        return;
      }
      // Example: a batch of 5 with ran = 2 finishes statements 0 and 1 as succeeded, reports
      // statement 2 as failed, and buffers statements 3 and 4 again.
      for (int i = 0; i < ran; ++i) FinishStatement(batch[i].SQL, batch[i].StatementType, true);
      TBuffered& failed = batch[static_cast<std::size_t>(ran)];
      const bool goOn = HandleError(failed.SQL, failed.Span, breakExec);
      FProcessor->DoAfterStatementExecute(failed.SQL, failed.StatementType);
      // FSpan is restored after HandleError changed it to the failing statement's span.
      FSpan = saved;
      if (!goOn) return;
      // The statements after the failing one were not run: send them again.
      for (std::size_t i = static_cast<std::size_t>(ran) + 1; i < batch.size(); ++i) {
        if (!FBuffer.empty()) FBuffer += FDelimiter + "\r\n";
        FBuffer += batch[i].SQL;
        if (LastLineMayComment(batch[i].SQL)) FBuffer += "\n";
        FBuffered.push_back(std::move(batch[i]));
      }
      continue;
    }
    for (TBuffered& b : batch) FinishStatement(b.SQL, b.StatementType, true);
  }
}

}  // namespace lumo
