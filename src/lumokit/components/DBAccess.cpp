/*
 * Implements the component-level connection, from its options and pooling settings to the provider
 * connection it creates and wires up, with a scoped use counter (TDAConnectionUse) that connects
 * on demand and, in DisconnectedMode, closes after the last use. Public calls such as ExecSQL,
 * ExecProc and the name lists take a use, run through a lazily made internal command or provider
 * metadata object, and release the use. Provider errors come back through the callbacks installed
 * in SetIConnection into DoError, which decides between reconnecting, re-executing and failing,
 * resets transactions on a fatal error and waits between attempts. RunWithFailover repeats a whole
 * operation after an EFailOver, restoring transactions first, and ApplyUpdates uses it to apply
 * cached updates of several data sets as one unit. The pool manager and busy-cursor hook are
 * process-wide state shared by every connection.
 */
#include <lumokit/components/DBAccess.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <lumokit/access/KxConnectionPool.h>
#include <lumokit/components/DAConnectDialog.h>
#include <lumokit/components/DAConnectionCommand.h>
#include <lumokit/components/DAConnectString.h>
#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DAMetaData.h>
#include <lumokit/components/DASQL.h>
#include <lumokit/components/DATransaction.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/Ticks.h>

namespace lumo {

namespace {

// Used by CreateIConnection only when the connection has no pool manager of its own; left nullptr,
// a pooled connect fails with "Connection pooling is not available".
IDAConnectionPoolManager* GPoolManager = nullptr;
// Cursor hook used by TDABusyCursor; it does anything only when this is set and GChangeCursor is
// true.
TSetCursorProc GSetCursorProc;
bool GChangeCursor = true;

// Decides which values AssignExecParam hands to the integer setters; every other type, 64-bit
// integers included, goes through SetValue.
bool IsIntegerVariant(const Variant& v) noexcept {
  switch (v.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
      return true;
    default:
      return false;
  }
}

// Raised by CheckParamsArray when the array is not name/value pairs with a text name at each even
// position.
const char* const SInvalidParamsArray =
    "Invalid Params array. Valid format: <Name1>,<Value1>[,<Name2>,<Value2>[...]]";

}  // namespace

// ---- errors and hooks --------------------------------------------------------------------

// The base knows no codes; providers answer for theirs.
bool EDAError::IsFatalError() const { return false; }

// The base knows no key-violation codes either; providers answer for theirs.
bool EDAError::IsKeyViolation() const { return false; }

// False for any exception that is not an EDAError, so callers may pass any Exception.
bool IsFatalDAError(const Exception& e) noexcept {
  const auto* da = dynamic_cast<const EDAError*>(&e);
  return da && da->IsFatalError();
}

IDAConnectionPoolManager* DAPoolManager() noexcept { return GPoolManager; }
void SetDAPoolManager(IDAConnectionPoolManager* manager) noexcept { GPoolManager = manager; }
void SetSetCursorProc(TSetCursorProc proc) { GSetCursorProc = std::move(proc); }
void SetChangeCursor(bool value) noexcept { GChangeCursor = value; }
bool ChangeCursor() noexcept { return GChangeCursor; }

// FActive is decided once, so the destructor restores the cursor only when this object set it,
// even if ChangeCursor is switched in between.
TDABusyCursor::TDABusyCursor(bool enabled) : FActive(enabled && GChangeCursor && GSetCursorProc) {
  if (FActive) GSetCursorProc(true);
}

TDABusyCursor::~TDABusyCursor() { Stop(); }

// FActive is cleared before the hook runs, so a second Stop or the destructor after an explicit
// Stop does nothing; hook errors are dropped because this runs from a destructor and is noexcept.
void TDABusyCursor::Stop() noexcept {
  if (!FActive) return;
  FActive = false;
  try {
    GSetCursorProc(false);
  } catch (...) {
  }
}

// ---- TDAConnectionOptions ------------------------------------------------------------------

void TDAConnectionOptions::Assign(const TDAConnectionOptions& source) {
  // Values go through the setters so each one also reaches a live provider connection; a changed
  // DisconnectedMode therefore disconnects the owner as well.
  if (&source == this) return;
  SetKeepDesignConnected(source.FKeepDesignConnected);
  SetDisconnectedMode(source.FDisconnectedMode);
  SetLocalFailover(source.FLocalFailover);
  SetDefaultSortType(source.FDefaultSortType);
  SetEnableBCD(source.FEnableBCD);
  SetEnableFMTBCD(source.FEnableFMTBCD);
  SetMaxReconnectAttempts(source.FMaxReconnectAttempts);
  SetReconnectDelayMs(source.FReconnectDelayMs);
}

// Only a live provider connection is told; otherwise the stored value reaches a new provider
// connection through ApplyProviderOptions.
void TDAConnectionOptions::SetProp(int prop, const Variant& value) {
  if (FOwner && FOwner->IConnection()) FOwner->IConnection()->SetProp(prop, value);
}

// A real change closes the owner first so that no open session keeps running under the old mode;
// setting the same value does not disconnect.
void TDAConnectionOptions::SetDisconnectedMode(bool value) {
  if (value == FDisconnectedMode) return;
  if (FOwner) FOwner->Disconnect();
  FDisconnectedMode = value;
  SetProp(prDisconnectedMode, value);
}

void TDAConnectionOptions::SetDefaultSortType(TSortType value) {
  FDefaultSortType = value;
  SetProp(prDefaultSortType, static_cast<std::int32_t>(value));
}

void TDAConnectionOptions::SetEnableBCD(bool value) {
  FEnableBCD = value;
  SetProp(prEnableBCD, value);
}

void TDAConnectionOptions::SetEnableFMTBCD(bool value) {
  FEnableFMTBCD = value;
  SetProp(prEnableFmtBCD, value);
}

// Inclusive range 0..100; DoError stops reconnecting once the attempt number reaches this value
// and RunWithFailover repeats at most this many times, so 0 turns both off.
void TDAConnectionOptions::SetMaxReconnectAttempts(int value) {
  if (value < 0 || value > 100)
    throw EDAError(Format("Invalid connection option value: MaxReconnectAttempts = %d", {value}));
  FMaxReconnectAttempts = value;
}

// Inclusive range 0..60000 ms; this is the base wait that DoError doubles per attempt and caps at
// 60000.
void TDAConnectionOptions::SetReconnectDelayMs(int value) {
  if (value < 0 || value > 60000)
    throw EDAError(Format("Invalid connection option value: ReconnectDelayMs = %d", {value}));
  FReconnectDelayMs = value;
}

// ---- TPoolingOptions ------------------------------------------------------------------------

namespace {

[[noreturn]] void InvalidPoolingValue(const char* name, std::int32_t value) {
  throw EDAError(Format("Invalid pooling option value: %s = %d", {name, value}));
}

}  // namespace

// Fields are copied without the setters' checks, since the source's own setters already kept each
// value in range; the min/max pair is checked later by CheckConsistent.
void TPoolingOptions::Assign(const TPoolingOptions& source) {
  if (&source == this) return;
  FMaxPoolSize = source.FMaxPoolSize;
  FMinPoolSize = source.FMinPoolSize;
  FConnectionLifetime = source.FConnectionLifetime;
  FValidate = source.FValidate;
}

// A pool needs room for at least one connection.
void TPoolingOptions::SetMaxPoolSize(std::int32_t value) {
  if (value < 1) InvalidPoolingValue("MaxPoolSize", value);
  FMaxPoolSize = value;
}

void TPoolingOptions::SetMinPoolSize(std::int32_t value) {
  if (value < 0) InvalidPoolingValue("MinPoolSize", value);
  FMinPoolSize = value;
}

void TPoolingOptions::SetConnectionLifetime(std::int32_t value) {
  if (value < 0) InvalidPoolingValue("ConnectionLifetime", value);
  FConnectionLifetime = value;
}

// Min against max is checked only when a pooled connection is created, so the setters may run in
// any order, e.g. MinPoolSize 10 before raising MaxPoolSize from 5 to 20.
void TPoolingOptions::CheckConsistent() const {
  if (FMinPoolSize > FMaxPoolSize)
    throw EDAError(Format("Invalid pooling options: MinPoolSize (%d) is greater than MaxPoolSize (%d)",
                          {FMinPoolSize, FMaxPoolSize}));
}

// ---- TDAConnectionUse / TDAOperationScope ---------------------------------------------------

TDAConnectionUse::TDAConnectionUse(TCustomDAConnection& connection) : FConnection(&connection), FGeneration(0) {
  // Connecting comes first, so a failed connect or cancelled prompt leaves no use held; the
  // generation is read afterwards to match the session this use counts in.
  connection.InternalConnect();
  FGeneration = connection.UseGeneration();
}

// The moved-from object holds nullptr, so its destructor releases nothing and the use is given
// back once.
TDAConnectionUse::TDAConnectionUse(TDAConnectionUse&& other) noexcept
    : FConnection(std::exchange(other.FConnection, nullptr)), FGeneration(other.FGeneration) {}

// The use already held is given back first, with any close error dropped because the operator is
// noexcept.
TDAConnectionUse& TDAConnectionUse::operator=(TDAConnectionUse&& other) noexcept {
  if (this != &other) {
    try {
      Release();
    } catch (...) {
    }
    FConnection = std::exchange(other.FConnection, nullptr);
    FGeneration = other.FGeneration;
  }
  return *this;
}

TDAConnectionUse::~TDAConnectionUse() {
  try {
    Release();
  } catch (...) {
    // A failed close after the last use must not replace the error (or
    // result) of the scope that held it.
  }
}

// The exchange makes Release idempotent. DisconnectImpl bumps the generation, so a use taken
// before a disconnect does not lower the count of a later session: taken at generation 3,
// disconnected (4), reconnected with count 1, its Release sees 3 != 4 and leaves the count alone.
void TDAConnectionUse::Release() {
  TCustomDAConnection* c = std::exchange(FConnection, nullptr);
  if (c && c->UseGeneration() == FGeneration) c->InternalDisconnect();
}

// Pushes onto the stack read by DetectConnLostCause for the scope's lifetime; nested scopes stack
// up and pop in reverse.
TDAOperationScope::TDAOperationScope(TCustomDAConnection& connection, TConnLostCause operation, bool allowFailOver)
    : FConnection(connection) {
  connection.PushOperation(operation, allowFailOver);
}

TDAOperationScope::~TDAOperationScope() { FConnection.PopOperation(); }

// ---- TCustomDAConnection: construction ----------------------------------------------------

TCustomDAConnection::TCustomDAConnection() { SetLoginPrompt(true); }

// Created on first need, even from const accessors. It takes the name "tr" plus the connection's
// name, shares the provider connection's own transaction and reports to this connection's monitor.
// The pointer is stored before the connection is assigned, so that DoAddTransaction, which
// compares against it, puts this transaction at the front of FTransactions.
TDATransaction& TCustomDAConnection::InternalTransaction() const {
  if (!FInternalDefTransaction) {
    auto* self = const_cast<TCustomDAConnection*>(this);
    std::unique_ptr<TDATransaction> tr = self->CreateTransaction();
    tr->SetName("tr" + Name());
    tr->SetShareTransaction(true);
    tr->SetSQLMonitorClass(SQLMonitorClass());
    FInternalDefTransaction = tr.get();
    self->InsertComponent(std::move(tr));
    FInternalDefTransaction->SetDefaultConnection(self);
  }
  return *FInternalDefTransaction;
}

// Created on first use by a virtual factory so a derived connection can supply its own options
// type; the same pattern serves pooling options, the type map and the connect-string builder.
TDAConnectionOptions& TCustomDAConnection::Options() const {
  if (!FOptions) FOptions = const_cast<TCustomDAConnection*>(this)->CreateOptions();
  return *FOptions;
}

TPoolingOptions& TCustomDAConnection::PoolingOptions() const {
  if (!FPoolingOptions) FPoolingOptions = const_cast<TCustomDAConnection*>(this)->CreatePoolingOptions();
  return *FPoolingOptions;
}

TDAMapRules& TCustomDAConnection::DataTypeMap() const {
  if (!FDataTypeMap) FDataTypeMap = const_cast<TCustomDAConnection*>(this)->CreateDataTypeMap();
  return *FDataTypeMap;
}

TDAConnectStringBuilder& TCustomDAConnection::ConnectStringBuilder() const {
  if (!FConnectStringBuilder)
    FConnectStringBuilder = const_cast<TCustomDAConnection*>(this)->CreateConnectStringBuilder();
  return *FConnectStringBuilder;
}

// Forcing the internal transaction into being first keeps the count and the indexes of
// Transactions the same whatever was called before.
int TCustomDAConnection::TransactionCount() const {
  InternalTransaction();
  return static_cast<int>(FTransactions.size());
}

// Teardown order: disconnect while clients and transactions still exist, then drop the IO handler,
// clients, command and provider connection, and only then detach transactions; the internal one is
// owned here and destroyed last.
TCustomDAConnection::~TCustomDAConnection() {
  Destroying();
  try {
    Disconnect();
  } catch (...) {
  }
  if (FIOHandler) TKxIOHandlerUtils::UnRegisterClient(FIOHandler, this);
  ClearRefs();
  FCommand.reset();
  try {
    SetIConnection(nullptr);
  } catch (...) {
  }
  // A copy is walked because Detach edits the lists of both sides.
  std::vector<TDATransaction*> transactions = FTransactions;
  for (TDATransaction* tr : transactions)
    if (tr != FInternalDefTransaction) tr->Detach(*this);
  if (FInternalDefTransaction) {
    FInternalDefTransaction->Detach(*this);
    TDATransaction* internal = std::exchange(FInternalDefTransaction, nullptr);
    DestroyComponent(*internal);
  }
  FTransactions.clear();
  try {
    SQLMonitorClass().ObjectDestroyed(this);
  } catch (...) {
  }
}

// The internal transaction follows, so its steps appear in the same monitor as the connection's.
void TCustomDAConnection::SetSQLMonitorClass(TDASQLMonitorClass& value) noexcept {
  FSQLMonitorClass = &value;
  if (FInternalDefTransaction) FInternalDefTransaction->SetSQLMonitorClass(value);
}

void TCustomDAConnection::SetName(const std::string& value) {
  TCustomConnection::SetName(value);
  // Keeps the internal transaction's name in step with the connection's.
  if (FInternalDefTransaction) FInternalDefTransaction->SetName("tr" + value);
}

std::unique_ptr<TDATransaction> TCustomDAConnection::CreateTransaction() { return std::make_unique<TDATransaction>(); }
std::unique_ptr<TDAConnectionOptions> TCustomDAConnection::CreateOptions() {
  return std::make_unique<TDAConnectionOptions>(this);
}
std::unique_ptr<TPoolingOptions> TCustomDAConnection::CreatePoolingOptions() {
  return std::make_unique<TPoolingOptions>(this);
}
std::unique_ptr<TDAConnectStringBuilder> TCustomDAConnection::CreateConnectStringBuilder() {
  return std::make_unique<TDAConnectStringBuilder>(*this);
}
std::unique_ptr<TDAMapRules> TCustomDAConnection::CreateDataTypeMap() { return std::make_unique<TDAMapRules>(); }
std::unique_ptr<TCustomConnectDialog> TCustomDAConnection::ConnectDialogClass() {
  return std::make_unique<TCustomConnectDialog>();
}
std::unique_ptr<IDAConnectionCommand> TCustomDAConnection::CreateInternalCommand() {
  return std::make_unique<TDASQLConnectionCommand>(*this);
}

std::unique_ptr<TCustomDADataSet> TCustomDAConnection::CreateDataSet() {
  auto ds = std::make_unique<TCustomDADataSet>();
  ds->SetConnection(this);
  return ds;
}

std::unique_ptr<TCustomDASQL> TCustomDAConnection::CreateSQL() {
  auto sql = std::make_unique<TCustomDASQL>();
  sql->SetConnection(this);
  return sql;
}

std::unique_ptr<TDAMetaData> TCustomDAConnection::CreateMetaData() {
  auto meta = std::make_unique<TDAMetaData>();
  meta->SetConnection(this);
  return meta;
}

TClassRef<TKxConnection> TCustomDAConnection::GetIConnectionClass() {
  AssertionFailure(__FILE__, __LINE__, "Must be overrided");
}
TClassRef<TKxCommand> TCustomDAConnection::GetICommandClass() {
  AssertionFailure(__FILE__, __LINE__, "Must be overrided");
}
TClassRef<TKxRecordSet> TCustomDAConnection::GetIRecordSetClass() {
  AssertionFailure(__FILE__, __LINE__, "Must be overrided");
}
TClassRef<TKxMetaData> TCustomDAConnection::GetIMetaDataClass() {
  AssertionFailure(__FILE__, __LINE__, "Must be overrided");
}

// ---- clients ----------------------------------------------------------------------------------

void TCustomDAConnection::RegisterClient(TComponent* client, TConnectChangeEvent event) {
  TCustomConnection::RegisterClient(client, std::move(event));
}

void TCustomDAConnection::UnRegisterClient(TComponent* client) { TCustomConnection::UnRegisterClient(client); }

std::vector<IDAConnectionClient*> TCustomDAConnection::DAClients() const {
  std::vector<IDAConnectionClient*> result;
  for (TComponent* c : Clients())
    if (auto* da = dynamic_cast<IDAConnectionClient*>(c)) result.push_back(da);
  return result;
}

void TCustomDAConnection::ClearRefs() {
  for (IDAConnectionClient* c : DAClients()) {
    try {
      c->ClearConnection();
    } catch (...) {
    }
    UnRegisterClient(&c->ClientComponent());
  }
}

// Clears the weak references to a component being removed so none of them dangles.
void TCustomDAConnection::Notification(TComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    if (FConnectDialog && &component == static_cast<TComponent*>(FConnectDialog)) FConnectDialog = nullptr;
    if (FDefaultTransaction && &component == static_cast<TComponent*>(FDefaultTransaction))
      FDefaultTransaction = nullptr;
    if (&component == FIOHandler) FIOHandler = nullptr;
  }
  TCustomConnection::Notification(component, operation);
}

// ---- properties ---------------------------------------------------------------------------------

void TCustomDAConnection::SetUsername(const std::string& value) {
  // A changed credential closes the session so the value is used on the next connect; an unchanged
  // value does not disconnect.
  if (value == FUsername) return;
  Disconnect();
  FUsername = value;
}

void TCustomDAConnection::SetPassword(const std::string& value) {
  if (value == FPassword) return;
  Disconnect();
  FPassword = value;
}

void TCustomDAConnection::SetServer(const std::string& value) {
  if (value == FServer) return;
  Disconnect();
  FServer = value;
}

// Applied at once to a live provider connection without disconnecting; otherwise
// ApplyProviderOptions passes it on later.
void TCustomDAConnection::SetAutoCommit(bool value) {
  FAutoCommit = value;
  if (FIConnection) FIConnection->SetProp(prAutoCommit, value);
}

void TCustomDAConnection::SetConvertEOL(bool value) {
  FConvertEOL = value;
  if (FIConnection) FIConnection->SetProp(prConvertEOL, value);
}

// Pooled and unpooled provider connections are created on different paths in CreateIConnection, so
// switching closes and drops the current one.
void TCustomDAConnection::SetPooling(bool value) {
  if (value == FPooling) return;
  Disconnect();
  SetIConnection(nullptr);
  FPooling = value;
}

void TCustomDAConnection::SetConnectDialog(TCustomConnectDialog* value) {
  SetReference(FConnectDialog, value);
}

// The free notification lets Notification clear FIOHandler when the handler is destroyed; the live
// provider connection is switched as well.
void TCustomDAConnection::SetIOHandler(TKxIOHandler* value) {
  if (value == FIOHandler) return;
  Disconnect();
  if (FIOHandler) TKxIOHandlerUtils::UnRegisterClient(FIOHandler, this);
  FIOHandler = value;
  if (value) {
    FreeNotification(*value);
    TKxIOHandlerUtils::RegisterClient(value, this);
  }
  if (FIConnection) FIConnection->SetIOHandler(value);
}

// The connection is added to the new default only while that transaction is inactive (adding to an
// active one throws) and only once; the previous default keeps its connection.
void TCustomDAConnection::SetDefaultTransaction(TDATransaction* value) {
  if (value == FDefaultTransaction) return;
  FDefaultTransaction = value;
  if (value) {
    FreeNotification(*value);
    if (!value->HasConnection(*this) && !value->Active()) value->AddConnection(*this);
  }
}

TDATransaction& TCustomDAConnection::DefaultTransactionOrInternal() const {
  return FDefaultTransaction ? *FDefaultTransaction : InternalTransaction();
}

// The bounds come from TransactionCount, which counts the internal transaction; e.g. with one
// extra transaction, valid indexes are 0 and 1.
TDATransaction& TCustomDAConnection::Transactions(int index) const {
  InternalTransaction();
  if (index < 0 || index >= TransactionCount())
    throw EArgumentError(Format("List index out of bounds (%d)", {index}));
  return *FTransactions[static_cast<std::size_t>(index)];
}

// Duplicates are ignored; the internal transaction always sits at index 0 and the rest follow in
// the order they were added.
void TCustomDAConnection::DoAddTransaction(TDATransaction& transaction) {
  if (std::find(FTransactions.begin(), FTransactions.end(), &transaction) != FTransactions.end()) return;
  if (&transaction == FInternalDefTransaction)
    FTransactions.insert(FTransactions.begin(), &transaction);
  else
    FTransactions.push_back(&transaction);
}

// Clearing the default as well makes DefaultTransactionOrInternal fall back to the internal
// transaction.
void TCustomDAConnection::DoRemoveTransaction(TDATransaction& transaction) {
  std::erase(FTransactions, &transaction);
  if (FDefaultTransaction == &transaction) FDefaultTransaction = nullptr;
}

// Marks the provider connection invalid, so its pool destroys it instead of handing it out again
// when it comes back.
void TCustomDAConnection::RemoveFromPool() {
  if (FIConnection) FIConnection->SetIsValid(false);
}

// ---- the provider connection ------------------------------------------------------------------

void TCustomDAConnection::ApplyProviderOptions(TKxConnection& connection) {
  // Setters forward only to an existing provider connection, so every stored setting is pushed
  // here onto a freshly obtained one.
  connection.SetProp(prDisconnectedMode, Options().DisconnectedMode());
  connection.SetProp(prEnableBCD, Options().EnableBCD());
  connection.SetProp(prEnableFmtBCD, Options().EnableFMTBCD());
  connection.SetProp(prDefaultSortType, static_cast<std::int32_t>(Options().DefaultSortType()));
  connection.SetProp(prConvertEOL, FConvertEOL);
  connection.SetProp(prAutoCommit, FAutoCommit);
  connection.SetIOHandler(FIOHandler);
}

// Does nothing when a provider connection exists. A pooled one comes from the connection's own
// manager or the global one, with credentials, pool settings and an error callback that leads into
// DoError; a null result fails the connect.
void TCustomDAConnection::CreateIConnection() {
  if (FIConnection) return;
  std::unique_ptr<TKxConnection> connection;
  if (FPooling) {
    PoolingOptions().CheckConsistent();
    IDAConnectionPoolManager* manager = FPoolManager ? FPoolManager : DAPoolManager();
    if (!manager) throw EDAError("Connection pooling is not available");
    TDAPoolParameters p;
    p.Username = FUsername;
    p.Password = FPassword;
    p.Server = InternalGetServer();
    p.MinPoolSize = PoolingOptions().MinPoolSize();
    p.MaxPoolSize = PoolingOptions().MaxPoolSize();
    p.ConnectionLifetime = PoolingOptions().ConnectionLifetime();
    p.Validate = PoolingOptions().Validate();
    p.IOHandler = FIOHandler;
    p.OnError = [this](const Exception& e, bool& fail, bool& reconnect, bool& reexecute, int attempt,
                       TConnLostCause& cause) { DoError(e, fail, reconnect, reexecute, attempt, cause); };
    connection = manager->GetConnection(*this, p);
    if (!connection) throw EDAError("Cannot connect to database");
  } else {
    connection = GetIConnectionClass().Create();
  }
  ApplyProviderOptions(*connection);
  SetIConnection(std::move(connection));
}

// Handing in the current pointer returns at once, since going on would release the connection
// still in use. Clients hear of a new connection, and of a cleared one unless the component is
// being destroyed.
void TCustomDAConnection::SetIConnection(std::unique_ptr<TKxConnection> value) {
  if (value.get() == FIConnection.get()) return;
  if (value || (FIConnection && !HasState(csDestroying))) {
    for (IDAConnectionClient* c : DAClients()) c->SetIConnection(value.get());
  }
  if (FCommand) FCommand->Disconnect();
  // Command and transactions drop their references before the old provider connection is released
  // below.
  for (TDATransaction* tr : FTransactions) tr->IConnectionChanging(*this);

  std::unique_ptr<TKxConnection> old = std::exchange(FIConnection, std::move(value));
  if (old) {
    // The old connection's callbacks are cleared so that, pooled or destroyed, it can no longer
    // call back into this component.
    old->SetOnError(nullptr);
    old->SetOnReconnectError(nullptr);
    old->SetOnReconnectSuccess(nullptr);
    // A pooled connection always goes back: its pool destroys it when it
    // is invalid or closed, and gives its place to the next taker.
    if (old->Pool())
      TKxConnection::ReturnToPool(std::move(old));
    else
      old.reset();
  }
  // The new connection is wired up: errors go to DoError, a failed reconnect closes this
  // connection, a successful one runs the after-connect step.
  if (FIConnection) {
    FIConnection->SetComponent(this);
    FIConnection->SetOnError([this](const Exception& e, bool& fail, bool& reconnect, bool& reexecute, int attempt,
                                    TConnLostCause& cause) { DoError(e, fail, reconnect, reexecute, attempt, cause); });
    FIConnection->SetOnReconnectError([this] { Disconnect(); });
    FIConnection->SetOnReconnectSuccess([this] { DoAfterReconnect(); });
  }
}

bool TCustomDAConnection::GetConnected() const { return FIConnection && FIConnection->Connected(); }

// ---- connecting ---------------------------------------------------------------------------------

void TCustomDAConnection::Connect(const std::string& connectString) {
  SetConnectString(connectString);
  Connect();
}

void TCustomDAConnection::SetConnected(bool value) {
  // While streaming, the value is only stored; Loaded applies it once loading ends.
  if (HasState(csReading)) {
    SetStreamedConnected(value);
    return;
  }
  // Asking for the current state does nothing, so no events fire.
  if (value == GetConnected()) return;
  if (value)
    ConnectWithPrompt(true);
  else
    DisconnectImpl();
}

// At run time LoginPrompt alone decides; at design time a prompt appears even with LoginPrompt off
// while both credentials are empty, but never while reading or applying streamed values.
bool TCustomDAConnection::NeedPrompt() {
  if (FLockLoginPrompt) return false;
  const bool designing = HasState(csDesigning);
  if (!LoginPrompt() && (!designing || !FUsername.empty() || !FPassword.empty())) return false;
  if (designing && (HasState(csReading) || FApplyingStreamed)) return false;
  return true;
}

// An OnLogin handler replaces the dialog: its edited values are written back and the connect
// always goes on.
bool TCustomDAConnection::ShowLoginPrompt() {
  if (OnLogin) {
    TStringList params;
    params.SetValues("USER NAME", FUsername);
    params.SetValues("PASSWORD", FPassword);
    params.SetValues("SERVER", FServer);
    OnLogin(*this, params);
    FUsername = params.Values("USER NAME");
    FPassword = params.Values("PASSWORD");
    FServer = params.Values("SERVER");
    return true;
  }
  // A temporary dialog from ConnectDialogClass is used when none is assigned; an assigned dialog
  // gets its previous connection back on success and on error alike.
  std::unique_ptr<TCustomConnectDialog> temporary;
  TCustomConnectDialog* dialog = FConnectDialog;
  if (!dialog) {
    temporary = ConnectDialogClass();
    if (!temporary) return true;  // no dialog class: no prompt
    dialog = temporary.get();
  }
  TCustomDAConnection* previous = dialog->Connection();
  dialog->SetConnection(this);
  bool ok = false;
  try {
    ok = dialog->Execute();
  } catch (...) {
    if (dialog == FConnectDialog) dialog->SetConnection(previous);
    throw;
  }
  if (dialog == FConnectDialog) dialog->SetConnection(previous);
  return ok;
}

// A cancelled prompt resets the count and ends in an error, with Abort called first outside design
// time and streaming load.
void TCustomDAConnection::ConnectWithPrompt(bool promptAllowed) {
  if (promptAllowed && NeedPrompt()) {
    if (!ShowLoginPrompt()) {
      FConnectCount = 0;
      if (!FApplyingStreamed && !HasState(csDesigning)) Abort();
      throw EDAError("Cannot connect to database");
    }
  }
  try {
    PerformConnect(false);
  } catch (...) {
    // The count is reset only when the failed attempt left nothing connected.
    if (!GetConnected()) FConnectCount = 0;
    throw;
  }
}

// A retry skips the before-connect event; a completed connect sets the count to 1, the use of the
// caller that asked.
void TCustomDAConnection::PerformConnect(bool retry) {
  if (HasState(csReading)) {
    SetStreamedConnected(true);
    return;
  }
  if (GetConnected()) return;
  if (!retry) DoBeforeConnect();
  DoConnect();
  FConnectCount = 1;
  SendConnectEvent(true);
  DoAfterConnect();
}

// The monitor reports before and after with the same ID. Inside a clConnect scope with failover
// allowed, the internal transaction's provider transaction is made ready before the provider
// connects; a pooled connection may already be connected and is not connected again.
void TCustomDAConnection::DoConnect() {
  TDASQLMonitorClass& monitor = SQLMonitorClass();
  std::uint32_t monitorID = 0;
  if (monitor.HasMonitor()) monitor.DBConnect(*this, monitorID, true);
  CreateIConnection();
  {
    TDAOperationScope operation(*this, clConnect, true);
    TDABusyCursor busy;
    DataTypeMap().WriteTo(FIConnection->DataTypeMap());
    InternalTransaction().GainITransaction();
    FIConnection->SetUsername(FUsername);
    FIConnection->SetPassword(FPassword);
    FIConnection->SetServer(InternalGetServer());
    if (!FIConnection->Connected()) {
      TFlagScope connecting(FConnecting);
      try {
        FIConnection->Connect("");
      } catch (const EFailOver&) {
        // The provider reconnected after a lost connect: that is a connect.
        if (!FIConnection->Connected()) throw;
      }
    }
  }
  if (monitor.HasMonitor()) monitor.DBConnect(*this, monitorID, false);
}

// During the first connect PerformConnect raises the after-connect step itself, so a reconnect
// inside it does not raise a second one.
void TCustomDAConnection::DoAfterReconnect() {
  if (!FConnecting) DoAfterConnect();
}

// An open connection just counts one more use; otherwise it connects, prompting only if
// LoginPrompt and FShouldShowPrompt allow, and after a successful connect later implicit connects
// stop prompting until a disconnect sets the flag again.
void TCustomDAConnection::InternalConnect() {
  if (GetConnected()) {
    ++FConnectCount;
    return;
  }
  ConnectWithPrompt(LoginPrompt() && FShouldShowPrompt);
  FShouldShowPrompt = !GetConnected();
}

// The count never goes below zero. Only DisconnectedMode closes on the last use, and not during a
// disconnect or while any transaction is active, so an open transaction keeps the session.
void TCustomDAConnection::InternalDisconnect() {
  if (FConnectCount > 0) --FConnectCount;
  if (FConnectCount == 0 && Options().DisconnectedMode() && !FInDisconnect && GetConnected() && !GetInTransaction())
    Disconnect();
  FShouldShowPrompt = false;
}

void TCustomDAConnection::NotifyClientsOfDisconnect() {
  // Every client hears of it even when one fails on the lost connection;
  // those that failed are told once more.
  std::vector<TComponent*> failed;
  for (TComponent* client : Clients()) {
    try {
      NotifyClient(client, false);
    } catch (const EDAError& e) {
      // A non-fatal error stops the round and propagates at once.
      if (!e.IsFatalError()) throw;
      failed.push_back(client);
    }
  }
  for (TComponent* client : failed) {
    try {
      NotifyClient(client, false);
    } catch (const EDAError& e) {
      if (!e.IsFatalError()) throw;
    }
  }
}

// A disconnect started from inside this one (for instance through DoError) returns at once. The
// generation bump detaches every outstanding TDAConnectionUse, and the next implicit connect may
// prompt again.
void TCustomDAConnection::DisconnectImpl() {
  if (FInDisconnect) return;
  TFlagScope disconnecting(FInDisconnect);
  DoBeforeDisconnect();
  FConnectCount = 0;
  ++FUseGeneration;
  FShouldShowPrompt = true;
  NotifyClientsOfDisconnect();
  DoDisconnect();
  DoAfterDisconnect();
}

// First every transaction is force-closed, then each drops its references to the provider
// connection; copies are walked since both steps may edit the list.
void TCustomDAConnection::DisconnectTransaction() {
  for (TDATransaction* tr : std::vector<TDATransaction*>(FTransactions)) tr->CloseTransaction(true);
  for (TDATransaction* tr : std::vector<TDATransaction*>(FTransactions)) tr->IConnectionChanging(*this);
}

// A pooled provider connection is handed back to its pool through SetIConnection instead of being
// closed, so the next connect obtains one again; a fatal error is swallowed only while the
// component is being destroyed.
void TCustomDAConnection::DoDisconnect() {
  try {
    DisconnectTransaction();
    if (FIConnection && FIConnection->Connected()) {
      TDASQLMonitorClass& monitor = SQLMonitorClass();
      std::uint32_t monitorID = 0;
      if (monitor.HasMonitor()) monitor.DBDisconnect(*this, monitorID, true);
      if (FIConnection->Pool()) {
        SetIConnection(nullptr);  // goes back to its pool (destroyed there when invalid)
      } else {
        FIConnection->Disconnect();
      }
      if (monitor.HasMonitor()) monitor.DBDisconnect(*this, monitorID, false);
    }
  } catch (const EDAError& e) {
    if (!(HasState(csDestroying) && e.IsFatalError())) throw;
  }
}

// The streamed value is cleared first so it is applied once. At run time it connects only with
// KeepDesignConnected; at design time always, and FApplyingStreamed there suppresses the prompt
// and the Abort.
void TCustomDAConnection::Loaded() {
  TComponent::Loaded();
  const bool connect = StreamedConnected();
  SetStreamedConnected(false);
  if (!connect) return;
  if (!Options().KeepDesignConnected() && !HasState(csDesigning)) return;
  TFlagScope applying(FApplyingStreamed);
  try {
    SetConnected(true);
  } catch (const EAbort&) {
    if (!HasState(csDesigning)) throw;
  } catch (const Exception&) {
    // In the design environment a failed connect is shown, not raised; the
    // stored value stays.
    if (!HasState(csDesigning)) throw;
  }
}

// Shares another connection's provider session; pooling on either side is refused, and a null
// source detaches the shared session.
void TCustomDAConnection::AssignConnect(TCustomDAConnection* source) {
  if (source == this) return;
  Disconnect();
  if (FPooling || (source && source->FPooling)) throw EDAError("Operation is not allowed when Pooling is True");
  if (!source) {
    if (FIConnection) FIConnection->AssignConnect(nullptr);
    return;
  }
  AssignConnectOptions(*source);
  if (source->FIConnection) {
    CreateIConnection();
    FIConnection->AssignConnect(source->FIConnection.get());
  } else {
    SetIConnection(nullptr);
  }
  // A shared session counts as one use; if its provider transaction is already open, the internal
  // transaction is only checked (checkOnly) against it.
  if (GetConnected()) {
    FConnectCount = 1;
    TKxTransaction& shared = FIConnection->GetInternalTransaction();
    if (shared.GetInTransaction()) InternalTransaction().PrepareTransaction(true);
  }
}

void TCustomDAConnection::AssignConnectOptions(TCustomDAConnection& source) {
  FUsername = source.FUsername;
  FPassword = source.FPassword;
  FServer = source.FServer;
}

// ---- connect string ----------------------------------------------------------------------------

std::string TCustomDAConnection::GetConnectString() { return ConnectStringBuilder().GetConnectString(); }

// An unchanged string does not disconnect; if the builder rejects the new one, the previous string
// is put back and the error rethrown, with the connection left closed.
void TCustomDAConnection::SetConnectStringImpl(const std::string& value) {
  const std::string previous = GetConnectString();
  if (value == previous) return;
  Disconnect();
  try {
    ConnectStringBuilder().SetConnectString(value);
  } catch (...) {
    ConnectStringBuilder().SetConnectString(previous);
    throw;
  }
}

// ---- transactions -------------------------------------------------------------------------------

TDATransaction* TCustomDAConnection::UsedTransaction() {
  if (!IsMultipleTransactionsSupported()) {
    for (TDATransaction* tr : FTransactions)
      if (tr->Active()) return tr;
  }
  return &DefaultTransactionOrInternal();
}

bool TCustomDAConnection::GetInTransaction() {
  return std::any_of(FTransactions.begin(), FTransactions.end(), [](TDATransaction* tr) { return tr->Active(); });
}

// Every transaction is asked, with no early stop, so each can bring its own state up to date.
bool TCustomDAConnection::DetectInTransaction(bool canActivate) {
  bool result = false;
  for (TDATransaction* tr : FTransactions)
    if (tr->DetectInTransaction(canActivate)) result = true;
  return result;
}

// Explicit transaction calls on the connection all go to the default transaction, or the internal
// one when none is set.
void TCustomDAConnection::StartTransaction() { DefaultTransactionOrInternal().StartTransaction(); }
void TCustomDAConnection::Commit() { DefaultTransactionOrInternal().Commit(); }
void TCustomDAConnection::Rollback() { DefaultTransactionOrInternal().Rollback(); }
void TCustomDAConnection::DoCommitRetaining() { DefaultTransactionOrInternal().CommitRetaining(); }
void TCustomDAConnection::DoRollbackRetaining() { DefaultTransactionOrInternal().RollbackRetaining(); }
void TCustomDAConnection::DoSavepoint(const std::string& name) { DefaultTransactionOrInternal().Savepoint(name); }
void TCustomDAConnection::DoReleaseSavepoint(const std::string& name) {
  DefaultTransactionOrInternal().ReleaseSavepoint(name);
}
void TCustomDAConnection::DoRollbackToSavepoint(const std::string& name) {
  DefaultTransactionOrInternal().RollbackToSavepoint(name);
}

// Copies are walked because Reset and Restore may change the transactions' connection lists.
void TCustomDAConnection::ResetOnFatalError() {
  for (TDATransaction* tr : std::vector<TDATransaction*>(FTransactions)) tr->Reset();
}

void TCustomDAConnection::RestoreAfterFailOver() {
  for (TDATransaction* tr : std::vector<TDATransaction*>(FTransactions)) tr->Restore();
}

// ---- failover -----------------------------------------------------------------------------------

void TCustomDAConnection::PushOperation(TConnLostCause operation, bool allowFailOver) {
  FOperationsStack.push_back({operation, allowFailOver});
}

void TCustomDAConnection::PopOperation() {
  if (!FOperationsStack.empty()) FOperationsStack.pop_back();
}

// Only an active transaction whose provider transaction cannot be restored forbids failover;
// inactive or unprepared ones never do.
bool TCustomDAConnection::IsFailOverAllowed() {
  for (TDATransaction* tr : FTransactions) {
    TKxTransaction* itr = tr->ITransaction();
    if (tr->Active() && itr && !itr->CanRestoreAfterFailover()) return false;
  }
  return true;
}

TConnLostCause TCustomDAConnection::DetectConnLostCause(TComponent* component) {
  // Operations are recorded for failover only; without it there is no cause.
  if (!Options().LocalFailover()) return clUnknown;
  TConnLostCause cause = clUnknown;
  bool allowed = true;
  // Walks from the innermost operation outward, keeping the cause with the greatest enum value
  // together with its own AllowFailOver flag, and stops at the first connect.
  for (auto it = FOperationsStack.rbegin(); it != FOperationsStack.rend(); ++it) {
    if (it->Operation > cause) {
      cause = it->Operation;
      allowed = it->AllowFailOver;
    }
    if (it->Operation == clConnect) {
      // A lost connect of this connection that would need a login prompt is not given a cause, so
      // it is not retried without the user.
      if (component == this && NeedPrompt() && FShouldShowPrompt && LoginPrompt()) cause = clUnknown;
      break;
    }
  }
  if (!allowed) return clUnknown;
  // For these causes failover also requires that every active transaction can be restored.
  switch (cause) {
    case clExecute:
    case clOpen:
    case clServiceQuery:
    case clTransStart:
      if (!IsFailOverAllowed()) return clUnknown;
      break;
    default:
      break;
  }
  return cause;
}

void TCustomDAConnection::DoError(const Exception& e, bool& fail, bool& reconnect, bool& reexecute,
                                  int reconnectAttempt, TConnLostCause& connLostCause) {
  const auto* error = dynamic_cast<const EDAError*>(&e);
  // A new error sequence starts at attempt 0, so OnError is called once per sequence, not once per
  // attempt.
  if (reconnectAttempt == 0) FErrorReported = false;
  connLostCause = clUnknown;
  if (error) SQLMonitorClass().DBError(*error);
  const bool fatal = error && error->IsFatalError();

  // A fatal error reconnects when the session was up, when a later attempt runs with
  // LocalFailover, or when a connect was lost in DisconnectedMode, and only if transactions allow
  // it or the cause is a connection-level apply that RunWithFailover restarts whole.
  if (fatal) {
    connLostCause = DetectConnLostCause(error->Component());
    reconnect = (GetConnected() || (reconnectAttempt > 0 && Options().LocalFailover()) ||
                 (connLostCause == clConnect && Options().DisconnectedMode())) &&
                (IsFailOverAllowed() || connLostCause == clConnectionApply);
    // Bounded: a connection that does not come back ends in the error; and
    // one that is being closed or destroyed is not reopened.
    if (reconnectAttempt >= Options().MaxReconnectAttempts() || FInDisconnect || HasState(csDestroying))
      reconnect = false;
  }

  // Any client can veto the reconnect for the failed component and cause.
  if (reconnect) {
    for (IDAConnectionClient* c : DAClients()) {
      if (c->PreventsReconnect(error ? error->Component() : nullptr, connLostCause)) {
        reconnect = false;
        break;
      }
    }
  }

  // OnConnectionLost may change the default: reconnect and re-execute for a known cause other than
  // clExecute, raise otherwise. E.g. clOpen gives reconnect, reexecute and no fail; clExecute
  // gives no reconnect and fail.
  if (reconnect && Options().LocalFailover()) {
    TRetryMode retryMode =
        connLostCause != clUnknown && connLostCause != clExecute ? rmReconnectExecute : rmRaise;
    if (OnConnectionLost) OnConnectionLost(*this, error ? error->Component() : nullptr, connLostCause, retryMode);
    reconnect = retryMode != rmRaise;
    reexecute = (retryMode == rmReconnectExecute && connLostCause != clUnknown) ||
                (connLostCause == clConnect && retryMode != rmRaise);
    fail = !reexecute;
  }

  // Giving up after attempts that asked to re-execute: the error is raised
  // again unless the handler says otherwise.
  if (!reexecute && !FErrorReported) fail = true;
  // OnError hears only errors that are not re-executed and only once per sequence; it may clear
  // fail.
  if (!reexecute && error && OnError && !FErrorReported) {
    FErrorReported = true;
    OnError(*this, *error, fail);
  }

  // Marking it invalid keeps the broken session from being reused when it goes back to its pool.
  if (fatal && FIConnection) {
    FIConnection->SetIsValid(false);
    // The server may have gone for every connection of the pool: each must
    // pass a check before it is used again.
    if (auto* pool = dynamic_cast<TKxConnectionPool*>(FIConnection->Pool())) pool->Invalidate();
  }
  // Only the first report resets the transactions, so Restore later finds the nesting and explicit
  // start recorded before any retry.
  if (fatal && reconnectAttempt == 0) ResetOnFatalError();
  // Without a reconnect the session is closed; the flag keeps a disconnect that itself errors from
  // starting another, and its errors are dropped.
  if (fatal && reconnectAttempt == 0 && !reconnect && !FInProcessError) {
    TFlagScope inProcess(FInProcessError);
    try {
      Disconnect();
    } catch (...) {
    }
  }

  // The wait before the next attempt (none before the first one).
  if (reconnect && reconnectAttempt > 0) {
    // The wait doubles per attempt from the second on and is capped: with 500 ms, attempts 1, 2, 3
    // wait 500, 1000, 2000; attempt 8 reaches 64000 and is cut to 60000. Doubling stops at the cap
    // so the value cannot overflow.
    std::int64_t delay = Options().ReconnectDelayMs();
    for (int i = 1; i < reconnectAttempt && delay < 60000; ++i) delay *= 2;
    delay = std::min<std::int64_t>(delay, 60000);
    if (delay > 0) {
      if (FReconnectSleeper)
        FReconnectSleeper(delay);
      else
        lumo::Sleep(delay);
    }
  }
}

// Reruns the operation after an EFailOver of the same cause, restoring transactions first; other
// errors pass unchanged. With MaxReconnectAttempts 3 the operation runs at most four times, and
// the fourth failure becomes a plain EDAError with the same message.
void TCustomDAConnection::RunWithFailover(TConnLostCause cause, const std::function<void()>& operation) {
  int repeats = 0;
  for (;;) {
    try {
      operation();
      return;
    } catch (const EFailOver& e) {
      if (e.ConnLostCause() != cause) throw;
      if (repeats >= Options().MaxReconnectAttempts()) throw EDAError(e.Message());
      ++repeats;
      RestoreAfterFailOver();
    }
  }
}

// ---- ad-hoc statements --------------------------------------------------------------------------

IDAConnectionCommand& TCustomDAConnection::CheckCommand() {
  // One internal command, made on first use, serves ExecSQL, ExecProc and ParamByName;
  // SetIConnection disconnects it when the provider connection changes.
  if (!FCommand) FCommand = CreateInternalCommand();
  return *FCommand;
}

// Reaches the internal command's parameters, creating the command if it does not exist yet.
TParam& TCustomDAConnection::ParamByName(const std::string& name) { return CheckCommand().Params().ParamByName(name); }

void TCustomDAConnection::AssignExecParam(TParam& param, const Variant& value) {
  // An untyped parameter becomes input-output so a value can come back through it.
  if (param.ParamType() == ptUnknown) param.SetParamType(ptInputOutput);
  if (IsIntegerVariant(value)) {
    // An unsigned 32-bit value above 2147483647 does not fit a 32-bit integer, so it is set as a
    // 64-bit one.
    if (value.VarType() == varLongWord)
      param.SetAsLargeInt(value.AsInt64());
    else
      param.SetAsInteger(value.AsInt32());
  } else {
    param.SetValue(value);
  }
}

Variant TCustomDAConnection::ResultParamValue() {
  TParams& params = CheckCommand().Params();
  // Scanning from the end makes the last result parameter win; with none, an empty Variant is
  // returned.
  for (int i = params.Count() - 1; i >= 0; --i)
    if (params[i].ParamType() == ptResult) return params[i].Value();
  return Variant();
}

Variant TCustomDAConnection::ExecSQL(const std::string& text) { return ExecSQL(text, {}); }

Variant TCustomDAConnection::ExecSQL(const std::string& text, const std::vector<Variant>& params) {
  TDAConnectionUse use(*this);
  IDAConnectionCommand& command = CheckCommand();
  command.SetSQL(text);
  TParams& p = command.Params();
  for (int i = 0; i < p.Count(); ++i) {
    // Values bind by position: extra values are ignored and parameters beyond the values keep what
    // they hold.
    if (static_cast<std::size_t>(i) < params.size()) AssignExecParam(p[i], params[static_cast<std::size_t>(i)]);
    // An untyped result parameter is given the string type so it can carry a value back.
    if (p[i].ParamType() == ptResult && p[i].DataType() == ftUnknown) p[i].SetDataType(ftString);
  }
  command.Execute();
  Variant result = ResultParamValue();
  // Released explicitly so an error from closing reaches the caller; on an exception the
  // destructor releases and drops such an error.
  use.Release();
  return result;
}

void TCustomDAConnection::CheckParamsArray(const std::vector<Variant>& params) const {
  // No parameters or one null value mean none; otherwise pairs with a text name first. {"ID", 5}
  // passes, {"ID"} and {5, "ID"} throw.
  if (params.empty() || (params.size() == 1 && params[0].IsNull())) return;
  if (params.size() % 2 != 0) throw EDAError(SInvalidParamsArray);
  for (std::size_t i = 0; i < params.size(); i += 2)
    if (!params[i].IsText()) throw EDAError(SInvalidParamsArray);
}

Variant TCustomDAConnection::ExecSQLEx(const std::string& text, const std::vector<Variant>& params) {
  CheckParamsArray(params);
  TDAConnectionUse use(*this);
  IDAConnectionCommand& command = CheckCommand();
  command.SetSQL(text);
  TParams& p = command.Params();
  // Each named parameter is forced to input-output before its value is set; a lone null in the
  // array assigns nothing.
  if (params.size() >= 2) {
    for (std::size_t i = 0; i + 1 < params.size(); i += 2) {
      TParam& param = p.ParamByName(params[i].AsString());
      param.SetParamType(ptInputOutput);
      AssignExecParam(param, params[i + 1]);
    }
  }
  for (int i = 0; i < p.Count(); ++i)
    if (p[i].ParamType() == ptResult && p[i].DataType() == ftUnknown) p[i].SetDataType(ftString);
  command.Execute();
  Variant result = ResultParamValue();
  use.Release();
  return result;
}

Variant TCustomDAConnection::ExecProc(const std::string& name, const std::vector<Variant>& params) {
  TDAConnectionUse use(*this);
  IDAConnectionCommand& command = CheckCommand();
  command.SetStoredProc(name);
  TParams& p = command.Params();
  std::size_t next = 0;
  // Values bind in order to every parameter except results; an input parameter without a value is
  // cleared and unbound, while output ones are left as they are.
  for (int i = 0; i < p.Count(); ++i) {
    TParam& param = p[i];
    if (param.ParamType() == ptResult) continue;
    if (next < params.size()) {
      AssignExecParam(param, params[next++]);
    } else if (param.ParamType() == ptInput) {
      param.Clear();
      param.SetBound(false);  // the server's default applies
    }
  }
  command.Execute();
  Variant result = ResultParamValue();
  use.Release();
  return result;
}

Variant TCustomDAConnection::ExecProcEx(const std::string& name, const std::vector<Variant>& params) {
  CheckParamsArray(params);
  TDAConnectionUse use(*this);
  IDAConnectionCommand& command = CheckCommand();
  command.SetStoredProc(name);
  TParams& p = command.Params();
  // Every input parameter is unbound first, so any one the pairs do not name takes the server's
  // default.
  for (int i = 0; i < p.Count(); ++i) {
    if (p[i].ParamType() == ptInput) {
      p[i].Clear();
      p[i].SetBound(false);
    }
  }
  if (params.size() >= 2) {
    for (std::size_t i = 0; i + 1 < params.size(); i += 2)
      AssignExecParam(p.ParamByName(params[i].AsString()), params[i + 1]);
  }
  command.Execute();
  Variant result = ResultParamValue();
  use.Release();
  return result;
}

// Passes a free-text message to this connection's monitor.
void TCustomDAConnection::MonitorMessage(const std::string& message) {
  SQLMonitorClass().CustomMessage(this, message);
}

// ---- name lists ---------------------------------------------------------------------------------

namespace {

// The rows of one metadata kind, read through the provider's metadata object.
void ReadMetaData(TCustomDAConnection& connection, const std::string& kind, TStrings& restrictions,
                  const std::function<void(TDataHelper&, TData&)>& row) {
  // Holds a use of the connection for the whole read and hands the used transaction's provider
  // transaction, if any, to the metadata call; rows are visited from the first one on.
  TDAConnectionUse use(connection);
  std::unique_ptr<TKxMetaData> meta = connection.GetIMetaDataClass().Create();
  TDATransaction* tr = connection.UsedTransaction();
  TData& data = meta->GetMetaData(connection.IConnection(), tr ? tr->ITransaction() : nullptr, kind, restrictions);
  TDataHelper helper(data);
  helper.AllocBuffer();
  data.SetToBegin();
  while (helper.NextRecord()) row(helper, data);
  use.Release();
}

// Throws naming the field when the metadata result lacks it.
int FieldNoOf(TData& data, const std::string& name) {
  TFieldDesc* f = data.FindField(name);
  if (!f) throw EDAError(Format("Field %s not found", {name}));
  return f->FieldNo();
}

}  // namespace

void TCustomDAConnection::GetTableNames(TStrings& list, bool allTables, bool onlyTables) {
  TStringList restrictions;
  // SCOPE=LOCAL narrows to local objects unless all are asked for; TABLE_TYPE=TABLE narrows to
  // tables.
  if (!allTables) restrictions.Add("SCOPE=LOCAL");
  if (onlyTables) restrictions.Add("TABLE_TYPE=TABLE");
  list.BeginUpdate();
  try {
    list.Clear();
    const std::string defaultSchema = DefaultTableSchema();
    ReadMetaData(*this, "tables", restrictions, [&](TDataHelper& h, TData& data) {
      TSQLInfo& info = FIConnection->GetSQLInfo();
      const auto text = [&](const char* field) { return VarToStr(h.GetFieldValue(FieldNoOf(data, field))); };
      // Each name from the server is one identifier (a "." or quote in it
      // belongs to it).
      std::string name = info.IdentifierOf(text("TABLE_NAME"));
      const std::string schema = text("TABLE_SCHEMA");
      // With allTables each name is fully qualified, catalog.schema.table; otherwise the schema is
      // prefixed only when it differs, case-insensitively, from the default, e.g. default "dbo"
      // and row schema "sales" give "sales.Orders".
      if (allTables) {
        if (!schema.empty()) name = info.IdentifierOf(schema) + "." + name;
        const std::string catalog = text("TABLE_CATALOG");
        if (!catalog.empty()) name = info.IdentifierOf(catalog) + "." + name;
      } else if (!schema.empty() && !AnsiSameText(schema, defaultSchema)) {
        name = info.IdentifierOf(schema) + "." + name;
      }
      list.Add(std::move(name));
    });
  } catch (...) {
    // EndUpdate runs on the error path too, so the list is never left locked.
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

void TCustomDAConnection::GetDatabaseNames(TStrings& list) {
  TStringList restrictions;
  list.BeginUpdate();
  try {
    list.Clear();
    // No restrictions: every database the provider reports is listed, names taken as they come.
    ReadMetaData(*this, "Databases", restrictions, [&](TDataHelper& h, TData& data) {
      list.Add(VarToStr(h.GetFieldValue(FieldNoOf(data, "DATABASE_NAME"))));
    });
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

void TCustomDAConnection::GetStoredProcNames(TStrings& list, bool allProcs) {
  TStringList restrictions;
  if (!allProcs) restrictions.Add("SCOPE=LOCAL");
  list.BeginUpdate();
  try {
    list.Clear();
    ReadMetaData(*this, "procedures", restrictions, [&](TDataHelper& h, TData& data) {
      // Procedure names are formatted as identifiers by the provider's SQL info, unlike database
      // and column names.
      list.Add(FIConnection->GetSQLInfo().IdentifierOf(
          VarToStr(h.GetFieldValue(FieldNoOf(data, "PROCEDURE_NAME")))));
    });
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

void TCustomDAConnection::GetFieldNames(const std::string& tableName, TStrings& list) {
  TStringList restrictions;
  restrictions.SetValues("TABLE_NAME", tableName);
  list.BeginUpdate();
  try {
    list.Clear();
    // Column names of the one table are listed as they come, without identifier formatting.
    ReadMetaData(*this, "columns", restrictions, [&](TDataHelper& h, TData& data) {
      list.Add(VarToStr(h.GetFieldValue(FieldNoOf(data, "COLUMN_NAME"))));
    });
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

// ---- connection-level apply ---------------------------------------------------------------------

void TCustomDAConnection::ApplyUpdates() { ApplyUpdates(DAClients()); }

void TCustomDAConnection::ApplyUpdates(const std::vector<IDAConnectionClient*>& dataSets) {
  // Every given data set must belong to this connection before anything is applied.
  for (IDAConnectionClient* ds : dataSets)
    if (ds->ClientConnection() != this)
      throw EDAError(Format("Cannot update, %s is not owned by %s", {ds->ClientComponent().Name(), Name()}));

  std::vector<IDAConnectionClient*> pending;
  std::vector<TDATransaction*> transactions;
  // Only data sets with cached updates take part, each needing an update transaction; the distinct
  // transactions are kept in first-seen order, and with nothing pending no transaction is started.
  for (IDAConnectionClient* ds : dataSets) {
    if (!ds->HasCachedUpdates()) continue;
    TDATransaction* tr = ds->UpdateTransaction();
    if (!tr) throw EDAError("Transaction not assigned");
    pending.push_back(ds);
    if (std::find(transactions.begin(), transactions.end(), tr) == transactions.end()) transactions.push_back(tr);
  }
  if (pending.empty()) return;

  std::vector<TDATransaction*> startedHere;
  // Transactions started here are recorded on the first pass only, so a rerun after failover does
  // not list them twice.
  bool firstPass = true;
  {
    // Whether failover is allowed is decided once, before the first run.
    TDAOperationScope operation(*this, clConnectionApply, IsFailOverAllowed());
    RunWithFailover(clConnectionApply, [&] {
      try {
        for (TDATransaction* tr : transactions) {
          if (tr->Active()) continue;
          tr->StartTransaction();
          if (firstPass) startedHere.push_back(tr);
        }
        firstPass = false;
        // Each data set applies with its own auto-commit off so that commits happen together at
        // the end; its flag is restored on success and on error.
        for (IDAConnectionClient* ds : pending) {
          const bool autoCommit = ds->ClientAutoCommit();
          ds->SetClientAutoCommit(false);
          try {
            ds->ApplyCachedUpdates();
          } catch (...) {
            ds->SetClientAutoCommit(autoCommit);
            throw;
          }
          ds->SetClientAutoCommit(autoCommit);
        }
        // With connection AutoCommit, transactions started here (or all of them when the provider
        // has only one) commit; ones already open commit retaining and stay open. Without it they
        // remain open.
        if (FAutoCommit) {
          for (TDATransaction* tr : transactions) {
            const bool here = std::find(startedHere.begin(), startedHere.end(), tr) != startedHere.end();
            if (here || !IsMultipleTransactionsSupported())
              tr->Commit();
            else
              tr->CommitRetaining();
          }
        }
      } catch (const EFailOver&) {
        throw;
      } catch (...) {
        for (TDATransaction* tr : transactions) {
          if (!tr->Active()) continue;
          const bool here = std::find(startedHere.begin(), startedHere.end(), tr) != startedHere.end();
          try {
            if (here || !IsMultipleTransactionsSupported())
              tr->Rollback();
            else
              tr->RollbackRetaining();
          } catch (...) {
          }
        }
        throw;
      }
    });
  }
  // Cached updates are marked committed only after the whole run succeeded, so a failed apply
  // leaves them pending.
  for (IDAConnectionClient* ds : pending) ds->CommitCachedUpdates();
}

}  // namespace lumo
