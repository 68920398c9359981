/*
 * Ties a transaction component to one or more connections and drives a provider transaction
 * (FITransaction) through start, commit, rollback, retaining and savepoint steps, reporting each
 * step before and after to the SQL monitor class. The provider transaction is either the used
 * connection's internal one (ShareTransaction) or one owned here and fed every connected provider
 * connection. PrepareTransaction must run before a provider call: it checks the connections, takes
 * a use of each, and gains the provider transaction. UnPrepareTransaction undoes that and resets
 * the counters. The counters FTrStartCount and FUnCommitedStatementCount let implicit callers
 * share one transaction through GainTransaction, AutoCommitTransaction and ReleaseTransaction.
 */
#include <lumokit/components/DATransaction.h>

#include <algorithm>
#include <optional>

#include <lumokit/core/Format.h>

namespace lumo {

TDATransaction::TDATransaction() = default;

TDATransaction::~TDATransaction() {
  // Closing may throw; a failure is swallowed so the rest of the teardown still runs.
  Destroying();
  try {
    CloseTransaction(false);
  } catch (...) {
    // Nothing can be reported from here; the server ends the transaction
    // when the session goes.
  }
  UnPrepareTransaction();
  // Walks a copy because Detach erases from FConnections.
  for (TCustomDAConnection* c : std::vector<TCustomDAConnection*>(FConnections)) Detach(*c);
  try {
    // Also makes the monitor forget this object's identity, with or without a monitor.
    SQLMonitorClass().ObjectDestroyed(this);
  } catch (...) {
  }
}

// ---- connections --------------------------------------------------------------------------

TCustomDAConnection& TDATransaction::Connections(int index) const {
  // Example: with two connections, index 2 or -1 throws EArgumentError; 0 and 1 are valid.
  if (index < 0 || index >= ConnectionsCount())
    throw EArgumentError(Format("List index out of bounds (%d)", {index}));
  return *FConnections[static_cast<std::size_t>(index)];
}

bool TDATransaction::HasConnection(const TCustomDAConnection& connection) const noexcept {
  return std::find(FConnections.begin(), FConnections.end(), &connection) != FConnections.end();
}

void TDATransaction::DoAddConnection(TCustomDAConnection& connection) {
  // A duplicate returns before CheckInactive, so re-adding a present connection never throws, even
  // while active.
  if (HasConnection(connection)) return;
  CheckInactive();
  FConnections.push_back(&connection);
  connection.DoAddTransaction(*this);
  // Asks to be told when the connection is destroyed; Notification then drops it.
  FreeNotification(connection);
}

void TDATransaction::DoRemoveConnection(TCustomDAConnection& connection) {
  // An absent connection is ignored; removing a present one throws while the transaction is
  // active.
  if (!HasConnection(connection)) return;
  CheckInactive();
  Detach(connection);
}

void TDATransaction::Detach(TCustomDAConnection& connection) noexcept {
  // Runs while the connection is still listed, because the shared case compares it with
  // UsedConnection, which can change once it is erased.
  IConnectionChanging(connection);
  std::erase(FConnections, &connection);
  std::erase(FAutoCommitSuppressed, &connection);
  for (auto it = FUses.begin(); it != FUses.end();) {
    if (it->Connection() == &connection) {
      try {
        // Errors from giving a use back are dropped so the detach always completes.
        it->Release();
      } catch (...) {
      }
      it = FUses.erase(it);
    } else {
      ++it;
    }
  }
  if (FDefaultConnection == &connection) FDefaultConnection = nullptr;
  connection.DoRemoveTransaction(*this);
}

void TDATransaction::Notification(TComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    // The connection is past its own destructor: forget it, call nothing.
    auto* gone = static_cast<TComponent*>(&component);
    // Identity is compared as TComponent pointers, matching the pointer the notification carries.
    std::erase_if(FConnections, [gone](TCustomDAConnection* c) { return static_cast<TComponent*>(c) == gone; });
    std::erase_if(FAutoCommitSuppressed,
                  [gone](TCustomDAConnection* c) { return static_cast<TComponent*>(c) == gone; });
    for (auto it = FUses.begin(); it != FUses.end();) {
      if (static_cast<TComponent*>(it->Connection()) == gone) {
        // Forget instead of Release: the connection can no longer be called.
        it->Forget();
        it = FUses.erase(it);
      } else {
        ++it;
      }
    }
    if (FDefaultConnection && static_cast<TComponent*>(FDefaultConnection) == gone) FDefaultConnection = nullptr;
  }
  TComponent::Notification(component, operation);
}

void TDATransaction::SetDefaultConnection(TCustomDAConnection* value) {
  if (value == FDefaultConnection) return;
  // Removing the old default goes through CheckInactive, so it throws while active.
  if (FDefaultConnection && HasConnection(*FDefaultConnection)) DoRemoveConnection(*FDefaultConnection);
  FDefaultConnection = value;
  if (value) DoAddConnection(*value);
}

TCustomDAConnection* TDATransaction::UsedConnection() const {
  // Without a default the first added connection is used; null when none is listed.
  if (FDefaultConnection) return FDefaultConnection;
  return FConnections.empty() ? nullptr : FConnections.front();
}

// ---- the provider transaction ---------------------------------------------------------------

TClassRef<TKxTransaction> TDATransaction::GetITransactionClass() {
  if (FTransactionType == ttMTS) return ClassOf<TKxTransaction, TMTSTransaction>();
  // Only ttMTS is served here; any other type reaches the assertion.
  AssertionFailure(__FILE__, __LINE__, "Must be overrided");
}

void TDATransaction::SetITransaction(TKxTransaction* value) {
  FITransaction = value;
  if (value) value->SetComponent(this);
}

void TDATransaction::GainITransaction() {
  if (FShareTransaction) {
    TCustomDAConnection* c = UsedConnection();
    // In shared mode the connection's own internal transaction is used; null when there is no
    // connection or it has no provider connection, which PrepareTransaction turns into an error.
    SetITransaction(c && c->IConnection() ? &c->IConnection()->GetInternalTransaction() : nullptr);
    return;
  }
  // Created once and kept until SetTransactionType drops it; the isolation level and read-only
  // flag are copied at creation.
  if (!FOwnedITransaction) {
    FOwnedITransaction = GetITransactionClass().Create();
    FOwnedITransaction->SetProp(prIsolationLevel, static_cast<std::int32_t>(FIsolationLevel));
    FOwnedITransaction->SetProp(prTransactionReadOnly, FReadOnly);
  }
  SetITransaction(FOwnedITransaction.get());
  for (TCustomDAConnection* c : FConnections)
    if (c->IConnection()) FITransaction->AddConnection(c->IConnection());
}

void TDATransaction::IConnectionChanging(TCustomDAConnection& connection) {
  if (FShareTransaction) {
    // In shared mode the borrowed transaction belongs to that connection, so the pointer is
    // dropped when it is the used one.
    if (UsedConnection() == &connection) FITransaction = nullptr;
  } else if (FOwnedITransaction && connection.IConnection()) {
    FOwnedITransaction->RemoveConnection(connection.IConnection());
  }
}

bool TDATransaction::Active() const { return FITransaction && FITransaction->GetInTransaction(); }

bool TDATransaction::DetectInTransaction(bool canActivate) {
  return FITransaction && FITransaction->DetectInTransaction(canActivate);
}

void TDATransaction::CheckActive() const {
  if (!Active()) throw EDAError("Can't perform operation on inactive transaction");
}

void TDATransaction::CheckInactive() const {
  if (Active()) throw EDAError("Can't perform operation on active transaction");
}

// ---- settings ----------------------------------------------------------------------------------

void TDATransaction::SetTransactionType(TTransactionType value) {
  if (value == FTransactionType) return;
  CheckInactive();
  // The provider pointer is cleared only when it pointed at the owned object, so the next
  // GainITransaction creates one of the new type.
  if (FITransaction == FOwnedITransaction.get()) FITransaction = nullptr;
  FOwnedITransaction.reset();
  FTransactionType = value;
}

void TDATransaction::SetIsolationLevel(TKxIsolationLevel value) {
  CheckInactive();
  FIsolationLevel = value;
  // Also pushed to a current provider transaction; StartTransaction sets both again anyway.
  if (FITransaction) FITransaction->SetProp(prIsolationLevel, static_cast<std::int32_t>(value));
}

void TDATransaction::SetReadOnly(bool value) {
  CheckInactive();
  FReadOnly = value;
  if (FITransaction) FITransaction->SetProp(prTransactionReadOnly, value);
}

void TDATransaction::SetShareTransaction(bool value) {
  if (value == FShareTransaction) return;
  CheckInactive();
  // Cleared so the next GainITransaction picks the source matching the new mode.
  FITransaction = nullptr;
  FShareTransaction = value;
}

// ---- preparing ---------------------------------------------------------------------------------

void TDATransaction::PrepareTransaction(bool checkOnly) {
  if (FConnections.empty()) throw EDAError("Connection is not defined");
  for (TCustomDAConnection* c : FConnections) {
    // With checkOnly every connection must be connected; otherwise a closed connection is allowed
    // only in DisconnectedMode.
    if (!c->Connected() && (checkOnly || !c->Options().DisconnectedMode()))
      throw EDAError("One of the connections in the transaction is not active");
  }
  // Uses are taken once per preparation; a check-only call (from Commit or Rollback on an
  // unprepared transaction) never takes them and leaves FPrepared false.
  if (!checkOnly && !FPrepared) {
    // Every use is taken before any is kept: a connect that fails gives the
    // uses taken so far back (the vector's destructor).
    std::vector<TDAConnectionUse> uses;
    uses.reserve(FConnections.size());
    for (TCustomDAConnection* c : FConnections) uses.emplace_back(*c);
    FUses = std::move(uses);
  }
  GainITransaction();
  if (!FITransaction) throw EDAError("One of the connections in the transaction is not active");
  // True only when every connection is in DisconnectedMode; ReleaseTransaction relies on it to
  // close early.
  FDisconnectedMode = std::all_of(FConnections.begin(), FConnections.end(),
                                  [](TCustomDAConnection* c) { return c->Options().DisconnectedMode(); });
  FPrepared = FPrepared || !checkOnly;
}

void TDATransaction::UnPrepareTransaction() noexcept {
  FTrStartCount = 0;
  FUnCommitedStatementCount = 0;
  FExplicitlyStarted = false;
  FPrepared = false;
  for (TCustomDAConnection* c : std::exchange(FAutoCommitSuppressed, {})) {
    try {
      // Gives each connection back its own AutoCommit setting, undoing what StartTransaction and
      // Restore turned off.
      if (c->IConnection()) c->IConnection()->SetProp(prAutoCommit, c->AutoCommit());
    } catch (...) {
    }
  }
  // Giving the uses back may close a connection in DisconnectedMode, which
  // comes back here through CloseTransaction: the list is empty by then.
  std::vector<TDAConnectionUse> uses = std::exchange(FUses, {});
  uses.clear();
}

// ---- running -----------------------------------------------------------------------------------

void TDATransaction::Call(const std::function<void()>& call) {
  try {
    call();
  } catch (const EDAError& e) {
    bool fail = true;
    // A handler that clears fail makes the error go through Abort before the rethrow.
    DoError(e, fail);
    if (!fail) Abort();
    throw;
  }
}

void TDATransaction::DoError(const EDAError& e, bool& fail) {
  SQLMonitorClass().DBError(e);
  if (OnError) OnError(*this, e, fail);
  // The flag stops recursion: closing goes through Commit or Rollback, whose own errors come back
  // here.
  if (e.IsFatalError() && !FInProcessError) {
    TFlagScope inProcess(FInProcessError);
    try {
      CloseTransaction(true);
    } catch (...) {
    }
  }
}

void TDATransaction::Monitor(TMonitorStep step, std::uint32_t& messageID, bool before, const std::string& savepoint) {
  TDASQLMonitorClass& m = SQLMonitorClass();
  // Without a monitor nothing is sent and messageID stays 0; the before and after calls of a step
  // share that variable.
  if (!m.HasMonitor()) return;
  switch (step) {
    case msStart:
      m.TRStart(this, messageID, before);
      break;
    case msCommit:
      m.TRCommit(this, messageID, before);
      break;
    case msRollback:
      m.TRRollback(this, messageID, before);
      break;
    case msCommitRetaining:
      m.TRCommitRetaining(this, messageID, before);
      break;
    case msRollbackRetaining:
      m.TRRollbackRetaining(this, messageID, before);
      break;
    case msSavepoint:
      m.TRSavepoint(this, savepoint, messageID, before);
      break;
    case msReleaseSavepoint:
      m.TRReleaseSavepoint(this, savepoint, messageID, before);
      break;
    case msRollbackToSavepoint:
      m.TRRollbackToSavepoint(this, savepoint, messageID, before);
      break;
  }
}

void TDATransaction::StartTransaction() {
  std::uint32_t monitorID = 0;
  CheckInactive();
  for (TCustomDAConnection* c : FConnections) {
    // A connection that cannot hold several transactions rejects a start while any other of its
    // transactions is active.
    if (c->IsMultipleTransactionsSupported()) continue;
    for (int i = 0; i < c->TransactionCount(); ++i) {
      TDATransaction& other = c->Transactions(i);
      if (&other != this && other.Active()) throw EDAError("Multiple transactions are not supported by the database");
    }
  }
  PrepareTransaction(false);
  try {
    Monitor(msStart, monitorID, true);
    FITransaction->SetProp(prIsolationLevel, static_cast<std::int32_t>(FIsolationLevel));
    FITransaction->SetProp(prTransactionReadOnly, FReadOnly);
    {
      std::optional<TDAOperationScope> operation;
      TCustomDAConnection* single = FConnections.size() == 1 ? FConnections.front() : nullptr;
      // The failover scope is set only for a single connection.
      if (single) operation.emplace(*single, clTransStart, single->IsFailOverAllowed());
      int repeats = 0;
      for (;;) {
        try {
          Call([this] { FITransaction->StartTransaction(); });
          break;
        } catch (const EFailOver& e) {
          // With several connections the cap is 0, so a lost start becomes an EDAError at once.
          // Example: cap 2 retries twice; the third failover throws.
          const int cap = single ? single->Options().MaxReconnectAttempts() : 0;
          if (e.ConnLostCause() != clTransStart) throw;
          if (repeats >= cap) throw EDAError(e.Message());
          ++repeats;
          single->RestoreAfterFailOver();
          // Prepares again after reconnecting so uses and the provider transaction match the
          // restored connection.
          PrepareTransaction(false);
        }
      }
    }
    for (TCustomDAConnection* c : FConnections) {
      if (c->IsMultipleTransactionsSupported() || !c->IConnection()) continue;
      // Autocommit is turned off only where the connection cannot run several transactions, and
      // recorded so UnPrepareTransaction restores it.
      c->IConnection()->SetProp(prAutoCommit, false);
      FAutoCommitSuppressed.push_back(c);
    }
    FTrStartCount = 1;
    FExplicitlyStarted = true;
  } catch (...) {
    // Any failure after PrepareTransaction gives back the uses and restores autocommit before the
    // error leaves.
    UnPrepareTransaction();
    throw;
  }
  Monitor(msStart, monitorID, false);
  if (OnStart) OnStart(*this);
}

void TDATransaction::Finish(bool commit) {
  // The data sets and commands working in this transaction end with it.
  for (TCustomDAConnection* c : std::vector<TCustomDAConnection*>(FConnections)) {
    for (IDAConnectionClient* client : c->DAClients()) {
      TDATransaction* used = client->UsedTransaction();
      // A client with no transaction of its own counts when its connection's used transaction is
      // this one.
      if (used == this || (!used && c->UsedTransaction() == this)) client->TransactionEnds(*this);
    }
  }
  try {
    Call([this, commit] {
      if (commit)
        FITransaction->Commit();
      else
        FITransaction->Rollback();
    });
  } catch (...) {
    // Unprepared only when the provider really ended the transaction; a failed commit that leaves
    // it active keeps its preparation.
    if (!Active()) UnPrepareTransaction();
    throw;
  }
  if (!Active()) UnPrepareTransaction();
}

void TDATransaction::Commit() {
  std::uint32_t monitorID = 0;
  CheckActive();
  // A transaction found active without StartTransaction is checked here without taking uses.
  if (!FPrepared) PrepareTransaction(true);
  Monitor(msCommit, monitorID, true);
  Finish(true);
  Monitor(msCommit, monitorID, false);
  if (OnCommit) OnCommit(*this);
}

void TDATransaction::Rollback() {
  std::uint32_t monitorID = 0;
  CheckActive();
  if (!FPrepared) PrepareTransaction(true);
  Monitor(msRollback, monitorID, true);
  Finish(false);
  Monitor(msRollback, monitorID, false);
  if (OnRollback) OnRollback(*this);
}

void TDATransaction::DoCommitRetaining() {
  std::uint32_t monitorID = 0;
  CheckActive();
  Monitor(msCommitRetaining, monitorID, true);
  Call([this] { FITransaction->CommitRetaining(); });
  Monitor(msCommitRetaining, monitorID, false);
}

void TDATransaction::DoRollbackRetaining() {
  std::uint32_t monitorID = 0;
  CheckActive();
  Monitor(msRollbackRetaining, monitorID, true);
  Call([this] { FITransaction->RollbackRetaining(); });
  Monitor(msRollbackRetaining, monitorID, false);
}

void TDATransaction::DoSavepoint(const std::string& name) {
  std::uint32_t monitorID = 0;
  CheckActive();
  Monitor(msSavepoint, monitorID, true, name);
  Call([&] { FITransaction->Savepoint(name); });
  Monitor(msSavepoint, monitorID, false, name);
}

void TDATransaction::DoReleaseSavepoint(const std::string& name) {
  std::uint32_t monitorID = 0;
  CheckActive();
  Monitor(msReleaseSavepoint, monitorID, true, name);
  Call([&] { FITransaction->ReleaseSavepoint(name); });
  Monitor(msReleaseSavepoint, monitorID, false, name);
}

void TDATransaction::DoRollbackToSavepoint(const std::string& name) {
  std::uint32_t monitorID = 0;
  CheckActive();
  Monitor(msRollbackToSavepoint, monitorID, true, name);
  Call([&] { FITransaction->RollbackToSavepoint(name); });
  Monitor(msRollbackToSavepoint, monitorID, false, name);
}

// ---- implicit transactions --------------------------------------------------------------------

void TDATransaction::GainTransaction() {
  // The first implicit caller starts it and marks it not explicit, leaving the count at 1; each
  // later caller adds one, so a nested caller makes 2.
  if (FTrStartCount == 0 && !Active()) {
    StartTransaction();
    FExplicitlyStarted = false;
    return;
  }
  ++FTrStartCount;
}

void TDATransaction::AutoCommitTransaction(bool needCommit) {
  // Statements not committed now are counted, which keeps ReleaseTransaction from closing the
  // transaction.
  if (!needCommit || (FExplicitlyStarted && !CanAutoCommitExplicitTransaction())) {
    ++FUnCommitedStatementCount;
    return;
  }
  if (!Active()) return;
  // With one user the transaction is committed; with more it is committed retaining so the others
  // keep it.
  if (FTrStartCount <= 1)
    Commit();
  else
    CommitRetaining();
}

void TDATransaction::ReleaseTransaction() {
  // Closes early only for the last user in DisconnectedMode with nothing left uncommitted;
  // otherwise the count drops, never below 0.
  if (FTrStartCount == 1 && FDisconnectedMode && FUnCommitedStatementCount == 0 && Active()) {
    CloseTransaction(false);
    return;
  }
  if (FTrStartCount > 0) --FTrStartCount;
}

void TDATransaction::CloseTransaction(bool force) {
  if (!Active()) return;
  try {
    if (FDefaultCloseAction == taCommit)
      Commit();
    else
      Rollback();
  } catch (const Exception& e) {
    // Errors are swallowed when forced, or for fatal errors while the component is being
    // destroyed; the provider is then reset by hand.
    const bool swallow = force || (HasState(csDestroying) && IsFatalDAError(e));
    if (!swallow) throw;
    if (FITransaction) FITransaction->Reset();
    UnPrepareTransaction();
  }
}

// ---- failover ----------------------------------------------------------------------------------

void TDATransaction::Reset() {
  if (!Active()) return;
  // A provider that cannot restore saves 0, which makes Restore do nothing.
  FFailOverSatus = FITransaction->CanRestoreAfterFailover() ? FTrStartCount : 0;
  FFailOverExplicit = FExplicitlyStarted;
  for (TCustomDAConnection* c : std::vector<TCustomDAConnection*>(FConnections)) {
    for (IDAConnectionClient* client : c->DAClients()) {
      TDATransaction* used = client->UsedTransaction();
      if (used != this && !(used == nullptr && c->UsedTransaction() == this)) continue;
      try {
        client->ResetProviderObjects();
      } catch (...) {
      }
    }
  }
  // Ends the transaction on the provider directly, skipping Call, the monitor and Finish; on
  // failure the provider is reset instead.
  try {
    if (FDefaultCloseAction == taCommit)
      FITransaction->Commit();
    else
      FITransaction->Rollback();
  } catch (...) {
    if (FITransaction) FITransaction->Reset();
  }
  UnPrepareTransaction();
}

void TDATransaction::Restore() {
  if (FFailOverSatus <= 0) return;
  // The saved state is taken once; a second Restore finds 0 and returns.
  const int count = std::exchange(FFailOverSatus, 0);
  PrepareTransaction(false);
  try {
    if (!FITransaction->GetInTransaction()) Call([this] { FITransaction->StartTransaction(); });
    for (TCustomDAConnection* c : FConnections) {
      if (c->IsMultipleTransactionsSupported() || !c->IConnection()) continue;
      c->IConnection()->SetProp(prAutoCommit, false);
      FAutoCommitSuppressed.push_back(c);
    }
  } catch (...) {
    UnPrepareTransaction();
    throw;
  }
  // The counters come back only after the restart succeeded; on failure they stay as
  // UnPrepareTransaction left them.
  FTrStartCount = count;
  FExplicitlyStarted = FFailOverExplicit;
}

}  // namespace lumo
