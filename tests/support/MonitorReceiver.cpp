/*
 * Plays the receiving monitor tool on 127.0.0.1. The constructor binds and listens, then starts an
 * accept thread. Each accepted connection gets a reader thread that waits until reading is
 * allowed, then polls its socket together with a stop pipe. Under FLock the reader appends raw
 * bytes, feeds them to its own decoder, records each decoded message with its connection number
 * and notifies FChanged. Stop writes to the pipe to wake every poll, then joins all threads. The
 * accessors return copies taken under the lock.
 */
#include "support/MonitorReceiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/Wait.h"

namespace lumo::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Binds to port 0 to learn a free port, then closes the socket, so another process may take the
// port before it is used.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

MonitorReceiver::MonitorReceiver(int port, bool reading) : FReading(reading) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  socklen_t len = sizeof addr;
  if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 || ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(FStopPipe, O_CLOEXEC) != 0) {
    // The destructor does not run when the constructor throws, so the listening socket is closed
    // here.
    if (FListenFd >= 0) ::close(FListenFd);
    throw std::runtime_error("cannot listen for the monitor client");
  }
  FPort = ntohs(addr.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

MonitorReceiver::~MonitorReceiver() {
  Stop();
  ::close(FStopPipe[0]);
  ::close(FStopPipe[1]);
}

void MonitorReceiver::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Setting the flag under the lock means a reader that has just checked its wait predicate
    // cannot miss the notify below. A second Stop returns at once.
    if (FStopped.exchange(true)) return;
  }
  (void)!::write(FStopPipe[1], "x", 1);
  FChanged.notify_all();
  // The accept thread is joined first so no new reader threads are added. The readers are then
  // moved out under the lock and joined outside it, because they take FLock themselves.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(FLock);
    readers.swap(FReaders);
  }
  for (std::thread& t : readers) t.join();
  ::close(FListenFd);
}

void MonitorReceiver::StartReading() {
  std::lock_guard<std::mutex> lock(FLock);
  FReading = true;
  FChanged.notify_all();
}

void MonitorReceiver::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are numbered from 1 in accept order.
    const int connection = ++FAccepted;
    std::lock_guard<std::mutex> lock(FLock);
    FReaders.emplace_back([this, fd, connection] { ReadLoop(fd, connection); });
  }
}

void MonitorReceiver::ReadLoop(int fd, int connection) {
  {
    std::unique_lock<std::mutex> lock(FLock);
    // Until StartReading or Stop, sent bytes stay in the socket's buffer, as with a tool that has
    // stopped reading.
    FChanged.wait(lock, [this] { return FReading || FStopped.load(); });
  }
  TMonitorStreamDecoder decoder;
  char buffer[65536];
  while (!FStopped.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 (orderly close) or an error counts the connection as closed.
    if (n <= 0) {
      ++FClosed;
      FChanged.notify_all();
      break;
    }
    std::lock_guard<std::mutex> lock(FLock);
    FBytes.append(buffer, static_cast<std::size_t>(n));
    try {
      for (auto& m : decoder.Feed(std::string_view(buffer, static_cast<std::size_t>(n))))
        FMessages.push_back({connection, std::shared_ptr<TMonitorMessage>(std::move(m))});
    } catch (const std::exception& e) {
      // A decode error is kept for the test, and that connection is no longer read.
      FErrors.push_back(e.what());
      break;
    }
    FChanged.notify_all();
  }
  ::close(fd);
}

std::vector<MonitorReceiver::TReceived> MonitorReceiver::Messages() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMessages;
}

std::vector<MonitorReceiver::TReceived> MonitorReceiver::Events() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TReceived> events;
  for (const TReceived& r : FMessages)
    if (r.Message->MessageType != MT_PING) events.push_back(r);
  return events;
}

std::string MonitorReceiver::Bytes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FBytes;
}

std::vector<std::string> MonitorReceiver::Errors() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FErrors;
}

bool MonitorReceiver::WaitForEvents(std::size_t count) const {
  // WaitUntil re-checks the copy of the non-ping messages until at least count have arrived.
  return WaitUntil([&] { return Events().size() >= count; });
}

}  // namespace lumo::test
