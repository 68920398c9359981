// A monitor-tool receiver for tests: listens on 127.0.0.1, accepts the
// monitor client's connections and decodes what they send with the real
// stream decoder, keeping every byte and every message in arrival order. It
// can hold back reading (a tool that stops reading) and can listen on a port
// chosen before it exists (a tool that comes up late).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/veltra/VeltraMessages.h>

namespace lumo::test {

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
int FreeLoopbackPort();

class MonitorReceiver {
 public:
  struct TReceived {
    int Connection;  // 1 for the first accepted connection
    std::shared_ptr<TMonitorMessage> Message;
  };

  // Listens on `port` (0: an ephemeral one). With `reading` false accepted
  // connections are not read until StartReading.
  explicit MonitorReceiver(int port = 0, bool reading = true);
  MonitorReceiver(const MonitorReceiver&) = delete;
  MonitorReceiver& operator=(const MonitorReceiver&) = delete;
  ~MonitorReceiver();

  int Port() const noexcept { return FPort; }
  void StartReading();
  void Stop();

  int Accepted() const noexcept { return FAccepted.load(); }
  // Connections the client has closed.
  int Closed() const noexcept { return FClosed.load(); }
  std::vector<TReceived> Messages() const;
  // Messages other than pings.
  std::vector<TReceived> Events() const;
  // Every byte received, all connections together.
  std::string Bytes() const;
  std::vector<std::string> Errors() const;
  // Waits until `count` messages other than pings arrived (false after the
  // patience deadline).
  bool WaitForEvents(std::size_t count) const;

 private:
  void AcceptLoop();
  void ReadLoop(int fd, int connection);

  int FListenFd = -1;
  int FStopPipe[2] = {-1, -1};
  int FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<int> FClosed{0};
  std::atomic<bool> FStopped{false};
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FReading;
  std::vector<TReceived> FMessages;
  std::string FBytes;
  std::vector<std::string> FErrors;
  std::vector<std::thread> FReaders;
  std::thread FAcceptThread;
};

}  // namespace lumo::test
