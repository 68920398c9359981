// lumo-monitor's I/O: listens where the monitor clients send, accepts any
// number of them, reads each connection through its own stream decoder and
// hands the messages to the printer, one poll loop in one thread. A
// connection whose bytes cannot be a message stream is reported on standard
// error and dropped; the others go on. Run ends when Stop is called (from a
// signal handler: it only writes to a pipe) and returns the exit status.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include "EventPrinter.h"

namespace lumo::tool {

class TMonitorListener {
 public:
  // Listens on `address`:`port` (port -1: the monitor client's default, or a
  // free port when binding that one is not permitted). EListenError when
  // it cannot listen.
  TMonitorListener(const std::string& address, int port);
  ~TMonitorListener();
  TMonitorListener(const TMonitorListener&) = delete;
  TMonitorListener& operator=(const TMonitorListener&) = delete;

  int Port() const noexcept { return FPort; }
  // Prints events to `out` until stopped; 0, or 1 when `out` fails.
  int Run(TEventPrinter& printer, std::FILE* out, std::FILE* err);
  // Async-signal-safe.
  void Stop() noexcept;

 private:
  int FListenFd = -1;
  int FStopPipe[2] = {-1, -1};
  int FPort = 0;
};

class EListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace lumo::tool
