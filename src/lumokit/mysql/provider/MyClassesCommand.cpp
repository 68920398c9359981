/*
 * Sends SQL to a MySQL server in one of two ways: parameter values written as literals at each "?"
 * of the text, or a server-side prepared statement. It then keeps the result handle and the
 * affected-row counts. ParseSQL records where the base parser wrote each "?" through the
 * ParseSQLParam hook. PlaceParamValues uses those offsets while they still match FSQL, and
 * otherwise a cached split of FSQL at "?" tokens. Execute wraps DoExecute or DoExecutePrepared
 * with cursor-state and cancel bookkeeping shared under FBreakExecCS with BreakExec. For stored
 * routines the definition is read from the server and its parameter list parsed, and the CALL or
 * SELECT is wrapped in SET and SELECT statements whose read-back row ReadOutParams copies into the
 * output parameters.
 */
#include <lumokit/mysql/provider/MyClassesCommand.h>

#include <algorithm>
#include <typeinfo>
#include <optional>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/mysql/provider/MyDataTypeMap.h>
#include <lumokit/mysql/wire/MyClassesLiterals.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include <lumokit/mysql/wire/MySqlErrors.h>

namespace lumo {

namespace {

// Each EParserError is swallowed and the next token requested, so callers only ever see tokens the
// parser accepted; the loop ends only when GetNextToken returns, lcEnd included.
int NextToken(TSQLParser& p) {
  for (;;) {
    try {
      return p.GetNextToken();
    } catch (const EParserError&) {
    }
  }
}

// True when the token is a symbol (lcSymbol, or a positive code the parser counts as one) whose
// text is exactly the single character ch, so "?" matches '?' while a longer lexeme never does.
bool IsSymbol(TSQLParser& p, int code, char ch) {
  if (code != lcSymbol && !(code > 0 && p.IsSymbolCode(code))) return false;
  std::string_view v = p.LexemView();
  return v.size() == 1 && v[0] == ch;
}

// Blanks and comments are skipped, case is kept and quoted text comes back as string tokens;
// backslashes picks whether a backslash escapes inside quotes, so it must follow the connection's
// NeedBackslashes for string boundaries to land in the same places.
std::unique_ptr<TSQLParser> MakeParser(std::string text, bool backslashes) {
  auto p = std::make_unique<TMyParser>(std::move(text));
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  p->SetUppered(false);
  p->SetQuotedString(true);
  p->SetBackslashEscapes(backslashes);
  return p;
}

// A number lexeme as a non-negative size (0 when it is none or too big).
std::int32_t SizeOf(std::string_view text) {
  // The 64-bit accumulator is checked after every digit, so it never exceeds 0x7FFFFFFF before the
  // next multiply and cannot overflow: "255" gives 255, "3000000000" gives 0, and "1e3" gives 0 at
  // the 'e'.
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 0x7FFFFFFF) return 0;
  }
  return static_cast<std::int32_t>(v);
}

using TTextRows = std::vector<std::vector<std::optional<std::string>>>;

}  // namespace

// ---- TMySQLCommand --------------------------------------------------------------------------

TMySQLCommand::TMySQLCommand() = default;

// The result set is freed before the statement is closed; both helpers are noexcept, so the
// destructor does not throw from them.
TMySQLCommand::~TMySQLCommand() {
  FreeSQLResult();
  CloseStmt();
}

std::unique_ptr<TKxTableInfo> TMySQLCommand::CreateTableInfo(TKxTablesInfo& owner) const {
  return std::make_unique<TMyTableInfo>(&owner);
}

// The lambda reads FMyConnection at every call, so the info sees a connection set later by
// SetConnection, not only the one present at creation.
std::unique_ptr<TSQLInfo> TMySQLCommand::CreateSQLInfo() const {
  // The command owns its SQL info, so the source never outlives it.
  return std::make_unique<TMySQLInfo>([this]() -> const TMySQLConnection* { return FMyConnection; });
}

std::unique_ptr<TKxMapRules> TMySQLCommand::CreateMapRules() const { return std::make_unique<TMyMapRules>(); }

void TMySQLCommand::SetConnection(TKxConnection* value) {
  TKxCommand::SetConnection(value);
  // The cast yields null for a connection of another kind; API and Session then throw "The command
  // has no connection".
  FMyConnection = dynamic_cast<TMySQLConnection*>(value);
}

// The client library is loaded lazily through CheckMySQLLib the first time the connection has no
// API table.
TMySQLAPI& TMySQLCommand::API() const {
  if (!FMyConnection) throw EDAError("The command has no connection");
  if (!FMyConnection->MySQLAPI()) FMyConnection->CheckMySQLLib();
  return *FMyConnection->MySQLAPI();
}

// A connection without a live handle is reported through MySQLError with this command's component;
// otherwise the handle is returned unchanged.
PMYSQL_CON TMySQLCommand::Session() const {
  if (!FMyConnection) throw EDAError("The command has no connection");
  PMYSQL_CON h = FMyConnection->MySQL();
  if (!h) FMyConnection->MySQLError(FComponent);
  return h;
}

// Pointer-returning client calls fail on null; these Check overloads dereference FMyConnection
// without testing it, so a connection must already be set.
void TMySQLCommand::Check(const void* status) {
  if (!status) FMyConnection->MySQLError(FComponent);
}

// Status-returning calls fail on any nonzero value, which MySQLError turns into the connection's
// error for this component.
void TMySQLCommand::Check(int status) {
  if (status != 0) FMyConnection->MySQLError(FComponent);
}

void TMySQLCommand::Check() { FMyConnection->Check(FComponent); }

// ---- parsing

bool TMySQLCommand::ParseSQLParam(std::string& builder, TSQLParser& parser, TParamDescs* params, char leftQuote,
                                  char rightQuote, const std::string& renamePrefix) {
  // The size before the base call tells what it appended: only a single "?" counts as a
  // placeholder. For example, builder "SELECT " (size 7) becoming "SELECT ?" stores 8, the 1-based
  // offset of the "?", which PositionsUsable checks as FSQL[8 - 1].
  const std::size_t before = builder.size();
  const bool done = TKxCommand::ParseSQLParam(builder, parser, params, leftQuote, rightQuote, renamePrefix);
  if (done && FRecording && params && builder.size() == before + 1 && builder.back() == '?')
    FRecording->push_back(static_cast<std::int32_t>(builder.size()));
  return done;
}

// Text without ':' can hold no named parameter, so it is copied as is and params cleared. In that
// case positions stays empty and, when stored below, erases older offsets.
void TMySQLCommand::ParseSQL(std::string_view sql, TParamDescs* params, std::string& result,
                             const std::string& renamePrefix) {
  std::vector<std::int32_t> positions;
  if (sql.find(':') == std::string_view::npos) {
    if (params) params->Clear();
    result.assign(sql);
  } else {
    // FRecording is pointed at the local list only for the base parse, and the previous pointer is
    // restored on both the normal and the throwing path, so nested parses each record into their
    // own list.
    std::vector<std::int32_t>* saved = FRecording;
    FRecording = &positions;
    try {
      TKxCommand::ParseSQL(sql, params, result, renamePrefix);
    } catch (...) {
      FRecording = saved;
      throw;
    }
    FRecording = saved;
  }
  // Offsets are kept only for a real parameter scan with no rename prefix, and only while
  // positions are not being filled through properties; FPositionsSQL remembers which text they
  // describe.
  if (params && renamePrefix.empty() && !FFillParamPosition) {
    FParamPositions = std::move(positions);
    FPositionsSQL = result;
    FPositionsExternal = false;
  }
}

void TMySQLCommand::SetSQL(const std::string& value) {
  // The comparison is with FUserSQL, the text as the user gave it, not with FSQL.
  if (value == FUserSQL) return;
  // The server's statement holds the old text.
  if (FPrepared) Unprepare();
  // Externally filled positions survive a text change; recorded ones and the cached split are
  // dropped because they describe the old text.
  if (!FFillParamPosition) {
    FParamPositions.clear();
    FPositionsSQL.clear();
    FPositionsExternal = false;
  }
  FCachedSQL.clear();
  FCachedSQLValid = false;
  TKxCommand::SetSQL(value);
}

// Splits FSQL at every "?" symbol token into placeholder count + 1 pieces, cached per text and
// backslash mode. A "?" inside a quoted string is part of a string token and does not split: "a=?
// AND b='?'" gives "a=" and " AND b='?'".
const std::vector<std::string>& TMySQLCommand::CachedSQL() {
  const bool backslashes = FMyConnection ? FMyConnection->NeedBackslashes() : true;
  if (FCachedSQLValid && FCachedSQLText == FSQL && FCachedBackslashes == backslashes) return FCachedSQL;
  FCachedSQL.clear();
  auto parser = MakeParser(FSQL, backslashes);
  parser->SetOmitBlank(false);
  std::size_t copied = 0;
  for (;;) {
    const int code = NextToken(*parser);
    if (code == lcEnd) break;
    if (!IsSymbol(*parser, code, '?')) continue;
    // LexemPos is used as a 0-based offset into FSQL; the piece runs from the previous cut to just
    // before the "?", and copied skips the "?" itself.
    const auto at = static_cast<std::size_t>(parser->LexemPos());
    FCachedSQL.emplace_back(FSQL.substr(copied, at - copied));
    copied = at + 1;
  }
  // min keeps substr valid if copied ever passes the end; the last piece is the tail after the
  // final "?", empty when the text ends with one.
  FCachedSQL.emplace_back(FSQL.substr(std::min(copied, FSQL.size())));
  FCachedSQLText = FSQL;
  FCachedBackslashes = backslashes;
  FCachedSQLValid = true;
  return FCachedSQL;
}

// ---- the text sent

std::string TMySQLCommand::EncodeSQL(std::string_view text) const {
  // Converts whenever the connection uses Unicode; SQLNeedsEncoding below skips that work when the
  // default code page is already UTF-8 and the text is valid UTF-8.
  if (FMyConnection && FMyConnection->UseUnicode()) return AnsiToUtf8(text);
  return std::string(text);
}

bool TMySQLCommand::SQLNeedsEncoding(std::string_view text) const {
  if (!FMyConnection || !FMyConnection->UseUnicode()) return false;
  return DefaultCodePage() != CP_UTF8 || !IsValidUtf8(text);
}

void TMySQLCommand::AppendEncodedSQL(std::string& out, std::string_view text) const {
  if (SQLNeedsEncoding(text))
    out += AnsiToUtf8(text);
  else
    out.append(text);
}

// Empty without a connection; otherwise the Unicode charset when UseUnicode is on, else the
// connection's own charset.
std::string TMySQLCommand::LiteralCharset() const {
  if (!FMyConnection) return {};
  return FMyConnection->UseUnicode() ? FMyConnection->UnicodeCharset() : FMyConnection->Charset();
}

// Taken once per PlaceParamValues run so every literal in the text is written with the same
// settings; without a connection backslashes count as on and the server version as 0.
TMySQLCommand::TLiteralContext TMySQLCommand::LiteralContext() const {
  TLiteralContext c;
  c.UseUnicode = FMyConnection && FMyConnection->UseUnicode();
  c.NeedBackslashes = FMyConnection ? FMyConnection->NeedBackslashes() : true;
  c.ServerVer = FMyConnection ? FMyConnection->ServerPrimaryVer() : 0;
  c.SendCompressed = FCompressBlob == cbServer || FCompressBlob == cbClientServer;
  c.Charset = LiteralCharset();
  return c;
}

void TMySQLCommand::AppendParamValue(std::string& sql, TParamDesc& param, const TLiteralContext& c) {
  // A plain parameter's value is read where it is stored; a subclass may
  // answer GetValue otherwise and is asked.
  Variant copy;
  const Variant* value = nullptr;
  if (typeid(param) == typeid(TParamDesc)) {
    value = &param.StoredValue();
  } else {
    copy = param.GetValue();
    value = &copy;
  }
  // A large-object value is swapped for the parameter's own object when GetObject returns one, so
  // that object is what gets written.
  if (value->VarType() == varSharedObject) {
    // The encrypted copy of a large object when the parameter has one.
    if (TSharedObject* obj = param.GetObject()) {
      copy = Variant(TSharedRef<TSharedObject>::Share(obj));
      value = &copy;
    }
  }
  AppendValueToSQL(sql, param.DataType(), *value, param.GetNull(), c.UseUnicode, c.SendCompressed, c.NeedBackslashes,
                   c.ServerVer, c.Charset);
}

// Convenience form that returns the list instead of filling a caller's vector.
std::vector<TParamDesc*> TMySQLCommand::PlaceholderParams() const {
  std::vector<TParamDesc*> order;
  PlaceholderParams(order);
  return order;
}

// The order must match the "?" order of the text. BuildProcCall puts the SET list for in-out
// parameters before the call, so their values come first, then inputs; output-only and result
// parameters get no placeholder. Other commands use every parameter except the result one, in
// FParams order.
void TMySQLCommand::PlaceholderParams(std::vector<TParamDesc*>& order) const {
  order.clear();
  if (FStoredProc) {
    for (const auto& p : FParams)
      if (p && p->ParamType() == pdInputOutput) order.push_back(p.get());
    for (const auto& p : FParams)
      if (p && (p->ParamType() == pdInput || p->ParamType() == pdUnknown)) order.push_back(p.get());
  } else {
    for (const auto& p : FParams)
      if (p && p->ParamType() != pdResult) order.push_back(p.get());
  }
}

// Offsets must be strictly increasing, 1-based within FSQL and each point at a "?"; offsets
// recorded by ParseSQL must also belong to the current FSQL, while externally set ones are checked
// only against the text.
bool TMySQLCommand::PositionsUsable() const {
  if (FParamPositions.empty()) return false;
  if (!FPositionsExternal && FPositionsSQL != FSQL) return false;
  std::int32_t prev = 0;
  for (std::int32_t p : FParamPositions) {
    if (p <= prev || static_cast<std::size_t>(p) > FSQL.size() || FSQL[static_cast<std::size_t>(p) - 1] != '?')
      return false;
    prev = p;
  }
  return true;
}

// Builds the text to send with each placeholder replaced by its parameter's literal, filling
// FExecParams with the order used. For "a=? and b=?" with offsets {3, 11} it appends "a=", value
// 0, " and b=", value 1, then an empty tail.
std::string TMySQLCommand::PlaceParamValues() {
  std::vector<TParamDesc*>& order = FExecParams;
  PlaceholderParams(order);
  const TLiteralContext context = LiteralContext();
  std::size_t capacity = FSQL.size();
  // Capacity is the text length plus twice each declared size (negative sizes count as 0), so most
  // texts fit without regrowing.
  for (const TParamDesc* p : order) capacity += 2 * static_cast<std::size_t>(std::max<std::int32_t>(p->Size(), 0));
  std::string out;
  out.reserve(capacity);
  // More placeholders than parameters throws; extra parameters beyond the last placeholder are
  // ignored.
  auto param = [&](std::size_t index) -> TParamDesc& {
    if (index >= order.size())
      throw EDAError(Format("Not enough parameters: the statement has more placeholders than the %d parameters given",
                            {static_cast<int>(order.size())}));
    return *order[index];
  };

  if (PositionsUsable()) {
    std::size_t prev = 0;
    for (std::size_t i = 0; i < FParamPositions.size(); ++i) {
      const auto at = static_cast<std::size_t>(FParamPositions[i]) - 1;
      AppendEncodedSQL(out, std::string_view(FSQL).substr(prev, at - prev));
      AppendParamValue(out, param(i), context);
      prev = at + 1;
    }
    AppendEncodedSQL(out, std::string_view(FSQL).substr(prev));
  } else {
    // Fallback when no valid offsets exist: a value goes between each pair of adjacent pieces,
    // none after the last.
    const std::vector<std::string>& pieces = CachedSQL();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      AppendEncodedSQL(out, pieces[i]);
      if (i + 1 < pieces.size()) AppendParamValue(out, param(i), context);
    }
  }
  return out;
}

// ---- execution

std::int64_t TMySQLCommand::CalcRowsAffected() {
  // A positive field count means the statement produced a result set, so the cursor becomes
  // csExecuted; otherwise it is inactive.
  TMySQLAPI& api = API();
  PMYSQL_CON h = Session();
  const std::int64_t rows = api.mysql_affected_rows(h);
  FCursorState = api.mysql_field_count(h) > 0 ? csExecuted : csInactive;
  return rows;
}

// The field is cleared before the free call, so a throwing free cannot leave a handle to be freed
// twice; FResultAPI is the API the result came from, the statement's or the session's.
void TMySQLCommand::FreeSQLResult() noexcept {
  if (!FSQLResult) return;
  PMYSQL_RES r = FSQLResult;
  FSQLResult = nullptr;
  try {
    if (FResultAPI) FResultAPI->mysql_free_result(r);
  } catch (...) {
  }
}

// Does nothing while a cursor is open or executing. Execute runs the prepared or the text path,
// tracks the cursor state and calls FAfterExecute with the outcome.
void TMySQLCommand::Execute(int /*iters*/) {
  if (FCursorState != csInactive && FCursorState != csPrepared) return;
  TMySQLAPI& api = API();
  PMYSQL_CON h = Session();

  FCanReadParams = false;
  FIsSelectParams = false;
  const TCursorState oldState = FCursorState;
  api.SetTimeout(h, FCommandTimeout);
  // On the direct API the session's FSkipPacket is set from the stored-procedure flag;
  // DoExecutePrepared and the no-resultset path of DoExecute set it back to false.
  if (FMyConnection->MySQLAPI() == MyAPIDirect) TMySQLAPIDirect::Session(h)->FSkipPacket = FStoredProc;
  {
    // Thread id, break flag and the generation counter change together under FBreakExecCS, so
    // BreakExec sees a consistent view and can tell this run from a later one.
    std::lock_guard<std::mutex> guard(FBreakExecCS);
    FThreadId.store(api.mysql_thread_id(h), std::memory_order_release);
    FWaitForBreak.store(false, std::memory_order_release);
    ClearBreakExec();
    ++FExecGeneration;
    SetExecuting(true);
  }
  FCursorState = csExecuting;

  // The cursor becomes inactive unless a result set was kept, and the executing flag is cleared
  // under the same lock BreakExec takes.
  auto finish = [this] {
    if (!FSQLResult) FCursorState = csInactive;
    std::lock_guard<std::mutex> guard(FBreakExecCS);
    SetExecuting(false);
  };
  try {
    if (FPrepared)
      DoExecutePrepared();
    else
      DoExecute();
  } catch (...) {
    FreeSQLResult();
    finish();
    if (FCursorState != csInactive) FCursorState = oldState;
    if (FAfterExecute) FAfterExecute(false);
    // When a cancel was requested during this run, Abort is called before the error is rethrown.
    if (FWaitForBreak.load(std::memory_order_acquire)) Abort();
    throw;
  }
  finish();
  if (FAfterExecute) FAfterExecute(true);
}

// Sends the text, or with FOpenNext set sends nothing and reads the session's current state, then
// records per-statement counts in FStatementRows and keeps the first result set when one is
// requested.
void TMySQLCommand::DoExecute() {
  TMySQLAPI& api = API();
  PMYSQL_CON h = Session();
  const bool direct = FMyConnection->MySQLAPI() == MyAPIDirect;
  const bool useUnicode = FMyConnection->UseUnicode();

  if (!FOpenNext) {
    // The text goes as it is unless parameters or a code page change it.
    std::string text;
    std::string_view send = FSQL;
    // Values are inlined only when parameters exist and the text holds a "?"; otherwise the text
    // is only re-encoded when SQLNeedsEncoding says so.
    if (GetParamCount() > 0 && FSQL.find('?') != std::string::npos) {
      text = PlaceParamValues();
      send = text;
    } else if (SQLNeedsEncoding(FSQL)) {
      text = EncodeSQL(FSQL);
      send = text;
    }
    // The hook always gets 8-bit text, converted back from UTF-8 when the connection uses Unicode.
    if (FOnExecute) FOnExecute(useUnicode ? Utf8ToAnsi(send) : std::string(send));
    // A text whose first statement fails leaves no counts of the last one.
    FStatementRows.clear();
    Check(api.mysql_real_query(h, send.data(), send.size()));
  }

  FRowsAffectedPrev = FRowsAffected;
  FRowsAffected = CalcRowsAffected();
  FStatementRows.assign(1, FRowsAffected);

  // Without a requested result set every result is drained and freed. mysql_next_result returns 0
  // while more results follow, -1 at the end and a positive code on error, which is raised.
  if (!FRequestResultset) {
    if (direct) TMySQLAPIDirect::Session(h)->FSkipPacket = false;
    if (PMYSQL_RES r = api.mysql_use_result(h)) api.mysql_free_result(r);
    if (FMyConnection->IsClient41()) {
      // The further results are read and freed; the count stays the first
      // statement's.
      int rc;
      while ((rc = api.mysql_next_result(h)) == 0) {
        FStatementRows.push_back(api.mysql_affected_rows(h));
        if (PMYSQL_RES r = api.mysql_use_result(h)) api.mysql_free_result(r);
      }
      if (rc > 0) Check(rc);
    }
    FCursorState = csInactive;
    return;
  }

  // The first statement may return no rows, so with a 4.1 client further results are walked until
  // one yields a result set, adding each statement's count.
  FResultAPI = &api;
  FSQLResult = api.mysql_use_result(h);
  Check();
  if (FMyConnection->IsClient41()) {
    while (!FSQLResult && api.mysql_more_results(h)) {
      const int rc = api.mysql_next_result(h);
      if (rc > 0) {
        FCursorState = csInactive;
        Check(rc);
      }
      if (rc < 0) break;
      FRowsAffectedPrev = FRowsAffected;
      FRowsAffected = CalcRowsAffected();
      FStatementRows.push_back(FRowsAffected);
      FSQLResult = api.mysql_use_result(h);
      Check();
    }
  }
  FCursorState = FSQLResult ? csExecuted : csInactive;
}

// Without a prepared statement it throws error 2029 with its text from GetError. Parameters are
// bound in placeholder order, and either the result metadata is kept as FSQLResult or the
// statement's pending result is freed.
void TMySQLCommand::DoExecutePrepared() {
  if (!Fstmt || !FStmtAPI) throw EMyError(2029, GetError(2029), FComponent);
  TMySQLAPI& api = *FStmtAPI;
  PMYSQL_CON h = Session();
  // The statement reads every result of a CALL itself.
  if (FMyConnection->MySQLAPI() == MyAPIDirect) TMySQLAPIDirect::Session(h)->FSkipPacket = false;
  FreeSQLResult();
  PlaceholderParams(FExecParams);
  if (FOnExecute) FOnExecute(FSQL);
  const bool sendCompressed = FCompressBlob == cbServer || FCompressBlob == cbClientServer;
  CheckStmt(api._mysql_stmt_execute(Fstmt, FExecParams, FMyConnection->UseUnicode(), sendCompressed));
  FRowsAffectedPrev = FRowsAffected;
  FRowsAffected = api.mysql_stmt_affected_rows(Fstmt);
  const bool rows = api.mysql_stmt_field_count(Fstmt) > 0;
  if (FRequestResultset && rows) {
    FResultAPI = &api;
    FSQLResult = api.mysql_stmt_result_metadata(Fstmt);
    FCursorState = FSQLResult ? csExecuted : csInactive;
    Check();
  } else {
    FCursorState = csInactive;
    CheckStmt(api.mysql_stmt_free_result(Fstmt));
  }
}

// The statement's own error code is preferred and the status used only when it is 0; the
// connection's RaiseError gets the error before it is thrown here.
void TMySQLCommand::CheckStmt(int status) {
  if (status == 0) return;
  if (!Fstmt || !FStmtAPI) throw EMyError(2029, GetError(2029), FComponent);
  const int code = static_cast<int>(FStmtAPI->mysql_stmt_errno(Fstmt));
  std::string msg = FStmtAPI->mysql_stmt_error(Fstmt);
  if (FMyConnection && FMyConnection->UseUnicode()) msg = Utf8ToAnsi(msg);
  EMyError e(code != 0 ? code : status, std::move(msg), FComponent);
  if (FMyConnection) FMyConnection->RaiseError(e);
  throw e;
}

// Fields are cleared first, so a repeated call or a throwing close leaves nothing to close again;
// errors from the close are swallowed.
void TMySQLCommand::CloseStmt() noexcept {
  PMYSQL_STMT stmt = Fstmt;
  TMySQLAPI* api = FStmtAPI;
  Fstmt = nullptr;
  FStmtAPI = nullptr;
  if (!stmt || !api) return;
  try {
    api->mysql_stmt_close(stmt);
  } catch (...) {
  }
}

// Needs a 4.1 client and server. The handle is stored in Fstmt before preparing so the catch can
// release it through CloseStmt; the text is sent with its "?" marks and always encoded through
// EncodeSQL.
void TMySQLCommand::Prepare() {
  if (FPrepared) return;
  if (!FMyConnection) throw EDAError("The command has no connection");
  if (!FMyConnection->MySQLAPI() || !FMyConnection->IsClient41())
    throw EDAError("Prepare/UnPrepare is not supported by this MySQL client version");
  if (!FMyConnection->IsServer41()) throw EDAError("Prepare/UnPrepare is not supported by this MySQL server version");
  TMySQLAPI& api = API();
  PMYSQL_CON h = Session();
  PMYSQL_STMT stmt = api.mysql_stmt_init(h);
  Check(stmt);
  Fstmt = stmt;
  FStmtAPI = &api;
  try {
    api.SetTimeout(h, FCommandTimeout);
    const std::string text = EncodeSQL(FSQL);
    CheckStmt(api.mysql_stmt_prepare(stmt, text.data(), text.size()));
  } catch (...) {
    // A failed prepare leaves no statement behind.
    CloseStmt();
    throw;
  }
  FPrepared = true;
  TKxCommand::Prepare();
}

// The result set is freed before the statement it may belong to is closed.
void TMySQLCommand::Unprepare() {
  FreeSQLResult();
  CloseStmt();
  FPrepared = false;
  TKxCommand::Unprepare();
}

// Cancels a running execution by sending KILL for the session's thread id over a separate
// connection copied from the command's.
void TMySQLCommand::BreakExec() {
  TMySQLConnection killer;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(FBreakExecCS);
    if (!Executing() || !FMyConnection) return;
    TKxCommand::BreakExec();
    FWaitForBreak.store(true, std::memory_order_release);
    generation = FExecGeneration;
    killer.Assign(*FMyConnection);
  }
  try {
    // A bare session is enough for KILL: no error handling of the
    // owner's, no character set, no mode query.
    killer.SetOnError(nullptr);
    killer.SetComponent(nullptr);
    killer.SetProp(prUseUnicode, false);
    killer.SetProp(prCharset, std::string());
    killer.SetProp(prCheckBackslashes, false);
    killer.Connect("");
    std::lock_guard<std::mutex> guard(FBreakExecCS);
    // The execution ended (or another began) while connecting: its session
    // is idle or runs a statement nobody asked to cancel.
    if (!Executing() || FExecGeneration != generation) return;
    const std::string sql = "KILL " + std::to_string(FThreadId.load(std::memory_order_acquire));
    killer.MySQLAPI()->mysql_real_query(killer.MySQL(), sql.data(), sql.size());
  } catch (...) {
    // The cancel is best effort: the statement then runs to its end.
  }
}

// ---- properties

bool TMySQLCommand::SetProp(int prop, const Variant& value) {
  // prParamPosition appends one 1-based offset per call; prFillParamPosition set to true clears
  // the list and keeps ParseSQL and SetSQL from replacing it.
  switch (prop) {
    case prCanReadParams:
      FCanReadParams = value.AsBoolean();
      return true;
    case prIsStoredProc:
      FStoredProc = value.AsBoolean();
      return true;
    case prCommandTimeout:
      FCommandTimeout = value.AsInt32();
      return true;
    case prParamPosition:
      FParamPositions.push_back(value.AsInt32());
      FPositionsExternal = true;
      return true;
    case prFillParamPosition:
      FFillParamPosition = value.AsBoolean();
      if (FFillParamPosition) {
        FParamPositions.clear();
        FPositionsExternal = true;
      }
      return true;
    default:
      return TKxCommand::SetProp(prop, value);
  }
}

bool TMySQLCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prRowsProcessed: {
      // After ReadOutParams ran its SELECT, the count reported is that of the statement before the
      // read-back; negative counts are reported as 0.
      std::int64_t n = FIsSelectParams ? FRowsAffectedPrev : FRowsAffected;
      value = n < 0 ? std::int64_t{0} : n;
      return true;
    }
    case prStatementRowsAffected: {
      Variant::Array counts;
      // One entry per statement of the last text, in execution order.
      for (std::int64_t n : FStatementRows) counts.emplace_back(n);
      value = Variant::FromArray(std::move(counts));
      return true;
    }
    case prCanReadParams:
      value = FCanReadParams;
      return true;
    case prIsSelectParams:
      value = FIsSelectParams;
      return true;
    default:
      return TKxCommand::GetProp(prop, value);
  }
}

// ---- stored procedures and functions

std::uint16_t TMySQLCommand::TypeNameToDataType(const std::string& typeName, const std::string& paramList) {
  // Case-insensitive exact match on the bare type word, so sizes such as "(10)" must already be
  // stripped: "int" gives dtInt32, "VARCHAR(5)" throws. Unknown names throw with the whole
  // parameter list for context.
  static const struct {
    const char* Name;
    std::uint16_t Type;
  } map[] = {{"BIT", dtBoolean},         {"TINYINT", dtInt8},         {"SMALLINT", dtInt16},
             {"MEDIUMINT", dtInt32},     {"INT", dtInt32},            {"INTEGER", dtInt32},
             {"BIGINT", dtInt64},        {"DOUBLE", dtFloat},         {"FLOAT", dtFloat},
             {"DECIMAL", dtFloat},       {"NUMERIC", dtFloat},        {"CHAR", dtString},
             {"NCHAR", dtString},        {"VARCHAR", dtString},       {"NVARCHAR", dtString},
             {"ENUM", dtString},         {"SET", dtString},           {"DATE", dtDate},
             {"TIME", dtTime},           {"TIMESTAMP", dtDateTime},   {"DATETIME", dtDateTime},
             {"YEAR", dtUInt16},         {"BOOL", dtInt8},            {"BOOLEAN", dtInt8},
             {"BINARY", dtBytes},        {"VARBINARY", dtVarBytes},   {"TINYBLOB", dtBlob},
             {"BLOB", dtBlob},           {"MEDIUMBLOB", dtBlob},      {"LONGBLOB", dtBlob},
             {"GEOMETRY", dtBlob},       {"POINT", dtBlob},           {"LINESTRING", dtBlob},
             {"POLYGON", dtBlob},        {"GEOMETRYCOLLECTION", dtBlob}, {"MULTIPOINT", dtBlob},
             {"MULTILINESTRING", dtBlob}, {"MULTIPOLYGON", dtBlob},   {"TINYTEXT", dtMemo},
             {"TEXT", dtMemo},           {"MEDIUMTEXT", dtMemo},      {"LONGTEXT", dtMemo},
             {"JSON", dtMemo}};
  const std::string upper = AsciiUpperCase(typeName);
  for (const auto& m : map)
    if (upper == m.Name) return m.Type;
  throw EDAError(Format("Unknown column type \"%s\" in \"%s\"", {typeName, paramList}));
}

// Parses a routine parameter list into name, direction, type word, size and UNSIGNED flag. "IN a
// INT, OUT `b` DECIMAL(10,2) UNSIGNED" gives a (input, INT) and b (output, DECIMAL, Size 10,
// TypeText "DECIMAL(10,2)", unsigned).
std::vector<TMySPParam> TMySQLCommand::ParseParamList(std::string_view paramList) {
  std::vector<TMySPParam> result;
  auto parser = MakeParser(std::string(paramList), true);
  int code = NextToken(*parser);
  while (code != lcEnd) {
    TMySPParam p;
    // Direction.
    std::string word = AsciiUpperCase(parser->LexemView());
    // A quoted string token is never read as a direction, so a name that happens to be spelled IN
    // is kept as a name.
    if (code != lcString && (word == "IN" || word == "OUT" || word == "INOUT")) {
      p.Direction = word == "IN" ? pdInput : word == "OUT" ? pdOutput : pdInputOutput;
      code = NextToken(*parser);
    }
    // Name ("$" is kept with it).
    if (IsSymbol(*parser, code, '$')) {
      p.Name = "$";
      code = NextToken(*parser);
    }
    // A declaration cut off before its name is dropped.
    if (code == lcEnd) break;
    p.Name += MySQLInfo().UnQuote(parser->LexemView());
    code = NextToken(*parser);
    // Type.
    if (code == lcEnd || IsSymbol(*parser, code, ',')) {
      result.push_back(std::move(p));
      if (code != lcEnd) code = NextToken(*parser);
      continue;
    }
    p.TypeName = AsciiUpperCase(parser->LexemView());
    p.TypeText = p.TypeName;
    code = NextToken(*parser);
    if (IsSymbol(*parser, code, '(')) {
      // Size, or precision and scale; anything else (ENUM values) skipped.
      std::vector<std::int32_t> numbers;
      bool numeric = true;
      int depth = 1;
      // Nested parentheses are followed by depth; any token other than numbers and commas, such as
      // ENUM's quoted values, clears numeric so no size is taken from it.
      while (depth > 0) {
        code = NextToken(*parser);
        if (code == lcEnd) break;
        if (IsSymbol(*parser, code, '(')) ++depth;
        else if (IsSymbol(*parser, code, ')')) --depth;
        else if (code == lcNumber) numbers.push_back(SizeOf(parser->LexemView()));
        else if (!IsSymbol(*parser, code, ',')) numeric = false;
      }
      if (numeric && !numbers.empty()) {
        p.Size = numbers[0];
        if (p.TypeName == "DECIMAL" || p.TypeName == "NUMERIC") {
          p.TypeText += "(" + std::to_string(numbers[0]);
          if (numbers.size() > 1) p.TypeText += "," + std::to_string(numbers[1]);
          p.TypeText += ")";
        }
      }
      if (code != lcEnd) code = NextToken(*parser);
    }
    // Attributes up to the next declaration.
    int depth = 0;
    // Commas inside parentheses do not end the declaration; UNSIGNED anywhere in the attributes
    // sets the flag.
    while (code != lcEnd && !(depth == 0 && IsSymbol(*parser, code, ','))) {
      if (code != lcString && AsciiUpperCase(parser->LexemView()) == "UNSIGNED") p.Unsigned = true;
      if (IsSymbol(*parser, code, '(')) ++depth;
      if (IsSymbol(*parser, code, ')')) --depth;
      code = NextToken(*parser);
    }
    result.push_back(std::move(p));
    if (code != lcEnd) code = NextToken(*parser);
  }
  return result;
}

// Rebuilds the command's parameters from the routine's declaration: for a function, "Result" with
// pdResult comes first from parsing "Result <returns>", then each declared parameter.
std::vector<TMySPParam> TMySQLCommand::DescribeParams(const std::string& paramList, bool isFunction,
                                                      const std::string& returns) {
  const bool useUnicode = FMyConnection && FMyConnection->UseUnicode();
  auto add = [&](const TMySPParam& info, TParamDirection direction, const std::string& name) {
    std::uint16_t type = TypeNameToDataType(info.TypeName, paramList);
    const bool isString = type == dtString;
    // Any TINYINT with a declared size, such as TINYINT(1), becomes boolean; BOOL and BOOLEAN
    // carry no size and stay dtInt8.
    if (info.Size > 0 && type == dtInt8) type = dtBoolean;
    if (useUnicode && type == dtString) type = dtWideString;
    if (useUnicode && type == dtMemo) type = dtWideMemo;
    TParamDesc& p = AddParam();
    p.SetName(name);
    p.SetParamType(direction);
    p.SetDataType(type);
    // isString is taken before the Unicode widening, so wide strings also get the declared size;
    // other types get none.
    if (isString && info.Size > 0) p.SetSize(info.Size);
  };

  ClearParams();
  if (isFunction) {
    std::vector<TMySPParam> ret = ParseParamList("Result " + returns);
    if (ret.empty() || ret[0].TypeName.empty())
      throw EDAError(Format("Unknown column type \"%s\" in \"%s\"", {returns, paramList}));
    add(ret[0], pdResult, "Result");
  }
  std::vector<TMySPParam> params = ParseParamList(paramList);
  for (const TMySPParam& info : params) add(info, info.Direction, info.Name);
  return params;
}

// Casts the user variable back to the declared type so the read-back column keeps it: INT UNSIGNED
// gives "CAST(@x AS UNSIGNED) AS alias", DECIMAL keeps its precision and scale, and other types
// pass through uncast.
std::string TMySQLCommand::ReadBackExpression(const TMySPParam& param, const std::string& variable,
                                              const std::string& alias) {
  const std::string& t = param.TypeName;
  std::string cast;
  if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "INTEGER" || t == "BIGINT")
    cast = param.Unsigned ? "UNSIGNED" : "SIGNED";
  else if (t == "YEAR")
    cast = "UNSIGNED";
  else if (t == "DATE" || t == "TIME" || t == "DATETIME")
    cast = t;
  else if (t == "TINYBLOB" || t == "BLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB")
    cast = "BINARY";
  else if (t == "DECIMAL" || t == "NUMERIC")
    cast = param.TypeText;
  if (cast.empty()) return variable + " AS " + alias;
  return "CAST(" + variable + " AS " + cast + ") AS " + alias;
}

namespace {

// A column alias holding `name` exactly: single quotes with doubled quotes,
// or back-quotes where a backslash would be read differently by the two
// escaping modes.
std::string AliasOf(const std::string& name) {
  // For example O'Neil gives 'O''Neil'; a name with a backslash is back-quoted instead.
  if (name.find('\\') != std::string::npos) return TMySQLInfo::QuoteIdentifier(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// For p(IN a INT, INOUT b INT, OUT c INT) it builds sql "SET @b = ?; CALL p(?, @b, @c); SELECT
// CAST(@b AS SIGNED) AS '@b', CAST(@c AS SIGNED) AS '@c'". The user text is the same with :b and
// :a in place of the two "?". The SET's "?" precedes the call's, matching PlaceholderParams.
void TMySQLCommand::BuildProcCall(const std::string& name, bool isFunction, const std::vector<TMySPParam>& params,
                                  const TSQLInfo& info, std::string& sql, std::string& userSQL) {
  std::string call = (isFunction ? "SELECT " : "CALL ") + name + "(";
  std::string userCall = call;
  std::string set, userSet, select;
  bool first = true;
  for (const TMySPParam& p : params) {
    if (!first) {
      call += ", ";
      userCall += ", ";
    }
    first = false;
    if (p.Direction == pdInput || p.Direction == pdUnknown) {
      call += "?";
      userCall += ":" + p.Name;
      continue;
    }
    // The name comes from the server's definition: one identifier, quoted
    // whole unless it is plain, never taken as already quoted.
    const std::string variable = "@" + info.IdentifierOf(p.Name);
    call += variable;
    userCall += variable;
    if (p.Direction == pdInputOutput) {
      if (!set.empty()) {
        set += ", ";
        userSet += ", ";
      }
      set += variable + " = ?";
      userSet += variable + " = :" + p.Name;
    }
    if (!select.empty()) select += ", ";
    // The alias is "@" plus the raw name, which ReadOutParams searches for.
    select += ReadBackExpression(p, variable, AliasOf("@" + p.Name));
  }
  call += ")";
  userCall += ")";
  sql.clear();
  userSQL.clear();
  if (!set.empty()) {
    sql = "SET " + set + "; ";
    userSQL = "SET " + userSet + "; ";
  }
  sql += call;
  userSQL += userCall;
  if (!select.empty()) {
    sql += "; SELECT " + select;
    userSQL += "; SELECT " + select;
  }
}

namespace {

// Runs a query through a command of its own and returns its rows as text.
TTextRows QueryRows(TMySQLConnection& connection, TComponent* component, const std::string& sql) {
  // The command is local, so its result must be freed before it goes out of scope; the
  // connection's timeout serves as the command timeout.
  TMySQLCommand command;
  command.SetConnection(&connection);
  command.SetComponent(component);
  command.SetProp(prDisableParamScan, true);
  command.SetProp(prCommandTimeout, connection.ConnectionTimeout());
  command.SetRequestResultset(true);
  command.SetSQL(sql);
  command.Execute();
  TTextRows rows;
  TMySQLAPI& api = *connection.MySQLAPI();
  if (PMYSQL_RES res = command.SQLResult()) {
    const std::uint32_t n = api.mysql_num_fields(res);
    try {
      // mysql_fetch_row returns null both at the end and on error, so mysql_errno is checked after
      // the loop, and any error is raised only once the result is freed.
      while (PMYSQL_ROW row = api.mysql_fetch_row(res)) {
        auto& r = rows.emplace_back();
        for (std::uint32_t i = 0; i < n; ++i) {
          if (api._mysql_fetch_value_is_null(row, i)) {
            r.emplace_back();
          } else {
            std::string v = api._mysql_fetch_value_str(row, i);
            r.emplace_back(connection.UseUnicode() ? Utf8ToAnsi(v) : std::move(v));
          }
        }
      }
    } catch (...) {
      command.FreeSQLResult();
      throw;
    }
    const std::uint32_t err = api.mysql_errno(connection.MySQL());
    command.FreeSQLResult();
    if (err != 0) connection.MySQLError(component);
  }
  return rows;
}

// The text of a parenthesised block starting at the "(" the parser has just
// read (exclusive), and the position after its ")".
std::string CutBlock(TSQLParser& parser, const std::string& text, std::size_t& after) {
  // For "PROCEDURE p(a INT, b CHAR(3)) BEGIN" with the first "(" just read, it returns "a INT, b
  // CHAR(3)" and sets after past the matching ")". An unbalanced block yields the rest of the
  // text.
  const auto begin = static_cast<std::size_t>(parser.CurrPos());
  int depth = 1;
  for (;;) {
    const int code = NextToken(parser);
    if (code == lcEnd) break;
    if (IsSymbol(parser, code, '(')) ++depth;
    if (IsSymbol(parser, code, ')') && --depth == 0) {
      const auto end = static_cast<std::size_t>(parser.LexemPos());
      after = end + 1;
      return text.substr(begin, end - begin);
    }
  }
  after = text.size();
  return text.substr(std::min(begin, text.size()));
}

}  // namespace

// Reads a routine's kind, parameter list and RETURNS text from the server. The name is split into
// schema and object, and the connection's database is used when no schema is given.
void TMySQLCommand::GetSPParams(const std::string& name, bool& isFunction, std::string& paramList,
                                std::string& returns) {
  if (!FMyConnection) throw EDAError("The command has no connection");
  TMySQLConnection& c = *FMyConnection;
  const TMySQLInfo& info = MySQLInfo();
  std::string database, object;
  info.SplitObjectName(name, database, object);
  database = database.empty() ? c.Database() : info.NormalizeName(database, false, true);
  object = info.NormalizeName(object, false, true);
  isFunction = false;
  paramList.clear();
  returns.clear();

  // Values are written as literals for the 8-bit text; the whole statement
  // is encoded when it is sent.
  auto lit = [&](const std::string& v) {
    std::string out;
    AppendValueToSQL(out, dtString, Variant(v), false, false, false, c.NeedBackslashes(), c.ServerPrimaryVer(),
                     c.UseUnicode() ? std::string() : c.Charset());
    return out;
  };

  // Servers 5.0.0 to 5.0.3 and the embedded server are read from mysql.proc; a second query
  // compares the lowercased schema when the exact one finds nothing.
  const bool oldServer = c.ServerPrimaryVer() == 5 && c.ServerMinorVer() == 0 && c.ServerReleaseVer() <= 3;
  if (oldServer || c.Embedded()) {
    const std::string base = "SELECT type, returns, param_list FROM mysql.proc WHERE (name = " + lit(object);
    TTextRows rows = QueryRows(c, FComponent, base + ") AND (db = " + lit(database) + ")");
    if (rows.empty())
      rows = QueryRows(c, FComponent, base + ") AND (LOWER(db) = " + lit(AsciiLowerCase(database)) + ")");
    if (rows.empty() || rows[0].size() < 3)
      throw EDAError(Format("Routine %s not found", {name}));
    isFunction = AsciiUpperCase(rows[0][0].value_or("")) == "FUNCTION";
    returns = rows[0][1].value_or("");
    paramList = rows[0][2].value_or("");
    return;
  }

  const std::string base =
      "SELECT ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES WHERE (ROUTINE_NAME = " + lit(object);
  TTextRows rows = QueryRows(c, FComponent, base + ") AND (ROUTINE_SCHEMA = " + lit(database) + ")");
  if (rows.empty())
    rows = QueryRows(c, FComponent, base + ") AND (LOWER(ROUTINE_SCHEMA) = " + lit(AsciiLowerCase(database)) + ")");
  // When no row matches, the routine is taken as a procedure.
  if (!rows.empty() && !rows[0].empty()) isFunction = AsciiUpperCase(rows[0][0].value_or("")) == "FUNCTION";

  std::string fullName = TMySQLInfo::QuoteIdentifier(object);
  if (!database.empty()) fullName = TMySQLInfo::QuoteIdentifier(database) + "." + fullName;
  TTextRows source = QueryRows(c, FComponent,
                           std::string(isFunction ? "SHOW CREATE FUNCTION " : "SHOW CREATE PROCEDURE ") + fullName);
  // The definition is the third column of SHOW CREATE and may come back null when the user cannot
  // see the body.
  if (source.empty() || source[0].size() < 3 || !source[0][2])
    throw EDAError(Format("Cannot read the parameters of routine %s: its definition is not visible to this user",
                          {name}));
  const std::string& text = *source[0][2];

  // The parameter block follows the routine's name after PROCEDURE or
  // FUNCTION; RETURNS follows the block.
  auto parser = MakeParser(text, c.NeedBackslashes());
  int code = NextToken(*parser);
  // The first "(" after the PROCEDURE or FUNCTION keyword opens the parameter block, skipping the
  // routine's name.
  while (code != lcEnd && !(code != lcString && (AsciiUpperCase(parser->LexemView()) == "PROCEDURE" ||
                                                 AsciiUpperCase(parser->LexemView()) == "FUNCTION")))
    code = NextToken(*parser);
  while (code != lcEnd && !IsSymbol(*parser, code, '(')) code = NextToken(*parser);
  if (code == lcEnd) throw EDAError(Format("Cannot read the parameters of routine %s", {name}));
  std::size_t after = 0;
  paramList = CutBlock(*parser, text, after);
  if (isFunction) {
    code = NextToken(*parser);
    while (code != lcEnd && !(code != lcString && AsciiUpperCase(parser->LexemView()) == "RETURNS"))
      code = NextToken(*parser);
    // returns holds everything after RETURNS, body included; DescribeParams uses only the first
    // declaration parsed from it.
    if (code != lcEnd) returns = std::string(TrimView(std::string_view(text).substr(
                            static_cast<std::size_t>(parser->CurrPos()))));
  }
}

// Replaces the command text with a call of routine name and returns the user form of it. The
// definition is read only when describing or when parameters already exist; without needDescribe
// the existing parameters stay and the declaration only supplies directions and types.
std::string TMySQLCommand::CreateProcCall(const std::string& name, bool needDescribe, bool /*isQuery*/) {
  bool isFunction = false;
  std::string paramList, returns;
  std::vector<TMySPParam> declared;
  if (needDescribe || GetParamCount() > 0) GetSPParams(name, isFunction, paramList, returns);
  if (needDescribe) {
    declared = DescribeParams(paramList, isFunction, returns);
  } else if (GetParamCount() > 0) {
    declared = ParseParamList(paramList);
  }
  // Output values are set and read back by statements around the call.
  const bool around = std::any_of(declared.begin(), declared.end(), [](const TMySPParam& p) {
    return p.Direction != pdInput && p.Direction != pdUnknown;
  });
  // Output values are read back by a separate SELECT after the call, so multi-statement texts must
  // be on.
  if (around && FMyConnection && !FMyConnection->MultiStatements())
    throw EDAError(Format("The output parameters of routine %s need multi-statement texts: turn MultiStatements on",
                          {name}));
  const TSQLInfo& info = GetSQLInfo();
  const std::string callName = info.NormalizeName(name, FQuoteNames, false);
  std::string sql, userSQL;
  BuildProcCall(callName, isFunction, declared, info, sql, userSQL);
  // FSQL and FUserSQL are set directly rather than through SetSQL, so the offsets and the cached
  // split are reset here by hand.
  FUserSQL = userSQL;
  FSQL = sql;
  FParamPositions.clear();
  FPositionsSQL.clear();
  FPositionsExternal = false;
  FCachedSQLValid = false;
  return userSQL;
}

// ---- output parameters

void TMySQLCommand::ReadOutParams(const std::function<int(std::string_view name)>& findField,
                                  const std::function<Variant(int index)>& fieldValue) {
  for (const auto& pp : FParams) {
    if (!pp) continue;
    TParamDesc& p = *pp;
    int index = -1;
    if (p.ParamType() == pdOutput || p.ParamType() == pdInputOutput)
      index = findField("@" + p.Name());
    else if (p.ParamType() == pdResult)
      index = 0;
    if (index < 0) continue;
    Variant v = fieldValue(index);
    // Null or empty values mark the parameter null rather than storing a value.
    if (v.IsNullOrEmpty()) {
      p.SetNull(true);
      continue;
    }
    if (v.VarType() != varSharedObject) {
      p.SetValue(v);
      continue;
    }
    // Large-object fields must be blobs and are copied into a new blob of the parameter's own
    // kind, or converted to a wide string, bytes or 8-bit text for other types.
    TSharedRef<TSharedObject> obj = v.AsSharedObject();
    auto* blob = dynamic_cast<TBlob*>(obj.Get());
    if (!blob) throw EDAError("Data type is not supported");
    switch (p.DataType()) {
      case dtBlob:
      case dtMemo:
      case dtWideMemo: {
        TSharedRef<TBlob> copy = NewShared<TBlob>(p.DataType() == dtWideMemo);
        if (p.DataType() == dtWideMemo)
          copy->SetAsWideString(blob->AsWideString());
        else if (p.DataType() == dtMemo)
          copy->SetAsAnsiString(blob->AsAnsiString());
        else
          copy->SetAsBytes(blob->AsBytes());
        p.SetObject(copy.Get());
        break;
      }
      case dtWideString:
      case dtExtWideString:
        p.SetValue(Variant(blob->AsWideString()));
        break;
      case dtBytes:
      case dtVarBytes:
      case dtExtVarBytes:
        p.SetValue(Variant::FromBytes(blob->AsBytes()));
        break;
      default:
        p.SetValue(Variant(blob->AsAnsiString()));
        break;
    }
  }
  // The flags let GetProp report the call's row count rather than the read-back's, and FReadParams
  // is told the values are ready.
  FCanReadParams = true;
  FIsSelectParams = true;
  if (FReadParams) FReadParams();
}

}  // namespace lumo
