/*
 * Keeps database connections in pools, one pool per distinct set of connection parameters, shared
 * through a manager. The manager's GetConnection finds or creates the pool whose parameters match
 * and asks it for a connection. The local pool first reserves a place, queueing in arrival order
 * when full. It then reuses an idle connection from its ring of slots after lifetime, version and
 * validity checks, or else creates a new one. A returned connection passes the manager's check
 * hook, then is kept or destroyed, and its reservation is released or handed straight to the
 * oldest waiter. A validation thread periodically runs ValidatePools, which checks and trims idle
 * connections and drops pools that have no takers and no connections. Close makes a pool hold a
 * reference to itself until the last taken connection comes back.
 */
#include <lumokit/access/KxConnectionPool.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>

#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>

namespace lumo {

namespace {

// Folds only ASCII letters, so "Server" equals "SERVER" but bytes >= 0x80 must match exactly;
// differing lengths fail before any byte is compared.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Disconnects and frees a connection; errors on the way do not matter.
void DestroyQuietly(std::unique_ptr<TKxConnection> connection) noexcept {
  // The disconnect and the release each have their own try, so a failing Disconnect still lets the
  // object be freed.
  try {
    if (connection && connection->Connected()) connection->Disconnect();
  } catch (...) {
  }
  try {
    connection.reset();
  } catch (...) {
  }
}

}  // namespace

// ---- TKxConnectionParameters ------------------------------------------------------------------

std::unique_ptr<TKxConnectionParameters> TKxConnectionParameters::Clone() const {
  // The copy is filled through AssignTo, so it carries the same fields that Equals compares.
  auto copy = std::make_unique<TKxConnectionParameters>();
  AssignTo(*copy);
  return copy;
}

void TKxConnectionParameters::AssignTo(TKxConnectionParameters& dest) const {
  FHttpOptions.AssignTo(dest.FHttpOptions);
  dest.MinPoolSize = MinPoolSize;
  dest.MaxPoolSize = MaxPoolSize;
  dest.Username = Username;
  dest.Server = Server;
  dest.Password = Password;
  dest.ConnectionLifeTime = ConnectionLifeTime;
  dest.Validate = Validate;
  dest.ResetSession = ResetSession;
  dest.IOHandler = IOHandler;
  dest.OnError = OnError;
}

std::string TKxConnectionParameters::ConnectParamsToString() const {
  // The text is "\r"-separated Key=Value lines and holds only Username and Server; the password is
  // not written.
  return Format("Username=%s\rServer=%s\r", {Username, Server});
}

std::string TKxConnectionParameters::PoolParamsToString() const {
  // Validate is appended as True or False because the format's arguments are numbers only.
  return Format("MinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=",
                {MinPoolSize, MaxPoolSize, ConnectionLifeTime}) +
         (Validate ? "True" : "False") + "\r";
}

bool TKxConnectionParameters::Equals(const TKxConnectionParameters* other) const {
  // A null other gives false. Username and Server compare ASCII case-insensitively, Password
  // exactly; OnError is not compared, so requests differing only in it share one pool.
  return other && MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
         ConnectionLifeTime == other->ConnectionLifeTime && SameText(Username, other->Username) &&
         SameText(Server, other->Server) && Password == other->Password && Validate == other->Validate &&
         ResetSession == other->ResetSession && IOHandler == other->IOHandler &&
         FHttpOptions.Equals(&other->FHttpOptions);
}

bool TKxConnectionParameters::SetProp(int prop, const Variant&) { UnknownPropError(prop); }

void TKxConnectionParameters::CheckSizes() const {
  // The ring of idle slots has MaxPoolSize entries and indexes modulo that size, so it must be at
  // least 1. For example, Min 5 with Max 3 throws.
  if (MaxPoolSize <= 0)
    throw EArgumentError(Format("Invalid pool size: MaxPoolSize (%d) must be greater than 0", {MaxPoolSize}));
  if (MinPoolSize < 0 || MinPoolSize > MaxPoolSize)
    throw EArgumentError(Format("Invalid pool size: MinPoolSize (%d) must be between 0 and MaxPoolSize (%d)",
                                {MinPoolSize, MaxPoolSize}));
}

// ---- TKxConnectionPool ----------------------------------------------------------------------------

// What a manager shares with its pools: the report procedure (the first one
// set is kept) and the manager itself, for its InternalCheckConnection,
// until it shuts down (pools may outlive it while connections are out).
struct TKxConnectionPool::TManagerLink {
  std::mutex Lock;
  // Call copies this pointer under Lock and runs the procedure after releasing it, so a slow
  // monitor never blocks SetReportOnce or other reporters.
  std::shared_ptr<const TKxPoolMessageProc> Proc;  // under Lock
  std::shared_mutex ManagerLock;
  // Shutdown clears this under the exclusive lock; Check holds the shared lock for the whole hook
  // call, so the manager cannot be shut down in the middle of a check.
  TKxConnectionPoolManager* Manager = nullptr;  // under ManagerLock
  // The manager's object in the monitor (parent of the pools' objects);
  // lives as long as any pool does.
  TKxPoolMonitorObject MonitorObject;

  ~TManagerLink() {
    try {
      // Runs only when the manager and every pool have let go of the link, so the manager's
      // monitor object goes after each pool's object.
      Call(MonitorObject, {}, -1, {});
    } catch (...) {
    }
  }

  void Call(TComponent& object, std::string_view message, int count, std::string_view parameters) {
    std::shared_ptr<const TKxPoolMessageProc> proc;
    {
      std::lock_guard<std::mutex> lock(Lock);
      proc = Proc;
    }
    // No procedure set, or an empty one, means reports are dropped.
    if (proc && *proc) (*proc)(object, message, count, parameters);
  }

  void Check(TKxConnection& connection) {
    std::shared_lock<std::shared_mutex> lock(ManagerLock);
    if (!Manager) return;
    try {
      // A throwing hook marks the connection invalid; the local pool's return path requires
      // IsValid, so that connection is destroyed rather than pooled.
      Manager->InternalCheckConnection(connection);
    } catch (...) {
      connection.SetIsValid(false);
    }
  }
};

TKxConnectionPool::TKxConnectionPool(const TKxConnectionParameters& parameters, const TKxPoolSettings& settings,
                                     TKxPoolMessageProc report)
    : FConnectionParameters(parameters.Clone()), FSettings(settings), FReport(std::move(report)) {
  // The pool's copy has no error callback: each taker passes its own OnError to GetConnection
  // instead.
  FConnectionParameters->OnError = nullptr;
  if (!FSettings.Clock) FSettings.Clock = &DefaultClock();
}

TKxConnectionPool::~TKxConnectionPool() {
  try {
    if (FReport) FReport(FMonitorObject, {}, -1, {});  // the monitor forgets the object
  } catch (...) {
  }
}

int TKxConnectionPool::GetTotalConnectionsCount() {
  // In the base pool the total is just the reservations, that is, connections out or being
  // prepared.
  std::lock_guard<std::mutex> taken(FLockTaken);
  return FTakenConnectionsCount;
}

void TKxConnectionPool::PutConnection(std::unique_ptr<TKxConnection> connection) {
  // A pool without a manager link skips the hook.
  if (connection && FManagerLink) FManagerLink->Check(*connection);
  InternalPutConnection(std::move(connection));
}

void TKxConnectionPool::Report(std::string_view message, bool withCount, bool withParams) {
  if (!FReport) return;
  try {
    const std::string params = withParams ? FConnectionParameters->AsString() : std::string();
    // A count of -1 means no count is reported.
    FReport(FMonitorObject, message, withCount ? GetTotalConnectionsCount() : -1, params);
  } catch (...) {
    // A monitor that fails must not break the pool's bookkeeping.
  }
}

// ---- TKxLocalConnectionPool -------------------------------------------------------------------------

TKxLocalConnectionPool::TKxLocalConnectionPool(const TKxConnectionParameters& parameters,
                                               const TKxPoolSettings& settings, TKxPoolMessageProc report)
    : TKxConnectionPool(parameters, settings, std::move(report)) {
  // Sizes are checked before the ring is allocated with MaxPoolSize slots.
  FConnectionParameters->CheckSizes();
  FPooledConnections.resize(static_cast<std::size_t>(FConnectionParameters->MaxPoolSize));
}

TKxLocalConnectionPool::~TKxLocalConnectionPool() {
  // Idle connections only: a connection handed out keeps its pool alive.
  for (TSlot& slot : FPooledConnections) DestroyQuietly(std::move(slot.Connection));
}

// A lifetime of 0 or less means connections never expire. Otherwise each connection gets its own
// limit, lifetime minus h mod (spread+1). With a lifetime of 60000 ms the spread is 3000 and the
// limit lies between 57000 and 60000, so connections opened together do not all expire at once.
bool TKxLocalConnectionPool::IsLive(const TKxConnection& connection) const {
  const std::int64_t lifetime = FConnectionParameters->ConnectionLifeTime;
  if (lifetime <= 0) return true;
  // Up to 5 per cent less, fixed per connection (its address and connect time).
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(&connection) ^ (connection.ConnectionTime() << 17);
  // The shifts and multiply mix the bits, so connections at nearby addresses get different
  // offsets.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  const std::int64_t spread = lifetime / 20;
  const std::int64_t own = lifetime - (spread > 0 ? static_cast<std::int64_t>(h % static_cast<std::uint64_t>(spread + 1)) : 0);
  const std::uint64_t now = Clock().NowMs();
  // A connect time later than now counts as age 0 instead of wrapping around.
  const std::uint64_t age = now >= connection.ConnectionTime() ? now - connection.ConnectionTime() : 0;
  return age <= static_cast<std::uint64_t>(own);
}

int TKxLocalConnectionPool::GetTotalConnectionsCount() {
  std::lock_guard<std::mutex> taken(FLockTaken);
  // Locks are taken in the order FLockGet, FLockTaken, FLockPooled throughout this pool.
  std::lock_guard<std::mutex> pooled(FLockPooled);
  return FTakenConnectionsCount + FPooledConnectionsCount;
}

int TKxLocalConnectionPool::PooledConnectionsCount() {
  std::lock_guard<std::mutex> pooled(FLockPooled);
  return FPooledConnectionsCount;
}

int TKxLocalConnectionPool::WaitingTakers() {
  std::lock_guard<std::mutex> get(FLockGet);
  int count = 0;
  // Waiters are ReserveInTurn stack frames chained under FLockGet; the count is only a snapshot.
  for (const TWaiter* w = FFirstWaiter; w; w = w->Next) ++count;
  return count;
}

// The fast path is taken only when nobody waits, so a newcomer cannot overtake the queue even
// while a place is free.
void TKxLocalConnectionPool::ReserveInTurn() {
  std::unique_lock<std::mutex> get(FLockGet);
  if (!FFirstWaiter) {
    std::lock_guard<std::mutex> taken(FLockTaken);
    if (FTakenConnectionsCount < FConnectionParameters->MaxPoolSize) {
      ++FTakenConnectionsCount;
      return;
    }
  }
  // Somebody waits, or the pool is full: wait in line. A reservation given
  // up while anyone waits is handed to the oldest waiter (Unreserve).
  if (FSettings.Timeout <= 0) throw Exception("Maximum connections reached in pool");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FSettings.Timeout);
  TWaiter me;
  (FLastWaiter ? FLastWaiter->Next : FFirstWaiter) = &me;
  FLastWaiter = &me;
  // Looping on Granted absorbs spurious wake-ups; Granted is only set under FLockGet, which
  // wait_until reacquires.
  while (!me.Granted) {
    // A timeout that races with a grant still succeeds, because the reservation was already handed
    // over.
    if (me.Wake.wait_until(get, deadline) == std::cv_status::timeout && !me.Granted) {
      RemoveWaiter(me);
      throw Exception("Maximum connections reached in pool");
    }
  }
}

// A waiter not in the list is left alone; removing the tail moves FLastWaiter back to its
// predecessor.
void TKxLocalConnectionPool::RemoveWaiter(TWaiter& waiter) noexcept {
  TWaiter* previous = nullptr;
  for (TWaiter* w = FFirstWaiter; w; previous = w, w = w->Next) {
    if (w != &waiter) continue;
    (previous ? previous->Next : FFirstWaiter) = w->Next;
    if (FLastWaiter == w) FLastWaiter = previous;
    return;
  }
}

// Ignores the queue and never waits; Clear and Validate use it so their passes stop when every
// place is reserved.
bool TKxLocalConnectionPool::TryReserve() {
  std::lock_guard<std::mutex> get(FLockGet);
  std::lock_guard<std::mutex> taken(FLockTaken);
  if (FTakenConnectionsCount >= FConnectionParameters->MaxPoolSize) return false;
  ++FTakenConnectionsCount;
  return true;
}

// Returns the pool's self-reference once a closed pool loses its last reservation, so the caller
// holds the final reference until it is done. Otherwise it returns null.
std::shared_ptr<TKxConnectionPool> TKxLocalConnectionPool::Unreserve() {
  std::lock_guard<std::mutex> get(FLockGet);
  if (TWaiter* first = FFirstWaiter) {
    // The reservation passes to the oldest waiter: the taken count stays.
    FFirstWaiter = first->Next;
    if (!FFirstWaiter) FLastWaiter = nullptr;
    first->Granted = true;
    first->Wake.notify_one();  // it cannot leave before FLockGet is free
    return nullptr;
  }
  std::lock_guard<std::mutex> taken(FLockTaken);
  --FTakenConnectionsCount;
  if (FClosed && FTakenConnectionsCount == 0) return std::move(FKeepAlive);
  return nullptr;
}

// FHead is the oldest idle slot, so idle connections leave in the order they were returned; with
// Max 4 and head 3, the next head is 0. An empty pool gives a slot with no connection.
TKxLocalConnectionPool::TSlot TKxLocalConnectionPool::TakeIdle() {
  std::lock_guard<std::mutex> pooled(FLockPooled);
  if (FPooledConnectionsCount == 0) return {};
  TSlot slot = std::move(FPooledConnections[static_cast<std::size_t>(FHead)]);
  FHead = (FHead + 1) % FConnectionParameters->MaxPoolSize;
  --FPooledConnectionsCount;
  return slot;
}

// An exception counts as invalid. The version stamp is set either way, so a passing connection is
// not checked again until the next Invalidate.
bool TKxLocalConnectionPool::CheckConnection(TKxConnection& connection) {
  bool ok = false;
  try {
    ok = connection.CheckIsValid();
  } catch (...) {
    ok = false;
  }
  connection.SetPoolVersion(FInvalidateVersion.load());
  return ok;
}

// One reservation covers the whole call: every rejected idle connection is freed with
// reserved=true, and the last place goes to the kept or new connection.
std::unique_ptr<TKxConnection> TKxLocalConnectionPool::GetConnection(const TErrorProc& onError) {
  ReserveInTurn();
  std::unique_ptr<TKxConnection> connection;
  for (;;) {
    TSlot slot = TakeIdle();
    if (!slot.Connection) break;
    TKxConnection& c = *slot.Connection;
    const std::uint64_t now = Clock().NowMs();
    // Idle time beyond IdleCheckMs (a negative setting counts as 0) forces a check; a return time
    // later than now gives 0 idle time.
    const bool idleLong = now - std::min(now, slot.ReturnedAt) > static_cast<std::uint64_t>(std::max<std::int64_t>(0, FSettings.IdleCheckMs));
    // Cleared or expired connections are dropped without a server round trip; the validity check
    // runs last and only when configured, invalidated or idle too long.
    bool keep = c.PoolVersion() >= FClearVersion.load() && IsLive(c);
    if (keep) {
      try {
        keep = CompleteReuse(c);
      } catch (...) {
        keep = false;
      }
    }
    if (keep && (FConnectionParameters->Validate || c.PoolVersion() < FInvalidateVersion.load() || idleLong))
      keep = CheckConnection(c);
    if (keep) {
      connection = std::move(slot.Connection);
      break;
    }
    InternalFreeConnection(std::move(slot.Connection), true);
  }
  // Reached when no idle connection survived; the reservation is still held for the new one.
  if (!connection) {
    try {
      connection = CreateNewConnector(onError);
    } catch (...) {
      (void)Unreserve();  // the taker's manager holds the pool
      throw;
    }
    Report("Connection created in pool", false, false);
  }
  // The pool pointer is what InternalPutConnection asserts on. The current version stamp spares a
  // fresh or just-checked connection a check on return.
  connection->SetPool(this);
  connection->SetPoolVersion(FInvalidateVersion.load());
  Report("Connection taken from pool", true, false);
  return connection;
}

bool TKxLocalConnectionPool::PrepareForReuse(TKxConnection&) { return true; }

bool TKxLocalConnectionPool::CompleteReuse(TKxConnection&) { return true; }

void TKxLocalConnectionPool::InternalPutConnection(std::unique_ptr<TKxConnection> connection) {
  LUMO_ASSERT(connection && connection->Pool() == this);
  // The connection counts as taken, so someone owns the pool; once it is
  // given back, that owner may be gone (a closed pool).
  const std::shared_ptr<TKxConnectionPool> self = shared_from_this();
  // Cleared before the decision, so neither a pooled nor a destroyed connection still points at
  // the pool.
  connection->SetPool(nullptr);
  bool closed;
  {
    std::lock_guard<std::mutex> taken(FLockTaken);
    closed = FClosed;
  }
  TKxConnection& c = *connection;
  // A closed pool keeps nothing. A connection from before the last Invalidate is checked on the
  // server only after every cheaper test has passed.
  bool keep = !closed && c.Connected() && c.IsValid() && IsLive(c) && c.PoolVersion() >= FClearVersion.load() &&
              (c.PoolVersion() >= FInvalidateVersion.load() || CheckConnection(c));
  if (keep) {
    try {
      keep = PrepareForReuse(c);
    } catch (...) {
      keep = false;
    }
  }
  // reserved=false: freeing also gives back this connection's reservation.
  if (!keep) {
    InternalFreeConnection(std::move(connection), false);
    return;
  }
  TSlot slot;
  {
    std::lock_guard<std::mutex> version(FLockVersion);
    // Each return gets the next sequence number; Validate compares these against the marks
    // recorded at earlier passes.
    slot.Version = ++FVersion;
  }
  slot.ReturnedAt = Clock().NowMs();
  slot.Connection = std::move(connection);
  // The connection is stored before the reservation is released, so a waiter granted that
  // reservation finds it idle.
  InternalReturnConnection(std::move(slot));
  Report("Connection returned to pool", true, false);
}

void TKxLocalConnectionPool::InternalReturnConnection(TSlot slot) {
  // Only reached while the pool is owned (a caller holds it).
  {
    std::lock_guard<std::mutex> pooled(FLockPooled);
    // A reserved connection always has a slot: reservations + idle <= size.
    FPooledConnections[static_cast<std::size_t>(FTail)] = std::move(slot);
    FTail = (FTail + 1) % FConnectionParameters->MaxPoolSize;
    ++FPooledConnectionsCount;
  }
  (void)Unreserve();
}

// reserved=true keeps the caller's reservation, as GetConnection's retry loop needs; false
// releases it.
void TKxLocalConnectionPool::InternalFreeConnection(std::unique_ptr<TKxConnection> connection, bool reserved) {
  DestroyQuietly(std::move(connection));
  // Giving up the reservation may let a closed pool go: held for the report.
  const std::shared_ptr<TKxConnectionPool> keepAlive = reserved ? nullptr : Unreserve();
  Report("Connection destroyed in pool", true, false);
}

// Existing connections are checked the next time they are taken, returned or validated.
void TKxLocalConnectionPool::Invalidate() { ++FInvalidateVersion; }

// Existing connections are also discarded, lazily, wherever they are next handled, instead of
// being closed here.
void TKxLocalConnectionPool::AsyncClear() {
  ++FInvalidateVersion;
  ++FClearVersion;
}

// Each round reserves a place before taking an idle connection, so reservations plus idle never
// exceed the slot count. It stops when all places are reserved or none is idle; taken connections
// are untouched.
void TKxLocalConnectionPool::Clear() {
  for (;;) {
    if (!TryReserve()) return;
    TSlot slot = TakeIdle();
    if (!slot.Connection) {
      (void)Unreserve();
      return;
    }
    InternalFreeConnection(std::move(slot.Connection), false);
  }
}

// FClosed is set under FLockTaken, the lock Unreserve reads it under. With connections out, the
// self-reference keeps the pool alive until Unreserve hands it back on the last return.
void TKxLocalConnectionPool::Close() {
  {
    std::lock_guard<std::mutex> taken(FLockTaken);
    FClosed = true;
    if (FTakenConnectionsCount > 0) FKeepAlive = shared_from_this();
  }
  Clear();
}

// FStatistics keeps FVersion at each of the last StatisticsCount passes, newest first. A slot at
// or below oldMark sat idle through all of them and is dropped; one above lastPass was used since
// the last pass.
void TKxLocalConnectionPool::Validate() {
  std::lock_guard<std::mutex> pass(FLockValidate);
  std::uint64_t lastPass;
  std::uint64_t oldMark;
  {
    std::lock_guard<std::mutex> version(FLockVersion);
    lastPass = FStatistics[0];
    oldMark = FStatistics[StatisticsCount - 1];
    std::move_backward(FStatistics.begin(), FStatistics.end() - 1, FStatistics.end());
    FStatistics[0] = FVersion;
  }
  // An eighth of the surplus, rounded up: a surplus of one goes too.
  const std::int64_t toDestroy = std::max<std::int64_t>(0, (FDoomedConnectionsCount + 7) / 8);
  int idle = PooledConnectionsCount();
  // The new surplus is the idle count above MinPoolSize less this pass's planned removals, and is
  // used at the next pass.
  FDoomedConnectionsCount = idle - FConnectionParameters->MinPoolSize - toDestroy;

  std::int64_t destroyed = 0;
  // As many as were idle when the pass began: those put back go behind them.
  for (int i = 0; i < idle; ++i) {
    if (!TryReserve()) break;
    TSlot slot = TakeIdle();
    if (!slot.Connection) {
      (void)Unreserve();
      break;
    }
    TKxConnection& c = *slot.Connection;
    // Connections used since the last pass and not invalidated skip the server check; the others
    // that survive the cheap tests are checked.
    bool keep = slot.Version > oldMark && IsLive(c) && c.PoolVersion() >= FClearVersion.load();
    if (keep && !(slot.Version > lastPass && c.PoolVersion() >= FInvalidateVersion.load()))
      keep = CheckConnection(c);
    if (keep) {
      // Kept connections go to the tail, so bounding the loop by the starting idle count avoids
      // visiting them twice.
      InternalReturnConnection(std::move(slot));
    } else {
      InternalFreeConnection(std::move(slot.Connection), false);
      ++destroyed;
    }
  }
  // The oldest remaining idle connections go until this pass has destroyed the planned number,
  // counting those already dropped above.
  while (destroyed < toDestroy) {
    if (!TryReserve()) break;
    TSlot slot = TakeIdle();
    if (!slot.Connection) {
      (void)Unreserve();
      break;
    }
    InternalFreeConnection(std::move(slot.Connection), false);
    ++destroyed;
  }
}

// ---- TValidateThread ----------------------------------------------------------------------------------

TValidateThread::TValidateThread(TKxConnectionPoolManager& manager, std::int64_t intervalMs)
    : FManager(manager), FInterval(intervalMs), FThread([this] { Execute(); }) {}

// Stops the thread and, unless running on it, waits for it to end.
TValidateThread::~TValidateThread() { Terminate(); }

void TValidateThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Stored under FLock, so the thread cannot miss the flag between checking the predicate and
    // starting to wait.
    FTerminated.store(true, std::memory_order_release);
  }
  FEvent.notify_all();
  // A thread cannot join itself, so a Terminate reached from Execute only sets the flag.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TValidateThread::Execute() {
  std::int64_t lastPass = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FLock);
      // The wait is shortened by the last pass's length: an interval of 30000 ms and a pass of
      // 1000 ms give 29000 ms; a pass longer than the interval gives no wait.
      const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(0, FInterval - lastPass));
      if (FEvent.wait_for(lock, wait, [this] { return Terminated(); })) return;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      // The predicate lets a long pass stop between pools when the thread is terminated.
      FManager.ValidatePools([this] { return Terminated(); });
    } catch (...) {
      // A failing pass is tried again at the next wake-up.
    }
    lastPass = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
}

// ---- TKxConnectionPoolManager --------------------------------------------------------------------------

TKxConnectionPoolManager::TKxConnectionPoolManager(TKxPoolSettings settings)
    : FSettings(settings), FLink(std::make_shared<TManagerLink>()) {
  if (!FSettings.Clock) FSettings.Clock = &DefaultClock();
  FLink->Manager = this;
}

void TKxConnectionPoolManager::InternalCheckConnection(TKxConnection&) {}

TKxConnectionPoolManager::~TKxConnectionPoolManager() { Shutdown(); }

void TKxConnectionPoolManager::StartValidateThread() {
  // At most one thread, and only when the settings ask for it.
  if (FSettings.StartValidateThread && !FValidateThread)
    FValidateThread = std::make_unique<TValidateThread>(*this, FSettings.ValidateInterval);
}

void TKxConnectionPoolManager::SetReportOnce(TKxPoolMessageProc report) {
  std::lock_guard<std::mutex> lock(FLink->Lock);
  // The first non-empty procedure is kept; later ones are ignored, since pools already share this
  // one.
  if (!FLink->Proc && report) FLink->Proc = std::make_shared<const TKxPoolMessageProc>(std::move(report));
}

std::unique_ptr<TKxConnection> TKxConnectionPoolManager::GetConnection(const TKxConnectionParameters& parameters) {
  // Invalid sizes throw before any pool is created or found.
  parameters.CheckSizes();
  std::shared_ptr<TKxConnectionPool> pool;
  bool created = false;
  {
    std::lock_guard<std::mutex> get(FLockGet);
    if (FShutDown) throw Exception("The connection pool manager is shut down");
    for (const auto& p : FPools) {
      if (p->ConnectionParameters().Equals(&parameters)) {
        pool = p;
        break;
      }
    }
    if (!pool) {
      std::shared_ptr<TManagerLink> link = FLink;
      // The manager's monitor object is set up once, with the first pool, and becomes the parent
      // of each pool's object.
      if (link->MonitorObject.ClassName().empty()) link->MonitorObject.Setup(ClassName(), nullptr);
      // The lambda holds the link, so pool reports keep working after the manager is gone.
      pool = CreateKxConnectionPool(parameters, [link](TComponent& o, std::string_view m, int c, std::string_view p) {
        link->Call(o, m, c, p);
      });
      pool->FMonitorObject.Setup(pool->ClassName(), &link->MonitorObject);
      pool->FManagerLink = link;
      FPools.push_back(pool);
      created = true;
    }
    // Counted under FLockGet, so ValidatePools cannot remove the pool between this lookup and the
    // pool's reservation; TPending undoes the count on return or throw.
    ++pool->FPendingTakers;
  }
  struct TPending {
    TKxConnectionPool& Pool;
    ~TPending() { --Pool.FPendingTakers; }
  } pending{*pool};
  // Reported outside FLockGet, so a slow monitor does not block other takers.
  if (created) pool->Report("Connection pool created", false, true);
  return pool->GetConnection(parameters.OnError);
}

// The snapshot lets each Validate run without FLockGet; newer pools are visited first.
void TKxConnectionPoolManager::ValidatePools(const std::function<bool()>& stop) {
  std::vector<std::shared_ptr<TKxConnectionPool>> snapshot;
  {
    std::lock_guard<std::mutex> get(FLockGet);
    snapshot = FPools;
  }
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (stop && stop()) return;
    (*it)->Validate();
    bool removed = false;
    {
      std::lock_guard<std::mutex> get(FLockGet);
      // Checked under FLockGet, the lock takers are counted under, so no taker can slip in between
      // the test and the removal.
      if ((*it)->FPendingTakers.load() == 0 && (*it)->GetTotalConnectionsCount() == 0) {
        auto pos = std::find(FPools.begin(), FPools.end(), *it);
        if (pos != FPools.end()) {
          FPools.erase(pos);
          removed = true;
        }
      }
    }
    if (removed) (*it)->Report("Connection pool destroyed", false, false);
  }
}

// The hook is detached first, then the thread is stopped so no pass overlaps, then the pools are
// closed outside FLockGet; new requests fail once FShutDown is set.
void TKxConnectionPoolManager::Shutdown() {
  {
    // Returns from now on no longer reach this manager's hook.
    std::unique_lock<std::shared_mutex> lock(FLink->ManagerLock);
    FLink->Manager = nullptr;
  }
  if (FValidateThread) {
    FValidateThread->Terminate();
    FValidateThread.reset();
  }
  std::vector<std::shared_ptr<TKxConnectionPool>> pools;
  {
    std::lock_guard<std::mutex> get(FLockGet);
    FShutDown = true;
    pools.swap(FPools);
  }
  for (const auto& pool : pools) {
    pool->Close();
    pool->Report("Connection pool destroyed", false, false);
  }
}

int TKxConnectionPoolManager::PoolCount() {
  std::lock_guard<std::mutex> get(FLockGet);
  return static_cast<int>(FPools.size());
}

std::vector<std::shared_ptr<TKxConnectionPool>> TKxConnectionPoolManager::Pools() {
  std::lock_guard<std::mutex> get(FLockGet);
  return FPools;
}

}  // namespace lumo
