/*
 * Sets up a listening TCP socket and a self-pipe in the constructor; Run then waits on the stop
 * pipe, the listening socket and every accepted connection with one poll call per round. Each
 * accepted connection gets a source number and its own decoder. Received bytes go through that
 * decoder, and the printer turns the messages into output lines under the same source number. Stop
 * writes one byte to the pipe, which wakes poll and ends Run's loop. A connection is closed and
 * forgotten by the printer on end of stream, on a receive error, on a decoding error, and when Run
 * returns.
 */
#include "MonitorListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace lumo::tool {

namespace {

// One accepted connection: its socket and a decoder of its own, so bytes of different connections
// are never fed to the same decoder.
struct TClient {
  int Fd;
  TMonitorStreamDecoder Decoder;
};

// Binds a listening socket; -errno on failure.
int BindAndListen(const std::string& address, int port, int& boundPort) {
  // AF_UNSPEC lets both IPv4 and IPv6 candidates be tried. AI_PASSIVE makes an empty address mean
  // every local address. AI_NUMERICSERV matches the decimal service string built below.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &list) != 0) return -EINVAL;
  // Stays -EADDRNOTAVAIL when the list is empty or every socket call fails; otherwise it ends as
  // the errno of the last failed bind or listen.
  int result = -EADDRNOTAVAIL;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
      result = fd;
      break;
    }
    // errno is saved before close, so the close cannot overwrite it.
    result = -errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace

TMonitorListener::TMonitorListener(const std::string& address, int port) {
  int fd = BindAndListen(address, port < 0 ? VeltraPort : port, FPort);
  // Only the default port falls back: for example, port -1 tries VeltraPort, and on EACCES retries
  // with 0 for a free port. An explicit port that fails is an error.
  if (fd == -EACCES && port < 0) fd = BindAndListen(address, 0, FPort);
  if (fd < 0) {
    throw EListenError("cannot listen on " + address + ":" + std::to_string(port < 0 ? VeltraPort : port) + ": " +
                       std::strerror(-fd));
  }
  FListenFd = fd;
  // Non-blocking, so Stop's write never blocks inside a signal handler even when the pipe is full.
  // A full pipe already holds a pending byte, so Run stops anyway.
  if (::pipe2(FStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(FListenFd);
    throw EListenError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
}

TMonitorListener::~TMonitorListener() {
  ::close(FListenFd);
  ::close(FStopPipe[0]);
  ::close(FStopPipe[1]);
}

void TMonitorListener::Stop() noexcept {
  const char c = 'x';
  (void)!::write(FStopPipe[1], &c, 1);
}

int TMonitorListener::Run(TEventPrinter& printer, std::FILE* out, std::FILE* err) {
  // Source numbers start at 1 and are never reused within a run, so the printer's per-source state
  // cannot mix two connections.
  std::map<int, std::unique_ptr<TClient>> clients;  // by source number
  int nextSource = 0;
  int status = 0;
  char buffer[65536];
  // Closes the socket, has the printer forget the source and returns the iterator past the erased
  // entry, so the loops below can go on walking the map.
  const auto drop = [&](std::map<int, std::unique_ptr<TClient>>::iterator it) {
    ::close(it->second->Fd);
    printer.Forget(it->first);
    return clients.erase(it);
  };
  for (;;) {
    // Rebuilt every round: index 0 is the stop pipe, 1 is the listener, and 2 onward are the
    // clients in map order.
    std::vector<pollfd> fds = {{FStopPipe[0], POLLIN, 0}, {FListenFd, POLLIN, 0}};
    for (const auto& [source, c] : clients) fds.push_back({c->Fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(err, "lumo-monitor: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    // Any event on the pipe, an error included, ends the loop; the byte is left unread.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is ignored. A new client has the highest key and no pollfd in this round,
      // so the index walk skips it through the size check.
      if (fd >= 0) clients.emplace(++nextSource, std::make_unique<TClient>(TClient{fd, {}}));
    }
    std::size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      // Pairs pollfd entries with map entries by position. The fd comparison guards against an
      // entry that has no pollfd in this round.
      if (i >= fds.size() || fds[i].fd != it->second->Fd || !fds[i].revents) {
        ++it;
        continue;
      }
      const ssize_t n = ::recv(it->second->Fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        ++it;
        continue;
      }
      // 0 is an orderly close by the peer; a negative value other than EINTR is a receive error.
      // Both drop the connection.
      if (n <= 0) {
        it = drop(it);
        continue;
      }
      try {
        // One timestamp is shared by every message decoded from this recv. A throw from Feed or
        // Take drops only this connection.
        const auto now = std::chrono::system_clock::now();
        for (const auto& m : it->second->Decoder.Feed(std::string_view(buffer, static_cast<std::size_t>(n))))
          for (const std::string& line : printer.Take(it->first, *m, now)) std::fprintf(out, "%s\n", line.c_str());
        ++it;
      } catch (const std::exception& e) {
        std::fprintf(err, "lumo-monitor: connection %d dropped: %s\n", it->first, e.what());
        it = drop(it);
      }
    }
    // Flushed once per poll round; a failing output ends Run with status 1.
    if (std::fflush(out) != 0) {
      status = 1;
      break;
    }
  }
  // Every connection still open is closed and forgotten before returning.
  for (auto it = clients.begin(); it != clients.end();) it = drop(it);
  return status;
}

}  // namespace lumo::tool
