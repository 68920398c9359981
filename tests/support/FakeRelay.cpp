/*
 * Hands out one canned HTTP reply per loopback connection. The server calls Serve for each
 * connection: it reads one request, records it, checks proxy credentials and then server
 * credentials, offers the request to the test's override, and otherwise lets Answer reply by the
 * request's "a" command. Recorded requests, writes and queued reads are shared between connection
 * threads under FLock. Two events wake handlers that wait: FReadQueued for reads and FClosed for
 * held-open connections. Stop sets both events before stopping the server.
 */
#include "support/FakeRelay.h"

#include <lumokit/net/KxBase64.h>
#include "support/Wait.h"

namespace lumo::test {

FakeRelay::FakeRelay(Settings settings)
    : FSettings(std::move(settings)), FServer([this](LoopbackConnection& c) { Serve(c); }) {}

FakeRelay::~FakeRelay() { Stop(); }

void FakeRelay::Stop() {
  // Both events are set before the server stops, so a handler waiting in "c" or "r" wakes and
  // returns instead of sitting out its timeout.
  FClosed.SetEvent();
  FReadQueued.SetEvent();
  FServer.Stop();
}

std::string FakeRelay::Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/relay.php"; }

void FakeRelay::SetOverride(OverrideFn fn) {
  std::lock_guard<std::mutex> guard(FLock);
  FOverride = std::move(fn);
}

void FakeRelay::QueueRead(std::string bytes) {
  std::lock_guard<std::mutex> guard(FLock);
  FReads.push_back(std::move(bytes));
  FReadQueued.SetEvent();
}

std::string FakeRelay::Written() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWritten;
}

std::vector<std::size_t> FakeRelay::WriteSizes() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWriteSizes;
}

std::vector<HttpRequest> FakeRelay::Requests() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FRequests;
}

int FakeRelay::Count(const std::string& command) const {
  std::lock_guard<std::mutex> guard(FLock);
  int n = 0;
  for (const HttpRequest& r : FRequests) n += CommandOf(r) == command;
  return n;
}

// Every recorder and counter keys a request by this query value, so a request without "a" counts
// as command "".
std::string FakeRelay::CommandOf(const HttpRequest& r) { return r.Query("a"); }

void FakeRelay::Serve(LoopbackConnection& c) {
  HttpRequest r;
  if (!ReadHttpRequest(c, r)) return;
  // The override is copied under the lock and called outside it, so an override that stalls or
  // sends on the connection never blocks other requests.
  OverrideFn override;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRequests.push_back(r);
    override = FOverride;
  }
  // The proxy check comes first: with both credential pairs set, a request missing the proxy
  // header gets 407 even when its Authorization is right.
  if (!FSettings.ProxyUser.empty() &&
      r.Header("Proxy-Authorization") != "Basic " + TBase64::Encode(FSettings.ProxyUser + ":" + FSettings.ProxyPassword)) {
    c.Send(HttpResponse("407 Proxy Authentication Required", ""));
    return;
  }
  if (!FSettings.User.empty() &&
      r.Header("Authorization") != "Basic " + TBase64::Encode(FSettings.User + ":" + FSettings.Password)) {
    c.Send(HttpResponse("401 Unauthorized", ""));
    return;
  }
  // An override that returns nullopt falls through to the usual answer for its command.
  if (override)
    if (std::optional<std::string> reply = override(r, c)) {
      c.Send(*reply);
      return;
    }
  c.Send(Answer(r, c));
}

std::string FakeRelay::Answer(const HttpRequest& r, LoopbackConnection& c) {
  const std::string command = CommandOf(r);
  if (command == "c") {
    // Held open while the relay lives, as a real relay holds it.
    while (!FClosed.IsSet() && !c.StopRequested()) FClosed.WaitFor(50);
    return HttpResponse("200 OK", "OK:");
  }
  if (command == "t")
    return HttpResponse("200 OK",
                        "OK:" + std::to_string(FSettings.RelayId) + "\n" + std::to_string(FSettings.LeaseSeconds) + "\n");
  if (command == "w") {
    std::lock_guard<std::mutex> guard(FLock);
    FWritten += r.Body;
    FWriteSizes.push_back(r.Body.size());
    return HttpResponse("200 OK", "OK:");
  }
  if (command == "r") {
    // The in-flight count lets an "l" request record that it arrived while a read was still
    // waiting.
    ++FReadsInFlight;
    std::string bytes;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FReads.empty()) {
          bytes = std::move(FReads.front());
          FReads.pop_front();
          // Resetting the event once the queue is drained makes the next read wait for a fresh
          // QueueRead.
          if (FReads.empty()) FReadQueued.ResetEvent();
          break;
        }
      }
      // After kPatienceMs with nothing queued, or on stop, the reply is "OK:" with no bytes.
      if (c.StopRequested() || !FReadQueued.WaitFor(kPatienceMs)) break;
    }
    --FReadsInFlight;
    return HttpResponse("200 OK", "OK:" + bytes);
  }
  if (command == "l") {
    if (FReadsInFlight.load() > 0) FLeaseDuringRead = true;
    return HttpResponse("200 OK", "OK:");
  }
  if (command == "x") {
    FClosed.SetEvent();
    return HttpResponse("200 OK", "OK:");
  }
  // An unknown command still gets status 200; only the body reports the error.
  return HttpResponse("200 OK", "ER:unknown command");
}

}  // namespace lumo::test
