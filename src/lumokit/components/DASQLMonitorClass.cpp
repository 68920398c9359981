#include <lumokit/components/DASQLMonitorClass.h>

#include <iterator>
#include <unordered_map>
#include <utility>

#include <lumokit/components/DBAccess.h>

namespace lumo {

namespace {

std::mutex GShowDebugLock;
TShowDebugFormProc GShowDebugFormProc;

std::mutex GIdLock;
std::unordered_map<const void*, std::uint32_t> GIds;
std::uint32_t GNextId = 0;
std::atomic<bool> GAnyIds{false};  // spares destructions the lock while no object has one
// Counts forgotten identities: a thread's cache of identities is good only
// while no identity was forgotten since it was filled.
std::atomic<std::uint64_t> GIdGeneration{0};

void ForgetObjectID(const void* obj) {
  if (!GAnyIds.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(GIdLock);
  if (GIds.erase(obj) != 0) GIdGeneration.fetch_add(1, std::memory_order_release);
}

// The last few identities this thread asked for: every event asks for its
// object and the object's parent, and the same few objects come back.
struct TIdCache {
  struct TEntry {
    const void* Obj = nullptr;
    std::uint32_t Id = 0;
  };
  TEntry Entries[4];
  std::uint64_t Generation = 0;
  unsigned Next = 0;
};
thread_local TIdCache tIdCache;

std::string_view TrimTrailing(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

void SetShowDebugFormProc(TShowDebugFormProc proc) {
  std::lock_guard<std::mutex> lock(GShowDebugLock);
  GShowDebugFormProc = std::move(proc);
}

std::uint32_t MonitorObjectID(const void* obj) {
  if (!obj) return 0;
  TIdCache& cache = tIdCache;
  const std::uint64_t generation = GIdGeneration.load(std::memory_order_acquire);
  if (generation != cache.Generation) {
    cache = TIdCache{};
    cache.Generation = generation;
  } else {
    for (const TIdCache::TEntry& e : cache.Entries)
      if (e.Obj == obj) return e.Id;
  }
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(GIdLock);
    auto [it, added] = GIds.try_emplace(obj, 0);
    if (added) {
      if (++GNextId == 0) ++GNextId;
      it->second = GNextId;
      GAnyIds.store(true, std::memory_order_release);
    }
    id = it->second;
  }
  // Kept under the generation read before the lookup: an identity forgotten
  // meanwhile empties the cache on the next call.
  cache.Entries[cache.Next++ % std::size(cache.Entries)] = {obj, id};
  return id;
}

std::size_t MonitorObjectCount() {
  std::lock_guard<std::mutex> lock(GIdLock);
  return GIds.size();
}

TDASQLMonitorClass& DASQLMonitorClass() {
  static TDASQLMonitorClass instance("DataAccess");
  return instance;
}

// FInFlight is counted by the calls without the lock (an atomic view of
// it); ClearMonitor and SetMonitor wait for it to drop to zero under FLock,
// and the call that brings it there while anyone waits takes FLock to tell
// them, so that no wake-up is lost.

namespace {

// Threads in SetMonitor or ClearMonitor's wait, all classes together
// (waits are rare: a monitor comes or goes).
std::atomic<int> GMonitorWaiters{0};

void WaitNoneInFlight(std::condition_variable& idle, std::unique_lock<std::mutex>& lock, int& inFlight) {
  // Counted before the count is read: a call that then brings it to zero
  // sees the waiter and wakes it.
  GMonitorWaiters.fetch_add(1);
  idle.wait(lock, [&inFlight] { return std::atomic_ref<int>(inFlight).load() == 0; });
  GMonitorWaiters.fetch_sub(1);
}

}  // namespace

bool TDASQLMonitorClass::SetMonitor(IDASQLMonitorSink& monitor) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FMonitor.load(std::memory_order_relaxed)) return false;
  // Calls into a monitor that is going away end first.
  WaitNoneInFlight(FIdle, lock, FInFlight);
  if (FMonitor.load(std::memory_order_relaxed)) return false;
  FMonitor.store(&monitor, std::memory_order_release);
  return true;
}

void TDASQLMonitorClass::ClearMonitor(IDASQLMonitorSink& monitor) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FMonitor.load(std::memory_order_relaxed) != &monitor) return;
  FMonitor.store(nullptr);
  WaitNoneInFlight(FIdle, lock, FInFlight);
}

void TDASQLMonitorClass::Call(const TDAMonitorCall& call, std::uint32_t& messageID) {
  IDASQLMonitorSink* monitor = nullptr;
  std::atomic_ref<int> inFlight(FInFlight);
  // Counted before the slot is read again: a monitor that goes away after
  // this read waits for the call to end.
  const auto leave = [this, &inFlight] {
    if (inFlight.fetch_sub(1) == 1 && GMonitorWaiters.load() > 0) {
      std::lock_guard<std::mutex> lock(FLock);
      FIdle.notify_all();
    }
  };
  if (FMonitor.load(std::memory_order_acquire)) {
    inFlight.fetch_add(1);
    monitor = FMonitor.load();
    if (!monitor) leave();
  }
  if (!monitor) {
    if (!call.BeforeEvent) return;
    switch (call.Kind) {
      case TDAMonitorEventKind::Prepare:
        ShowDebug(call.Obj, call.Text, "Prepare", call.Params);
        break;
      case TDAMonitorEventKind::Unprepare:
        ShowDebug(call.Obj, call.Text, "Unprepare", call.Params);
        break;
      case TDAMonitorEventKind::Execute:
        ShowDebug(call.Obj, call.Text, call.Caption.empty() ? std::string_view("Execute") : call.Caption,
                  call.Params);
        break;
      default:
        break;
    }
    return;
  }
  struct TLeave {
    const decltype(leave)& Leave;
    ~TLeave() { Leave(); }
  } left{leave};
  monitor->MonitorCall(call, messageID);
}

void TDASQLMonitorClass::ShowDebug(TComponent* obj, std::string_view sql, std::string_view caption,
                                   TDAParams* params) {
  TShowDebugFormProc proc;
  {
    std::lock_guard<std::mutex> lock(GShowDebugLock);
    proc = GShowDebugFormProc;
  }
  if (proc) proc(*this, obj, std::string(sql), std::string(caption), params);
}

// ---- entry points --------------------------------------------------------------------------------

void TDASQLMonitorClass::SQLPrepare(TComponent* obj, std::string_view sql, TDAParams* params,
                                    std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::Prepare, .Obj = obj, .Text = TrimTrailing(sql), .Params = params, .BeforeEvent = beforeEvent},
       messageID);
}

void TDASQLMonitorClass::SQLUnprepare(TComponent* obj, std::string_view sql, TDAParams* params,
                                      std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::Unprepare, .Obj = obj, .Text = TrimTrailing(sql), .Params = params, .BeforeEvent = beforeEvent},
       messageID);
}

void TDASQLMonitorClass::SQLExecute(TComponent* obj, std::string_view sql, TDAParams* params,
                                    std::string_view caption, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::Execute, .Obj = obj, .Text = sql, .Params = params, .Caption = caption, .BeforeEvent = beforeEvent},
       messageID);
}

void TDASQLMonitorClass::DBConnect(TCustomDAConnection& connection, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::Connect, .Obj = &connection, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::DBDisconnect(TCustomDAConnection& connection, std::uint32_t& messageID,
                                      bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::Disconnect, .Obj = &connection, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRStart(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRStart, .Obj = obj, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRCommit(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRCommit, .Obj = obj, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRRollback(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRRollback, .Obj = obj, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRSavepoint(TComponent* obj, std::string_view savepoint, std::uint32_t& messageID,
                                     bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRSavepoint, .Obj = obj, .Text = savepoint, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRRollbackToSavepoint(TComponent* obj, std::string_view savepoint,
                                               std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRRollbackToSavepoint, .Obj = obj, .Text = savepoint, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRReleaseSavepoint(TComponent* obj, std::string_view savepoint, std::uint32_t& messageID,
                                            bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRReleaseSavepoint, .Obj = obj, .Text = savepoint, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRCommitRetaining(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRCommitRetaining, .Obj = obj, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::TRRollbackRetaining(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  Call({.Kind = TDAMonitorEventKind::TRRollbackRetaining, .Obj = obj, .BeforeEvent = beforeEvent}, messageID);
}

void TDASQLMonitorClass::DBError(const EDAError& e) {
  Call({.Kind = TDAMonitorEventKind::Error, .Error = &e});
}

void TDASQLMonitorClass::CustomMessage(TComponent* obj, std::string_view message) {
  Call({.Kind = TDAMonitorEventKind::CustomMessage, .Obj = obj, .Text = message});
}

void TDASQLMonitorClass::ObjectDestroyed(TComponent* obj) {
  struct TForget {
    TComponent* Obj;
    ~TForget() { ForgetObjectID(Obj); }
  } forget{obj};
  Call({.Kind = TDAMonitorEventKind::ObjectDestroyed, .Obj = obj});
}

void TDASQLMonitorClass::PoolMessage(TComponent* obj, std::string_view message, int count,
                                     std::string_view parameters) {
  Call({.Kind = TDAMonitorEventKind::PoolMessage,
        .Obj = obj,
        .Text = message,
        .PoolCount = count,
        .PoolParameters = parameters});
}

TKxPoolMessageProc PoolReportTo(TDASQLMonitorClass& monitorClass) {
  return [&monitorClass](TComponent& object, std::string_view message, int count, std::string_view parameters) {
    if (message.empty())
      monitorClass.ObjectDestroyed(&object);
    else if (monitorClass.HasMonitor())
      monitorClass.PoolMessage(&object, message, count, parameters);
  };
}

}  // namespace lumo
