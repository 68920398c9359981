/*
 * Queues monitor events from any thread in a fixed ring of slots, and one background thread writes
 * them as messages over TCP to a monitoring tool. Producers fill the slot at FCacheTail under
 * FAddEventLock through AddEvent. Only the send thread advances FCacheHead, in SendQueued, and it
 * hands each message to SendOne. SendOne pings or opens the connection through
 * TSocketMessagePacker, which writes fields big-endian into a growing buffer and sends one batch
 * per pass. FSenderState lets producers wake the thread only when it sleeps, or when it naps while
 * the ring is half full. After a failed connection, FRetryAt lets Saturated tell producers to drop
 * early.
 */
#include <lumokit/veltra/VeltraClient.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <lumokit/core/CodePages.h>
#include <lumokit/core/Format.h>

namespace lumo {

namespace {

// Taken once: getpid is a system call, and a message needs it every time.
std::int32_t ProcessId() noexcept {
  static const auto pid = static_cast<std::int32_t>(::getpid());
  return pid;
}

// The program as its command line names it, else the executable's file.
std::string ProgramPath() {
  // /proc/self/cmdline holds the arguments separated by NUL bytes, so reading up to the first NUL
  // gives the first argument.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (cmdline) std::getline(cmdline, first, '\0');
  if (!first.empty()) return first;
  char path[4096];
  // readlink does not add a terminator, so one byte is kept spare and the returned length builds
  // the string; on failure the result is an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The default clock's time, read from the kernel's coarse clock (the same
// time line, a few milliseconds behind, at a quarter of the cost): good
// enough to tell whether a reconnect wait is over, which every dropped
// event asks.
std::uint64_t CoarseMs(const IClock& clock) noexcept {
  // A clock other than the default one, such as a test's, is read itself, because the kernel's
  // coarse clock would not match its time.
  if (&clock != &DefaultClock()) return clock.NowMs();
  timespec t{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return clock.NowMs();
  // For example, 12 s and 345,678,901 ns give 12,345 ms.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

bool IsEventOfType(const TMonitorMessage& message, std::int32_t eventType) noexcept {
  // The cast gives null for messages that are not TEventMessage, so start, end and start-up
  // messages never match.
  const auto* event = dynamic_cast<const TEventMessage*>(&message);
  return event && event->EventType == eventType;
}

}  // namespace

// ---- TSocketMessagePacker ----------------------------------------------------------------------

TSocketMessagePacker::TSocketMessagePacker(const IClock& clock)
    : FClock(clock), FKxVioTcp(std::make_unique<TKxVioTcp>("", 0)), FBuffer(BUF_SIZE) {}

TSocketMessagePacker::~TSocketMessagePacker() { Close(); }

std::uint32_t TSocketMessagePacker::WaitLeft() const noexcept {
  // An empty host and port 0 mean localhost and VeltraPort, the same defaults Open uses, so the
  // comparison below sees the address that was tried.
  const std::string_view host = FHost.empty() ? std::string_view("localhost") : std::string_view(FHost);
  const std::int32_t port = FPort == 0 ? VeltraPort : FPort;
  // The wait applies to the tool that failed; another one is tried at once.
  if (!FLastConnectFailed || host != FKxVioTcp->Host() || port != FKxVioTcp->Port()) return 0;
  // With a failure at tick 1000, a time of 1300 and a 500 ms time-out, 200 ms remain; once 500 ms
  // or more have passed, the result is 0.
  const std::uint32_t passed = TickDiff32(FLastConnectTime, static_cast<std::uint32_t>(FClock.NowMs()));
  return passed < FReconnectTimeout ? FReconnectTimeout - passed : 0;
}

void TSocketMessagePacker::Fail() noexcept {
  Close();
  FLastConnectFailed = true;
  FLastConnectTime = static_cast<std::uint32_t>(FClock.NowMs());
}

bool TSocketMessagePacker::Open() {
  // Taken before the attempt, so that after a failure the wait runs from when the attempt began,
  // not from when a slow connect gave up.
  const auto now = static_cast<std::uint32_t>(FClock.NowMs());
  const std::string host = FHost.empty() ? "localhost" : FHost;
  const std::int32_t port = FPort == 0 ? VeltraPort : FPort;
  if (WaitLeft() > 0) return false;
  Close();
  try {
    ++FConnectAttempts;
    FKxVioTcp->SetHost(host);
    FKxVioTcp->SetPort(port);
    // The transport takes whole seconds, so the send time-out is rounded up to at least one: 2500
    // ms gives 3 s, and 0 gives 1 s.
    FKxVioTcp->SetConnectionTimeout(static_cast<std::int32_t>(std::max<std::uint32_t>(1, (FSendTimeout + 999) / 1000)));
    FKxVioTcp->Connect();
    // The send time-out in milliseconds, finer than the transport's seconds.
    timeval tv{};
    // For example, 2500 ms gives 2 s and 500,000 µs; 0 gives a zero timeval, which SO_SNDTIMEO
    // treats as no limit.
    tv.tv_sec = static_cast<time_t>(FSendTimeout / 1000);
    tv.tv_usec = static_cast<suseconds_t>((FSendTimeout % 1000) * 1000);
    ::setsockopt(FKxVioTcp->GetSocket(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      // Published under the lock that Interrupt takes, so another thread shuts down only the
      // socket this connection owns.
      std::lock_guard<std::mutex> lock(FSocketLock);
      FSocket = FKxVioTcp->GetSocket();
    }
    FLastConnectFailed = false;
    return true;
  } catch (const SocketException&) {
    Fail();
    // Fail stamped the current time; this puts back the time from before the attempt.
    FLastConnectTime = now;
    return false;
  }
}

void TSocketMessagePacker::Close() noexcept {
  std::lock_guard<std::mutex> lock(FSocketLock);
  // Cleared under the lock first, so an Interrupt racing with Close never acts on a descriptor
  // number the system may hand out again.
  FSocket = -1;
  FKxVioTcp->Close();
  FBufferOffset = 0;  // what was not sent is lost with the connection
}

void TSocketMessagePacker::Interrupt() noexcept {
  std::lock_guard<std::mutex> lock(FSocketLock);
  // shutdown, unlike close, keeps the descriptor valid while it makes a blocked send return at
  // once.
  if (FSocket != -1) ::shutdown(FSocket, SHUT_RDWR);
}

bool TSocketMessagePacker::CheckActive() {
  if (!IsActive()) return false;
  // Outside a batch the ping is written alone; inside one, it joins the batch's buffer and leaves
  // with it.
  if (!FBatching) ClearBuffer();
  try {
    WriteInteger(MT_PING);
    if (!FBatching) Flush();
  } catch (const SocketException&) {
    Fail();
  }
  // Inside a batch the ping may still be buffered, so the answer shows the connection as the last
  // real write left it.
  return IsActive();
}

void TSocketMessagePacker::BeginBatch() noexcept {
  ClearBuffer();
  FBatching = true;
}

void TSocketMessagePacker::EndBatch() {
  // Batching is turned off before the flush, so a failure still leaves the packer writing one
  // message at a time.
  FBatching = false;
  try {
    Flush();
  } catch (const SocketException&) {
    Fail();
  }
}

void TSocketMessagePacker::CheckAndRealloc(std::size_t count) {
  // The buffer grows to the larger of what is needed and twice its size, capped at MAX_BUF_SIZE;
  // with size 4096, offset 4000 and count 200 it becomes 8192.
  if (FBuffer.size() - FBufferOffset < count && FBuffer.size() < MAX_BUF_SIZE)
    FBuffer.resize(std::min(std::max(FBufferOffset + count, 2 * FBuffer.size()), MAX_BUF_SIZE));
  // At the cap, the buffer is flushed instead; afterwards the offset is 0 and the whole buffer is
  // free.
  if (FBuffer.size() - FBufferOffset < count) Flush();
}

void TSocketMessagePacker::Flush() {
  std::size_t done = 0;
  while (done < FBufferOffset) {
    // WriteNoWait gets the start offset and the length, and returns the bytes sent; a closed
    // transport counts as nothing sent.
    const std::size_t n = IsActive() ? FKxVioTcp->WriteNoWait(FBuffer.data(), done, FBufferOffset - done) : 0;
    if (n == 0) {
      // The buffer is emptied before the throw, so partly sent bytes never start the next
      // connection's stream.
      FBufferOffset = 0;
      throw SocketException(FKxVioTcp->LastError().empty() ? std::string("Invalid socket")
                                                             : FKxVioTcp->LastError());
    }
    done += n;
  }
  FBufferOffset = 0;
}

void TSocketMessagePacker::WriteMessage(const TMonitorMessage& message) {
  if (!FBatching) ClearBuffer();
  try {
    // WriteMonitorMessage calls back into this packer's WriteByte, WriteInteger and WriteString.
    WriteMonitorMessage(*this, message);
    if (!FBatching) Flush();
  } catch (const SocketException&) {
    // Fail closes and stamps the time, so the message is lost and the reconnect time-out holds the
    // tool back.
    Fail();
  }
}

void TSocketMessagePacker::WriteByte(std::uint8_t value) {
  CheckAndRealloc(1);
  FBuffer[FBufferOffset++] = value;
}

void TSocketMessagePacker::WriteInteger(std::int32_t value) {
  CheckAndRealloc(4);
  const auto u = static_cast<std::uint32_t>(value);
  // Big-endian: 0x01020304 goes out as 01 02 03 04, and a negative value goes out as its
  // two's-complement bits.
  FBuffer[FBufferOffset++] = static_cast<std::uint8_t>(u >> 24);
  FBuffer[FBufferOffset++] = static_cast<std::uint8_t>(u >> 16);
  FBuffer[FBufferOffset++] = static_cast<std::uint8_t>(u >> 8);
  FBuffer[FBufferOffset++] = static_cast<std::uint8_t>(u);
}

void TSocketMessagePacker::WriteString(std::string_view value) {
  std::string converted;
  // 65001 is the UTF-8 code page; under any other default code page the text is converted to UTF-8
  // first.
  if (ResolveCodePage(DefaultCodePage()) != 65001) {
    converted = AnsiToUtf8(value);
    value = converted;
  }
  // The length prefix counts bytes after conversion, not characters.
  WriteInteger(static_cast<std::int32_t>(value.size()));
  while (!value.empty()) {
    // CheckAndRealloc may flush instead of growing, so each round copies only what fits; a string
    // longer than the capped buffer leaves in buffer-sized pieces.
    CheckAndRealloc(value.size());
    const std::size_t n = std::min(value.size(), FBuffer.size() - FBufferOffset);
    std::memcpy(FBuffer.data() + FBufferOffset, value.data(), n);
    FBufferOffset += n;
    value.remove_prefix(n);
  }
}

// ---- TEventSendThread ----------------------------------------------------------------------------

TEventSendThread::TEventSendThread(TVeltra& veltra) : FVeltra(veltra), FThread([this] { Execute(); }) {}

TEventSendThread::~TEventSendThread() {
  // Terminate sets the event, so a sleeping thread wakes, sees the flag and drains the queue
  // before Join returns.
  Terminate();
  Join();
}

void TEventSendThread::Terminate() noexcept {
  FTerminated.store(true, std::memory_order_release);
  FVeltra.FNewMesEvent.SetEvent();
}

void TEventSendThread::Join() {
  if (FThread.joinable()) FThread.join();
}

void TEventSendThread::Execute() noexcept {
  // Starts as if the last pass sent nothing, so the first round sleeps until a producer signals.
  bool sent = false;
  for (;;) {
    if (sent) {
      // A stream of events: nap, and let producers queue without waking
      // the thread (unless the ring fills up; see AddEvent).
      FVeltra.FSenderState.store(TVeltra::SenderNapping, std::memory_order_seq_cst);
      // The wait ends after NapMs, or earlier when a producer that sees a half-full ring sets the
      // event.
      if (!Terminated()) FVeltra.FNewMesEvent.WaitFor(TVeltra::NapMs);
    } else {
      // Producers wake the thread only while it sleeps; the queue is
      // checked after the state is set, so no message is missed.
      FVeltra.FSenderState.store(TVeltra::SenderSleeping, std::memory_order_seq_cst);
      // This seq_cst check pairs with the seq_cst tail store in AddEvent: either the producer sees
      // Sleeping and signals, or this check sees its message.
      if (FVeltra.QueueEmptySeqCst() && !Terminated()) {
        FVeltra.FNewMesEvent.WaitFor(-1);
        // Marked busy before the gather sleep, so producers during the burst do not signal again.
        FVeltra.FSenderState.store(TVeltra::SenderBusy, std::memory_order_seq_cst);
        // Let a burst gather, so that it leaves in few writes.
        if (!Terminated()) Sleep(TVeltra::GatherMs);
      }
    }
    FVeltra.FSenderState.store(TVeltra::SenderBusy, std::memory_order_seq_cst);
    sent = FVeltra.SendQueued();
    FConnectEvent.SetEvent();
    // The thread leaves only when asked and the queue is empty, so queued messages still go out,
    // or are only released once FAbort is set.
    if (Terminated() && FVeltra.QueueEmptySeqCst()) break;
  }
  FConnectEvent.SetEvent();
  // This releases the destructor's WaitForEnd.
  FEndEvent.SetEvent();
}

// ---- TVeltra -----------------------------------------------------------------------------------

TVeltra::TVeltra(const IClock& clock) : FClock(clock), FPacker(std::make_unique<TSocketMessagePacker>(clock)) {}

TVeltra::~TVeltra() {
  std::unique_ptr<TEventSendThread> thread;
  {
    // Taken under the producers' lock, so an AddEvent running now cannot create a new thread after
    // this.
    std::lock_guard<std::mutex> lock(FAddEventLock);
    thread = std::move(FSendThread);
  }
  if (thread) {
    thread->Terminate();
    if (!thread->WaitForEnd(ShutdownWaitMs)) {
      // After ShutdownWaitMs, FAbort makes SendQueued release slots without sending, and Interrupt
      // breaks a send blocked on a tool that does not read.
      FAbort.store(true, std::memory_order_release);
      FPacker->Interrupt();
    }
    thread->Join();
  }
}

std::string TVeltra::Caption() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FCaption;
}
void TVeltra::SetCaption(const std::string& value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FCaption = value;
}
std::string TVeltra::Host() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FHost;
}
void TVeltra::SetHost(const std::string& value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FHost = value;
  // Clearing FRetryAt lets Saturated accept events at once; the packer's wait compares host and
  // port, so the new address is tried immediately.
  FRetryAt.store(0, std::memory_order_relaxed);  // another tool may be there
}
std::int32_t TVeltra::Port() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FPort;
}
void TVeltra::SetPort(std::int32_t value) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FPort = value;
  FRetryAt.store(0, std::memory_order_relaxed);
}
std::uint32_t TVeltra::ReconnectTimeout() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FReconnectTimeout;
}
void TVeltra::SetReconnectTimeout(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  // The packer picks this up only when IsMonitorActive next tries to connect.
  FReconnectTimeout = ms;
}
std::uint32_t TVeltra::SendTimeout() const {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  return FSendTimeout;
}
void TVeltra::SetSendTimeout(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(FSettingsLock);
  FSendTimeout = ms;
}

const TStartupMessage& TVeltra::GetStartupMessageLocked() {
  // Built once and kept; callers hold FAddEventLock, so two producers never both build it.
  if (!FStartupMessage) {
    auto message = std::make_unique<TStartupMessage>();
    message->ProcessId = ProcessId();
    message->EventType = ET_APPSTARTED;
    message->Description = Format("%s monitoring is started", {Caption()});
    message->ExeName = ProgramPath();
    FStartupMessage = std::move(message);
  }
  return *FStartupMessage;
}

const TStartupMessage& TVeltra::GetStartupMessage() {
  std::lock_guard<std::mutex> lock(FAddEventLock);
  return GetStartupMessageLocked();
}

TEventMessage& TVeltra::EventOf(TSlot& slot) {
  // Reuses the slot's event object, which keeps the string room left by earlier use.
  if (!slot.Event) slot.Event = std::make_unique<TEventMessage>();
  slot.Message = slot.Event.get();
  return *slot.Event;
}

void TVeltra::ReleaseSlot(TSlot& slot) noexcept {
  // A slot that carried a large statement or many parameters does not keep
  // that room for ever.
  constexpr std::size_t Large = 16 * 1024;
  const auto paramBytes = [](const std::vector<TMsgSQLParam>& params) {
    std::size_t n = params.capacity() * sizeof(TMsgSQLParam);
    for (const TMsgSQLParam& p : params) n += p.Value.capacity() + p.Name.capacity();
    return n;
  };
  if (slot.Start) {
    const TEventStartMessage& m = *slot.Start;
    std::size_t n = m.SQL.capacity() + m.Description.capacity() + paramBytes(m.Params);
    for (const std::string& line : m.CallStack) n += line.capacity();
    // For example, a statement with 20,000 bytes of capacity frees the start object, and the
    // slot's next start message allocates a new one.
    if (n > Large) slot.Start.reset();
  }
  if (slot.End && slot.End->Description.capacity() + slot.End->ErrorText.capacity() + paramBytes(slot.End->Params) > Large)
    slot.End.reset();
  if (slot.Event && slot.Event->Description.capacity() > Large) slot.Event.reset();
  // Clearing these marks the slot as empty, so a reused slot never carries a stale message.
  slot.Message = nullptr;
  slot.Startup = false;
}

template <class TFill>
void TVeltra::AddEvent(TFill&& fill) {
  std::lock_guard<std::mutex> lock(FAddEventLock);
  int tail = FCacheTail.load(std::memory_order_relaxed);
  const int head = FCacheHead.load(std::memory_order_acquire);
  // One slot is always kept unused, so head == tail means empty; with 1001 slots, head 5 and tail
  // 4 give 0 free (full), and head 0 and tail 0 give 1000.
  const int free = (head - tail - 1 + EventCacheSize) % EventCacheSize;
  const std::int64_t pending = FDroppedPending.load(std::memory_order_relaxed);
  // With drops pending, two slots are needed, one for the notice and one for the message;
  // otherwise this message joins the count.
  if (free == 0 || (pending > 0 && free < 2)) {
    FDroppedPending.fetch_add(1, std::memory_order_relaxed);
    FDroppedTotal.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (pending > 0) {
    TEventMessage& notice = EventOf(FEventCache[tail]);
    notice.ProcessId = ProcessId();
    notice.EventType = ET_MISC;
    // exchange takes and resets the count in one step, so a DropEvent racing with it is reported
    // now or in the next notice, never twice.
    notice.Description = Format("%d monitor event(s) dropped", {FDroppedPending.exchange(0)});
    tail = NextSlot(tail);
  }
  fill(FEventCache[tail]);
  tail = NextSlot(tail);
  FCacheTail.store(tail, std::memory_order_seq_cst);
  // One producer wakes a sleeping thread, or a napping one once the ring is
  // half full; the state goes to busy so that the others do not call too.
  int state = FSenderState.load(std::memory_order_seq_cst);
  // A napping thread with the ring under half full is treated as busy and gets no signal: with
  // 1001 slots, 300 queued stays quiet and 500 wakes it.
  if (state == SenderNapping && (tail - head + EventCacheSize) % EventCacheSize < EventCacheSize / 2)
    state = SenderBusy;
  // Only the producer whose compare_exchange wins the change to busy sets the event.
  if (state != SenderBusy && FSenderState.compare_exchange_strong(state, SenderBusy, std::memory_order_seq_cst))
    FNewMesEvent.SetEvent();
  // The thread starts with the first queued message, under the lock, so only one is ever made.
  if (!FSendThread) FSendThread = std::make_unique<TEventSendThread>(*this);
}

void TVeltra::Startup() {
  // The slot holds only a flag; the message is the shared start-up object, built here under the
  // lock.
  AddEvent([this](TSlot& slot) {
    GetStartupMessageLocked();
    slot.Startup = true;
  });
}

bool TVeltra::Saturated() const noexcept {
  const std::uint64_t retryAt = FRetryAt.load(std::memory_order_relaxed);
  if (retryAt != 0 && CoarseMs(FClock) < retryAt) return true;
  const int head = FCacheHead.load(std::memory_order_relaxed);
  const int tail = FCacheTail.load(std::memory_order_relaxed);
  // Either condition means a message queued now would be dropped.
  return (head - tail - 1 + EventCacheSize) % EventCacheSize == 0;
}

std::uint32_t TVeltra::DropEvent(bool start) noexcept {
  FDroppedPending.fetch_add(1, std::memory_order_relaxed);
  FDroppedTotal.fetch_add(1, std::memory_order_relaxed);
  // A start event takes the identifier it would have had, one past the last; an end event gets 0.
  return start ? static_cast<std::uint32_t>(FLastEventID.fetch_add(1, std::memory_order_acq_rel) + 1) : 0;
}

void TVeltra::Finish() {
  std::string description = Format("%s monitoring is finished", {Caption()});
  // The lambda runs inside AddEvent, so capturing the description by reference and moving it into
  // the slot is sound.
  AddEvent([&description](TSlot& slot) {
    TEventMessage& m = EventOf(slot);
    m.ProcessId = ProcessId();
    m.EventType = ET_APPFINISHED;
    m.Description = std::move(description);
  });
}

std::uint32_t TVeltra::QueueEventStart(const TMonitorEvent& event) {
  // Taken before the queue lock, so identifiers follow call order, not queue order; fetch_add
  // returns the previous value, so the first identifier is 1.
  const auto id = static_cast<std::uint32_t>(FLastEventID.fetch_add(1, std::memory_order_acq_rel) + 1);
  AddEvent([this, &event, id](TSlot& slot) {
    if (!slot.Start) slot.Start = std::make_unique<TEventStartMessage>();
    TEventStartMessage& m = *slot.Start;
    // Copy assignments: the slot's strings keep their room from earlier use.
    m.ProcessId = ProcessId();
    m.EventType = event.EventType;
    m.Description = event.Description;
    m.StartTime = Ticks();
    m.EventID = static_cast<std::int32_t>(id);
    m.ObjectID = static_cast<std::int32_t>(event.ObjectID);
    m.ObjectName = event.ObjectName;
    m.ObjectType = event.ObjectType;
    m.ObjectTypeName = event.ObjectTypeName;
    m.ParentID = static_cast<std::int32_t>(event.ParentID);
    m.ParentName = event.ParentName;
    m.ParentType = event.ParentType;
    m.ParentTypeName = event.ParentTypeName;
    m.SQL = event.SQL;
    m.Params = event.Params;
    m.CallStack = event.CallStack;
    slot.Message = &m;
  });
  return id;
}

void TVeltra::SendEventEnd(const TMonitorEvent& event) {
  AddEvent([this, &event](TSlot& slot) {
    if (!slot.End) slot.End = std::make_unique<TEventEndMessage>();
    TEventEndMessage& m = *slot.End;
    m.ProcessId = ProcessId();
    m.EventType = event.EventType;
    m.Description = event.Description;
    m.EndTime = Ticks();
    // EventID 0 takes the last identifier issued, which is this event's own only if no other start
    // was issued since.
    m.EventID = event.EventID != 0 ? static_cast<std::int32_t>(event.EventID)
                                   : FLastEventID.load(std::memory_order_acquire);
    m.Failed = event.Failed ? 1 : 0;
    m.ErrorText = event.ErrorText;
    m.Params = event.Params;
    m.RowsAffected = event.RowsAffected;
    slot.Message = &m;
  });
}

// ---- the sender's side ------------------------------------------------------------------------------

bool TVeltra::IsMonitorActive() {
  // A live connection answers the ping, so changed settings apply only after the next failure or
  // close.
  if (FPacker->CheckActive()) return true;
  {
    std::lock_guard<std::mutex> lock(FSettingsLock);
    FPacker->SetHost(FHost);
    FPacker->SetPort(FPort);
    FPacker->SetReconnectTimeout(FReconnectTimeout);
    FPacker->SetSendTimeout(FSendTimeout);
  }
  const int before = FPacker->ConnectAttempts();
  const bool opened = FPacker->Open();
  // Only the difference between before and after is added, so the shared counter stays readable
  // from other threads.
  FConnectAttempts.fetch_add(FPacker->ConnectAttempts() - before, std::memory_order_relaxed);
  return opened;
}

void TVeltra::SendOne(const TMonitorMessage& message) {
  const bool wasConnected = FPacker->CheckActive();
  const bool finishing = IsEventOfType(message, ET_APPFINISHED);
  // The finishing message never opens a connection; when none is live, it is dropped.
  const bool usable = finishing ? wasConnected : IsMonitorActive();
  if (!usable) return;
  // A new connection first gets the start-up message, unless the message is that one.
  if (!wasConnected && !IsEventOfType(message, ET_APPSTARTED)) FPacker->WriteMessage(GetStartupMessage());
  FPacker->WriteMessage(message);
  if (finishing) {
    // The batch is flushed before the close, and a new batch begins so the rest of the pass stays
    // batched on the next connection.
    FPacker->EndBatch();
    FPacker->Close();
    FPacker->BeginBatch();
  }
}

bool TVeltra::SendQueued() {
  int head = FCacheHead.load(std::memory_order_relaxed);
  // Recorded before sending, so the caller knows the pass had work and naps instead of sleeping.
  const bool any = head != FCacheTail.load(std::memory_order_acquire);
  // Pings and messages of one pass go out in as few writes as the buffer
  // allows; the bytes on the stream are the same.
  FPacker->BeginBatch();
  // The tail is read again each round, so messages queued during the pass leave in it too.
  while (head != FCacheTail.load(std::memory_order_acquire)) {
    TSlot& slot = FEventCache[head];
    if (!FAbort.load(std::memory_order_acquire)) {
      try {
        if (slot.Startup)
          SendOne(GetStartupMessage());
        else if (slot.Message)
          SendOne(*slot.Message);
      } catch (...) {
        // A failure other than the socket's (no memory, a socket option):
        // the message is lost, the sender goes on.
        FPacker->Close();
      }
    }
    // The head advances only after the slot is released, so producers never fill a slot the sender
    // is still reading.
    ReleaseSlot(slot);
    head = NextSlot(head);
    FCacheHead.store(head, std::memory_order_seq_cst);
  }
  FPacker->EndBatch();
  // While the tool is held back after a failure, producers drop at once.
  const std::uint32_t wait = FPacker->IsActive() ? 0 : FPacker->WaitLeft();
  // For example, a clock time of 10,000 ms with 1,500 ms left gives 11,500; a live connection, or
  // no wait left, stores 0.
  FRetryAt.store(wait > 0 ? FClock.NowMs() + wait : 0, std::memory_order_relaxed);
  return any;
}

std::shared_ptr<TVeltra> GetVeltra() {
  // Made once on the first call, and thread-safe by the rules for function-local statics; this
  // static keeps a reference until the program exits.
  static const std::shared_ptr<TVeltra> instance = std::make_shared<TVeltra>();
  return instance;
}

}  // namespace lumo
