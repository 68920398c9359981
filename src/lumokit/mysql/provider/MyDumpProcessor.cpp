// The MySQL dump processor: session settings, object lists and the view
// test, structure, rows in their exact forms, routines, triggers and events.
#include <lumokit/mysql/provider/MyDumpProcessor.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/core/Streams.h>
#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include <lumokit/mysql/wire/MyClassesLiterals.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include <lumokit/mysql/wire/MySqlResultSet.h>

namespace lumo {

namespace {

// How a column's values are written.
enum class TValueKind : std::uint8_t { Number, Bit, Binary, Text };

// Decides how WriteRows writes a value. Numeric types are written bare, BIT as hex, and the string
// and blob types as binary only when their charset number is the binary one. Everything else,
// dates included, is written as quoted text.
TValueKind KindOf(const TMYSQL_FIELD& f) {
  switch (f.MyType) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return TValueKind::Number;
    case MYSQL_TYPE_BIT:
      return TValueKind::Bit;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_GEOMETRY:
      // Example: a VARBINARY column reports the binary charset number and becomes Binary; a
      // VARCHAR in a text charset becomes Text.
      return f.CharsetNr == MyBinaryCharsetNr ? TValueKind::Binary : TValueKind::Text;
    default:
      return TValueKind::Text;
  }
}

// A FLOAT, or a DOUBLE with a fixed number of decimals: its text is not
// the stored value's shortest exact form.
bool NeedsExactFloat(const TMYSQL_FIELD& f) {
  // FLOAT always qualifies. DOUBLE qualifies only when its Decimals value is below 31.
  return f.MyType == MYSQL_TYPE_FLOAT || (f.MyType == MYSQL_TYPE_DOUBLE && f.Decimals < 31);
}

// Digits, sign, point and exponent only (what a server writes for a number).
bool IsNumberText(std::string_view v) noexcept {
  // An empty value gives false, so an empty numeric value is quoted. Only the characters are
  // checked, not their order.
  if (v.empty()) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  return true;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // The output is resized once: two bytes for "0x" plus two hex digits per input byte. Example:
  // bytes 0x0A 0xFF append "0x0AFF". Empty input yields a bare "0x", which callers avoid by
  // writing '' instead.
  const std::size_t old = out.size();
  out.resize(old + 2 + 2 * bytes.size());
  char* d = out.data() + old;
  *d++ = '0';
  *d++ = 'x';
  for (unsigned char c : bytes) {
    *d++ = digits[c >> 4];
    *d++ = digits[c & 15];
  }
}

// Reserved words of MySQL and MariaDB: a name spelled so is always quoted.
constexpr std::string_view ReservedWords[] = {
    "ACCESSIBLE", "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "ASENSITIVE", "BEFORE", "BETWEEN",
    "BIGINT", "BINARY", "BLOB", "BOTH", "BY", "CALL", "CASCADE", "CASE", "CHANGE", "CHAR", "CHARACTER",
    "CHECK", "COLLATE", "COLUMN", "CONDITION", "CONSTRAINT", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CUBE",
    "CUME_DIST", "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR",
    "DATABASE", "DATABASES", "DAY_HOUR", "DAY_MICROSECOND", "DAY_MINUTE", "DAY_SECOND", "DEC", "DECIMAL",
    "DECLARE", "DEFAULT", "DELAYED", "DELETE", "DELETE_DOMAIN_ID", "DENSE_RANK", "DESC", "DESCRIBE",
    "DETERMINISTIC", "DISTINCT", "DISTINCTROW", "DIV", "DOUBLE", "DO_DOMAIN_IDS", "DROP", "DUAL", "EACH",
    "ELSE", "ELSEIF", "EMPTY", "ENCLOSED", "ESCAPED", "EXCEPT", "EXISTS", "EXIT", "EXPLAIN", "FALSE", "FETCH",
    "FIRST_VALUE", "FLOAT", "FLOAT4", "FLOAT8", "FOR", "FORCE", "FOREIGN", "FROM", "FULLTEXT", "FUNCTION",
    "GENERAL", "GENERATED", "GET", "GRANT", "GROUP", "GROUPING", "GROUPS", "HAVING", "HIGH_PRIORITY",
    "HOUR_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND", "IF", "IGNORE", "IGNORE_DOMAIN_IDS", "IGNORE_SERVER_IDS",
    "IN", "INDEX", "INFILE", "INNER", "INOUT", "INSENSITIVE", "INSERT", "INT", "INT1", "INT2", "INT3", "INT4",
    "INT8", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IO_AFTER_GTIDS", "IO_BEFORE_GTIDS", "IS", "ITERATE",
    "JOIN", "JSON_TABLE", "KEY", "KEYS", "KILL", "LAG", "LAST_VALUE", "LATERAL", "LEAD", "LEADING", "LEAVE",
    "LEFT", "LIKE", "LIMIT", "LINEAR", "LINES", "LOAD", "LOCALTIME", "LOCALTIMESTAMP", "LOCK", "LONG",
    "LONGBLOB", "LONGTEXT", "LOOP", "LOW_PRIORITY", "MASTER_BIND", "MASTER_HEARTBEAT_PERIOD",
    "MASTER_SSL_VERIFY_SERVER_CERT", "MATCH", "MAXVALUE", "MEDIUMBLOB", "MEDIUMINT", "MEDIUMTEXT", "MIDDLEINT",
    "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD", "MODIFIES", "NATURAL", "NOT", "NO_WRITE_TO_BINLOG",
    "NTH_VALUE", "NTILE", "NULL", "NUMERIC", "OF", "OFFSET", "ON", "OPTIMIZE", "OPTIMIZER_COSTS", "OPTION",
    "OPTIONALLY", "OR", "ORDER", "OUT", "OUTER", "OUTFILE", "OVER", "PAGE_CHECKSUM", "PARSE_VCOL_EXPR",
    "PARTITION", "PERCENT_RANK", "POSITION", "PRECISION", "PRIMARY", "PROCEDURE", "PURGE", "RANGE", "RANK",
    "READ", "READS", "READ_WRITE", "REAL", "RECURSIVE", "REFERENCES", "REF_SYSTEM_ID", "REGEXP", "RELEASE",
    "RENAME", "REPEAT", "REPLACE", "REQUIRE", "RESIGNAL", "RESTRICT", "RETURN", "RETURNING", "REVOKE", "RIGHT",
    "RLIKE", "ROW", "ROWS", "ROW_NUMBER", "SCHEMA", "SCHEMAS", "SECOND_MICROSECOND", "SELECT", "SENSITIVE",
    "SEPARATOR", "SET", "SHOW", "SIGNAL", "SLOW", "SMALLINT", "SPATIAL", "SPECIFIC", "SQL", "SQLEXCEPTION",
    "SQLSTATE", "SQLWARNING", "SQL_BIG_RESULT", "SQL_CALC_FOUND_ROWS", "SQL_SMALL_RESULT", "SSL", "STARTING",
    "STATS_AUTO_RECALC", "STATS_PERSISTENT", "STATS_SAMPLE_PAGES", "STORED", "STRAIGHT_JOIN", "SYSTEM", "TABLE",
    "TERMINATED", "THEN", "TINYBLOB", "TINYINT", "TINYTEXT", "TO", "TRAILING", "TRIGGER", "TRUE", "UNDO",
    "UNION", "UNIQUE", "UNLOCK", "UNSIGNED", "UPDATE", "USAGE", "USE", "USING", "UTC_DATE", "UTC_TIME",
    "UTC_TIMESTAMP", "VALUES", "VARBINARY", "VARCHAR", "VARCHARACTER", "VARYING", "VIRTUAL", "WHEN", "WHERE",
    "WHILE", "WINDOW", "WITH", "WRITE", "XOR", "YEAR_MONTH", "ZEROFILL"};

// Skips a quoted run starting at text[i] (its quote character); returns the
// index after its closing quote (a doubled quote stays inside; backslashes
// escape in strings, not in back-quoted names).
std::size_t SkipQuoted(std::string_view text, std::size_t i) {
  // q is the opening quote, which is also the closing one: ', " or `.
  const char q = text[i];
  for (++i; i < text.size(); ++i) {
    // A backslash skips the next character, except inside back-quoted names.
    if (q != '`' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      // A doubled quote is an escaped quote and stays inside the run. Example: 'it''s' scanned
      // from index 0 returns 7.
      if (i + 1 < text.size() && text[i + 1] == q)
        ++i;
      else
        return i + 1;
    }
  }
  // An unterminated run ends at the end of the text.
  return text.size();
}

bool IsWordChar(char c) noexcept {
  // Bytes from 0x80 up count as word characters, so multibyte UTF-8 names stay in one piece.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// One identifier (back-quoted or bare) at text[i]; returns its end.
std::size_t IdentifierEnd(std::string_view text, std::size_t i) {
  // Returns i unchanged when no identifier starts there; callers treat that as "no name".
  if (i < text.size() && text[i] == '`') return SkipQuoted(text, i);
  while (i < text.size() && IsWordChar(text[i])) ++i;
  return i;
}

// The views of `views` in an order where each follows the views its text
// names (back-quoted); a cycle keeps the list order.
template <class T>
std::vector<std::size_t> DependencyOrder(const std::vector<T>& views) {
  const std::size_t n = views.size();
  // deps[i] lists the views whose back-quoted name appears anywhere in view i's text. The search
  // is a plain substring search, n×n finds in all.
  std::vector<std::vector<std::size_t>> deps(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j && views[i].Text.find(views[j].QuotedObject) != std::string::npos) deps[i].push_back(j);
  std::vector<std::size_t> order;
  std::vector<bool> done(n, false);
  while (order.size() < n) {
    std::size_t pick = n;
    // Each round takes the first unfinished view whose dependencies are all done. Example: if A's
    // text names `B` and B names nothing, the order is B, A.
    for (std::size_t i = 0; i < n && pick == n; ++i) {
      if (done[i]) continue;
      if (std::all_of(deps[i].begin(), deps[i].end(), [&](std::size_t d) { return done[d]; })) pick = i;
    }
    // In a cycle no view qualifies, so the first unfinished one is taken in list order. Every
    // round therefore adds exactly one view.
    if (pick == n)
      for (std::size_t i = 0; i < n && pick == n; ++i)
        if (!done[i]) pick = i;
    done[pick] = true;
    order.push_back(pick);
  }
  return order;
}

}  // namespace

// ---- TMyDumpCursor -----------------------------------------------------------------------------

TMyDumpCursor::TMyDumpCursor(TMySQLConnection& connection, const std::string& sql)
    : FCommand(std::make_unique<TMySQLCommand>()) {
  TMySQLCommand& cmd = *FCommand;
  cmd.SetConnection(&connection);
  // Parameter scanning is off, so characters such as ':' in dump queries are sent as written.
  cmd.SetProp(prDisableParamScan, true);
  cmd.SetRequestResultset(true);
  cmd.SetSQL(sql);
  // The statement runs in the constructor. A statement without a result set (SET, COMMIT) leaves
  // FResult null, and Next then returns false at once.
  cmd.Execute();
  FResult = cmd.SQLResult();
  FAPI = connection.MySQLAPI();
  FSession = connection.MySQL();
  if (!FResult || !FAPI) return;
  FDirect = FAPI == MyAPIDirect;
  const std::uint32_t n = FAPI->mysql_num_fields(FResult);
  FFields.resize(n);
  // Field metadata is fetched once here. KindOf, IndexOf and the column lists read it from
  // FFields.
  for (std::uint32_t i = 0; i < n; ++i) FAPI->_mysql_fetch_field_direct(FResult, i, FFields[i], false);
  FValues.resize(n);
  FLengths.resize(n);
}

// Frees the result even when the caller stops before Next reaches the end.
TMyDumpCursor::~TMyDumpCursor() { FCommand->FreeSQLResult(); }

bool TMyDumpCursor::Next() {
  if (!FResult) return false;
  PMYSQL_ROW row = FAPI->_mysql_fetch_row(FResult);
  if (!row) {
    // A null row is either the end of the data or an error. Check raises the error; if it throws,
    // the destructor still frees the result.
    if (FAPI->mysql_errno(FSession) != 0) FCommand->Check();
    FCommand->FreeSQLResult();
    FResult = nullptr;
    return false;
  }
  const std::size_t count = FValues.size();
  if (FDirect) {
    const TMySqlBinds* binds = TMySQLAPIDirect::Row(row);
    // On the direct API, the values are pointers into the row's bind buffer, not copies. A bind
    // count that differs from the field count throws client error 2027.
    if (binds->Binds.size() != count) throw EMyError(2027, "Malformed packet");
    const auto* buffer = reinterpret_cast<const char*>(binds->Buffer);
    for (std::size_t i = 0; i < count; ++i) {
      const TMySqlBind& b = binds->Binds[i];
      FValues[i] = {buffer && !b.IsNull ? buffer + b.Offset : nullptr, static_cast<std::uint32_t>(b.Length), b.IsNull};
    }
    return true;
  }
  // On other APIs, the lengths are read per row because each row's values differ in size.
  FAPI->_mysql_fetch_lengths(FResult, FLengths);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    const bool null = FAPI->_mysql_fetch_value_is_null(row, n);
    FValues[i] = {null ? nullptr : FAPI->_mysql_fetch_value_ptr(FResult, row, n), FLengths[i], null};
  }
  return true;
}

// Returns the first field whose name matches in ASCII case-insensitive form, or -1.
int TMyDumpCursor::IndexOf(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < FFields.size(); ++i)
    if (SameTextAscii(FFields[i].Name, name)) return static_cast<int>(i);
  return -1;
}

// ---- TCustomMyDumpProcessor ----------------------------------------------------------------------

struct TCustomMyDumpProcessor::TSessionState {
  // Saved means time_zone and sql_mode were read and must be restored. Snapshot means a
  // transaction was started and must be committed.
  bool Saved = false;
  std::string TimeZone, SqlMode;
  bool Snapshot = false;
  std::string Isolation;
};

TCustomMyDumpProcessor::TCustomMyDumpProcessor(TDADump& owner) : TDADumpProcessor(owner) {}

TCustomMyDumpProcessor::~TCustomMyDumpProcessor() = default;

bool TCustomMyDumpProcessor::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prBackupTables: FBackupTables = value.AsBoolean(); return true;
    case prBackupViews: FBackupViews = value.AsBoolean(); return true;
    case prBackupData: FBackupData = value.AsBoolean(); return true;
    case prAddLock: FAddLock = value.AsBoolean(); return true;
    case prDisableKeys: FDisableKeys = value.AsBoolean(); return true;
    case prHexBlob: FHexBlob = value.AsBoolean(); return true;
    case prUseExtSyntax: FUseExtSyntax = value.AsBoolean(); return true;
    case prUseDelayedIns: FUseDelayedIns = value.AsBoolean(); return true;
    case prCommitBatchSize: FCommitBatchSize = value.AsInt32(); return true;
    case prInsertType: {
      const int v = value.AsInt32();
      // Rejects any value outside _itInsert.._itReplaceInto, since WriteRows switches on exactly
      // these.
      if (v < _itInsert || v > _itReplaceInto) throw EArgumentError(Format("Invalid insert type: %d", {v}));
      FInsertType = static_cast<_TMyInsertType>(v);
      return true;
    }
    case prMySQLFieldsAsString: FFieldsAsString = value.AsBoolean(); return true;
    case prBackupRoutines: FBackupRoutines = value.AsBoolean(); return true;
    case prBackupTriggers: FBackupTriggers = value.AsBoolean(); return true;
    case prBackupEvents: FBackupEvents = value.AsBoolean(); return true;
    case prSingleTransaction: FSingleTransaction = value.AsBoolean(); return true;
    case prDataCondition: FDataCondition = value.AsString(); return true;
    case prExtStatementSize: {
      const int v = value.AsInt32();
      // Extended INSERT statements may not be limited to under 1024 bytes.
      if (v < 1024) throw EArgumentError(Format("Invalid statement size: %d", {v}));
      FExtStatementSize = v;
      return true;
    }
    default: return TDADumpProcessor::SetProp(prop, value);
  }
}

bool TCustomMyDumpProcessor::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prBackupTables: value = FBackupTables; return true;
    case prBackupViews: value = FBackupViews; return true;
    case prBackupData: value = FBackupData; return true;
    case prAddLock: value = FAddLock; return true;
    case prDisableKeys: value = FDisableKeys; return true;
    case prHexBlob: value = FHexBlob; return true;
    case prUseExtSyntax: value = FUseExtSyntax; return true;
    case prUseDelayedIns: value = FUseDelayedIns; return true;
    case prCommitBatchSize: value = FCommitBatchSize; return true;
    case prInsertType: value = static_cast<std::int32_t>(FInsertType); return true;
    case prMySQLFieldsAsString: value = FFieldsAsString; return true;
    case prBackupRoutines: value = FBackupRoutines; return true;
    case prBackupTriggers: value = FBackupTriggers; return true;
    case prBackupEvents: value = FBackupEvents; return true;
    case prSingleTransaction: value = FSingleTransaction; return true;
    case prExtStatementSize: value = FExtStatementSize; return true;
    case prDataCondition: value = FDataCondition; return true;
    default: return TDADumpProcessor::GetProp(prop, value);
  }
}

bool TCustomMyDumpProcessor::IsReservedWord(std::string_view word) noexcept {
  // No reserved word is longer than 40 characters, which also bounds the 41-byte upper-case buffer
  // below.
  if (word.empty() || word.size() > 40) return false;
  char upper[41];
  for (std::size_t i = 0; i < word.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
  // std::binary_search requires ReservedWords to stay in ascending byte order; a new word must be
  // inserted at its sorted place.
  return std::binary_search(std::begin(ReservedWords), std::end(ReservedWords), std::string_view(upper, word.size()));
}

TMySQLConnection& TCustomMyDumpProcessor::MyConnection() {
  TCustomDAConnection* c = Owner().Connection();
  if (!c) throw EDatabaseError("Connection is not defined");
  // The component's inner connection must be a TMySQLConnection; the cursors and the charset
  // queries below need it.
  auto* my = dynamic_cast<TMySQLConnection*>(c->IConnection());
  if (!my) throw EDAError("The dump's connection is not a MySQL connection");
  return *my;
}

std::unique_ptr<TCustomDADataSet> TCustomMyDumpProcessor::CreateQuery() {
  std::unique_ptr<TCustomDADataSet> q = TDADumpProcessor::CreateQuery();
  // The dump reads each query once, forward only, so no record count or buffering is asked for.
  q->SetUniDirectional(true);
  q->Options().SetQueryRecCount(false);
  q->Options().SetLongStrings(false);
  return q;
}

std::string TCustomMyDumpProcessor::Literal(std::string_view value) {
  // Escaping follows the connection's backslash mode and the dump's charset.
  return EscapeAndQuoteStr(value, MyConnection().NeedBackslashes(), FCharset);
}

// Runs a statement only for its effect. The cursor frees any result when it goes out of scope.
void TCustomMyDumpProcessor::RunSession(const std::string& sql) { TMyDumpCursor run(MyConnection(), sql); }

std::string TCustomMyDumpProcessor::QuoteName(const std::string& name) {
  if (name.empty()) return name;
  TMySQLInfo info;
  std::string database, object;
  info.SplitObjectName(TrimView(name), database, object);
  const bool always = Owner().Options().QuoteNames();
  auto part = [&](const std::string& quoted) {
    const std::string bare = info.UnQuote(TrimView(quoted));
    if (always || bare.empty() || info.QuotesNeeded(bare) || IsReservedWord(bare))
      return TMySQLInfo::QuoteIdentifier(bare);
    return bare;
  };
  return database.empty() ? part(object) : part(database) + "." + part(object);
}

std::string TCustomMyDumpProcessor::LocalName(const std::string& name) {
  TMySQLInfo info;
  std::string database, object;
  info.SplitObjectName(TrimView(name), database, object);
  // The database prefix is dropped only when it equals the current database exactly
  // (case-sensitive); otherwise the name is returned untouched.
  if (database.empty() || info.UnQuote(TrimView(database)) != FCurrentDatabase) return name;
  return QuoteName(object);
}

void TCustomMyDumpProcessor::SplitName(const std::string& name, std::string& database, std::string& object) {
  TMySQLInfo info;
  info.SplitObjectName(TrimView(name), database, object);
  database = info.UnQuote(TrimView(database));
  object = info.UnQuote(TrimView(object));
  // An unqualified name belongs to the current database.
  if (database.empty()) database = FCurrentDatabase;
}

void TCustomMyDumpProcessor::BeginSession(TSessionState& state) {
  TMySQLConnection& c = MyConnection();
  {
    TMyDumpCursor cur(c, "SELECT @@session.time_zone, @@session.sql_mode");
    if (cur.Next()) {
      state.TimeZone = std::string(cur.Value(0));
      state.SqlMode = std::string(cur.Value(1));
      state.Saved = true;
    }
  }
  // The session reads in UTC with an empty sql_mode while dumping. This matches the
  // TIME_ZONE='+00:00' that AddSettings writes into the dump, so TIMESTAMP text restores to the
  // same instant.
  RunSession("SET time_zone = '+00:00', sql_mode = ''");
  if (!FSingleTransaction) return;
  // tx_isolation is tried first. When the server rejects it with a MySQL error,
  // transaction_isolation is read instead.
  try {
    TMyDumpCursor cur(c, "SELECT @@session.tx_isolation");
    if (cur.Next()) state.Isolation = std::string(cur.Value(0));
  } catch (const EMyError&) {
    TMyDumpCursor cur(c, "SELECT @@session.transaction_isolation");
    if (cur.Next()) state.Isolation = std::string(cur.Value(0));
  }
  // REPEATABLE READ plus a consistent snapshot makes every table read see the same point in time.
  RunSession("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  RunSession("START TRANSACTION WITH CONSISTENT SNAPSHOT");
  state.Snapshot = true;
}

// Never throws, so it can run in Backup's catch block without hiding the original error.
void TCustomMyDumpProcessor::EndSession(TSessionState& state) noexcept {
  try {
    if (state.Snapshot) RunSession("COMMIT");
    std::string level = state.Isolation;
    // Example: "REPEATABLE-READ" becomes "REPEATABLE READ". Only capital letters and spaces are
    // accepted, so any other text is never put into the SET statement.
    std::replace(level.begin(), level.end(), '-', ' ');
    const bool plain = !level.empty() && std::all_of(level.begin(), level.end(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || ch == ' ';
    });
    // The isolation level is put back only when this session changed it, that is, when a snapshot
    // was started.
    if (state.Snapshot && plain) RunSession("SET SESSION TRANSACTION ISOLATION LEVEL " + level);
    if (state.Saved)
      RunSession("SET time_zone = " + Literal(state.TimeZone) + ", sql_mode = " + Literal(state.SqlMode));
  } catch (...) {
    // The session may be gone with the error that ended the backup.
  }
}

void TCustomMyDumpProcessor::Backup(const std::string& query) {
  TMySQLConnection& c = MyConnection();
  FUseUnicode = c.UseUnicode();
  // Charset choice: the connection's Unicode charset when UseUnicode is on, else its Charset, else
  // the name the client library reports below.
  FCharset = FUseUnicode ? c.UnicodeCharset() : c.Charset();
  if (FCharset.empty() && c.MySQLAPI() && c.MySQL()) FCharset = c.MySQLAPI()->mysql_character_set_name(c.MySQL());
  FCurrentDatabase = c.CurrentDatabase();
  FViews.clear();
  TSessionState state;
  try {
    BeginSession(state);
    // A UTF-8 byte-order mark leads the stream only for Unicode dumps.
    if (Streaming() && FUseUnicode) WriteBytes("\xEF\xBB\xBF");
    TDADumpProcessor::Backup(query);
  } catch (...) {
    // The session is restored on both paths: here before rethrowing, and after a normal finish.
    EndSession(state);
    throw;
  }
  EndSession(state);
}

void TCustomMyDumpProcessor::AddSettings() {
  if (!FCharset.empty()) {
    Add("/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;");
    Add("/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;");
    Add("/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;");
    Add("/*!40101 SET NAMES " + FCharset + " */;");
  }
  // Remembered so that RestoreSettings writes exactly the restores matching the sets written here.
  FSettingsWritten =
      FBackupTables || FBackupData || FBackupViews || FBackupRoutines || FBackupTriggers || FBackupEvents;
  if (FSettingsWritten) {
    Add("/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;");
    Add("/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;");
    Add("/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;");
    Add("/*!40103 SET TIME_ZONE='+00:00' */;");
  }
}

void TCustomMyDumpProcessor::RestoreSettings() {
  // Writes the counterparts of AddSettings' statements. The charset restores come last, mirroring
  // the order in which they were saved.
  if (FSettingsWritten) {
    Add("/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;");
    Add("/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;");
    Add("/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;");
  }
  if (!FCharset.empty()) {
    Add("/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;");
    Add("/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;");
    Add("/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;");
  }
}

bool TCustomMyDumpProcessor::IsView(const std::string& name) {
  TMySQLConnection& c = MyConnection();
  // Servers before version 5 have no views, so everything counts as a table.
  if (c.ServerPrimaryVer() < 5) return false;
  std::string database, object;
  SplitName(name, database, object);
  const std::string key = AsciiLowerCase(database);
  // One SHOW TABLE STATUS per database, cached by lower-cased database name. FViews is cleared at
  // the start of each Backup.
  auto it = FViews.find(key);
  if (it == FViews.end()) {
    std::string sql = "SHOW TABLE STATUS FROM " + TMySQLInfo::QuoteIdentifier(database);
    const TStrings& tables = Owner().Tables();
    std::string list;
    // When the dump names tables, the status query is limited to those object names, whatever
    // their database; otherwise it lists the whole database.
    for (int i = 0; i < tables.Count(); ++i) {
      std::string db, obj;
      SplitName(tables[i], db, obj);
      if (obj.empty()) continue;
      if (!list.empty()) list += ",";
      list += Literal(obj);
    }
    if (!list.empty()) sql += "\rWHERE NAME IN (" + list + ")";
    std::set<std::string> views;
    TMyDumpCursor cur(c, sql);
    const int nameCol = cur.IndexOf("Name"), engineCol = cur.IndexOf("Engine");
    while (cur.Next()) {
      // Without Name and Engine columns no view can be recognised, so the set stays empty.
      if (nameCol < 0 || engineCol < 0) continue;
      const auto n = static_cast<std::uint32_t>(nameCol), e = static_cast<std::uint32_t>(engineCol);
      // A NULL or empty Engine marks a view.
      if (cur.IsNull(e) || cur.Value(e).empty()) views.insert(AsciiLowerCase(cur.Value(n)));
    }
    it = FViews.emplace(key, std::move(views)).first;
  }
  return it->second.count(AsciiLowerCase(object)) > 0;
}

std::string TCustomMyDumpProcessor::ShowCreate(const std::string& what, const std::string& name, int column) {
  TMyDumpCursor cur(MyConnection(), "SHOW CREATE " + what + " " + name);
  // Throws when there is no row, when the wanted column does not exist, or when it is NULL.
  if (!cur.Next() || cur.FieldCount() <= static_cast<std::uint32_t>(column) ||
      cur.IsNull(static_cast<std::uint32_t>(column)))
    throw EDAError(Format("Cannot read the definition of %s", {name}));
  return std::string(cur.Value(static_cast<std::uint32_t>(column)));
}

std::string TCustomMyDumpProcessor::ReplaceCreatedName(const std::string& text, const std::string& name) {
  const std::string_view t(text);
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(t, i);
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const std::size_t end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
      continue;
    }
    if (!IsWordChar(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && IsWordChar(t[end])) ++end;
    const std::string_view word = t.substr(i, end - i);
    i = end;
    if (!SameTextAscii(word, "TABLE") && !SameTextAscii(word, "VIEW")) continue;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    const std::size_t start = i;
    std::size_t stop = IdentifierEnd(t, i);
    // A dot right after the first identifier means a qualified name, so the second part is
    // consumed too.
    if (stop < t.size() && t[stop] == '.') stop = IdentifierEnd(t, stop + 1);
    if (stop == start) return text;
    return text.substr(0, start) + name + text.substr(stop);
  }
  return text;
}

void TCustomMyDumpProcessor::WriteStructure(const std::string& name, bool isView, const std::string& createText) {
  if (Owner().Options().GenerateHeader())
    AddLineToSQL(Format("-- \r\n-- Table structure for table  %s\r\n-- \r\n\r\n", {name}));
  // The DROP statement follows the object kind, so a view is dropped with DROP VIEW.
  if (Owner().Options().AddDrop()) Add((isView ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ") + name + ";");
  AddLineToSQL(createText + ";");
  Add("");
}

void TCustomMyDumpProcessor::BackupTable(const std::string& tableName, int index, int count, bool isView,
                                         const std::string& query, const std::string* createText) {
  std::string name = tableName;
  if (!query.empty()) {
    TCustomDADataSet& q = Query();
    q.Close();
    q.SetSQLText(query);
    // "0=1" opens the query without fetching rows, only to learn which tables it reads; exactly
    // one table is required.
    q.AddWhere("0=1");
    q.Open();
    const TKxTablesInfo* tables = q.TablesInfo();
    const bool one = tables && tables->Count() == 1;
    const std::string table = one ? (*tables)[0].TableName() : std::string();
    q.Close();
    if (table.empty()) throw EDAError("Query must contain one table");
    name = QuoteName(table);
    isView = IsView(name);
  }
  if ((FBackupTables && !isView) || (FBackupViews && isView)) {
    std::string database, object;
    TMySQLInfo info;
    info.SplitObjectName(TrimView(name), database, object);
    database = info.UnQuote(TrimView(database));
    object = info.UnQuote(TrimView(object));
    // An object outside the current database is written fully qualified. Its CREATE text gets the
    // same name, so restoring recreates it in that database.
    const bool rewrite = !database.empty() && database != FCurrentDatabase;
    if (rewrite) name = TMySQLInfo::QuoteIdentifier(database) + "." + TMySQLInfo::QuoteIdentifier(object);
    // View definitions come in already read through createText; table definitions are read here.
    std::string text = createText ? *createText : ShowCreate("TABLE", name);
    if (rewrite) text = ReplaceCreatedName(text, name);
    WriteStructure(name, isView, text);
    DoBackupProgress(name, index, count, 0);
  }
  // Views carry no data. Triggers are written only for whole-table dumps, not for a query.
  if (FBackupData && !isView) WriteRows(name, index, count, query);
  if (FBackupTriggers && !isView && query.empty()) WriteTriggers(name);
}

void TCustomMyDumpProcessor::WriteRows(const std::string& name, int index, int count, const std::string& query) {
  const TDADumpOptions& options = Owner().Options();
  if (options.GenerateHeader()) AddLineToSQL(Format("-- \r\n-- Dumping data for table %s\r\n-- \r\n\r\n", {name}));
  // TRUNCATE is written only when the structure is not dumped, so no DROP/CREATE already empties
  // the table.
  if (options.AddDrop() && !FBackupTables) Add("TRUNCATE TABLE " + name + ";");
  // FDataCondition applies only to whole-table dumps; a query keeps its own filter.
  const std::string where = query.empty() && !FDataCondition.empty() ? " WHERE " + FDataCondition : std::string();
  std::int64_t total = 0;
  // Rows are counted only when progress is reported. A count that fails to parse leaves total at
  // 0.
  if (WantsProgress()) {
    TMyDumpCursor cur(MyConnection(), "SELECT COUNT(*) FROM " + name + where);
    if (cur.Next()) {
      const std::string_view v = cur.Value(0);
      std::from_chars(v.data(), v.data() + v.size(), total);
    }
  }
  DoBackupProgress(name, index, count, 0);

  // What to select: the table's columns, FLOAT and DOUBLE(M,D) ones as
  // doubles whose text is exact.
  std::string select = query;
  if (select.empty()) {
    select = "SELECT * FROM " + name;
    // LIMIT 0 returns only column metadata, which decides whether the select list must be
    // rewritten.
    TMyDumpCursor probe(MyConnection(), select + " LIMIT 0");
    bool exact = false;
    std::string list;
    for (std::uint32_t i = 0; i < probe.FieldCount(); ++i) {
      const std::string column = TMySQLInfo::QuoteIdentifier(probe.Field(i).Name);
      if (i) list += ", ";
      if (NeedsExactFloat(probe.Field(i))) {
        // Example: a FLOAT column `f` becomes `f`*1e0 AS `f`, so the server returns it as a double
        // under its own name.
        list += column + "*1e0 AS " + column;
        exact = true;
      } else {
        list += column;
      }
    }
    if (exact) select = "SELECT " + list + " FROM " + name;
    select += where;
  }
  TMyDumpCursor rows(MyConnection(), select);
  const std::uint32_t columns = rows.FieldCount();

  // The columns written: all, or for a query those of its table.
  std::vector<std::uint32_t> used;
  std::string object, database;
  SplitName(name, database, object);
  for (std::uint32_t i = 0; i < columns; ++i)
    if (query.empty() || SameTextAscii(rows.Field(i).OrgTable, object)) used.push_back(i);
  if (used.empty())
    for (std::uint32_t i = 0; i < columns; ++i) used.push_back(i);
  std::vector<TValueKind> kinds(columns);
  for (std::uint32_t i = 0; i < columns; ++i) kinds[i] = KindOf(rows.Field(i));

  std::string head;
  switch (FInsertType) {
    case _itInsert: head = FUseDelayedIns ? "INSERT DELAYED INTO " : "INSERT INTO "; break;
    case _itInsertIgnore: head = FUseDelayedIns ? "INSERT DELAYED IGNORE INTO " : "INSERT IGNORE INTO "; break;
    case _itReplaceInto: head = FUseDelayedIns ? "REPLACE DELAYED INTO " : "REPLACE INTO "; break;
  }
  head += name;
  if (options.CompleteInsert() || !query.empty()) {
    head += "(";
    for (std::size_t k = 0; k < used.size(); ++k) {
      if (k) head += ", ";
      const TMYSQL_FIELD& f = rows.Field(used[k]);
      // OrgName is preferred, so a column alias in a query does not become the insert column name.
      head += QuoteName(f.OrgName.empty() ? f.Name : f.OrgName);
    }
    head += ") VALUES";
  } else {
    head += " VALUES";
  }

  // With no rows, nothing is written for the data, not even LOCK TABLES.
  if (!rows.Next()) return;
  // LOCK TABLES is not combined with INSERT DELAYED.
  const bool lock = FAddLock && !FUseDelayedIns;
  if (lock) Add("LOCK TABLES " + name + " WRITE;");
  if (FDisableKeys) Add("/*!40000 ALTER TABLE " + name + " DISABLE KEYS */;");

  std::string line;
  auto values = [&] {
    for (std::size_t k = 0; k < used.size(); ++k) {
      const std::uint32_t i = used[k];
      if (k) line += ", ";
      if (rows.IsNull(i)) {
        line += "NULL";
        continue;
      }
      const std::string_view v = rows.Value(i);
      switch (kinds[i]) {
        case TValueKind::Number:
          // A numeric value is written bare only when it looks like a number. Otherwise, or when
          // FFieldsAsString is on, it is quoted.
          if (!FFieldsAsString && IsNumberText(v))
            line += v;
          else
            AppendEscapedStr(line, v, true, FCharset);
          break;
        case TValueKind::Bit:
          // An empty BIT value is written as '' because a bare "0x" is not a literal.
          if (v.empty())
            line += "''";
          else
            AppendHex(line, v);
          break;
        case TValueKind::Binary:
          // Binary values are written escaped and quoted, or as hex when FHexBlob is on.
          if (!FHexBlob)
            AppendEscapedStr(line, v, true, FCharset);
          else if (v.empty())
            line += "''";
          else
            AppendHex(line, v);
          break;
        case TValueKind::Text:
          AppendEscapedStr(line, v, true, FCharset);
          break;
      }
    }
  };
  const bool progress = WantsProgress();
  std::int64_t rowNo = 0;
  auto report = [&] {
    // The percentage is capped at 100 and stays 0 without a count. Example: row 50 of 200 reports
    // 25.
    if (progress)
      DoBackupProgress(name, index, count,
                       total > 0 ? static_cast<int>(std::min<std::int64_t>(rowNo * 100 / total, 100)) : 0);
  };
  const bool batches = FCommitBatchSize > 0;
  if (FUseExtSyntax) {
    // The row before the current one waits for its ";" or ",": whether the
    // statement ends there depends on what follows.
    std::string pending;
    std::int64_t size = 0;
    bool open = false;
    do {
      ++rowNo;
      report();
      line.assign("  (", 3);
      values();
      line += ')';
      if (!pending.empty()) {
        const auto len = static_cast<std::int64_t>(pending.size());
        // size holds the open statement's length: the head plus each row, with 2 extra each.
        // Example: with a limit of 1024, a 30-byte head and 100-byte rows, size is 848 after eight
        // rows. Since 1024−200 < 848, the eighth row ends with ";" and the ninth opens a new
        // statement.
        const bool close = FExtStatementSize - 2 * len < size ||
                           size + static_cast<std::int64_t>(line.size()) + 2 > FExtStatementSize;
        pending += close ? ';' : ',';
        Add(pending);
        if (close) {
          if (batches) Add("COMMIT;");
          open = false;
        }
      }
      // A statement opens at the first row and after every close. With batches, each extended
      // statement is its own BEGIN…COMMIT; the batch size matters only in being above 0.
      if (!open) {
        if (batches) Add("BEGIN;");
        Add(head);
        size = static_cast<std::int64_t>(head.size()) + 2;
        open = true;
      }
      size += static_cast<std::int64_t>(line.size()) + 2;
      // The swap makes this row the pending one and leaves its old buffer in line for reuse.
      pending.swap(line);
    } while (rows.Next());
    // The last row always closes its statement.
    pending += ';';
    Add(pending);
    if (batches) Add("COMMIT;");
  } else {
    bool committed = true;
    do {
      ++rowNo;
      report();
      // Example: a batch size of 3 and 7 rows give BEGIN before rows 1, 4 and 7, COMMIT after rows
      // 3 and 6, and a final COMMIT after row 7.
      if (batches && (rowNo - 1) % FCommitBatchSize == 0) Add("BEGIN;");
      line = head;
      line += " (";
      values();
      line += ");";
      Add(line);
      committed = batches && rowNo % FCommitBatchSize == 0;
      if (committed) Add("COMMIT;");
    } while (rows.Next());
    if (batches && !committed) Add("COMMIT;");
  }
  if (FDisableKeys) Add("/*!40000 ALTER TABLE " + name + " ENABLE KEYS */;");
  if (lock) Add("UNLOCK TABLES;");
}

void TCustomMyDumpProcessor::WriteDefinition(const std::string& sqlMode, const std::string& text) {
  // Each definition is created under its own sql_mode, and the previous mode is restored
  // afterwards.
  Add("/*!50003 SET @SAVED_SQL_MODE=@@SQL_MODE, SQL_MODE=" + Literal(sqlMode) + " */;");
  // DELIMITER ;; lets the semicolons inside a body stay part of one statement.
  Add("DELIMITER ;;");
  // The text goes as it is: line breaks inside its literals must not change.
  Add(text + ";;");
  Add("DELIMITER ;");
  Add("/*!50003 SET SQL_MODE=@SAVED_SQL_MODE */;");
}

void TCustomMyDumpProcessor::WriteTriggers(const std::string& name) {
  std::string database, object;
  SplitName(name, database, object);
  std::vector<std::string> triggers;
  {
    // All names are collected and this cursor is closed first, so each SHOW CREATE below runs with
    // no other result open on the connection.
    TMyDumpCursor cur(MyConnection(),
                      "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = " +
                          Literal(database) + " AND EVENT_OBJECT_TABLE = " + Literal(object) +
                          " ORDER BY ACTION_ORDER, TRIGGER_NAME");
    while (cur.Next()) triggers.emplace_back(cur.Value(0));
  }
  for (const std::string& t : triggers) {
    const std::string qualified = TMySQLInfo::QuoteIdentifier(database) + "." + TMySQLInfo::QuoteIdentifier(t);
    TMyDumpCursor cur(MyConnection(), "SHOW CREATE TRIGGER " + qualified);
    const int mode = cur.IndexOf("sql_mode"), text = cur.IndexOf("SQL Original Statement");
    if (!cur.Next() || mode < 0 || text < 0 || cur.IsNull(static_cast<std::uint32_t>(text)))
      throw EDAError(Format("Cannot read the definition of %s", {qualified}));
    const std::string sqlMode(cur.Value(static_cast<std::uint32_t>(mode)));
    const std::string body(cur.Value(static_cast<std::uint32_t>(text)));
    // The DROP names the trigger without its database, while SHOW CREATE used the qualified name.
    if (Owner().Options().AddDrop()) Add("DROP TRIGGER IF EXISTS " + QuoteName(t) + ";");
    WriteDefinition(sqlMode, body);
  }
  if (!triggers.empty()) Add("");
}

void TCustomMyDumpProcessor::WriteRoutines() {
  std::vector<std::pair<std::string, std::string>> routines;  // type, name
  {
    // Only functions and procedures of the current database are dumped.
    TMyDumpCursor cur(MyConnection(),
                      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
                          Literal(FCurrentDatabase) +
                          " AND ROUTINE_TYPE IN ('FUNCTION', 'PROCEDURE') ORDER BY ROUTINE_TYPE, ROUTINE_NAME");
    while (cur.Next()) routines.emplace_back(std::string(cur.Value(0)), std::string(cur.Value(1)));
  }
  for (const auto& [type, routine] : routines) {
    // Any type other than FUNCTION is treated as PROCEDURE.
    const std::string kind = type == "FUNCTION" ? "FUNCTION" : "PROCEDURE";
    const std::string qualified =
        TMySQLInfo::QuoteIdentifier(FCurrentDatabase) + "." + TMySQLInfo::QuoteIdentifier(routine);
    TMyDumpCursor cur(MyConnection(), "SHOW CREATE " + kind + " " + qualified);
    // The definition sits in a column named "Create Function" or "Create Procedure".
    const int mode = cur.IndexOf("sql_mode"), text = cur.IndexOf("Create " + std::string(kind == "FUNCTION" ? "Function" : "Procedure"));
    if (!cur.Next() || mode < 0 || text < 0 || cur.IsNull(static_cast<std::uint32_t>(text)))
      throw EDAError(Format("Cannot read the definition of %s", {qualified}));
    if (Owner().Options().AddDrop()) Add("DROP " + kind + " IF EXISTS " + QuoteName(routine) + ";");
    WriteDefinition(std::string(cur.Value(static_cast<std::uint32_t>(mode))),
                    std::string(cur.Value(static_cast<std::uint32_t>(text))));
    Add("");
  }
}

void TCustomMyDumpProcessor::WriteEvents() {
  std::vector<std::string> events;
  {
    TMyDumpCursor cur(MyConnection(), "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
                                          Literal(FCurrentDatabase) + " ORDER BY EVENT_NAME");
    while (cur.Next()) events.emplace_back(cur.Value(0));
  }
  for (const std::string& e : events) {
    const std::string qualified = TMySQLInfo::QuoteIdentifier(FCurrentDatabase) + "." + TMySQLInfo::QuoteIdentifier(e);
    TMyDumpCursor cur(MyConnection(), "SHOW CREATE EVENT " + qualified);
    const int mode = cur.IndexOf("sql_mode"), zone = cur.IndexOf("time_zone"), text = cur.IndexOf("Create Event");
    if (!cur.Next() || mode < 0 || zone < 0 || text < 0 || cur.IsNull(static_cast<std::uint32_t>(text)))
      throw EDAError(Format("Cannot read the definition of %s", {qualified}));
    if (Owner().Options().AddDrop()) Add("DROP EVENT IF EXISTS " + QuoteName(e) + ";");
    // The schedule's times are in the event's own time zone.
    Add("/*!50106 SET TIME_ZONE=" + Literal(cur.Value(static_cast<std::uint32_t>(zone))) + " */;");
    WriteDefinition(std::string(cur.Value(static_cast<std::uint32_t>(mode))),
                    std::string(cur.Value(static_cast<std::uint32_t>(text))));
    // Returns the dump to the UTC zone set in its header.
    Add("/*!50106 SET TIME_ZONE='+00:00' */;");
    Add("");
  }
}

void TCustomMyDumpProcessor::BackupObjects(const std::string& query) {
  FUseUnicode = MyConnection().UseUnicode();
  CheckQuery();
  // Tables, data and views all need the object list or the query path.
  const bool objects = FBackupTables || FBackupData || FBackupViews;
  if (!query.empty()) {
    if (objects) {
      // A query dumps the single table it reads, under the name found in BackupTable.
      BackupTable({}, 0, 1, false, query);
      Add("");
    }
    return;
  }
  TStringList names;
  if (objects || FBackupTriggers) ObjectNames(names, false);
  // Names in the current database lose their database prefix, so the dump restores into whichever
  // database is current.
  for (int i = 0; i < names.Count(); ++i) names.SetStrings(i, LocalName(names[i]));
  const int count = names.Count();
  std::vector<bool> views(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) views[static_cast<std::size_t>(i)] = IsView(names[i]);
  // Order in the dump: tables with their data and triggers, then routines, then views in
  // dependency order, then events.
  if (FBackupTables || FBackupData || FBackupTriggers) {
    for (int i = 0; i < count; ++i) {
      if (views[static_cast<std::size_t>(i)]) continue;
      DoBackupProgress(names[i], i, count, 0);
      BackupTable(names[i], i, count, false, {});
      Add("");
    }
  }
  if (FBackupRoutines) WriteRoutines();
  if (FBackupViews) {
    struct TView {
      int Index;
      std::string Name, QuotedObject, Text;
    };
    std::vector<TView> list;
    for (int i = 0; i < count; ++i) {
      if (!views[static_cast<std::size_t>(i)]) continue;
      std::string database, object;
      SplitName(names[i], database, object);
      list.push_back({i, names[i], TMySQLInfo::QuoteIdentifier(object), {}});
    }
    // View texts are read once up front: DependencyOrder needs them, and BackupTable gets them
    // through createText instead of reading them again.
    for (TView& v : list) v.Text = ShowCreate("TABLE", v.Name);
    for (std::size_t k : DependencyOrder(list)) {
      DoBackupProgress(list[k].Name, list[k].Index, count, 0);
      BackupTable(list[k].Name, list[k].Index, count, true, {}, &list[k].Text);
      Add("");
    }
  }
  if (FBackupEvents) WriteEvents();
}

TDADumpProcessorClass MyDumpProcessorClass() {
  // Registers TCustomMyDumpProcessor under its class name, built from a TDADump&.
  return LumoClassOf<TDADumpProcessor, TCustomMyDumpProcessor, TDADump&>("TCustomMyDumpProcessor");
}

}  // namespace lumo
