/*
 * Implements the client facade over the wire client. Connection, result, row and statement handles
 * map to sessions, result sets, row bind lists and statements, and each operation forwards to
 * those objects. Wire exceptions (EMySqlException) are caught, stored as errno and text on the
 * session, and also on the statement for statement calls; the operation then returns the code, as
 * the C API does. Argument errors, null handles and unsupported operations raise instead. One
 * instance lives in a process-wide slot published through MyAPIDirect.
 */
#include <lumokit/mysql/wire/MySqlApiDirect.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <lumokit/mysql/wire/MyClassesLiterals.h>

namespace lumo {

namespace {

// Serves both as the version set in the constructor and as the answer of mysql_get_client_info.
const char* const ClientInfo = "7.0.0 Direct";

TMySqlSession& Con(PMYSQL_CON pmysql) {
  // A null connection handle raises instead of returning a code, because there is no session to
  // keep an error in.
  if (!pmysql) throw EMySqlException(cr::INVALID_CONN_HANDLE);
  return *TMySQLAPIDirect::Session(pmysql);
}

TMySqlResultSet& Res(PMYSQL_RES pres) {
  if (!pres) TMySQLAPIDirect::RaiseNullHandle();
  return *TMySQLAPIDirect::ResultSet(pres);
}

// The row list is written only when the caller asks for it; the copy helpers below need it for the
// row's buffer.
const TMySqlBind& Value(PMYSQL_ROW prow, std::uint32_t fieldnr, const TMySqlBinds** row = nullptr) {
  const TMySqlBind& b = TMySQLAPIDirect::Bind(prow, fieldnr);
  if (row) *row = TMySQLAPIDirect::Row(prow);
  return b;
}

void ClearError(TMySqlSession& s) {
  // Writes only when something is set, so a session with no error is not touched.
  if (s.Errno() != 0 || !s.Error().empty()) {
    s.SetErrno(0);
    s.SetError(std::string());
  }
}

int Keep(TMySqlSession& s, const EMySqlException& e) {
  s.SetErrno(static_cast<std::uint32_t>(e.ErrorCode()));
  s.SetError(e.Message());
  // The next call then reports 2006 at once.
  if (TMySqlSession::LosesConnection(e)) s.DropConnection();
  // Returns the code so that callers can pass it straight on as their result.
  return e.ErrorCode();
}

// Runs `f` with the session's error cleared; returns 0 or the error code.
template <class F>
int Run(TMySqlSession& s, F&& f) {
  // The error is cleared first, so a success leaves errno 0. Only wire exceptions are caught;
  // argument and other errors still propagate to the caller.
  ClearError(s);
  try {
    f();
    return 0;
  } catch (const EMySqlException& e) {
    return Keep(s, e);
  }
}

// The session must be ready for a result or a next result.
void CheckStatus(const TMySqlSession& s, TMySqlStatus expected) {
  // The message carries the session's actual status number, to show which state the caller was out
  // of sync with.
  if (s.status != expected)
    throw EMySqlException(cr::COMMANDS_OUT_OF_SYNC, Format("mysql.status = %d", {static_cast<int>(s.status)}));
}

// Copies up to Len bytes of a value; returns the count.
std::size_t CopyValue(const TMySqlBinds& row, const TMySqlBind& b, std::size_t Len, std::uint8_t* dst) {
  // Nothing is copied when no bytes are asked for, when the offset is 0 (no value), when the value
  // is NULL, or when the row has no buffer. Example: Len 10 with a 4-byte value copies 4.
  if (Len == 0 || b.Offset == 0 || b.IsNull || !row.Buffer) return 0;
  const std::size_t n = std::min(Len, static_cast<std::size_t>(b.Length));
  if (n) std::memcpy(dst, row.Buffer + b.Offset, n);
  return n;
}

// Follows the same rules as CopyValue without copying, so the target can be checked against the
// exact count before any byte is written.
std::size_t CopyLength(const TMySqlBinds& row, const TMySqlBind& b, std::size_t Len) {
  if (Len == 0 || b.Offset == 0 || b.IsNull || !row.Buffer) return 0;
  return std::min(Len, static_cast<std::size_t>(b.Length));
}

std::uint8_t* Target(std::span<std::uint8_t> Buff, std::size_t Off, std::size_t n) {
  // Off is checked first so that `Buff.size() - Off` cannot wrap around. Example: size 8, Off 6, n
  // 3 gives 3 > 2, which raises.
  if (Off > Buff.size() || n > Buff.size() - Off) throw EArgumentError("Buffer too small");
  return Buff.data() + Off;
}

TMySqlStmt& St(PMYSQL_STMT pstmt) {
  if (!pstmt) TMySQLAPIDirect::RaiseNullHandle();
  return *TMySQLAPIDirect::Stmt(pstmt);
}

void ClearError(TMySqlStmt& st) {
  if (st.Errno() != 0 || !st.Error().empty()) {
    st.SetErrno(0);
    st.SetError(std::string());
  }
  // Clearing a statement's error also clears its session's error, so both report the same outcome
  // afterwards.
  if (TMySqlSession* s = st.Session()) ClearError(*s);
}

// Runs a statement operation with the errors cleared; a wire error is kept
// in the statement and in the session it ran on.
template <class F>
int RunStmt(TMySqlStmt& st, F&& f) {
  TMySqlSession* s = st.Session();  // stays alive while the operation runs
  ClearError(st);
  try {
    f();
    return 0;
  } catch (const EMySqlException& e) {
    // The error is kept on the statement first; Keep then repeats it on the session and drops the
    // connection when the error loses it.
    st.SetErrno(static_cast<std::uint32_t>(e.ErrorCode()));
    st.SetError(e.Message());
    if (s) Keep(*s, e);
    return e.ErrorCode();
  }
}

}  // namespace

// Set and reset only by the slot below: it names the instance while the slot holds one.
TMySQLAPIDirect* MyAPIDirect = nullptr;

namespace {
// The slot has static storage; its destructor nulls MyAPIDirect at exit, while connections that
// hold a share keep the instance alive.
TMySQLAPISlot<TMySQLAPIDirect> GMyAPIDirect(MyAPIDirect);
}  // namespace

std::shared_ptr<TMySQLAPIDirect> AcquireMySqlApiDirect() { return GMyAPIDirect.Acquire(); }

// The share returned here is discarded; the slot keeps its own, so the instance stays until it is
// unregistered.
void RegisterMySqlApiDirect() { GMyAPIDirect.Acquire(); }

// Drops only the slot's share; any connection that still holds one keeps the instance alive until
// it lets go.
void UnregisterMySqlApiDirect() { GMyAPIDirect.Release(); }

// The version is the wire client's own: set once, so that connects in
// several threads only ever read it.
TMySQLAPIDirect::TMySQLAPIDirect() {
  FClientStructVer = cvDirect;
  FClientVer = ClientInfo;
}

void TMySQLAPIDirect::RaiseNullHandle() { throw EMySqlException(cr::NULL_POINTER); }

void TMySQLAPIDirect::RaiseInvalidFieldsCount() { throw EArgumentError("Invalid fields count"); }

void TMySQLAPIDirect::RaiseBadValue(PMYSQL_ROW prow, std::uint32_t fieldnr) {
  // A null row reports a null handle; any other row reports the field number.
  if (!prow) RaiseNullHandle();
  throw EArgumentError(Format("Invalid field number %d", {fieldnr}));
}

void TMySQLAPIDirect::CheckMySQLLib() {
  // Nothing to load.
}

// ---------------------------------------------------------------------------
// Connection

std::uint32_t TMySQLAPIDirect::mysql_field_count(PMYSQL_CON pmysql) {
  return static_cast<std::uint32_t>(Con(pmysql).fieldCount);
}

std::int64_t TMySQLAPIDirect::mysql_affected_rows(PMYSQL_CON pmysql) { return Con(pmysql).affectedRows; }

std::int64_t TMySQLAPIDirect::mysql_insert_id(PMYSQL_CON pmysql) { return Con(pmysql).insertId; }

std::uint32_t TMySQLAPIDirect::mysql_errno(PMYSQL_CON pmysql) { return Con(pmysql).Errno(); }

std::string TMySQLAPIDirect::mysql_error(PMYSQL_CON pmysql) { return Con(pmysql).Error(); }

std::string TMySQLAPIDirect::mysql_info(PMYSQL_CON pmysql) { return Con(pmysql).info; }

std::uint32_t TMySQLAPIDirect::mysql_thread_id(PMYSQL_CON pmysql) {
  return static_cast<std::uint32_t>(Con(pmysql).threadId);
}

std::string TMySQLAPIDirect::mysql_character_set_name(PMYSQL_CON pmysql) {
  return std::string(Con(pmysql).CharacterSetName());
}

std::string TMySQLAPIDirect::mysql_real_escape_string(PMYSQL_CON pmysql, std::string_view from) {
  const TMySqlSession& s = Con(pmysql);
  // Backslash escaping stays on unless the session runs with NO_BACKSLASH_ESCAPES.
  return EscapeStr(from, !s.NoBackslashEscapes(), std::string(s.CharacterSetName()));
}

std::string TMySQLAPIDirect::mysql_sqlstate(PMYSQL_CON pmysql) {
  const TMySqlSession& s = Con(pmysql);
  if (s.Errno() == 0) return "00000";
  // A server error's text is "\r\n#" and the state, then the server's text.
  const std::string& e = s.Error();
  // Needs at least 8 characters: 3 of prefix and 5 of state. Example: "\r\n#42S02Table…" gives
  // "42S02"; any other text gives "HY000".
  if (e.size() >= 8 && e.compare(0, 3, "\r\n#") == 0) return e.substr(3, 5);
  return "HY000";
}

// The passed handle is ignored and a new session is made each time; mysql_close takes it back and
// deletes it.
PMYSQL_CON TMySQLAPIDirect::mysql_init(PMYSQL_CON) { return Handle(std::make_unique<TMySqlSession>().release()); }

int TMySQLAPIDirect::mysql_ssl_set(PMYSQL_CON pmysql, const std::string& key, const std::string& cert,
                                   const std::string& ca, const std::string& capath, const std::string& cipher) {
  TMySqlSession& s = Con(pmysql);
  s.protocolType = MYSQL_PROTOCOL_SSL;
  // Kept when a protocol is chosen afterwards: TLS is never dropped silently.
  s.SetClientFlag(s.ClientFlag() | client::SSL);
  s.SSL_key = key;
  s.SSL_cert = cert;
  s.SSL_ca = ca;
  s.SSL_capath = capath;
  s.SSL_cipher = cipher;
  return 0;
}

PMYSQL_CON TMySQLAPIDirect::mysql_real_connect(PMYSQL_CON pmysql, const std::string& host, const std::string& user,
                                               const std::string& passwd, const std::string& db, int port,
                                               const std::string& unix_socket, std::uint32_t clientflag) {
  TMySqlSession& s = Con(pmysql);
  // On failure, null is returned while the session keeps the error, so mysql_errno on the same
  // handle still reports it.
  return Run(s, [&] { s.Connect(host, user, passwd, db, port, unix_socket, clientflag); }) == 0 ? pmysql : nullptr;
}

void TMySQLAPIDirect::mysql_close(PMYSQL_CON pmysql) {
  if (!pmysql) return;
  // The session is owned from here and deleted on leaving, even when Close raises. Its result set
  // is detached first so that it no longer points at the session.
  std::unique_ptr<TMySqlSession> s(Session(pmysql));
  if (TMySqlResultSet* r = s->ResultSet()) r->Detach();
  try {
    s->Close();
  } catch (const EMySqlException&) {
  }
}

int TMySQLAPIDirect::mysql_select_db(PMYSQL_CON pmysql, const std::string& db) {
  TMySqlSession& s = Con(pmysql);
  return Run(s, [&] { s.SelectDb(db); });
}

int TMySQLAPIDirect::mysql_real_query(PMYSQL_CON pmysql, const char* q, std::size_t length) {
  TMySqlSession& s = Con(pmysql);
  return Run(s, [&] {
    {
      // The lock covers only sending the query, not reading its result.
      std::lock_guard<std::mutex> lock(s.QueryBufferCS());
      s.SimpleCommand(TServerCommand::scQuery, q, length, true);
    }
    s.ReadQueryResult();
  });
}

int TMySQLAPIDirect::mysql_kill(PMYSQL_CON pmysql, std::uint32_t pid) {
  TMySqlSession& s = Con(pmysql);
  // The id goes out least significant byte first: 0x01020304 becomes 04 03 02 01.
  const std::uint8_t arg[4] = {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                               static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
  return Run(s, [&] { s.SimpleCommand(TServerCommand::scProcessKill, arg, sizeof arg, false); });
}

int TMySQLAPIDirect::mysql_ping(PMYSQL_CON pmysql) {
  TMySqlSession& s = Con(pmysql);
  return Run(s, [&] { s.Ping(); });
}

std::string TMySQLAPIDirect::mysql_get_server_info(PMYSQL_CON pmysql) { return Con(pmysql).serverVersion; }

std::string TMySQLAPIDirect::mysql_get_client_info() { return ClientInfo; }

std::string TMySQLAPIDirect::mysql_get_host_info(PMYSQL_CON pmysql) { return Con(pmysql).hostInfo; }

// Unknown options are ignored and return 0; only an out-of-range protocol returns 1. COMPRESS sets
// its flag whatever the value, and the read and write time-outs share one field, so the later call
// wins.
int TMySQLAPIDirect::mysql_options(PMYSQL_CON pmysql, TMySqlOption option, int value) {
  TMySqlSession& s = Con(pmysql);
  switch (option) {
    case MYSQL_OPT_CONNECT_TIMEOUT:
      s.connectTimeout = value;
      break;
    case MYSQL_OPT_COMPRESS:
      s.SetClientFlag(s.ClientFlag() | client::COMPRESS);
      break;
    case MYSQL_OPT_NAMED_PIPE:
      s.protocolType = MYSQL_PROTOCOL_PIPE;
      break;
    case MYSQL_OPT_LOCAL_INFILE:
      s.SetLocalInfile(value != 0);
      break;
    case MYSQL_OPT_PROTOCOL:
      if (value < MYSQL_PROTOCOL_DEFAULT || value > MYSQL_PROTOCOL_SSL) return 1;
      s.protocolType = static_cast<MYSQL_PROTOCOL_TYPE>(value);
      break;
    case MYSQL_OPT_READ_TIMEOUT:
    case MYSQL_OPT_WRITE_TIMEOUT:
      s.commandTimeout = value;
      break;
    case MYSQL_OPT_GET_SERVER_PUBLIC_KEY:
      s.AuthSettings().GetServerPublicKey = value != 0;
      break;
    case MYSQL_ENABLE_CLEARTEXT_PLUGIN:
      s.AuthSettings().EnableCleartextPlugin = value != 0;
      break;
    case MYSQL_SECURE_AUTH:
      s.AuthSettings().SecureAuth = value != 0;
      break;
    default:
      break;
  }
  return 0;
}

int TMySQLAPIDirect::mysql_options(PMYSQL_CON pmysql, TMySqlOption option, const std::string& value) {
  TMySqlSession& s = Con(pmysql);
  switch (option) {
    case MYSQL_SET_CHARSET_NAME:
      s.charset = value;
      break;
    case MYSQL_DEFAULT_AUTH:
      s.AuthSettings().DefaultPlugin = value;
      break;
    case MYSQL_SERVER_PUBLIC_KEY:
      s.AuthSettings().ServerPublicKeyFile = value;
      break;
    default:
      break;
  }
  return 0;
}

int TMySQLAPIDirect::mysql_server_init(int, char**, char**) {
  throw ENotSupportedError("mysql_server_init is not supported by the wire client");
}

void TMySQLAPIDirect::mysql_server_end() {
  throw ENotSupportedError("mysql_server_end is not supported by the wire client");
}

bool TMySQLAPIDirect::mysql_more_results(PMYSQL_CON pmysql) {
  return Con(pmysql).serverStatus & server::MORE_RESULTS_EXISTS;
}

int TMySQLAPIDirect::mysql_next_result(PMYSQL_CON pmysql) {
  TMySqlSession& s = Con(pmysql);
  bool more = false;
  // Allowed only once the previous result is finished (msReady). The result is 0 after the next
  // result has been read, -1 when none follows, or the error code.
  const int rc = Run(s, [&] {
    CheckStatus(s, msReady);
    s.affectedRows = -1;
    more = s.serverStatus & server::MORE_RESULTS_EXISTS;
    if (more) s.ReadQueryResult();
  });
  return rc != 0 ? rc : (more ? 0 : -1);
}

void TMySQLAPIDirect::SetIOHandler(PMYSQL_CON pmysql, TKxIOHandler* IOHandler) {
  Con(pmysql).SetIOHandler(IOHandler);
}

void TMySQLAPIDirect::SetHttpOptions(PMYSQL_CON pmysql, const THttpOptions* HttpOptions) {
  Con(pmysql).SetHttpOptions(HttpOptions);
}

// ---------------------------------------------------------------------------
// Results

PMYSQL_RES TMySQLAPIDirect::mysql_use_result(PMYSQL_CON pmysql) {
  TMySqlSession& s = Con(pmysql);
  // A statement without columns gives null and no error. The result set then reads its rows from
  // the session as they are fetched.
  if (!s.HasFieldInfos()) return nullptr;  // the statement had no result set
  try {
    CheckStatus(s, msGetResult);
  } catch (const EMySqlException& e) {
    Keep(s, e);
    return nullptr;
  }
  return Handle(std::make_unique<TMySqlResultSet>(s).release());
}

PMYSQL_RES TMySQLAPIDirect::mysql_store_result(PMYSQL_CON pmysql) {
  TMySqlSession& s = Con(pmysql);
  // Cleared here as well, so that a null for a statement without columns does not leave an earlier
  // error behind.
  ClearError(s);
  if (!s.HasFieldInfos()) return nullptr;
  std::unique_ptr<TMySqlResultSet> r;
  const int rc = Run(s, [&] {
    CheckStatus(s, msGetResult);
    r = std::make_unique<TMySqlResultSet>(s);
    r->ReadRows();
  });
  // On failure, the half-built result set is destroyed with `r`.
  return rc == 0 ? Handle(r.release()) : nullptr;
}

std::uint32_t TMySQLAPIDirect::mysql_num_fields(PMYSQL_RES pres) {
  return static_cast<std::uint32_t>(Res(pres).FieldCount());
}

std::int64_t TMySQLAPIDirect::mysql_num_rows(PMYSQL_RES pres) { return Res(pres).RowCount(); }

void TMySQLAPIDirect::mysql_free_result(PMYSQL_RES pres) {
  if (!pres) return;
  // The result set is owned and deleted here; errors from skipping unread rows are ignored.
  std::unique_ptr<TMySqlResultSet> r(ResultSet(pres));
  try {
    r->Clear();  // skips unread rows and detaches
  } catch (const EMySqlException&) {
  }
}

PMYSQL_ROW TMySQLAPIDirect::mysql_fetch_row(PMYSQL_RES pres) {
  TMySqlResultSet& r = Res(pres);
  TMySqlSession* s = r.Session();
  if (s) ClearError(*s);
  try {
    // Every row fills the same bind list and returns the same handle, so a row's values stay valid
    // only until the next fetch.
    return r.Read(r.Bind()) ? Handle(&r.Bind()) : nullptr;
  } catch (const EMySqlException& e) {
    // The result has finished and brought its session back to a sound
    // state; only the error is left to keep.
    if (s) {
      s->SetErrno(static_cast<std::uint32_t>(e.ErrorCode()));
      s->SetError(e.Message());
    }
    return nullptr;
  }
}

void TMySQLAPIDirect::_mysql_fetch_field_direct(PMYSQL_RES pres, std::uint32_t fieldnr, TMYSQL_FIELD& field,
                                                bool Unicode) {
  const TMySqlResultSet& r = Res(pres);
  // Field numbers are zero-based; one at or beyond the column count raises.
  if (fieldnr >= r.Fields().size()) throw EArgumentError(Format("Invalid field number %d", {fieldnr}));
  const TMySqlFieldInfo& f = r.Fields()[fieldnr];
  field.Name = f.Name;
  // Falls back to the display name when the server sent no original name.
  field.OrgName = f.OrgName.empty() ? f.Name : f.OrgName;
  field.Table = f.Table;
  field.OrgTable = f.OrgTable;
  field.Flags = f.Flags;
  field.MyType = f.MyType;
  field.Decimals = f.Scale;
  field.CharsetNr = f.CharsetNr;
  field.LengthInBytes = CorrectFieldLen(f.Length);
  // Only with Unicode, a table column and a pre-4.1 result are string lengths tripled, so
  // VARCHAR(100) reports 300 bytes. The length is capped at 65535 before tripling.
  if (Unicode && !f.Table.empty() && !r.Protocol41()) {
    switch (f.MyType) {
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_ENUM:
      case MYSQL_TYPE_SET:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_STRING:
        field.LengthInBytes *= 3;
        break;
      default:
        break;
    }
  }
}


// ---------------------------------------------------------------------------
// Values of a row



std::size_t TMySQLAPIDirect::_mysql_fetch_value_to_buff(PMYSQL_ROW prow, std::uint32_t fieldnr, std::size_t Len,
                                                        std::size_t Off, std::span<std::uint8_t> Buff) {
  const TMySqlBinds* row = nullptr;
  const TMySqlBind& b = Value(prow, fieldnr, &row);
  // The span is checked against the count actually copied, not against Len. Example: Len 100, a
  // 4-byte value and Off 8 fit a 12-byte span.
  const std::size_t n = CopyLength(*row, b, Len);
  return CopyValue(*row, b, n, Target(Buff, Off, n));
}

std::size_t TMySQLAPIDirect::_mysql_fetch_value_to_buff(PMYSQL_ROW prow, std::uint32_t fieldnr, std::size_t Len,
                                                        void* pBuff) {
  const TMySqlBinds* row = nullptr;
  const TMySqlBind& b = Value(prow, fieldnr, &row);
  // There is no bounds check here: pBuff must have room for Len bytes.
  return CopyValue(*row, b, Len, static_cast<std::uint8_t*>(pBuff));
}

std::size_t TMySQLAPIDirect::_mysql_fetch_value_to_str(PMYSQL_ROW prow, std::uint32_t fieldnr, std::size_t Len,
                                                       std::size_t Off, std::span<std::uint8_t> Buff) {
  const TMySqlBinds* row = nullptr;
  const TMySqlBind& b = Value(prow, fieldnr, &row);
  const std::size_t n = CopyLength(*row, b, Len);
  // One more byte is reserved for the terminator; a NULL value gives n 0 and writes only the zero
  // byte.
  std::uint8_t* dst = Target(Buff, Off, n + 1);
  CopyValue(*row, b, n, dst);
  dst[n] = 0;
  return n;
}

std::size_t TMySQLAPIDirect::_mysql_fetch_value_to_str(PMYSQL_ROW prow, std::uint32_t fieldnr, std::size_t Len,
                                                       void* pBuff) {
  const TMySqlBinds* row = nullptr;
  const TMySqlBind& b = Value(prow, fieldnr, &row);
  auto* dst = static_cast<std::uint8_t*>(pBuff);
  const std::size_t n = CopyValue(*row, b, Len, dst);
  // Writes n + 1 bytes, so pBuff needs room for Len + 1.
  dst[n] = 0;
  return n;
}

const std::uint8_t* TMySQLAPIDirect::_mysql_fetch_value_arr(PMYSQL_ROW prow, std::uint32_t fieldnr,
                                                            std::int32_t& Off) {
  const TMySqlBinds* row = nullptr;
  // An offset of 0 means no value, as in CopyValue.
  Off = Value(prow, fieldnr, &row).Offset;
  return row->Buffer;
}

std::string TMySQLAPIDirect::_mysql_fetch_value_str(PMYSQL_ROW prow, std::uint32_t fieldnr) {
  const TMySqlBinds* row = nullptr;
  const TMySqlBind& b = Value(prow, fieldnr, &row);
  // A NULL value and an empty value both give an empty string.
  if (b.IsNull || b.Offset == 0 || !row->Buffer) return std::string();
  return std::string(reinterpret_cast<const char*>(row->Buffer + b.Offset), static_cast<std::size_t>(b.Length));
}

// ---------------------------------------------------------------------------
// Prepared statements

PMYSQL_STMT TMySQLAPIDirect::mysql_stmt_init(PMYSQL_CON pmysql) {
  // The statement is bound to the session; mysql_stmt_close takes the handle back and deletes it.
  return Handle(std::make_unique<TMySqlStmt>(Con(pmysql)).release());
}

int TMySQLAPIDirect::mysql_stmt_prepare(PMYSQL_STMT pstmt, const char* q, std::size_t length) {
  TMySqlStmt& st = St(pstmt);
  return RunStmt(st, [&] { st.Prepare(q, length); });
}

std::uint32_t TMySQLAPIDirect::mysql_stmt_param_count(PMYSQL_STMT pstmt) {
  return static_cast<std::uint32_t>(St(pstmt).ParamCount());
}

std::uint32_t TMySQLAPIDirect::mysql_stmt_field_count(PMYSQL_STMT pstmt) {
  return static_cast<std::uint32_t>(St(pstmt).FieldCount());
}

int TMySQLAPIDirect::mysql_stmt_close(PMYSQL_STMT pstmt) {
  if (!pstmt) return 0;
  std::unique_ptr<TMySqlStmt> st(Stmt(pstmt));  // closes, errors ignored
  return 0;
}

int TMySQLAPIDirect::mysql_stmt_free_result(PMYSQL_STMT pstmt) {
  TMySqlStmt& st = St(pstmt);
  return RunStmt(st, [&] { st.FreeResult(); });
}

std::uint32_t TMySQLAPIDirect::mysql_stmt_errno(PMYSQL_STMT pstmt) { return St(pstmt).Errno(); }

std::string TMySQLAPIDirect::mysql_stmt_error(PMYSQL_STMT pstmt) { return St(pstmt).Error(); }

int TMySQLAPIDirect::mysql_stmt_fetch(PMYSQL_STMT) {
  throw ENotSupportedError("mysql_stmt_fetch is not supported by the wire client: use _mysql_stmt_fetch");
}

int TMySQLAPIDirect::mysql_stmt_send_long_data(PMYSQL_STMT, std::uint32_t, const char*, std::size_t) {
  throw ENotSupportedError("mysql_stmt_send_long_data is not supported by the wire client");
}

PMYSQL_RES TMySQLAPIDirect::mysql_stmt_result_metadata(PMYSQL_STMT pstmt) {
  const TMySqlStmt& st = St(pstmt);
  // Gives null before preparation or without columns. Without a session, the 4.1 protocol is
  // assumed.
  if (st.State() == psUnknown || st.FieldCount() == 0) return nullptr;
  const bool protocol41 = st.Session() ? st.Session()->protocol41() : true;
  return Handle(TMySqlResultSet::Metadata(st.Fields(), protocol41).release());
}

PMYSQL_RES TMySQLAPIDirect::mysql_stmt_param_metadata(PMYSQL_STMT) {
  throw ENotSupportedError("mysql_stmt_param_metadata is not supported by the wire client");
}

std::int64_t TMySQLAPIDirect::mysql_stmt_affected_rows(PMYSQL_STMT pstmt) { return St(pstmt).AffectedRows(); }

std::int64_t TMySQLAPIDirect::mysql_stmt_insert_id(PMYSQL_STMT pstmt) { return St(pstmt).InsertId(); }

int TMySQLAPIDirect::mysql_stmt_next_result(PMYSQL_STMT pstmt) {
  TMySqlStmt& st = St(pstmt);
  // Stays -1 when the operation fails before NextResult answers; the error code is then returned
  // instead.
  int next = -1;
  const int rc = RunStmt(st, [&] { next = st.NextResult(); });
  return rc != 0 ? rc : next;
}

int TMySQLAPIDirect::_mysql_stmt_execute(PMYSQL_STMT pstmt, std::span<TParamDesc* const> Params, bool Unicode,
                                         bool SendBlobCompressed) {
  TMySqlStmt& st = St(pstmt);
  return RunStmt(st, [&] { st.Execute(Params, Unicode, SendBlobCompressed); });
}

int TMySQLAPIDirect::_mysql_stmt_bind_result(PMYSQL_STMT pstmt) {
  TMySqlStmt& st = St(pstmt);
  return RunStmt(st, [&] { st.BindResult(); });
}

int TMySQLAPIDirect::_mysql_stmt_fetch(PMYSQL_STMT pstmt, PMYSQL_ROW& row) {
  TMySqlStmt& st = St(pstmt);
  // The row is cleared first, so a failure or the end of the rows never leaves an earlier handle
  // in it.
  row = nullptr;
  TMySqlBinds* binds = nullptr;
  int fetched = NoData;
  const int rc = RunStmt(st, [&] { fetched = st.Fetch(binds); });
  if (rc != 0) return rc;
  if (binds) row = Handle(binds);
  // Returns 0 with a row, or NoData when nothing was read.
  return fetched;
}

void TMySQLAPIDirect::_mysql_stmt_fetch_lengths(PMYSQL_ROW prow, std::span<std::uint32_t> Lens) {
  if (!prow) RaiseNullHandle();
  const std::vector<TMySqlBind>& binds = Row(prow)->Binds;
  // The span must have exactly one element per column, as for _mysql_fetch_lengths.
  if (Lens.size() != binds.size()) RaiseInvalidFieldsCount();
  for (std::size_t i = 0; i < binds.size(); ++i) Lens[i] = static_cast<std::uint32_t>(binds[i].Length);
}

const char* TMySQLAPIDirect::_mysql_stmt_fetch_value_ptr(PMYSQL_STMT pstmt, std::uint32_t fieldnr) {
  const TMySqlResultSet* r = St(pstmt).Result();
  // Gives null when the statement has no current result.
  if (!r) return nullptr;
  TMySqlBinds& row = const_cast<TMySqlResultSet*>(r)->Bind();
  // Reads from the current result's bind list, the same one that _mysql_stmt_fetch fills for each
  // row.
  return _mysql_fetch_value_ptr(nullptr, Handle(&row), fieldnr);
}

}  // namespace lumo
