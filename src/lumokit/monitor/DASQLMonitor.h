// TCustomDASQLMonitor: the SQL monitor component. The first monitor of a
// monitor class (DASQLMonitorClass) receives every event the components of
// that class report, and fans it out, as its options say, to a debug-dialog
// hook, the external statement log (ISMClient), the monitor-tool client
// TVeltra and its own OnSQL event, with the texts of each event kind.
//
// Decisions:
// - Passwords never reach any channel: in a statement that names a
//   password (the words PASSWORD or IDENTIFIED) every quoted literal
//   becomes '***' and every parameter value ***; an error text that names
//   one loses everything between its first and last quote; in a pool's
//   connection parameters every password item's value becomes ***.
// - An error closes, as failed, the monitor-tool event most recently
//   started by the same thread (other threads' events stay open for their
//   own end calls).
// - An object's identity is a 32-bit number handed out on first sight and
//   kept until the object reports its destruction: stable, and distinct
//   among live objects also where addresses are wider than 32 bits.
// - Options, trace flags, the OnSQL handler and the active state may be read
//   and changed from any thread (atomics; activation and the handler under
//   a lock). The Veltra options are read on activation only.
// - A monitor registers with its class after it is fully built (the most
//   derived constructor calls AfterConstruction) and leaves it first thing
//   in destruction (BeforeDestruction), so events never reach a half-built
//   or half-destroyed monitor.
// - Facts the event texts do not carry go to the monitor tool as parameters
//   of the end message: a connect ends with Database, Port and
//   ServerVersion, an error with the server's ErrorCode. A reader that does
//   not know them shows them as any parameter.
// - The statement log is an interface with a factory hook (SetSMClientFactory)
//   and no implementation; without a factory, registering does nothing. Its
//   title is the program's file name. A call-stack source is a hook as well
//   (SetGetCallStackProc), unset by default.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lumokit/components/DASQLMonitorClass.h>
#include <lumokit/core/Component.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/veltra/VeltraClient.h>

namespace lumo {

class TDAParam;
class TDAParams;
class EDAError;

enum TDATraceFlag : std::uint8_t {
  tfQPrepare = 0,
  tfQExecute = 1,
  tfQFetch = 2,
  tfError = 3,
  tfStmt = 4,
  tfConnect = 5,
  tfTransact = 6,
  tfBlob = 7,
  tfService = 8,
  tfMisc = 9,
  tfParams = 10,
  tfObjDestroy = 11,
  tfPool = 12
};
using TDATraceFlags = TEnumSet<TDATraceFlag>;
// {tfQPrepare, tfQExecute, tfError, tfConnect, tfTransact, tfMisc, tfParams}
constexpr TDATraceFlags DefaultTraceFlags = TDATraceFlags::FromBits(1643);

enum TMonitorOption : std::uint8_t { moDialog = 0, moSQLMonitor = 1, moVeltra = 2, moCustom = 3, moHandled = 4 };
using TMonitorOptions = TEnumSet<TMonitorOption>;
// {moDialog, moSQLMonitor, moCustom}
constexpr TMonitorOptions DefaultMonitorOptions = TMonitorOptions::FromBits(11);

// Where the monitor-tool client sends: host ('' is "localhost"), port and
// time-outs in milliseconds.
class TVeltraOptions {
 public:
  const std::string& Host() const noexcept { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  std::int32_t Port() const noexcept { return FPort; }
  void SetPort(std::int32_t value) noexcept { FPort = value; }
  std::int32_t ReconnectTimeout() const noexcept { return FReconnectTimeout; }
  void SetReconnectTimeout(std::int32_t value) noexcept { FReconnectTimeout = value; }
  std::int32_t SendTimeout() const noexcept { return FSendTimeout; }
  void SetSendTimeout(std::int32_t value) noexcept { FSendTimeout = value; }
  void Assign(const TVeltraOptions& source) { *this = source; }

 private:
  std::string FHost;
  std::int32_t FPort = VeltraPort;
  std::int32_t FReconnectTimeout = static_cast<std::int32_t>(DefaultReconnectTimeout);
  std::int32_t FSendTimeout = static_cast<std::int32_t>(DefaultSendTimeout);
};

// The sender of an OnSQL event: the component, or for an error the error.
using TSQLEventSender = std::variant<TComponent*, const EDAError*>;
using TOnSQLEvent = std::function<void(TSQLEventSender sender, const std::string& text, TDATraceFlag flag)>;

// The external statement log's client object.
class ISMClient {
 public:
  virtual ~ISMClient() = default;
  // `signal` replaces the monitor's trace flags with the low 16 bits of its
  // argument.
  virtual void RegisterClient(std::uint32_t id, const std::string& name,
                              std::function<void(std::uint32_t data)> signal) = 0;
  // A statement as UTF-16 text ending in one NUL; `byteCount` is 2 * n + 1,
  // n the statement's length in UTF-16 units.
  virtual void AddStatement(const char16_t* text, std::int32_t byteCount) = 0;
};
using TSMClientFactory = std::function<std::unique_ptr<ISMClient>()>;
// Installs the statement log's factory (none by default).
void SetSMClientFactory(TSMClientFactory factory);

// Fills the call stack of an event for the monitor tool, one line per
// entry; nothing in LumoKit sets it (none by default).
using TGetCallStackProc = std::function<void(std::vector<std::string>& callStack)>;
void SetGetCallStackProc(TGetCallStackProc proc);

class TCustomDASQLMonitor : public TComponent, public IDASQLMonitorSink {
 public:
  ~TCustomDASQLMonitor() override;
  std::string ClassName() const override { return "TCustomDASQLMonitor"; }

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  void SetActive(bool value);
  TMonitorOptions Options() const noexcept { return TMonitorOptions::FromBits(FOptions.load(std::memory_order_acquire)); }
  void SetOptions(TMonitorOptions value);
  TDATraceFlags TraceFlags() const noexcept {
    return TDATraceFlags::FromBits(FTraceFlags.load(std::memory_order_acquire));
  }
  void SetTraceFlags(TDATraceFlags value) noexcept { FTraceFlags.store(value.Bits(), std::memory_order_release); }
  TVeltraOptions& VeltraOptions() noexcept { return FVeltraOptions; }
  void SetVeltraOptions(const TVeltraOptions& value) { FVeltraOptions.Assign(value); }
  void Loaded() override;

  // The monitor class this monitor belongs to, and whether it is that
  // class's monitor (the one that receives).
  TDASQLMonitorClass& MonitorClass() const noexcept { return FMonitorClass; }
  bool IsClassMonitor() const noexcept { return FMonitorClass.IsMonitor(*this); }
  std::string GetCaption() const { return FMonitorClass.GetCaption(); }

  // The OnSQL event; may be set while other threads report.
  void SetOnSQL(TOnSQLEvent handler);
  bool HasOnSQL() const noexcept { return FHasOnSQL.load(std::memory_order_acquire); }

  void MonitorCall(const TDAMonitorCall& call, std::uint32_t& messageID) override;

 protected:
  explicit TCustomDASQLMonitor(TDASQLMonitorClass& monitorClass);
  // The most derived constructor's last step: registers with the class and
  // activates when NeedAutoActivate.
  void AfterConstruction();
  // The most derived destructor's first step: leaves the class.
  void BeforeDestruction() noexcept;

  virtual void RegisterClient();
  virtual void UnRegisterClient();
  virtual bool NeedAutoActivate();
  virtual TComponent* GetParent(TComponent* obj);
  virtual std::int32_t GetObjectType(TComponent* obj);
  virtual void InternalSQLExecute(TComponent* obj, std::string_view sql, TDAParams* params, std::string_view caption,
                                  std::uint32_t& messageID, bool beforeEvent);
  virtual void InternalTRStart(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  virtual void InternalTRCommit(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  virtual void InternalTRRollback(TComponent* obj, std::uint32_t& messageID, bool beforeEvent);
  virtual std::string GetParamDataType(const TDAParam& param);
  virtual std::string GetParamParamType(const TDAParam& param);
  virtual std::string GetParamValue(const TDAParam& param);

 private:
  struct TParamsText {
    std::string Text;
    std::vector<TMsgSQLParam> Items;
  };
  enum TPaired { pPrepare, pUnprepare, pExecute };

  void CheckActive();
  bool Traced(TDATraceFlag flag) const noexcept { return TraceFlags().Contains(flag); }
  void StartVeltra();
  void AddStatement(const std::string& statement);
  std::string GetObjectHandle(TComponent* obj);
  TParamsText GetParams(TDAParams* params, bool masked);
  void SQLEvent(TPaired kind, TComponent* obj, std::string_view sql, TDAParams* params, std::string_view caption,
                std::uint32_t& messageID, bool beforeEvent);
  // A paired event without SQL parameters (connect, transaction steps).
  void PairedEvent(TDATraceFlag flag, std::int32_t eventType, TComponent* obj, const std::string& text,
                   const std::string& sql, std::uint32_t& messageID, bool beforeEvent,
                   const std::vector<TMsgSQLParam>& params = {});
  // A single event: statement log, monitor tool (start and end at once),
  // OnSQL.
  void SingleEvent(TDATraceFlag flag, std::int32_t eventType, TSQLEventSender sender, TComponent* obj,
                   const std::string& text, const std::string& sql = {});
  void ErrorEvent(const EDAError& e);
  void CallOnSQL(TSQLEventSender sender, const std::string& text, TDATraceFlag flag);
  // Sends one start or end message; the description is the concatenation
  // of `description`.
  void SendVeltraEvent(bool beforeEvent, std::int32_t eventType, std::uint32_t& eventID, std::string_view errorText,
                       bool failed, const std::vector<TMsgSQLParam>& params, std::string_view sql, TComponent* obj,
                       std::initializer_list<std::string_view> description);
  bool VeltraOn() const noexcept { return Options().Contains(moVeltra) && FVeltra; }

  TDASQLMonitorClass& FMonitorClass;
  std::atomic<bool> FActive{false};
  std::atomic<std::uint32_t> FTraceFlags{DefaultTraceFlags.Bits()};
  std::atomic<std::uint32_t> FOptions{DefaultMonitorOptions.Bits()};
  std::atomic<bool> FStreamedActive{true};
  std::recursive_mutex FStateLock;  // activation and option changes
  bool FRegistered = false;
  std::unique_ptr<ISMClient> FSMClient;  // under FStateLock
  std::atomic<bool> FHasLog{false};      // FSMClient is set
  std::shared_ptr<TVeltra> FVeltra;  // set once, kept until destruction
  std::mutex FOnSQLLock;
  std::shared_ptr<const TOnSQLEvent> FOnSQL;  // under FOnSQLLock
  std::atomic<bool> FHasOnSQL{false};
  TVeltraOptions FVeltraOptions;
};

}  // namespace lumo
