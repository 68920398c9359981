// The MySQL rules of the script executor: statement classification, block
// counting in routine bodies and the multi-statement conditions.
#include <lumokit/mysql/provider/MyScriptProcessor.h>

#include <array>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DBAccess.h>
#include <lumokit/core/Ascii.h>
#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/wire/MyParser.h>

namespace lumo {

namespace {

// Compares ASCII letters case-insensitively, so "function", "Function" and "FUNCTION" all match.
bool IsWord(std::string_view text, std::string_view word) noexcept { return SameTextAscii(text, word); }

template <std::size_t N>
bool IsOneOf(std::string_view text, const std::array<std::string_view, N>& words) noexcept {
  for (std::string_view w : words)
    if (IsWord(text, w)) return true;
  return false;
}

// After CREATE or ALTER, one of these words makes the statement a routine, whose body may contain
// the delimiter.
constexpr std::array<std::string_view, 4> DefinitionWords{"FUNCTION", "PROCEDURE", "TRIGGER", "EVENT"};
// Any of these words ends the search for a definition word: the statement creates or alters some
// other object.
constexpr std::array<std::string_view, 17> OtherObjectWords{
    "TABLE", "VIEW", "INDEX", "DATABASE", "SCHEMA", "USER", "ROLE", "SERVER", "SEQUENCE",
    "TABLESPACE", "UNIQUE", "FULLTEXT", "SPATIAL", "TEMPORARY", "LOGFILE", "INSTANCE", "PACKAGE"};
// After END, these words close constructs that were never counted as open, so that END does not
// lower the block count.
constexpr std::array<std::string_view, 4> NotBlockEnds{"IF", "LOOP", "WHILE", "REPEAT"};
constexpr std::array<std::string_view, 15> RowWords{"SELECT",  "SHOW",    "DESC",     "DESCRIBE", "EXPLAIN",
                                                    "WITH",    "CALL",    "VALUES",   "TABLE",    "HELP",
                                                    "CHECK",   "ANALYZE", "OPTIMIZE", "REPAIR",   "CHECKSUM"};
// Covers a prefix such as CREATE DEFINER=`u`@`h` SQL SECURITY INVOKER FUNCTION; past this many
// lexems, the search gives up.
constexpr int MaxDefinitionLexems = 12;

// The first word of `sql` after blanks, comments and "(".
std::string_view FirstWord(std::string_view sql) {
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++i;
    } else if (c == '#' || (c == '-' && i + 2 < n && sql[i + 1] == '-' && static_cast<unsigned char>(sql[i + 2]) <= ' ')) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*' && !(i + 2 < n && (sql[i + 2] == '!' || sql[i + 2] == 'M'))) {
      const std::size_t e = sql.find("*/", i + 2);
      // An unterminated comment consumes the rest of the text.
      i = e == std::string_view::npos ? n : e + 2;
    } else {
      break;
    }
  }
  // The word is the run of letters, digits and underscores that follows.
  std::size_t j = i;
  while (j < n && (IsAsciiUpper(AsciiUpper(sql[j])) || (sql[j] >= '0' && sql[j] <= '9') || sql[j] == '_')) ++j;
  return sql.substr(i, j - i);
}

// Returns nullptr when the script has no connection or the connection is not a MySQL one.
TMySQLConnection* MyConnectionOf(TDAScript& script) {
  TCustomDAConnection* c = TDAScriptUtils::UsedConnection(script);
  return c ? dynamic_cast<TMySQLConnection*>(c->IConnection()) : nullptr;
}

}  // namespace

TSQLParserClass TMyScriptProcessor::GetParserClass() { return ParserClassOf<TMyParser>(); }

void TMyScriptProcessor::Reset() {
  FFirstCode = 0;
  FLexemNo = 1;
  FBeginCount = 0;
  FPendingEnd = false;
  FFindDefinition = false;
  FBeginFirst = false;
}

// Blanks and comments are not counted as lexems. Example: CREATE PROCEDURE p() BEGIN IF x THEN SET
// y=1; END IF; END. PROCEDURE makes the statement a routine, BEGIN raises the count to 1, END IF
// leaves it at 1, and the lexem after the final END lowers it to 0.
void TMyScriptProcessor::CheckLexem(int code, std::string_view text, int& statementType, bool& /*omit*/) {
  if (code == lcBlank || code == lcComment) return;
  const bool routine = statementType == stScriptRoutine;
  bool caseCloses = false;
  // Only the lexem after END shows what END closed. When that lexem is CASE, it closes a CASE and
  // must not open another one.
  if (FPendingEnd) {
    FPendingEnd = false;
    if (!IsOneOf(text, NotBlockEnds)) {
      if (FBeginCount > 0) --FBeginCount;
      caseCloses = IsWord(text, "CASE");
    }
  }
  const int n = FLexemNo++;
  if (n == 1) {
    FFirstCode = code;
    if (code == lxDELIMITER) {
      SetDelimiterState(dsDelimiter);
      statementType = stScriptDelimiter;
    } else if (code == lxCREATE || code == lxALTER) {
      FFindDefinition = true;
    } else if (code == lxBEGIN) {
      FBeginFirst = true;
    }
    return;
  }
  if (FBeginFirst) {
    FBeginFirst = false;
    // BEGIN NOT opens a routine block with one level already open; a plain BEGIN stays an ordinary
    // statement.
    if (n == 2 && code == lxNOT) {
      statementType = stScriptRoutine;
      FBeginCount = 1;
    }
    return;
  }
  if (FFindDefinition) {
    if (IsOneOf(text, DefinitionWords) && code != lcString) {
      statementType = stScriptRoutine;
      FFindDefinition = false;
    } else if (IsOneOf(text, OtherObjectWords) || n > MaxDefinitionLexems) {
      FFindDefinition = false;
    }
    return;
  }
  // Text inside strings never opens or closes a block.
  if (!routine || code == lcString) return;
  if (code == lxBEGIN || (IsWord(text, "CASE") && !caseCloses))
    ++FBeginCount;
  else if (code == lxEND)
    FPendingEnd = true;
}

// While any block is open, or an END still waits for its next lexem, the delimiter does not end
// the statement. A trigger whose body has no BEGIN ends at its first delimiter.
bool TMyScriptProcessor::IsSpecificSQL(int statementType) {
  return statementType == stScriptRoutine && (FBeginCount > 0 || FPendingEnd);
}

bool TMyScriptProcessor::IsExecutableComment(std::string_view comment) {
  return comment.starts_with("/*!") || comment.starts_with("/*M!");
}

bool TMyScriptProcessor::CanOptimize(const std::string& sql, int statementType) {
  if (!TDAScriptProcessor::CanOptimize(sql, statementType)) return false;
  TMySQLConnection* c = MyConnectionOf(Owner());
  return c && c->IsClient41() && c->IsServer41() && c->MultiStatements();
}

bool TMyScriptProcessor::IsJoinable(const std::string& sql, int /*statementType*/) {
  // This check relies on FirstWord, so a statement that opens with an executable comment has an
  // empty first word and is never kept apart here.
  if (Owner().DataSet() && IsOneOf(FirstWord(sql), RowWords)) return false;
  TMySQLConnection* c = MyConnectionOf(Owner());
  return c && c->IsClient41() && c->IsServer41() && c->MultiStatements();
}

// Counts the per-statement entries of prStatementRowsAffected; returns -1 when the command or that
// array is absent.
int TMyScriptProcessor::ExecutedInBatch(TCustomDASQL& command) {
  TKxCommand* cmd = command.ICommand();
  if (!cmd) return -1;
  Variant list;
  if (!cmd->GetProp(prStatementRowsAffected, list) || !list.IsArray()) return -1;
  return static_cast<int>(list.AsArray().size());
}

TDAScriptProcessorClass MyScriptProcessorClass() {
  return LumoClassOf<TDAScriptProcessor, TMyScriptProcessor, TDAScript&>("TMyScriptProcessor");
}

}  // namespace lumo
