// The HTTP tunnel against the in-process fake relay: script URLs and
// identifiers, connect with the test reply and the lease interval, reads
// with the read-ahead byte, writes in pieces, every reply shape of a failing
// script, the lease (also failing, also not during a request), redirections
// and a proxy that demands credentials.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include <lumokit/net/KxVioHttp.h>
#include "support/FakeRelay.h"
#include "support/HttpTestSupport.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::FakeRelay;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackConnection;

// Wraps a bare URL in otherwise default options; every tunnel below is built from this, so
// redirections, proxies and credentials come only from what a test sets afterwards.
THttpOptions Options(const std::string& url) {
  THttpOptions o;
  o.SetUrl(url);
  return o;
}

// An empty url means the relay's own address; the port 3306 and host "db" are the values the relay
// is asked to reach, and Connect runs the test request before returning.
std::unique_ptr<TKxVioHttp> Connected(FakeRelay& relay, int timeout = 15, const std::string& url = {}) {
  auto vio = std::make_unique<TKxVioHttp>(Options(url.empty() ? relay.Url() : url), 3306, "db");
  vio->SetTimeout(timeout);
  vio->Connect();
  return vio;
}

// Sizes the buffer to n, then shrinks it to the count ReadNoWait reports, so a failed or closed
// read yields an empty string rather than n zero bytes.
std::string ReadSome(TKxVio& vio, std::size_t n) {
  std::string s(n, '\0');
  s.resize(vio.ReadNoWait(s.data(), 0, n));
  return s;
}

TEST(HttpTunnel, ScriptUrlsAndIdentifiers) {
  // The surrounding spaces must be trimmed before the script URL is used.
  THttpOptions o = Options(" http://web/relay.php ");
  TKxVioHttp php(o, 3307, "db host&x");
  EXPECT_EQ(php.Url(), "http://web/relay.php");
  // The host is percent-encoded (space to %20, & to %26) so it cannot split the query; the
  // captured identifier is two groups of one to six digits joined by '_'.
  const std::regex connect(R"(http://web/relay\.php\?a=c&s=db%20host%26x&p=3307&id=(\d{1,6}_\d{1,6})&port=0)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(php.ConnectUrl(), m, connect)) << php.ConnectUrl();
  // The test request reuses the connect request's identifier, so both belong to the same tunnel.
  EXPECT_EQ(php.TestUrl(), "http://web/relay.php?a=t&s=db%20host%26x&p=3307&id=" + m[1].str());
  o.SetUrl("https://web/tunnel");
  // A script path with no file name gets a trailing slash before the query is added.
  EXPECT_EQ(TKxVioHttp(o, 1, "h").Url(), "https://web/tunnel/");
  EXPECT_TRUE(TKxVioHttp(o, 1, "h").IsHttps());
  o.SetUrl("http://web/r.cgi?key=1");
  // A URL that already has a query gets the tunnel's parameters appended after '&' instead of a
  // second '?'.
  EXPECT_EQ(TKxVioHttp(o, 1, "h").TestUrl().rfind("http://web/r.cgi?key=1&a=t&s=h&p=1&id=", 0), 0u);
  // Identifiers made in one go (the same millisecond) do not repeat.
  std::set<std::string> ids;
  // Each tunnel is built in a tight loop, so 200 distinct test URLs show the identifier part
  // differs even within one millisecond.
  for (int i = 0; i < 200; ++i) ids.insert(TKxVioHttp(o, 1, "h").TestUrl());
  EXPECT_EQ(ids.size(), 200u);
}

TEST(HttpTunnel, ConnectReadAheadWritePiecesAndClose) {
  FakeRelay relay;
  auto vio = Connected(relay);
  // The fake relay hands out port 5 in its test reply; every later request must carry it.
  EXPECT_EQ(vio->PortID(), 5);
  EXPECT_EQ(vio->ScriptNotificationTime(), 45000);  // 60 s lease, 15 s time-out
  EXPECT_FALSE(vio->Closed());

  relay.QueueRead("0123456789");
  // Asking for 4 bytes fetches all ten in one "r" request and keeps the other six for later reads.
  EXPECT_EQ(ReadSome(*vio, 4), "0123");
  EXPECT_TRUE(vio->WaitForData(0));  // the response is kept
  EXPECT_EQ(ReadSome(*vio, 100), "456789");
  // Only one read request for ten bytes across two reads proves the second read came from the kept
  // bytes.
  EXPECT_EQ(relay.Count("r"), 1);
  EXPECT_FALSE(vio->WaitForData(0));

  const std::string big(5242880, 'w');
  // 5242880 bytes go out as two 2097152-byte POSTs and a 1048576-byte remainder, and the relay
  // joins them back into the same text.
  EXPECT_EQ(vio->Write(big.data(), 0, big.size()), big.size());
  EXPECT_EQ(relay.WriteSizes(), (std::vector<std::size_t>{2097152, 2097152, 1048576}));
  EXPECT_EQ(relay.Written(), big);
  vio->Close();
  EXPECT_TRUE(vio->Closed());
  ASSERT_EQ(relay.Count("x"), 1);
  for (const HttpRequest& r : relay.Requests()) {
    const std::string a = FakeRelay::CommandOf(r);
    // Requests after connect carry port 5, while the test request, sent before the port is known,
    // carries 0.
    if (a == "w" || a == "r" || a == "x") EXPECT_EQ(r.Query("port"), "5") << r.Target;
    if (a == "t") EXPECT_EQ(r.Query("port"), "0");
    if (a == "w") EXPECT_EQ(r.Method, "POST");
  }
  EXPECT_EQ(ReadSome(*vio, 1), "");  // closed: nothing
}

TEST(HttpTunnel, LeaseIntervalFromTheTestReply) {
  for (const auto& [lease, timeout, expected] :
       std::vector<std::tuple<int, int, int>>{{20, 15, 10000}, {60, 0, 53000}, {0, 15, 0}, {-3, 15, 0}, {1, 15, 0}}) {
    FakeRelay::Settings s;
    s.LeaseSeconds = lease;
    FakeRelay relay(s);
    auto vio = std::make_unique<TKxVioHttp>(Options(relay.Url()), 3306, "db");
    vio->SetTimeout(timeout);
    vio->Connect();
    EXPECT_EQ(vio->ScriptNotificationTime(), expected) << lease << " " << timeout;
  }
}

TEST(HttpTunnel, EveryFailingReplyShape) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"OK", "Invalid script response. Failed to read success flag"},
      {"", "Invalid script response. Failed to read success flag"},
      {"ER:", "HTTP Script reported error"},
      {"ER:Cannot reach 10.0.0.9:3306", "Cannot reach 10.0.0.9:3306"},
      {"XY:something", "HTTP Script unknown error: XY:something"},
  };
  for (const auto& [body, message] : shapes) {
    FakeRelay relay;
    // Only the read request gets the scripted body; every other command falls through to the
    // relay's normal reply.
    relay.SetOverride([body = body](const HttpRequest& r, LoopbackConnection&) -> std::optional<std::string> {
      if (FakeRelay::CommandOf(r) == "r") return HttpResponse("200 OK", body);
      return std::nullopt;
    });
    auto vio = Connected(relay);
    // A bad read reply yields no bytes, records the script's text or a fixed message, and sends
    // one "x" to close the tunnel.
    EXPECT_EQ(ReadSome(*vio, 10), "");
    EXPECT_EQ(vio->LastError(), message);
    EXPECT_TRUE(vio->Closed());  // the failure closed the tunnel
    EXPECT_EQ(relay.Count("x"), 1);
  }
  // A test reply without two integer lines never connects; "ER:" ends the
  // connect at once with the script's text.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"OK:five\n60\n", "Cannot establish HTTP connection"}, {"ER:Host 10.1.1.1:3306 is not allowed", "Host 10.1.1.1:3306 is not allowed"}}) {
    FakeRelay relay;
    // Here the test request itself fails, so Connect must throw and leave the same text in
    // LastError.
    relay.SetOverride([body = body](const HttpRequest& r, LoopbackConnection&) -> std::optional<std::string> {
      if (FakeRelay::CommandOf(r) == "t") return HttpResponse("200 OK", body);
      return std::nullopt;
    });
    TKxVioHttp vio(Options(relay.Url()), 3306, "db");
    vio.SetTimeout(1);
    try {
      vio.Connect();
      ADD_FAILURE() << "connected";
    } catch (const HttpException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(vio.LastError(), message);
  }
}

TEST(HttpTunnel, LeaseRunsWhenIdleNeverDuringARequestAndAFailureComesWithTheNextRead) {
  FakeRelay::Settings s;
  s.LeaseSeconds = 2;  // with a 1 s time-out: a lease every 1000 ms
  FakeRelay relay(s);
  // A 1 s time-out with a 2 s lease gives the 1000 ms interval asserted next.
  auto vio = Connected(relay, 1);
  ASSERT_EQ(vio->ScriptNotificationTime(), 1000);
  vio->SetTimeout(0);
  // With nothing else going on, at least two leases must arrive on their own.
  EXPECT_TRUE(test::WaitUntil([&] { return relay.Count("l") >= 2; }));

  // A read the relay answers only after more than two intervals: no lease
  // meanwhile (the caller holds the sending lock).
  std::thread late([&] {
    // The delay starts only once the relay has the read request, so the 2.5 s wait covers more
    // than two lease intervals while that read is outstanding.
    test::WaitUntil([&] { return relay.Count("r") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    relay.QueueRead("late");
  });
  EXPECT_EQ(ReadSome(*vio, 4), "late");
  late.join();
  EXPECT_FALSE(relay.LeaseDuringRead());

  // From here every lease gets "ER:", so the tunnel must close on its own while idle.
  relay.SetOverride([](const HttpRequest& r, LoopbackConnection&) -> std::optional<std::string> {
    if (FakeRelay::CommandOf(r) == "l") return HttpResponse("200 OK", "ER:lease refused");
    return std::nullopt;
  });
  const int leases = relay.Count("l");
  // Counting from the current lease total ensures the closing lease came after the override.
  EXPECT_TRUE(test::WaitUntil([&] { return relay.Count("l") > leases && vio->Closed(); }));
  // The lease failure surfaces at the next read as an empty result and the script's text.
  EXPECT_EQ(ReadSome(*vio, 4), "");
  EXPECT_EQ(vio->LastError(), "lease refused");
}

TEST(HttpTunnel, RedirectionsAndAProxyWithCredentials) {
  FakeRelay relay;
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.Port());
  relay.SetOverride([&](const HttpRequest& r, LoopbackConnection&) -> std::optional<std::string> {
    // The query is copied into each Location so the redirected request keeps its command and
    // identifier.
    const std::string query = r.Target.substr(r.Target.find('?'));
    if (r.Target.rfind("/old/", 0) == 0) return HttpResponse("302 Found", "", "Location: /relay.php" + query + "\r\n");
    if (r.Target.rfind("/abs/", 0) == 0)
      return HttpResponse("301 Moved", "", "Location: " + base + "/relay.php" + query + "\r\n");
    // "relay.php" resolves against /loop/relay.php to the same path, so every hop redirects again
    // until the tunnel gives up.
    if (r.Target.rfind("/loop/", 0) == 0) return HttpResponse("302 Found", "", "Location: relay.php" + query + "\r\n");
    return std::nullopt;
  });
  // A root-relative and an absolute Location must both lead to a working tunnel.
  for (const char* path : {"/old/relay.php", "/abs/relay.php"}) {
    auto vio = Connected(relay, 15, base + path);
    relay.QueueRead("ok");
    EXPECT_EQ(ReadSome(*vio, 2), "ok") << path;
  }
  TKxVioHttp loop(Options(base + "/loop/relay.php"), 3306, "db");
  EXPECT_THROW(loop.Connect(), HttpException);
  EXPECT_EQ(loop.LastError(), "Too many HTTP redirections");

  FakeRelay::Settings s;
  s.ProxyUser = "pu";
  s.ProxyPassword = "pp";
  s.User = "ru";
  s.Password = "rp";
  FakeRelay proxy(s);
  // The relay host is never resolved; the request goes to the proxy, which checks proxy
  // credentials separately from the relay's own.
  THttpOptions o = Options("http://relay.invalid/relay.php");
  o.ProxyOptions().SetHostname("127.0.0.1");
  o.ProxyOptions().SetPort(proxy.Port());
  o.SetUsername("ru");
  o.SetPassword("rp");
  TKxVioHttp refused(o, 3306, "db");
  // Relay credentials alone do not satisfy the proxy, and its status line becomes the error.
  EXPECT_THROW(refused.Connect(), HttpException);
  EXPECT_EQ(refused.LastError(), "HTTP/1.0 407 Proxy Authentication Required");
  o.ProxyOptions().SetUsername("pu");
  o.ProxyOptions().SetPassword("pp");
  TKxVioHttp through(o, 3306, "db");
  through.Connect();
  proxy.QueueRead("via proxy");
  EXPECT_EQ(ReadSome(through, 20), "via proxy");
  // Through a proxy the request target is the full relay URL, here a read on port 5.
  EXPECT_EQ(proxy.Requests().back().Target.rfind("http://relay.invalid/relay.php?a=r&port=5", 0), 0u);
}

TEST(HttpTunnel, AStalledRelayEndsInATimeOut) {
  FakeRelay relay;
  relay.SetOverride([](const HttpRequest& r, LoopbackConnection& c) -> std::optional<std::string> {
    // The read request's connection is held without an answer until the stop or the patience
    // limit, so the 1 s time-out must end the read first.
    if (FakeRelay::CommandOf(r) == "r") c.WaitForStop(test::kPatienceMs);
    return std::nullopt;
  });
  auto vio = Connected(relay, 1);
  EXPECT_EQ(ReadSome(*vio, 4), "");
  EXPECT_NE(vio->LastError().find("timed out"), std::string::npos) << vio->LastError();
}

}  // namespace
}  // namespace lumo
