/*
 * Implements the shared base behaviour of the connection, transaction, command, parameter and
 * alerter contracts. A connection creates its SQL info, mapping rules and internal transaction on
 * first use, through the provider's factories. Its DoError runs the failover loop around the
 * OnError, OnReconnectSuccess and OnReconnectError callbacks. A command turns user SQL into
 * provider SQL: SetSQL stores the text, ScanSQL picks the scanning mode, and ParseSQL walks the
 * lexemes, copying the text between markers and letting ParseSQLParam replace each marker.
 * Parameters pass values and TBlob objects through the optional encryptor according to their data
 * type, and every property code a class does not handle ends in UnknownPropError.
 */
#include <lumokit/access/KxAccess.h>

#include <algorithm>
#include <exception>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/data/KxBlob.h>

namespace lumo {

namespace {

// Message of every operation the base transaction and command refuse with ENotSupportedError.
const char* const SNotSupported = "Operation is not supported by the database";
// Message raised by Enlist, UnEnlist and StartMTSTransaction.
const char* const SMTSNotSupported = "MS DTC transactions not supported";

// The next lexeme; a byte the lexer does not know has been consumed and is
// copied with the text around it.
int NextLexem(TSQLParser& p) {
  // Each failed call has already moved the parser past the byte it rejected, so retrying always
  // advances and the loop ends at the latest at lcEnd.
  for (;;) {
    try {
      return p.GetNextToken();
    } catch (const EParserError&) {
    }
  }
}

// After "name:" (the ":" just read): whether a block keyword follows at
// once, so that the colon ends a label of a routine body ("lbl:BEGIN").
// The parser is left after the colon.
bool IsBlockLabel(TSQLParser& p) {
  // Reading past the lexeme after the colon is safe only because Back below returns it, so
  // ParseSQL's next read sees the keyword again.
  const int code = NextLexem(p);
  const std::string_view w = p.LexemView();
  // The lcEnd test keeps the end of the text from being taken as a keyword, as in "x:" at the very
  // end of a statement.
  const bool block = code != lcEnd && (SameTextAscii(w, "BEGIN") || SameTextAscii(w, "LOOP") ||
                                       SameTextAscii(w, "WHILE") || SameTextAscii(w, "REPEAT"));
  p.Back();
  return block;
}

bool IsSymbolText(TSQLParser& p, int code, char ch) {
  // Accepts either the generic symbol code or any positive code the parser classes as a symbol,
  // and then compares the text. A multi-character symbol such as "::" or ":=" therefore never
  // counts as a single ":" or "@".
  if (code != lcSymbol && !(code > 0 && p.IsSymbolCode(code))) return false;
  std::string_view v = p.LexemView();
  return v.size() == 1 && v[0] == ch;
}

}  // namespace

void UnknownPropError(int prop) {
  // Reports the source position of this helper rather than the caller's; the code is the only clue
  // to which property was asked for.
  AssertionFailure(__FILE__, __LINE__, Format("Unknown property code %d", {prop}));
}

// ---- TKxConnection ------------------------------------------------------------------------

TKxConnection::TKxConnection() : FClock(&DefaultClock()) {}

TKxConnection::~TKxConnection() = default;

// A temporary command of the provider is created only to reach its SQL-info factory, and is
// destroyed once the call returns.
std::unique_ptr<TSQLInfo> TKxConnection::CreateSQLInfo() { return CreateCommand()->CreateSQLInfo(); }

TSQLInfo& TKxConnection::GetSQLInfo() {
  // Created once; later calls return the same object, so a provider cannot change it after the
  // first use.
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return *FSQLInfo;
}

std::unique_ptr<TKxMapRules> TKxConnection::CreateDataTypeMap() { return CreateCommand()->CreateMapRules(); }

TKxMapRules& TKxConnection::DataTypeMap() {
  if (!FDataTypeMap) FDataTypeMap = CreateDataTypeMap();
  return *FDataTypeMap;
}

// The internal transaction is owned by the connection and always lists this connection.
// AddConnection rejects duplicates, so the list holds it once.
TKxTransaction& TKxConnection::GetInternalTransaction() {
  if (!FInternalTransaction) {
    FInternalTransaction = CreateTransaction();
    FInternalTransaction->AddConnection(this);
  }
  return *FInternalTransaction;
}

void TKxConnection::Enlist(TKxTransaction&) { throw ENotSupportedError(SMTSNotSupported); }

void TKxConnection::UnEnlist(TKxTransaction&) { throw ENotSupportedError(SMTSNotSupported); }

void TKxConnection::DoError(const Exception& e, bool& fail) {
  // A nested call, for example from an error raised while the handler reconnects, returns at once
  // without consulting the handler.
  if (FInProcessError) return;
  FInProcessError = true;
  // The guard clears FInProcessError on every exit, including the EFailOver thrown below and any
  // exception from the handler.
  struct TClear {
    bool& Flag;
    ~TClear() { Flag = false; }
  } clear{FInProcessError};

  int attempt = 0;
  for (;;) {
    // The first handler call sees reconnect false. Later calls, made only after a failed
    // reconnect, see it true, so the loop keeps retrying until the handler clears it. Trace:
    // attempt 0, the handler asks to reconnect and Connect fails. Attempt 1 starts with reconnect
    // true; if the handler sets it false, the else branch reports the failure and the loop ends.
    bool reconnect = attempt > 0;
    bool reexecute = false;
    TConnLostCause cause = clUnknown;
    if (FOnError) FOnError(e, fail, reconnect, reexecute, attempt, cause);

    if (reconnect) {
      FReconnected = false;
      // Only the first attempt disconnects; later attempts follow a failed Connect, and errors
      // from Disconnect are ignored.
      if (attempt == 0) {
        try {
          Disconnect();
        } catch (...) {
        }
      }
      bool ok = false;
      try {
        // The virtual Connect of the provider, with an empty connect string.
        Connect("");
        ok = true;
      } catch (...) {
      }
      if (ok && FOnReconnectSuccess) {
        try {
          FOnReconnectSuccess();
        } catch (...) {
          // A throwing success callback makes the reconnect count as failed, so the loop goes
          // round again.
          ok = false;
        }
      }
      FReconnected = ok;
      // Thrown only after a successful reconnect that the handler asked to re-execute; the caller
      // repeats the interrupted operation.
      if (FReconnected && reexecute) throw EFailOver(cause, e.Message());
      ++attempt;
    } else if (attempt > 0 && !FReconnected && FOnReconnectError) {
      // While OnReconnectError runs the connection reports itself connected. The earlier state is
      // restored afterwards, also when the callback throws, because that exception is swallowed.
      const bool wasConnected = FConnected;
      FConnected = true;
      try {
        FOnReconnectError();
      } catch (...) {
      }
      FConnected = wasConnected;
    }
    // Ends when no reconnect was asked for or one succeeded; a failed reconnect that is still
    // wanted goes round again with attempt increased.
    if (!reconnect || FReconnected) break;
  }
}

void TKxConnection::Connect(const std::string&) {
  // The connect time comes from the injectable clock, so tests can control the times that pool
  // code compares.
  FConnectionTime = FClock->NowMs();
  FIsValid = true;
}

void TKxConnection::SetConnected(bool value) {
  // Calls Connect or Disconnect only when the state changes; asking for the current state does
  // nothing.
  if (value && !FConnected)
    Connect("");
  else if (!value && FConnected)
    Disconnect();
}

// AutoCommit, HTTP options, clock, pool and reconnect callbacks are not copied and keep the
// target's own values.
void TKxConnection::Assign(const TKxConnection& source) {
  FServer = source.FServer;
  FUsername = source.FUsername;
  FPassword = source.FPassword;
  FEnableBCD = source.FEnableBCD;
  FEnableFMTBCD = source.FEnableFMTBCD;
  FOnError = source.FOnError;
  FIOHandler = source.FIOHandler;
}

void TKxConnection::ReturnToPool(std::unique_ptr<TKxConnection> connection) {
  LUMO_ASSERT(connection != nullptr && connection->FPool != nullptr);
  // The pool pointer is read before the connection is moved away, since the moved-from pointer is
  // null afterwards.
  IKxConnectionPool* pool = connection->FPool;
  // A pooled connection keeps no error handler or component of the user that returned it.
  connection->FOnError = nullptr;
  connection->FComponent = nullptr;
  pool->PutConnection(std::move(connection));
}

// Proxy settings go to the nested proxy options; the HTTP URL and credentials go to the options
// themselves.
bool SetHttpOptionProp(THttpOptions& options, int prop, const Variant& value) {
  switch (prop) {
    case prHttpUrl:
      options.SetUrl(value.AsString());
      return true;
    case prHttpUsername:
      options.SetUsername(value.AsString());
      return true;
    case prHttpPassword:
      options.SetPassword(value.AsString());
      return true;
    case prProxyHostname:
      options.ProxyOptions().SetHostname(value.AsString());
      return true;
    case prProxyPort:
      options.ProxyOptions().SetPort(value.AsInt32());
      return true;
    case prProxyUsername:
      options.ProxyOptions().SetUsername(value.AsString());
      return true;
    case prProxyPassword:
      options.ProxyOptions().SetPassword(value.AsString());
      return true;
    default:
      return false;
  }
}

bool TKxConnection::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prAutoCommit:
      FAutoCommit = value.AsBoolean();
      return true;
    case prConvertEOL:
      FConvertEOL = value.AsBoolean();
      return true;
    case prDisconnectedMode:
      FDisconnectedMode = value.AsBoolean();
      return true;
    case prEnableBCD:
      FEnableBCD = value.AsBoolean();
      return true;
    case prEnableFmtBCD:
      FEnableFMTBCD = value.AsBoolean();
      return true;
    case prDefaultSortType:
      FDefaultSortType = static_cast<TSortType>(value.AsInt32());
      return true;
    case prDatabase:
    // The database and port codes are accepted and ignored at this level.
    case prPort:
      return true;
    default:
      // HTTP and proxy codes are tried last; anything else is a programming error, and
      // UnknownPropError does not return.
      if (SetHttpOptionProp(FHttpOptions, prop, value)) return true;
      UnknownPropError(prop);
  }
}

bool TKxConnection::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prUsername:
      value = FUsername;
      return true;
    case prMaxStringSize:
      // The base answers zero for the maximum string size and the last insert id.
      value = std::int32_t(0);
      return true;
    case prLastInsertId:
      value = std::int64_t(0);
      return true;
    default:
      UnknownPropError(prop);
  }
}

// ---- TKxTransaction ------------------------------------------------------------------------

TKxTransaction::TKxTransaction() = default;

TKxTransaction::~TKxTransaction() = default;

bool TKxTransaction::AddConnection(TKxConnection* connection) {
  // Connections are not owned; a null pointer or one already listed is refused, so each connection
  // appears once.
  if (!connection || std::find(FConnections.begin(), FConnections.end(), connection) != FConnections.end())
    return false;
  FConnections.push_back(connection);
  return true;
}

bool TKxTransaction::RemoveConnection(TKxConnection* connection) {
  auto it = std::find(FConnections.begin(), FConnections.end(), connection);
  if (it == FConnections.end()) return false;
  FConnections.erase(it);
  return true;
}

TKxConnection* TKxTransaction::Connections(int index) const {
  // Valid indexes run from 0 to ConnectionsCount() - 1; for example, index 2 of a two-connection
  // list raises EArgumentError.
  if (index < 0 || index >= ConnectionsCount())
    throw EArgumentError(Format("List index out of bounds (%d)", {index}));
  return FConnections[static_cast<std::size_t>(index)];
}

bool TKxTransaction::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prIsolationLevel:
      FIsolationLevel = static_cast<TKxIsolationLevel>(value.AsInt32());
      return true;
    case prTransactionReadOnly:
      FReadOnly = value.AsBoolean();
      return true;
    default:
      UnknownPropError(prop);
  }
}

bool TKxTransaction::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prIsolationLevel:
      value = static_cast<std::int32_t>(FIsolationLevel);
      return true;
    case prTransactionReadOnly:
      value = FReadOnly;
      return true;
    default:
      UnknownPropError(prop);
  }
}

bool TKxTransaction::DetectInTransaction(bool) { return GetInTransaction(); }

void TKxTransaction::AssignConnect(TKxTransaction* source) {
  // Copies only the active flag. A null source leaves the transaction inactive and native; an
  // active source makes it non-native, since this transaction did not start it.
  FActive = source ? source->FActive : false;
  FNativeTransaction = !FActive;
}

void TKxTransaction::CommitRetaining() { throw ENotSupportedError(SNotSupported); }
void TKxTransaction::RollbackRetaining() { throw ENotSupportedError(SNotSupported); }
void TKxTransaction::Savepoint(const std::string&) { throw ENotSupportedError(SNotSupported); }
void TKxTransaction::ReleaseSavepoint(const std::string&) { throw ENotSupportedError(SNotSupported); }
void TKxTransaction::RollbackToSavepoint(const std::string&) { throw ENotSupportedError(SNotSupported); }

// The base does not reset the isolation level, read-only flag or connection list.
void TKxTransaction::Reset() { FActive = false; }

void TKxTransaction::CheckActive() const {
  if (!FActive) throw Exception("Can't perform operation on inactive transaction");
}

void TKxTransaction::CheckInactive() const {
  if (FActive) throw Exception("Can't perform operation on active transaction");
}

// ---- TMTSTransaction -------------------------------------------------------------------------

bool TMTSTransaction::AddConnection(TKxConnection* connection) {
  // Enlisting follows the base add, so a connection is enlisted only when it was newly listed
  // while the transaction is active.
  bool added = TKxTransaction::AddConnection(connection);
  if (added && FActive) EnlistLink(*connection);
  return added;
}

bool TMTSTransaction::RemoveConnection(TKxConnection* connection) {
  // Unenlisting happens before removal and only for a listed connection of an active transaction;
  // the base removal runs either way.
  if (FActive && connection && std::find(FConnections.begin(), FConnections.end(), connection) != FConnections.end())
    UnEnlistLink(*connection);
  return TKxTransaction::RemoveConnection(connection);
}

void TMTSTransaction::StartTransaction() {
  CheckInactive();
  // Every connection must be connected before the coordinator is asked for anything.
  for (TKxConnection* c : FConnections)
    if (!c->Connected()) throw Exception("One of the connections in the transaction is not active");
  StartMTSTransaction();
  // Marked active before enlisting, so that CompleteMTSTransaction can undo a partial enlistment.
  FActive = true;
  try {
    for (TKxConnection* c : FConnections) EnlistLink(*c);
  } catch (...) {
    try {
      // Rolls back and unenlists every connection, ignoring its own errors, so the enlistment
      // error is what is rethrown.
      CompleteMTSTransaction(false);
    } catch (...) {
    }
    throw;
  }
}

std::int32_t MTSIsolationFlag(TKxIsolationLevel level) {
  switch (level) {
    case ilReadCommitted:
      return 0x1000;
    case ilReadUnCommitted:
      return 0x100;
    case ilRepeatableRead:
      return 0x10000;
    case ilIsolated:
      return 0x100000;
    // ilSnapshot and ilCustom, and any other level, have no coordinator flag.
    default:
      throw ENotSupportedError("Transaction isolation level is not supported with MTS");
  }
}

void TMTSTransaction::StartMTSTransaction() {
  (void)MTSIsolationFlag(FIsolationLevel);
  throw ENotSupportedError(SMTSNotSupported);
}

void TMTSTransaction::CompleteMTSTransaction(bool) {
  // Marked inactive before unenlisting; every connection is tried even when one fails, and the
  // commit flag is not used here.
  FActive = false;
  for (TKxConnection* c : FConnections) {
    try {
      UnEnlistLink(*c);
    } catch (...) {
    }
  }
}

void TMTSTransaction::Commit() {
  CheckActive();
  CompleteMTSTransaction(true);
}

void TMTSTransaction::Rollback() {
  CheckActive();
  CompleteMTSTransaction(false);
}

// ---- TParamDesc ------------------------------------------------------------------------------

TParamDesc::TParamDesc() = default;

TParamDesc::~TParamDesc() = default;

void TParamDesc::SetValue(const Variant& value) {
  // A new value replaces any object, so its encrypted copy is dropped.
  FEncryptedBlob.Reset();
  if (FEncryptor && !value.IsNullOrEmpty())
    FData = EncryptValue(value);
  else
    FData = value;
  // Nullness comes from the value as given, not from the encrypted result.
  FIsNull = value.IsNullOrEmpty();
}

TSharedObject* TParamDesc::GetObject() const {
  // The encrypted copy takes precedence over the plain object still held in FData.
  if (FEncryptedBlob) return FEncryptedBlob.Get();
  if (FData.IsNullOrEmpty()) return nullptr;
  return TSharedObject::FromVariant(FData);
}

void TParamDesc::SetObject(TSharedObject* value) {
  FEncryptedBlob.Reset();
  if (!value) {
    FData = Variant::Null();
    FIsNull = true;
    return;
  }
  // FData keeps a counted reference to the plain object even when an encrypted copy is made.
  FData = Variant(TSharedRef<TSharedObject>::Share(value));
  FIsNull = false;
  if (FEncryptor) FEncryptedBlob = EncryptObject(*value);
}

void TParamDesc::SetNull(bool value) {
  FIsNull = value;
  // Setting null keeps a stored shared object, and clearing null does not bring back a discarded
  // value.
  if (value && FData.VarType() != varSharedObject) FData = Variant::Null();
}

void TParamDesc::Clear() {
  // An empty Variant, unlike the Null one used by SetObject.
  FData = Variant();
  FIsNull = true;
  FEncryptedBlob.Reset();
}

namespace {

[[noreturn]] void CannotEncrypt(std::uint16_t dataType) {
  throw Exception(Format("Data type cannot be encrypted: %s", {std::to_string(dataType)}));
}

}  // namespace

Variant TParamDesc::EncryptValue(const Variant& value) {
  if (value.IsNullOrEmpty()) return value;
  std::uint16_t form;
  Variant::Bytes bytes;
  // The text and byte buffers live outside the switch so that `data` still points into valid
  // storage when the encryptor is called.
  std::string text;
  const void* data;
  std::int64_t size;
  switch (FDataType) {
    case dtString:
    case dtExtString:
      text = value.AsString();
      form = dtString;
      data = text.data();
      size = static_cast<std::int64_t>(text.size());
      break;
    case dtBlob:
      text = value.AsString();
      // A blob given as a value is encrypted in binary form.
      form = dtBytes;
      data = text.data();
      size = static_cast<std::int64_t>(text.size());
      break;
    case dtMemo:
      // Text large objects follow the large-object rule (EncryptObject):
      // hexadecimal text, which is what a fetched memo is decrypted from.
      text = value.AsString();
      form = dtString;
      data = text.data();
      size = static_cast<std::int64_t>(text.size());
      break;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
      // Binary types take a byte array as it is, and any other value through its string form.
      if (value.IsByteArray()) {
        bytes = value.AsBytes();
        data = bytes.data();
        size = static_cast<std::int64_t>(bytes.size());
      } else {
        text = value.AsString();
        data = text.data();
        size = static_cast<std::int64_t>(text.size());
      }
      form = dtBytes;
      break;
    case dtWideString:
    case dtExtWideString:
    case dtWideMemo: {
      std::u16string wide = value.AsWideString();
      bytes.resize(wide.size() * 2);
      // Each UTF-16 unit is split into two bytes, low byte first; for example, "A" (0x0041)
      // becomes the bytes 0x41, 0x00.
      for (std::size_t i = 0; i < wide.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(wide[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
      }
      form = dtWideString;
      data = bytes.data();
      size = static_cast<std::int64_t>(bytes.size());
      break;
    }
    default:
      // Every other data type raises the cannot-encrypt error.
      CannotEncrypt(FDataType);
  }
  Variant result = FEncryptor(data, form, size);
  // `size` is the length the encryptor reports. When it is zero, the original value is stored
  // rather than an empty result.
  return size == 0 ? value : result;
}

TSharedRef<TSharedObject> TParamDesc::EncryptObject(TSharedObject& object) {
  auto* blob = dynamic_cast<TBlob*>(&object);
  // Only TBlob objects can be encrypted; any other shared object raises the same error as an
  // unsupported type.
  if (!blob) CannotEncrypt(FDataType);
  std::string plain;
  std::uint16_t form;
  switch (FDataType) {
    case dtBlob: {
      Variant::Bytes bytes = blob->AsBytes();
      plain.assign(bytes.begin(), bytes.end());
      form = dtBytes;
      break;
    }
    case dtMemo:
    case dtWideMemo:
      // A Unicode memo blob is encrypted as little-endian UTF-16 bytes in the wide form; otherwise
      // its 8-bit text is encrypted in the string form.
      if (blob->IsUnicode()) {
        std::u16string wide = blob->AsWideString();
        plain.reserve(wide.size() * 2);
        for (char16_t c : wide) {
          plain += static_cast<char>(c & 0xFF);
          plain += static_cast<char>(c >> 8);
        }
        form = dtWideString;
      } else {
        plain = blob->AsAnsiString();
        form = dtString;
      }
      break;
    default:
      CannotEncrypt(FDataType);
  }
  auto size = static_cast<std::int64_t>(plain.size());
  Variant encrypted = FEncryptor(plain.data(), form, size);
  if (size == 0) return nullptr;  // the plain value is sent
  // The copy is Unicode only for the wide form, and is filled through the setter that matches the
  // form used to encrypt.
  TSharedRef<TBlob> copy = NewShared<TBlob>(form == dtWideString);
  if (form == dtWideString)
    copy->SetAsWideString(encrypted.AsWideString());
  else if (form == dtString)
    copy->SetAsAnsiString(encrypted.AsString());
  else
    copy->SetAsBytes(encrypted.AsBytes());
  return copy;
}

TParamDesc* TParamDescs::FindParam(std::string_view name) const {
  // Null entries are skipped, and the first case-insensitive match wins when names repeat.
  for (const auto& p : *this)
    if (p && AnsiSameText(p->Name(), name)) return p.get();
  return nullptr;
}

TParamDesc& TParamDescs::ParamByName(std::string_view name) const {
  TParamDesc* p = FindParam(name);
  if (!p) AssertionFailure(__FILE__, __LINE__, Format("Parameter %s not found", {name}));
  return *p;
}

// ---- TKxCommand ------------------------------------------------------------------------------

TKxCommand::TKxCommand() = default;

TKxCommand::~TKxCommand() = default;

std::unique_ptr<TSQLInfo> TKxCommand::CreateSQLInfo() const { return std::make_unique<TSQLInfo>(GetParserClass()); }

std::unique_ptr<TKxTableInfo> TKxCommand::CreateTableInfo(TKxTablesInfo& owner) const {
  return std::make_unique<TKxTableInfo>(&owner);
}

TSQLInfo& TKxCommand::GetSQLInfo() {
  // With a connection set, the command's own SQL info is never created.
  if (FConnection) return FConnection->GetSQLInfo();
  if (!FSQLInfo) FSQLInfo = CreateSQLInfo();
  return *FSQLInfo;
}

bool TKxCommand::ParseSQLParam(std::string& builder, TSQLParser& parser, TParamDescs* params, char leftQuote,
                               char rightQuote, const std::string& renamePrefix) {
  int code = NextLexem(parser);
  // A marker may be written ":@name". The parameter then keeps the "@" in its name, for example
  // ":@p" gives "@p".
  const bool at = IsSymbolText(parser, code, '@');
  if (at) code = NextLexem(parser);
  // With neither a list nor a prefix there is no replacement. The lexemes already read stay in the
  // text, because ParseSQL copies from the marker on.
  if (!params && renamePrefix.empty()) return false;
  // Identifiers, numbers (":1") and any positive non-symbol code (a word the lexer classes
  // separately) are accepted as names.
  if (code != lcIdent && code != lcNumber && !(code > 0 && !parser.IsSymbolCode(code))) return false;

  std::string name = parser.Lexem();
  // Only identifiers are unquoted, using the SQL info's quote characters.
  if (code == lcIdent) name = GetSQLInfo().UnQuote(name, leftQuote, rightQuote);
  if (at) name = "@" + name;
  if (params) {
    auto param = CreateParamDesc();
    param->SetName(std::move(name));
    params->Add(std::move(param));
    // With a list, "id = :id" becomes "id = ?" and a parameter named "id" is appended. Without a
    // list but with prefix "p_", ":id" becomes "p_id" and the colon is dropped.
    builder += '?';
  } else {
    builder += renamePrefix;
    builder += name;
  }
  return true;
}

void TKxCommand::ParseSQL(std::string_view sql, TParamDescs* params, std::string& result,
                          const std::string& renamePrefix) {
  std::string out;
  // Half as much again is reserved for the replacements.
  out.reserve(sql.size() + sql.size() / 2);
  std::unique_ptr<TSQLParser> parser = GetParserClass().Create(std::string(sql));
  // Blanks are kept as lexemes so a name separated from ":" by a space is not taken as a label.
  // Quoted strings come as single lexemes so a colon inside them is never a marker, and comments
  // are skipped as lexemes but still copied by offset.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  parser->SetUppered(false);
  parser->SetQuotedString(true);
  parser->SetDecSeparator('.');
  TSQLInfo& info = GetSQLInfo();
  const char leftQuote = info.LeftQuote(), rightQuote = info.RightQuote();

  std::size_t copied = 0;  // the text before this offset is in `out`
  std::int64_t identEnd = -1;  // where the last lexeme ended, when a name
  for (;;) {
    int code = NextLexem(*parser);
    if (code == lcEnd) break;
    const std::int64_t prevIdentEnd = identEnd;
    // Holds the end of the previous lexeme only when it was an identifier; a blank or other lexeme
    // resets it.
    identEnd = code == lcIdent ? parser->CurrPos() : -1;
    if (!IsSymbolText(*parser, code, ':')) continue;
    const auto marker = static_cast<std::size_t>(parser->PrevPos());
    // A colon touching the preceding name and followed by a block keyword is a label. In
    // "lbl:BEGIN" the name ends at offset 3, where the colon starts. "x :BEGIN" has a blank
    // between them, so ":BEGIN" is a parameter.
    if (prevIdentEnd == parser->PrevPos() && IsBlockLabel(*parser)) continue;
    // The text since the last replacement, up to the colon, is copied unchanged.
    out.append(sql.substr(copied, marker - copied));
    copied = marker;
    // Not a parameter: the marker and what was read after it stay in the
    // text and are copied with the rest.
    if (ParseSQLParam(out, *parser, params, leftQuote, rightQuote, renamePrefix))
      copied = static_cast<std::size_t>(parser->CurrPos());
  }
  // Clamping keeps substr from throwing when the copied offset has reached the end of the text.
  out.append(sql.substr(std::min(copied, sql.size())));
  result = std::move(out);
}

std::string TKxCommand::ParseSQL(std::string_view sql, TParamDescs* params, const std::string& renamePrefix) {
  std::string result;
  ParseSQL(sql, params, result, renamePrefix);
  return result;
}

void TKxCommand::SetSQL(const std::string& value) {
  // Setting the same text again does not rescan, so the parameter list is kept.
  if (value == FUserSQL) return;
  FUserSQL = value;
  ScanSQL();
}

void TKxCommand::ScanSQL() {
  if (FDisableParamScan) {
    // With scanning disabled, markers stay in the text and FParams is not touched.
    FSQL = FUserSQL;
    return;
  }
  if (FScanParams) {
    TParamDescs params;
    std::string sql = ParseSQL(FUserSQL, &params);
    FParams = std::move(params);
    FSQL = std::move(sql);
  } else {
    // Markers are still replaced, but the parameters found are discarded and FParams stays as the
    // caller built it.
    TParamDescs scratch;
    FSQL = ParseSQL(FUserSQL, &scratch);
  }
}

TParamDesc& TKxCommand::AddParam() {
  // Made through the provider's factory, so the parameter has the provider's type.
  FParams.Add(CreateParamDesc());
  return *FParams.Last();
}

void TKxCommand::SetCursor(TSharedObject*) { throw ENotSupportedError(SNotSupported); }

// The release store pairs with the acquire load in BreakExecRequested, so a request made on
// another thread is seen by the execution loop.
void TKxCommand::BreakExec() { FBreakExecRequested.store(true, std::memory_order_release); }

bool TKxCommand::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prAutoCommit:
      FAutoCommit = value.AsBoolean();
      return true;
    case prScanParams: {
      const bool was = FScanParams;
      FScanParams = value.AsBoolean();
      // Turning scanning on rescans the current text. Turning it off, or changing
      // DisableParamScan, takes effect on the next SetSQL with different text.
      if (FScanParams && !was) ScanSQL();
      return true;
    }
    case prCompressBlobMode:
      FCompressBlob = static_cast<TCompressBlobMode>(value.AsInt32());
      return true;
    case prDisableParamScan:
      FDisableParamScan = value.AsBoolean();
      return true;
    case prQuoteNames:
      FQuoteNames = value.AsBoolean();
      return true;
    case prEnableBCD:
      FEnableBCD = value.AsBoolean();
      return true;
    case prEnableFmtBCD:
      FEnableFMTBCD = value.AsBoolean();
      return true;
    case prStoredProcIsQuery:
    case prCanReadParams:
    case prIsStoredProc:
      // These codes are accepted and ignored at this level.
      return true;
    default:
      UnknownPropError(prop);
  }
}

bool TKxCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prExecuting:
      value = Executing();
      return true;
    case prCanReadParams:
      // The base always reports parameters readable and leaves select-params and describe-params
      // off.
      value = true;
      return true;
    case prIsSelectParams:
    case prUseDescribeParams:
      value = false;
      return true;
    default:
      UnknownPropError(prop);
  }
}

// ---- TKxAlerter ------------------------------------------------------------------------------

bool TKxAlerter::SetProp(int prop, const Variant&) {
  // The alerter accepts prAutoCommit without storing it; every other code, and every code asked of
  // GetProp, is a programming error.
  if (prop == prAutoCommit) return true;
  UnknownPropError(prop);
}

bool TKxAlerter::GetProp(int prop, Variant&) { UnknownPropError(prop); }

}  // namespace lumo
