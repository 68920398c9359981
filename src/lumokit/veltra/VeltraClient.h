// The monitor-tool client: TVeltra queues the SQL monitor's events in a
// fixed ring of 1001 slots and one background thread (TEventSendThread)
// writes them as messages (VeltraMessages) over TCP to a monitoring tool,
// through TSocketMessagePacker. The thread connects lazily, tries again no
// sooner than ReconnectTimeout after a failed attempt, announces the process
// with the start-up message on every new connection, pings a connection
// before it uses it, and drops messages it cannot send. One client serves
// the process (GetVeltra).
//
// Decisions:
// - A monitored thread never waits on the network: it holds the queue lock
//   only to copy a message into the ring, and wakes the send thread only
//   when that one sleeps. A woken thread lets a burst gather for GatherMs,
//   then writes the pings and messages of the whole pass in as few writes
//   as its buffer allows (the bytes on the stream are those of message by
//   message). After a pass that sent something it naps for NapMs instead of
//   sleeping, and producers do not wake a napping thread unless the ring is
//   half full: a steady stream of events costs the monitored threads no
//   wake-up calls. A pass that finds nothing puts it to sleep. When the
//   ring is full the message is dropped and counted; once two slots are free again, the next message
//   queued is preceded by an MT_EVENT message of type ET_MISC, "<n> monitor
//   event(s) dropped", so a reader learns of the gap where it happened.
// - The reconnect time-out holds back new attempts at the tool that
//   failed, also after a write that failed or stalled past the send
//   time-out (retrying at once would only refill a stalled tool's buffers);
//   when the host or port changes, the next message tries the new one at
//   once. While a tool is held back, producers that ask (Saturated) drop
//   their events without building them; they are counted as dropped.
//   Saturated reads the kernel's coarse clock, so it may go on dropping
//   a few milliseconds after the wait is over.
// - SendTimeout is applied in milliseconds (SO_SNDTIMEO), 0 meaning no
//   limit; a write that stalls that long closes the connection. The connect
//   itself is bounded by the send time-out rounded up to whole seconds (at
//   least one). Sends use MSG_NOSIGNAL: a tool that goes away raises no
//   SIGPIPE.
// - Stopping is cooperative and bounded: destruction asks the thread to
//   end, lets it send what is queued for up to ShutdownWaitMs, then makes it
//   drop the rest and interrupts a blocked send by shutting the socket
//   down, and joins it. Nothing is ever killed.
// - The settings (host, port, time-outs, caption) may be changed from any
//   thread; the send thread reads them under a lock when it connects.
// - The packer exists from the start (it holds no socket until it
//   connects), so that destruction can interrupt it from another thread.
// - Tick counts (start and end times, the reconnect wait) come from an
//   IClock, so that tests can drive the reconnect time-out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <lumokit/core/SyncObjs.h>
#include <lumokit/core/Ticks.h>
#include <lumokit/net/KxVioTcp.h>
#include <lumokit/veltra/VeltraMessages.h>

namespace lumo {

// What the SQL monitor hands to the client for one event.
struct TMonitorEvent {
  std::uint32_t EventID = 0;  // 0: not yet assigned
  std::int32_t EventType = 0;
  std::uint32_t ObjectID = 0;
  std::string ObjectName;
  std::int32_t ObjectType = OT_UNKNOWN;
  std::string ObjectTypeName;
  std::uint32_t ParentID = 0;
  std::string ParentName;
  std::int32_t ParentType = OT_UNKNOWN;
  std::string ParentTypeName;
  std::string Description;
  std::string SQL;
  std::vector<TMsgSQLParam> Params;
  bool Failed = false;
  std::string ErrorText;
  std::int32_t RowsAffected = 0;
  std::vector<std::string> CallStack;
};

// Writes messages to the tool over one TCP connection (the send thread's).
class TSocketMessagePacker final : public TMessagePacker {
 public:
  explicit TSocketMessagePacker(const IClock& clock = DefaultClock());
  ~TSocketMessagePacker() override;
  TSocketMessagePacker(const TSocketMessagePacker&) = delete;
  TSocketMessagePacker& operator=(const TSocketMessagePacker&) = delete;

  void SetHost(const std::string& value) { FHost = value; }
  void SetPort(std::int32_t value) noexcept { FPort = value; }
  void SetReconnectTimeout(std::uint32_t ms) noexcept { FReconnectTimeout = ms; }
  void SetSendTimeout(std::uint32_t ms) noexcept { FSendTimeout = ms; }

  // Connects; false (without trying) within ReconnectTimeout of a failed
  // attempt, false when the attempt fails.
  bool Open();
  // Milliseconds until the tool that failed may be tried again (0: now).
  std::uint32_t WaitLeft() const noexcept;
  void Close() noexcept;
  bool IsActive() const noexcept { return FKxVioTcp->IsActive(); }
  // Sends a ping on a live connection; whether it is still live.
  bool CheckActive();
  void ClearBuffer() noexcept { FBufferOffset = 0; }
  // Makes room for `count` bytes: grows the buffer up to MAX_BUF_SIZE, then
  // flushes.
  void CheckAndRealloc(std::size_t count);
  // Writes the used part of the buffer; SocketException on a short write.
  void Flush();
  // The message type, the message's fields, flushed. A socket failure closes
  // the connection and loses the message.
  void WriteMessage(const TMonitorMessage& message);

  void WriteByte(std::uint8_t value) override;
  void WriteInteger(std::int32_t value) override;
  void WriteString(std::string_view value) override;

  // Between BeginBatch and EndBatch pings and messages collect in the
  // buffer (flushed when it is full) and EndBatch writes the rest, so that
  // a burst leaves in few writes; a socket failure closes the connection
  // and loses what was not written.
  void BeginBatch() noexcept;
  void EndBatch();

  // Makes a send that waits on a peer which does not read fail at once. Any
  // thread may call it.
  void Interrupt() noexcept;
  int ConnectAttempts() const noexcept { return FConnectAttempts; }

 private:
  // Closes and marks the tool failed (a failed connect or write).
  void Fail() noexcept;

  const IClock& FClock;
  std::string FHost;
  std::int32_t FPort = 0;
  std::uint32_t FReconnectTimeout = DefaultReconnectTimeout;
  std::uint32_t FSendTimeout = DefaultSendTimeout;
  std::unique_ptr<TKxVioTcp> FKxVioTcp;
  std::uint32_t FLastConnectTime = 0;
  bool FLastConnectFailed = false;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FBufferOffset = 0;
  int FConnectAttempts = 0;
  bool FBatching = false;
  // The open socket as Interrupt sees it (guarded: never a reused number).
  std::mutex FSocketLock;
  int FSocket = -1;
};

class TVeltra;

// The client's sender: waits for queued messages and writes them.
class TEventSendThread {
 public:
  explicit TEventSendThread(TVeltra& veltra);
  ~TEventSendThread();
  TEventSendThread(const TEventSendThread&) = delete;
  TEventSendThread& operator=(const TEventSendThread&) = delete;

  // Asks the thread to end once it has sent what is queued.
  void Terminate() noexcept;
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // Waits until the thread ended (true) or `timeoutMs` passed.
  bool WaitForEnd(std::int64_t timeoutMs) { return FEndEvent.WaitFor(timeoutMs); }
  void Join();

 private:
  void Execute() noexcept;

  TVeltra& FVeltra;
  ManualResetEvent FConnectEvent;
  ManualResetEvent FEndEvent;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TVeltra {
 public:
  // How long destruction lets the thread send what is still queued.
  static constexpr std::int64_t ShutdownWaitMs = 2000;
  // How long the woken thread lets a burst of messages gather.
  static constexpr std::int64_t GatherMs = 1;
  // How long the thread naps after a pass that sent something.
  static constexpr std::int64_t NapMs = 2;

  explicit TVeltra(const IClock& clock = DefaultClock());
  ~TVeltra();
  TVeltra(const TVeltra&) = delete;
  TVeltra& operator=(const TVeltra&) = delete;

  std::string Caption() const;
  void SetCaption(const std::string& value);
  std::string Host() const;
  void SetHost(const std::string& value);
  std::int32_t Port() const;
  void SetPort(std::int32_t value);
  std::uint32_t ReconnectTimeout() const;
  void SetReconnectTimeout(std::uint32_t ms);
  std::uint32_t SendTimeout() const;
  void SetSendTimeout(std::uint32_t ms);
  bool IsDesigning() const noexcept { return FIsDesigning; }
  void SetIsDesigning(bool value) noexcept { FIsDesigning = value; }

  // Queues the start-up message.
  void Startup();
  // Queues the process's closing message (sent only on a live connection,
  // which it then closes).
  void Finish();
  // Assigns Event.EventID and queues an event-start message.
  void SendEventStart(TMonitorEvent& event) { event.EventID = QueueEventStart(event); }
  // Queues an event-start message and returns the identifier it took
  // (`event` keeps its own).
  std::uint32_t QueueEventStart(const TMonitorEvent& event);
  // Queues an event-end message (EventID 0: the last identifier issued).
  void SendEventEnd(const TMonitorEvent& event);
  void SendEvent(TMonitorEvent& event) {
    SendEventStart(event);
    SendEventEnd(event);
  }

  // A message queued now would be dropped: the queue is full, or the tool
  // failed and is not tried again yet. A caller that sees it may count its
  // event with DropEvent instead of building the message (the answer may
  // be stale by the time it acts; the queue and the sender stay the judges
  // for messages that are built).
  bool Saturated() const noexcept;
  // Counts one event as dropped; for a start event, returns the identifier
  // it takes.
  std::uint32_t DropEvent(bool start) noexcept;

  // Messages dropped because the queue was full, since creation.
  std::int64_t DroppedEvents() const noexcept { return FDroppedTotal.load(std::memory_order_relaxed); }
  // Connection attempts the sender made so far.
  int ConnectAttempts() const noexcept { return FConnectAttempts.load(std::memory_order_relaxed); }
  // True when nothing is queued.
  bool QueueEmpty() const noexcept {
    return FCacheHead.load(std::memory_order_acquire) == FCacheTail.load(std::memory_order_acquire);
  }
  bool QueueEmptySeqCst() const noexcept { return FCacheHead.load() == FCacheTail.load(); }
  std::int32_t LastEventID() const noexcept { return FLastEventID.load(std::memory_order_relaxed); }

 private:
  friend class TEventSendThread;

  // A ring slot keeps the message objects it was filled with, so that a
  // message is copied into strings that already have room instead of being
  // allocated for every event (the sender frees a slot's objects that grew
  // large).
  struct TSlot {
    const TMonitorMessage* Message = nullptr;  // one of the objects below
    bool Startup = false;                      // the shared start-up message instead
    std::unique_ptr<TEventStartMessage> Start;
    std::unique_ptr<TEventEndMessage> End;
    std::unique_ptr<TEventMessage> Event;
  };

  static int NextSlot(int index) noexcept { return index == EventCacheSize - 1 ? 0 : index + 1; }
  // Under the queue lock: when there is room, `fill` fills the next slot
  // and the slot is queued; otherwise the message is dropped and counted.
  template <class TFill>
  void AddEvent(TFill&& fill);
  static TEventMessage& EventOf(TSlot& slot);
  // After a slot was sent: forgets the message and frees objects that
  // hold a lot of room.
  static void ReleaseSlot(TSlot& slot) noexcept;
  // Made on first use under the queue lock, then never changed.
  const TStartupMessage& GetStartupMessage();
  const TStartupMessage& GetStartupMessageLocked();
  // Sender side.
  bool IsMonitorActive();
  // Sends what is queued; whether there was anything.
  bool SendQueued();
  void SendOne(const TMonitorMessage& message);
  std::uint32_t Ticks() const noexcept { return static_cast<std::uint32_t>(FClock.NowMs()); }

  const IClock& FClock;
  mutable std::mutex FSettingsLock;
  std::string FCaption;
  std::string FHost;
  std::int32_t FPort = VeltraPort;
  std::uint32_t FReconnectTimeout = DefaultReconnectTimeout;
  std::uint32_t FSendTimeout = DefaultSendTimeout;
  std::atomic<bool> FIsDesigning{false};

  std::atomic<std::int32_t> FLastEventID{0};
  std::array<TSlot, EventCacheSize> FEventCache;
  std::atomic<int> FCacheHead{0};
  std::atomic<int> FCacheTail{0};
  std::unique_ptr<TStartupMessage> FStartupMessage;
  std::mutex FAddEventLock;
  AutoResetEvent FNewMesEvent;
  // What the send thread does: producers wake it when it sleeps, and when
  // it naps while the ring is half full.
  enum : int { SenderBusy, SenderNapping, SenderSleeping };
  std::atomic<int> FSenderState{SenderBusy};
  std::atomic<std::int64_t> FDroppedPending{0};  // not yet reported
  std::atomic<std::int64_t> FDroppedTotal{0};
  std::atomic<int> FConnectAttempts{0};
  std::atomic<bool> FAbort{false};
  // Clock time before which the failed tool is not tried again (0: none).
  std::atomic<std::uint64_t> FRetryAt{0};
  // Used by the send thread only (and interrupted by destruction).
  std::unique_ptr<TSocketMessagePacker> FPacker;
  std::unique_ptr<TEventSendThread> FSendThread;  // under FAddEventLock while it is made
};

// The process-wide client, made on the first call. Holders keep it alive;
// the last one to let go stops its thread.
std::shared_ptr<TVeltra> GetVeltra();

}  // namespace lumo
