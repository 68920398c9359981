// The SQL monitor as the components see it: TDASQLMonitorClass is a monitor
// class, one object per class of monitor component, holding the class-level
// entry points that connections, transactions, data sets, commands and the
// updater call around what they do (SQLPrepare, SQLExecute, DBConnect,
// TRStart, DBError ...), and the class's monitor, the first monitor
// component of that class created, which receives every event as an
// IDASQLMonitorSink. The monitor components themselves live above the
// components (area monitor); a connection names its class with
// SetSQLMonitorClass.
//
// Decisions:
// - The class's monitor is stored only when the slot is empty, so the first
//   instance receives everything and later ones nothing until it is gone.
//   Any thread may call the entry points while a monitor is created or
//   destroyed: HasMonitor is one atomic read, and ClearMonitor (called by a
//   monitor before it goes away) waits until the calls that reached it have
//   returned, so no call ever runs into a destroyed monitor. A monitor must
//   therefore not be destroyed from inside one of its own events.
// - A connection pool stands below the components, so its messages carry
//   the figures the monitor shows (count, parameters) instead of the pool.
// - The 32-bit identity a monitor shows for an object (MonitorObjectID) is
//   handed out on first sight and forgotten when the object reports its
//   destruction, with or without a monitor at that moment, so the table
//   holds live objects only. Each thread remembers the last few it asked
//   for until any identity is forgotten, so that events do not take the
//   table's lock.
// - Without a monitor, SQLPrepare, SQLUnprepare and SQLExecute show the
//   statement through ShowDebugFormProc when BeforeEvent is set (nothing
//   when that hook is unset); the other entry points do nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <lumokit/access/KxConnectionPool.h>

namespace lumo {

class TComponent;
class TCustomDAConnection;
class TDAParams;
class EDAError;
class TDASQLMonitorClass;

enum class TDAMonitorEventKind : std::uint8_t {
  Prepare,
  Unprepare,
  Execute,
  Connect,
  Disconnect,
  TRStart,
  TRCommit,
  TRRollback,
  TRSavepoint,
  TRRollbackToSavepoint,
  TRReleaseSavepoint,
  TRCommitRetaining,
  TRRollbackRetaining,
  Error,
  CustomMessage,
  ObjectDestroyed,
  PoolMessage
};

// One call of an entry point as the class's monitor receives it.
struct TDAMonitorCall {
  TDAMonitorEventKind Kind = TDAMonitorEventKind::Execute;
  TComponent* Obj = nullptr;
  // The statement, the savepoint name or the message, by kind.
  std::string_view Text = {};
  TDAParams* Params = nullptr;
  std::string_view Caption = {};  // SQLExecute's; empty: none
  const EDAError* Error = nullptr;
  bool BeforeEvent = true;
  // A pool message's connection count (negative: none) and the pool's
  // connection parameters as text (empty: none).
  int PoolCount = -1;
  std::string_view PoolParameters = {};
};

class IDASQLMonitorSink {
 public:
  // `messageID` is the caller's variable: 0 on the first call of a pair,
  // what the first call left in it on the second.
  virtual void MonitorCall(const TDAMonitorCall& call, std::uint32_t& messageID) = 0;

 protected:
  ~IDASQLMonitorSink() = default;
};

// Shows a statement in a debug dialog: the process-wide hook that a program
// with such a dialog sets (nothing in the library does).
using TShowDebugFormProc = std::function<void(TDASQLMonitorClass& monitorClass, TComponent* obj,
                                              const std::string& sql, const std::string& caption,
                                              TDAParams* params)>;
void SetShowDebugFormProc(TShowDebugFormProc proc);

// The 32-bit identity of an object for the monitor (0 for none): stable for
// its lifetime, distinct among live objects also where addresses are wider.
std::uint32_t MonitorObjectID(const void* obj);
// How many objects have an identity now.
std::size_t MonitorObjectCount();

class TDASQLMonitorClass {
 public:
  explicit TDASQLMonitorClass(std::string caption) : FCaption(std::move(caption)) {}
  TDASQLMonitorClass(const TDASQLMonitorClass&) = delete;
  TDASQLMonitorClass& operator=(const TDASQLMonitorClass&) = delete;

  // Names the process in the monitor tool.
  const std::string& GetCaption() const noexcept { return FCaption; }
  bool HasMonitor() const noexcept { return FMonitor.load(std::memory_order_acquire) != nullptr; }
  // Whether a statement-level caller reports (a monitor exists or the
  // caller's Debug is on).
  bool Reports(bool debug) const noexcept { return debug || HasMonitor(); }

  // Stores `monitor` as the class's monitor when there is none; true when
  // stored.
  bool SetMonitor(IDASQLMonitorSink& monitor);
  // Empties the slot when it holds `monitor`, then waits for the calls that
  // reached it to return.
  void ClearMonitor(IDASQLMonitorSink& monitor);
  bool IsMonitor(const IDASQLMonitorSink& monitor) const noexcept {
    return FMonitor.load(std::memory_order_acquire) == &monitor;
  }

  // ---- entry points
  void SQLPrepare(TComponent* obj, std::string_view sql, TDAParams* params, std::uint32_t& messageID,
                  bool beforeEvent);
  void SQLUnprepare(TComponent* obj, std::string_view sql, TDAParams* params, std::uint32_t& messageID,
                    bool beforeEvent);
  void SQLExecute(TComponent* obj, std::string_view sql, TDAParams* params, std::string_view caption,
                  std::uint32_t& messageID, bool beforeEvent);
  void DBConnect(TCustomDAConnection& connection, std::uint32_t& messageID, bool beforeEvent);
  void DBDisconnect(TCustomDAConnection& connection, std::uint32_t& messageID, bool beforeEvent);
  void TRStart(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  void TRCommit(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  void TRRollback(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  void TRSavepoint(TComponent* obj, std::string_view savepoint, std::uint32_t& messageID, bool beforeEvent);
  void TRRollbackToSavepoint(TComponent* obj, std::string_view savepoint, std::uint32_t& messageID,
                             bool beforeEvent);
  void TRReleaseSavepoint(TComponent* obj, std::string_view savepoint, std::uint32_t& messageID, bool beforeEvent);
  void TRCommitRetaining(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  void TRRollbackRetaining(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  void DBError(const EDAError& e);
  void CustomMessage(TComponent* obj, std::string_view message);
  void ObjectDestroyed(TComponent* obj);
  // The pool tells its own figures: the number of connections it holds
  // (negative: leave it out) and its connection parameters as text (empty:
  // leave them out); `obj` may be none.
  void PoolMessage(TComponent* obj, std::string_view message, int count, std::string_view parameters);

  // Calls ShowDebugFormProc with this class when the hook is set.
  void ShowDebug(TComponent* obj, std::string_view sql, std::string_view caption, TDAParams* params);

 private:
  void Call(const TDAMonitorCall& call, std::uint32_t& messageID);
  void Call(const TDAMonitorCall& call) {
    std::uint32_t id = 0;
    Call(call, id);
  }

  const std::string FCaption;
  std::atomic<IDASQLMonitorSink*> FMonitor{nullptr};
  std::mutex FLock;
  std::condition_variable FIdle;
  int FInFlight = 0;  // calls inside the class's monitor (read and changed atomically)
};

// The monitor class of the component layer itself ("DataAccess").
TDASQLMonitorClass& DASQLMonitorClass();

// A connection pool's report procedure that sends its messages to
// `monitorClass` (when it has a monitor), with the pool's object, and has
// the objects the pool reports gone forgotten.
TKxPoolMessageProc PoolReportTo(TDASQLMonitorClass& monitorClass);

}  // namespace lumo
