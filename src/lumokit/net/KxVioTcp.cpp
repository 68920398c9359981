/*
 * Implements the TCP transport declared in KxVioTcp.h on POSIX sockets. Connect validates the
 * port, resolves the host, then tries each address with a non-blocking connect that polls against
 * one shared deadline; the first success is switched back to blocking mode and given its options,
 * and any failure closes the socket. The read, write and wait calls all work on the descriptor FSd
 * and report failures through FLastError and FLastErrorCode, which each call clears first. Connect
 * must only be called while no socket is open.
 */
#include <lumokit/net/KxVioTcp.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <lumokit/core/Format.h>

namespace lumo {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// The templates take the host, the system's reason text and the code twice (decimal, then
// hexadecimal), in the order each format lists them.
constexpr const char* kUnknownHost = "Unknown host '%s'\r\nSocket Error Code: %d($%X)";
constexpr const char* kCannotCreate = "Cannot create TCP/IP socket:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* kCannotConnect =
    "Cannot connect to server on host '%s':\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* kConnectTimedOut = "Cannot connect to server on host '%s': Connection timed out";
constexpr const char* kWriteInvalidSocket = "Error on data writing to the connection: Invalid socket";
constexpr const char* kWaitError = "Error on data waiting from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)";
constexpr const char* kCannotChangeHost = "Cannot change host for the active connection";
constexpr const char* kCannotChangePort = "Cannot change port for the active connection";

constexpr int kKeepAliveIdle = 15;     // seconds before the first probe
constexpr int kKeepAliveInterval = 1;  // seconds between probes

// Frees the getaddrinfo list on every way out of InternalConnect, including the throws.
struct AddrInfoFree {
  void operator()(addrinfo* p) const noexcept { ::freeaddrinfo(p); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Closes a descriptor unless it is released.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : FFd(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const noexcept { return FFd; }
  // Hands the descriptor over and leaves -1 behind, so the destructor no longer closes it;
  // InternalConnect calls this only once an address has connected.
  int Release() noexcept { return std::exchange(FFd, -1); }

 private:
  int FFd;
};

// Milliseconds left until `deadline` for poll: -1 without a deadline,
// rounded up, at most INT_MAX.
int PollTimeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps poll from waking just before the deadline: with 1.2 ms left it waits 2 ms,
  // not 1. When the deadline has passed, the value is 0 and poll returns at once.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// poll on one descriptor until an event or the deadline, retrying on EINTR
// with the time that is left. Returns poll's result (errno set on -1).
int PollUntil(int fd, short events, const Deadline& deadline, short& revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = PollTimeout(deadline);
    const int rc = ::poll(&p, 1, timeout);
    // The time-out is computed again from the deadline on each pass, so a signal does not lengthen
    // the total wait.
    if (rc < 0 && errno == EINTR) continue;
    // A long wait is split into INT_MAX-millisecond slices.
    if (rc == 0 && deadline && Clock::now() < *deadline) continue;
    revents = p.revents;
    return rc;
  }
}

// Result of one connect attempt: 0 connected, an errno value, or kTimedOut.
constexpr int kTimedOut = -1;

// The socket is non-blocking, so connect normally fails at once with EINPROGRESS and the result
// only arrives through poll.
int ConnectOne(int fd, const sockaddr* addr, socklen_t len, const Deadline& deadline) {
  if (::connect(fd, addr, len) == 0) return 0;
  const int err = errno;
  // A non-blocking connect in progress (or interrupted, which goes on in the
  // background) is finished by waiting for writability; anything else failed.
  if (err != EINPROGRESS && err != EINTR) return err;
  short revents = 0;
  const int rc = PollUntil(fd, POLLOUT, deadline, revents);
  // PollUntil returns 0 only once the deadline has passed, so this is a real time-out.
  if (rc == 0) return kTimedOut;
  if (rc < 0) return errno;
  int soError = 0;
  socklen_t soLen = sizeof soError;
  // Writability is reported both on success and on failure; SO_ERROR tells them apart, with 0
  // meaning connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) return errno;
  return soError;
}

// getaddrinfo is called without a service, so the addresses it returns carry port 0. The copy
// through a typed struct sets the port without casting the pointer; families other than IPv4 and
// IPv6 are left as they are.
void SetPortInAddress(sockaddr* addr, std::uint16_t port) {
  if (addr->sa_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof a);
    a.sin_port = htons(port);
    std::memcpy(addr, &a, sizeof a);
  } else if (addr->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, addr, sizeof a);
    a.sin6_port = htons(port);
    std::memcpy(addr, &a, sizeof a);
  }
}

// A negative value is clamped to 0, which for these options means no time-out.
void SetTimeoutOption(int fd, int option, int seconds, const char* what) {
  timeval tv{};
  tv.tv_sec = std::max(seconds, 0);
  tv.tv_usec = 0;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) RaiseLastOSError(what);
}

}  // namespace

int TKxVioTcp::TransferErrorCode(int err) noexcept {
  return (err == EAGAIN || err == EWOULDBLOCK) ? ETIMEDOUT : err;
}

TKxVioTcp::TKxVioTcp() = default;

TKxVioTcp::TKxVioTcp(std::string hostname, int port) : FHostname(std::move(hostname)), FPort(port) {}

TKxVioTcp::~TKxVioTcp() { CloseSocket(); }

int TKxVioTcp::GetTimeout() const { return FReceiveTimeout; }

// The receive time-out reaches an open socket at once, while the connection time-out only takes
// effect at the next Connect.
void TKxVioTcp::SetTimeout(int Value) {
  SetReceiveTimeout(Value);
  FConnectionTimeout = Value;
}

int TKxVioTcp::GetSocket() const { return FSd; }

void TKxVioTcp::SetHost(const std::string& Value) {
  if (IsActive()) {
    // A code of 0 marks this as a usage error rather than a socket failure.
    FLastErrorCode = 0;
    throw SocketException(kCannotChangeHost);
  }
  FHostname = Value;
}

void TKxVioTcp::SetPort(int Value) {
  if (IsActive()) {
    FLastErrorCode = 0;
    throw SocketException(kCannotChangePort);
  }
  FPort = Value;
}

void TKxVioTcp::SetSendTimeout(int Value) {
  // An unchanged value skips the setsockopt call.
  if (Value == FSendTimeout) return;
  FSendTimeout = Value;
  if (IsActive()) ApplySendTimeout();
}

void TKxVioTcp::SetReceiveTimeout(int Value) {
  if (Value == FReceiveTimeout) return;
  FReceiveTimeout = Value;
  if (IsActive()) ApplyReceiveTimeout();
}

void TKxVioTcp::ApplyReceiveTimeout() {
  SetTimeoutOption(FSd, SO_RCVTIMEO, FReceiveTimeout, "Cannot set the receive time-out of the socket");
}

void TKxVioTcp::ApplySendTimeout() {
  if (FSendTimeout > 0)
    SetTimeoutOption(FSd, SO_SNDTIMEO, FSendTimeout, "Cannot set the send time-out of the socket");
}

void TKxVioTcp::Connect() {
  // Connecting twice without Close would leak the first descriptor.
  LUMO_ASSERT(FSd == -1);
  TKxVio::Connect();
  // The default host is stored, so Host() reports "localhost" afterwards.
  if (FHostname.empty()) FHostname = "localhost";
  ClearLastError();
  try {
    InternalConnect();
    ConfigureSocket();
  } catch (...) {
    // This also covers ConfigureSocket raising EOSError for a time-out option, so a failed Connect
    // never keeps a descriptor.
    CloseSocket();
    throw;
  }
}

void TKxVioTcp::InternalConnect() {
  // One deadline covers resolution and every address. With a time-out of 10, all attempts together
  // get 10 s.
  const Deadline deadline =
      FConnectionTimeout > 0 ? Deadline(Clock::now() + std::chrono::seconds(FConnectionTimeout))
                             : Deadline();

  if (FPort < 0 || FPort > 65535) {
    FLastErrorCode = EINVAL;
    FLastError = Format(kCannotConnect, {FHostname, SysErrorMessage(EINVAL), EINVAL, EINVAL});
    throw SocketException(FLastError);
  }

  // A numeric address is taken as it stands; only a name goes to the
  // resolver.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The first call only parses numeric addresses; EAI_NONAME means the text is a name, and the
  // second call sends it to the resolver.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(FHostname.c_str(), nullptr, &hints, &raw);
  if (rc == EAI_NONAME) {
    hints.ai_flags = 0;
    raw = nullptr;
    rc = ::getaddrinfo(FHostname.c_str(), nullptr, &hints, &raw);
  }
  AddrInfoList addresses(raw);
  if (rc != 0 || !addresses) {
    // With EAI_SYSTEM the cause is in errno; every other EAI_* value is itself reported as the
    // code.
    const int code = rc == EAI_SYSTEM ? errno : rc;
    FLastErrorCode = code;
    FLastError = Format(kUnknownHost, {FHostname, code, code});
    throw SocketException(FLastError);
  }

  for (addrinfo* ai = addresses.get(); ai; ai = ai->ai_next) {
    // Skips entries that lack an address or would overflow the sockaddr_storage copy.
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    FdGuard fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.Get() < 0) {
      // Another address family may still work (IPv6 may be disabled).
      const int err = errno;
      FLastErrorCode = err;
      FLastError = Format(kCannotCreate, {SysErrorMessage(err), err, err});
      continue;
    }
    sockaddr_storage addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    SetPortInAddress(reinterpret_cast<sockaddr*>(&addr), static_cast<std::uint16_t>(FPort));

    const int result = ConnectOne(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), ai->ai_addrlen, deadline);
    // The deadline is shared, so a time-out ends the whole Connect instead of moving on to the
    // next address.
    if (result == kTimedOut) {
      FLastErrorCode = ETIMEDOUT;
      FLastError = Format(kConnectTimedOut, {FHostname});
      throw SocketException(FLastError);
    }
    if (result != 0) {
      FLastErrorCode = result;
      FLastError = Format(kCannotConnect, {FHostname, SysErrorMessage(result), result, result});
      continue;
    }
    // Connected: reads and writes block (bounded by the socket time-outs).
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      const int err = errno;
      FLastErrorCode = err;
      FLastError = Format(kCannotConnect, {FHostname, SysErrorMessage(err), err, err});
      continue;
    }
    // Clears the errors left by addresses that failed earlier, so a successful Connect reports
    // none.
    ClearLastError();
    FSd = fd.Release();
    return;
  }
  throw SocketException(FLastError);
}

void TKxVioTcp::ConfigureSocket() {
  // Failures of these options are not fatal: the connection works without.
  const int on = 1;
  ::setsockopt(FSd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(FSd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(FSd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  ::setsockopt(FSd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  // The stored time-outs are applied to every new socket.
  ApplyReceiveTimeout();
  ApplySendTimeout();
}

void TKxVioTcp::CloseSocket() noexcept {
  // Idempotent: Close, a failed Connect and the destructor may all reach it.
  if (FSd == -1) return;
  ::shutdown(FSd, SHUT_RDWR);
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  ::close(FSd);
  FSd = -1;
}

void TKxVioTcp::Close() { CloseSocket(); }

void TKxVioTcp::Shutdown() noexcept {
  if (FSd != -1) ::shutdown(FSd, SHUT_RDWR);
}

std::size_t TKxVioTcp::ReadNoWait(void* buffer, std::size_t offset, std::size_t count) {
  ClearLastError();
  // A return of 0 means a zero count, end of stream or a failure; only LastError shows which one
  // it was.
  if (count == 0) return 0;
  std::byte* p = static_cast<std::byte*>(buffer) + offset;
  ssize_t n;
  do {
    n = ::recv(FSd, p, count, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int err = TransferErrorCode(errno);
  FLastErrorCode = err;
  FLastError = Format(ReadErrorFormat, {SysErrorMessage(err), err, err});
  return 0;
}

std::size_t TKxVioTcp::WriteNoWait(const void* buffer, std::size_t offset, std::size_t count) {
  ClearLastError();
  if (count == 0) return 0;
  const std::byte* p = static_cast<const std::byte*>(buffer) + offset;
  ssize_t n;
  do {
    n = ::send(FSd, p, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int err = TransferErrorCode(errno);
  FLastErrorCode = err;
  FLastError = Format(WriteErrorFormat, {SysErrorMessage(err), err, err});
  return 0;
}

std::size_t TKxVioTcp::Write(const void* buffer, std::size_t offset, std::size_t count) {
  // Without this check, send would run on descriptor -1.
  if (!IsActive()) {
    FLastErrorCode = 0;
    FLastError = kWriteInvalidSocket;
    return 0;
  }
  return TKxVio::Write(buffer, offset, count);
}

bool TKxVioTcp::WaitForData(int Timeout) {
  ClearLastError();
  // The lambda's bool return type only lets it sit in return statements; it always throws.
  auto fail = [this](int err) -> bool {
    FLastErrorCode = err;
    FLastError = Format(kWaitError, {SysErrorMessage(err), err, err});
    throw SocketException(FLastError);
  };
  if (!IsActive()) return fail(EBADF);
  // A negative Timeout waits without limit; 0 only checks and returns at once.
  const Deadline deadline = Timeout < 0 ? Deadline() : Deadline(Clock::now() + std::chrono::seconds(Timeout));
  short revents = 0;
  const int rc = PollUntil(FSd, POLLIN, deadline, revents);
  if (rc < 0) return fail(errno);
  // False means the deadline passed with nothing to read.
  if (rc == 0) return false;
  // POLLNVAL means FSd is not an open descriptor, which is treated like a closed socket.
  if (revents & POLLNVAL) return fail(EBADF);
  // End of stream and errors make the socket readable too: the next read
  // does not block and reports them.
  return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace lumo
