// Aborting HTTP requests from another thread: a blocked request returns at
// once, and aborts racing with requests that open and free their sockets
// touch nothing freed (tests/scripts/tsan-smoke.sh runs these under
// ThreadSanitizer, the address-sanitizer build under ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <lumokit/core/SyncObjs.h>
#include <lumokit/net/KxHttp.h>
#include <lumokit/net/KxVioHttp.h>
#include "support/FakeRelay.h"
#include "support/HttpTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::LoopbackConnection;
using test::LoopbackServer;

TEST(HttpAbortThreads, AbortBreaksABlockedRequest) {
  ManualResetEvent requested;
  LoopbackServer stalling([&](LoopbackConnection& c) {
    test::HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    requested.SetEvent();
    c.WaitForStop(test::kPatienceMs);  // never answers
  });
  TKxHttp h("http://127.0.0.1:" + std::to_string(stalling.Port()) + "/relay.php");
  h.SetTimeout(0);  // no time limit: only the abort can end it
  std::string error;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    try {
      h.Get();
    } catch (const std::exception& e) {
      error = e.what();
    }
    ended = true;
  });
  ASSERT_TRUE(requested.WaitFor(test::kPatienceMs));
  h.Abort();
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }));
  t.join();
  EXPECT_EQ(error, "There is no enough data to read");
  // Aborted stays aborted until reset.
  EXPECT_EQ([&] {
    try {
      h.Get();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }(), "The HTTP request was aborted");
  stalling.Stop();
}

TEST(HttpAbortThreads, AbortsRaceWithSocketsOpeningAndClosing) {
  LoopbackServer srv([](LoopbackConnection& c) {
    test::HttpRequest r;
    if (test::ReadHttpRequest(c, r)) c.Send(test::HttpResponse("200 OK", "x"));
  });
  TKxHttp h("http://127.0.0.1:" + std::to_string(srv.Port()) + "/r.php");
  std::atomic<bool> done{false};
  std::thread aborter([&] {
    while (!done) {
      h.Abort();
      std::this_thread::yield();
    }
  });
  int completed = 0, aborted = 0;
  for (int i = 0; i < 200; ++i) {
    h.ResetAbort();
    try {
      h.Get();
      ++completed;
    } catch (const std::exception&) {
      ++aborted;
    }
    h.Disconnect();
  }
  done = true;
  aborter.join();
  EXPECT_EQ(completed + aborted, 200);
  EXPECT_GT(aborted, 0);
}

// The lease runs in the timer's thread while the caller reads on from a
// kept read response (which takes no lock and sends nothing); closing and
// destroying the tunnel stop it.
TEST(HttpAbortThreads, LeasesRunBesideTheCallersReads) {
  test::FakeRelay::Settings s;
  s.LeaseSeconds = 2;  // with a 1 s time-out: a lease every second
  test::FakeRelay relay(s);
  THttpOptions o;
  o.SetUrl(relay.Url());
  auto vio = std::make_unique<TKxVioHttp>(o, 3306, "db");
  vio->SetTimeout(1);
  vio->Connect();
  vio->SetTimeout(5);
  const std::string bytes(400, 'b');
  relay.QueueRead(bytes);
  std::string got;
  const bool leased = test::WaitUntil([&] {
    char c;
    if (got.size() < bytes.size() && vio->ReadNoWait(&c, 0, 1) == 1) got += c;
    return relay.Count("l") >= 2;
  }, test::kPatienceMs, 20);
  EXPECT_TRUE(leased);
  EXPECT_EQ(relay.Count("r"), 1);
  EXPECT_EQ(got, bytes.substr(0, got.size()));
  vio->Close();
  vio.reset();
}

}  // namespace
}  // namespace lumo
