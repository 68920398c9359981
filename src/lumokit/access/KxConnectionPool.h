// The provider-neutral connection pool: the parameters that identify a pool
// (TKxConnectionParameters), the pool of idle server connections with its
// ring, return numbers and statistics (TKxLocalConnectionPool), the manager
// that keeps one pool per parameter set (TKxConnectionPoolManager) and the
// background thread that validates and shrinks the pools (TValidateThread).
// A provider derives the parameters, the pool (which makes and resets its
// connections) and the manager (which makes its pools).
//
// Decisions:
// - Locks nest only as FLockGet -> FLockTaken -> FLockPooled. Takers wait in
//   arrival order: FLockGet guards a queue of waiters (nodes on their own
//   stacks, so waiting allocates nothing), a newcomer waits whenever anyone
//   is queued, and a reservation given up goes straight to the oldest
//   waiter, who alone is woken (a hand-off, not a race of all waiters). A
//   wait past its time-out (zero or negative: no wait) raises "Maximum
//   connections reached in pool".
// - The manager's lock guards only its pool list; a new server connection
//   is made with no lock held, so one slow server blocks no other pool. A
//   pool a taker is about to use is not removed (pending takers count).
// - The validation pass walks a snapshot of shared references to the pools,
//   so pools appended meanwhile do no harm, and it walks as many idle
//   connections as the ring held when it began (a full ring, head = tail,
//   is validated like any other). The return counter is 64-bit.
// - A validation pass closes an eighth of the idle surplus above
//   MinPoolSize rounded up, so the last surplus connection goes as well.
// - A connection that has been idle longer than IdleCheckMs is pinged
//   before it is handed out, even without Validate, so a connection whose
//   server went away is replaced by a fresh one.
// - A returned connection is made fit for the next user before it goes
//   into the ring (PrepareForReuse: an open transaction rolled back, and
//   with ResetSession the whole session reset); one that cannot be is
//   destroyed. A provider may send the reset without waiting and read its
//   answer when the connection is next taken (CompleteReuse); a failure
//   then discards the connection and the taker gets another one.
// - Before a returned connection goes back, the manager's
//   InternalCheckConnection has a look at it (the provider's hook) and may
//   mark it invalid, so that the pool destroys it.
// - Each connection's lifetime is ConnectionLifeTime less a spread of up to
//   5 per cent taken from the connection's identity and connect time, so
//   connections made together do not all expire together.
// - Sizes are checked when a pool is asked for: MaxPoolSize <= 0 or
//   MinPoolSize outside 0 .. MaxPoolSize raise EArgumentError.
// - Shutdown stops the thread (cooperatively) and closes every idle
//   connection; a pool that still has connections handed out lives on until
//   the last one comes back, which is then destroyed instead of pooled.
// - Pool messages go to a report procedure (the monitor class stands above
//   this layer): the object, message, connection count (negative: none),
//   parameters. The object is the pool's monitor object (a component named
//   after the pool's class, whose parent is its manager's), for connection
//   messages too: a provider connection is no component. The end of a
//   monitor object is reported with an empty message, so the monitor
//   forgets its identity.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <lumokit/access/KxAccess.h>
#include <lumokit/core/Component.h>
#include <lumokit/core/Ticks.h>
#include <lumokit/core/Variant.h>
#include <lumokit/net/KxVio.h>

namespace lumo {

class TKxConnectionPoolManager;

// The object a pool or a pool manager is in the SQL monitor: a component
// with the class name of the pool (or manager) and, for a pool, its
// manager's object as parent.
class TKxPoolMonitorObject : public TComponent {
 public:
  std::string ClassName() const override { return FClassName; }
  TComponent* Parent() const noexcept { return FParent; }
  // Set once, before the object is reported.
  void Setup(std::string className, TComponent* parent) {
    FClassName = std::move(className);
    FParent = parent;
  }

 private:
  std::string FClassName;
  TComponent* FParent = nullptr;
};

// Reports one pool message about `object`: the text, the pool's connection
// count (negative: leave it out) and the pool's parameters as text (empty:
// leave them out). An empty message: `object` is going away.
using TKxPoolMessageProc =
    std::function<void(TComponent& object, std::string_view message, int count, std::string_view parameters)>;

// ---- parameters -------------------------------------------------------------------------------

class TKxConnectionParameters {
 public:
  TKxConnectionParameters() = default;
  TKxConnectionParameters(const TKxConnectionParameters&) = delete;
  TKxConnectionParameters& operator=(const TKxConnectionParameters&) = delete;
  virtual ~TKxConnectionParameters() = default;

  // A copy made with the object's own class.
  virtual std::unique_ptr<TKxConnectionParameters> Clone() const;
  // Copies every field (the HTTP options by value).
  virtual void AssignTo(TKxConnectionParameters& dest) const;

  virtual std::string ConnectParamsToString() const;
  virtual std::string PoolParamsToString() const;
  virtual bool Equals(const TKxConnectionParameters* other) const;
  // The base knows no property code (a programming error).
  virtual bool SetProp(int prop, const Variant& value);
  std::string AsString() const { return ConnectParamsToString() + PoolParamsToString(); }
  // Raises EArgumentError for sizes no pool can have.
  void CheckSizes() const;

  THttpOptions FHttpOptions;
  std::int32_t MinPoolSize = 0;
  std::int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  std::string Password;
  std::int32_t ConnectionLifeTime = 0;  // milliseconds; 0 = unlimited
  bool Validate = false;
  // Reset the session when a connection comes back (else only roll back).
  bool ResetSession = true;
  TKxIOHandler* IOHandler = nullptr;
  // The caller's error hook; a pool's own copy has none.
  TErrorProc OnError;
};

// ---- pools ---------------------------------------------------------------------------------------

// What the manager gives each of its pools.
struct TKxPoolSettings {
  IClock* Clock = nullptr;              // nullptr: the steady clock
  std::int64_t Timeout = 30000;         // longest wait for room, ms
  std::int64_t ValidateInterval = 30000;  // validation thread period, ms
  std::int64_t IdleCheckMs = 1000;      // idle longer than this: ping first
  bool StartValidateThread = true;
};

class TKxConnectionPool : public IKxConnectionPool, public std::enable_shared_from_this<TKxConnectionPool> {
 public:
  TKxConnectionPool(const TKxConnectionParameters& parameters, const TKxPoolSettings& settings,
                    TKxPoolMessageProc report);
  ~TKxConnectionPool() override;

  virtual void Validate() {}
  virtual void Clear() {}
  virtual void AsyncClear() {}
  virtual void Invalidate() {}
  virtual int GetTotalConnectionsCount();
  // A connection for a caller whose error hook is `onError` (used while a
  // new connection connects; the pool keeps no caller's hook).
  virtual std::unique_ptr<TKxConnection> GetConnection(const TErrorProc& onError) = 0;
  // Through the manager's InternalCheckConnection and the pool's own
  // checks into the ring (or destroyed).
  void PutConnection(std::unique_ptr<TKxConnection> connection) override;
  // The manager lets go of the pool: idle connections are closed, and
  // connections still handed out are destroyed when they come back.
  virtual void Close() {}

  const TKxConnectionParameters& ConnectionParameters() const noexcept { return *FConnectionParameters; }
  IClock& Clock() const noexcept { return *FSettings.Clock; }
  virtual std::string ClassName() const { return "TKxConnectionPool"; }
  // What the pool's messages name as their object.
  TKxPoolMonitorObject& MonitorObject() noexcept { return FMonitorObject; }
  const TKxPoolSettings& Settings() const noexcept { return FSettings; }

 protected:
  virtual void InternalPutConnection(std::unique_ptr<TKxConnection> connection) = 0;
  void Report(std::string_view message, bool withCount, bool withParams);

  std::unique_ptr<TKxConnectionParameters> FConnectionParameters;
  TKxPoolSettings FSettings;
  TKxPoolMessageProc FReport;
  TKxPoolMonitorObject FMonitorObject;
  std::int32_t FTakenConnectionsCount = 0;  // under FLockTaken
  std::mutex FLockTaken;

 private:
  friend class TKxConnectionPoolManager;
  struct TManagerLink;
  std::atomic<int> FPendingTakers{0};  // raised under the manager's lock
  std::shared_ptr<TManagerLink> FManagerLink;  // set before the pool is shared
};

class TKxLocalConnectionPool : public TKxConnectionPool {
 public:
  static constexpr int StatisticsCount = 8;

  TKxLocalConnectionPool(const TKxConnectionParameters& parameters, const TKxPoolSettings& settings,
                         TKxPoolMessageProc report);
  ~TKxLocalConnectionPool() override;

  void Validate() override;
  void Clear() override;
  void AsyncClear() override;
  void Invalidate() override;
  int GetTotalConnectionsCount() override;
  std::unique_ptr<TKxConnection> GetConnection(const TErrorProc& onError) override;
  void Close() override;

  std::string ClassName() const override { return "TKxLocalConnectionPool"; }
  int PooledConnectionsCount();
  // Takers waiting for room now.
  int WaitingTakers();
  // Whether `connection` may still be used: its lifetime (with its spread)
  // has not run out.
  bool IsLive(const TKxConnection& connection) const;

 protected:
  // A new connected connection of the provider; `onError` is its error
  // hook while it connects.
  virtual std::unique_ptr<TKxConnection> CreateNewConnector(const TErrorProc& onError) = 0;
  // Makes a returned connection fit for the next user; false or an error:
  // destroy it. The base changes nothing.
  virtual bool PrepareForReuse(TKxConnection& connection);
  // Finishes what PrepareForReuse left under way, when an idle connection
  // is taken; false or an error: destroy it. The base changes nothing.
  virtual bool CompleteReuse(TKxConnection& connection);
  void InternalPutConnection(std::unique_ptr<TKxConnection> connection) override;

 private:
  struct TSlot {
    std::unique_ptr<TKxConnection> Connection;
    std::uint64_t Version = 0;     // return number
    std::uint64_t ReturnedAt = 0;  // clock time of the return
  };

  // One taker waiting for room, on its own stack (under FLockGet).
  struct TWaiter {
    std::condition_variable Wake;
    bool Granted = false;  // a reservation was handed to it
    TWaiter* Next = nullptr;
  };

  // Reserves a slot for a taker, in arrival order; raises on time-out.
  void ReserveInTurn();
  // Unlinks a waiter that gives up (under FLockGet).
  void RemoveWaiter(TWaiter& waiter) noexcept;
  // Reserves a slot unless all are taken (validation, clearing).
  bool TryReserve();
  // Gives a reservation back, or hands it to the oldest waiter. Answers the closed
  // pool's last reference when that was its last connection: the caller
  // holds it while it still uses the pool.
  [[nodiscard]] std::shared_ptr<TKxConnectionPool> Unreserve();
  // The oldest idle connection (empty slot when none).
  TSlot TakeIdle();
  // Back into the ring with its return number, and the reservation given up.
  void InternalReturnConnection(TSlot slot);
  void InternalFreeConnection(std::unique_ptr<TKxConnection> connection, bool reserved);
  bool CheckConnection(TKxConnection& connection);

  std::vector<TSlot> FPooledConnections;  // under FLockPooled
  std::int32_t FPooledConnectionsCount = 0;
  std::int32_t FHead = 0;
  std::int32_t FTail = 0;
  std::uint64_t FVersion = 0;  // under FLockVersion
  std::array<std::uint64_t, StatisticsCount> FStatistics{};
  std::int64_t FDoomedConnectionsCount = 0;
  std::atomic<std::int32_t> FInvalidateVersion{0};
  std::atomic<std::int32_t> FClearVersion{0};
  bool FClosed = false;                           // under FLockTaken
  std::shared_ptr<TKxConnectionPool> FKeepAlive;  // while closed with connections out
  std::mutex FLockValidate;                       // one pass at a time

  std::mutex FLockGet;
  TWaiter* FFirstWaiter = nullptr;  // under FLockGet
  TWaiter* FLastWaiter = nullptr;
  std::mutex FLockPooled;
  std::mutex FLockVersion;
};

// ---- manager -------------------------------------------------------------------------------------

class TValidateThread {
 public:
  TValidateThread(TKxConnectionPoolManager& manager, std::int64_t intervalMs);
  TValidateThread(const TValidateThread&) = delete;
  TValidateThread& operator=(const TValidateThread&) = delete;
  ~TValidateThread();

  // Asks the thread to stop and waits for it.
  void Terminate();
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }

 private:
  void Execute();

  TKxConnectionPoolManager& FManager;
  const std::int64_t FInterval;
  std::mutex FLock;
  std::condition_variable FEvent;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TKxConnectionPoolManager {
 public:
  explicit TKxConnectionPoolManager(TKxPoolSettings settings = {});
  TKxConnectionPoolManager(const TKxConnectionPoolManager&) = delete;
  TKxConnectionPoolManager& operator=(const TKxConnectionPoolManager&) = delete;
  // Derived managers call Shutdown in their destructors.
  virtual ~TKxConnectionPoolManager();

  // A connection from the pool of these parameters (made when none exists).
  std::unique_ptr<TKxConnection> GetConnection(const TKxConnectionParameters& parameters);
  // The first report procedure set is kept (the monitor of the first user).
  void SetReportOnce(TKxPoolMessageProc report);

  // One validation pass over all pools, then pools left empty are removed.
  // `stop` ends the pass early when it answers true.
  void ValidatePools(const std::function<bool()>& stop = {});
  // Stops the thread and closes every pool (idempotent).
  void Shutdown();

  int PoolCount();
  // The pools now, in the order they were made.
  std::vector<std::shared_ptr<TKxConnectionPool>> Pools();
  const TKxPoolSettings& Settings() const noexcept { return FSettings; }
  virtual std::string ClassName() const { return "TKxConnectionPoolManager"; }

 protected:
  virtual std::shared_ptr<TKxConnectionPool> CreateKxConnectionPool(const TKxConnectionParameters& parameters,
                                                                    TKxPoolMessageProc report) = 0;
  // Starts the validation thread (derived constructors, once they are built).
  void StartValidateThread();
  // The provider's look at a connection coming back to one of the pools
  // (before the pool's own checks): it may mark it invalid
  // (SetIsValid(false)) to have it destroyed. The base does nothing. Not
  // called once the manager is shut down.
  virtual void InternalCheckConnection(TKxConnection& connection);

 private:
  using TManagerLink = TKxConnectionPool::TManagerLink;
  friend struct TKxConnectionPool::TManagerLink;

  TKxPoolSettings FSettings;
  std::mutex FLockGet;  // the pool list
  std::vector<std::shared_ptr<TKxConnectionPool>> FPools;
  std::shared_ptr<TManagerLink> FLink;  // shared with the pools
  std::unique_ptr<TValidateThread> FValidateThread;
  bool FShutDown = false;
};

}  // namespace lumo
