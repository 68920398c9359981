// An in-process relay script for the HTTP tunnel's tests: it speaks the
// relay protocol over HTTP on the loopback interface without any database
// behind it. Writes are collected, reads answer with bytes the test queued,
// and Override lets a test answer any request with a reply of its own (short
// replies, "ER:", unknown flags, redirections, stalls). With proxy
// credentials set it also plays the proxy that demands them (407 without).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lumokit/core/SyncObjs.h>
#include "support/HttpTestSupport.h"
#include "support/LoopbackServer.h"

namespace lumo::test {

class FakeRelay {
 public:
  struct Settings {
    int RelayId = 5;
    int LeaseSeconds = 60;
    std::string User, Password;            // Basic credentials required when set
    std::string ProxyUser, ProxyPassword;  // proxy credentials required when set
  };
  // A reply of the test's own (a whole HTTP response), or nullopt for the
  // relay's usual answer.
  using OverrideFn = std::function<std::optional<std::string>(const HttpRequest&, LoopbackConnection&)>;

  explicit FakeRelay(Settings settings);
  FakeRelay() : FakeRelay(Settings()) {}
  ~FakeRelay();

  int Port() const { return FServer.Port(); }
  // "http://127.0.0.1:<port>/relay.php"
  std::string Url() const;
  void SetOverride(OverrideFn fn);
  // One read reply carries these bytes.
  void QueueRead(std::string bytes);
  // Everything the client wrote, and the size of each write request.
  std::string Written() const;
  std::vector<std::size_t> WriteSizes() const;
  std::vector<HttpRequest> Requests() const;
  // Requests with that command ("c", "t", "r", "w", "l", "x").
  int Count(const std::string& command) const;
  // A lease request arrived while a read was being answered.
  bool LeaseDuringRead() const { return FLeaseDuringRead.load(); }
  void Stop();

  // The "a" key of a request (also from a proxy's absolute target).
  static std::string CommandOf(const HttpRequest& r);

 private:
  void Serve(LoopbackConnection& c);
  std::string Answer(const HttpRequest& r, LoopbackConnection& c);

  Settings FSettings;
  mutable std::mutex FLock;
  OverrideFn FOverride;
  std::deque<std::string> FReads;
  std::string FWritten;
  std::vector<std::size_t> FWriteSizes;
  std::vector<HttpRequest> FRequests;
  std::atomic<int> FReadsInFlight{0};
  std::atomic<bool> FLeaseDuringRead{false};
  ManualResetEvent FClosed;
  ManualResetEvent FReadQueued;
  LoopbackServer FServer;
};

}  // namespace lumo::test
