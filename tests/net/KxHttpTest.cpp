// The HTTP client against scripted servers on the loopback interface: URL
// parts, request headers (credentials, proxy), bodies and their lengths,
// redirections, refused input, failures and https with verification.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <lumokit/core/SyncObjs.h>
#include <lumokit/net/KxBase64.h>
#include <lumokit/net/KxHttp.h>
#include <lumokit/net/KxVioTcp.h>
#include "support/HttpTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/TlsTestSupport.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackConnection;
using test::LoopbackServer;

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

std::string Body(TKxHttp& h) {
  std::string s(h.Buffered() + 64, '\0');
  // The buffer is 64 bytes larger than what is buffered, so one Read takes the whole buffered
  // body; the string is cut to the count Read returns.
  s.resize(h.Read(s.data(), 0, s.size()));
  return s;
}

// An HTTP client whose sockets all go to one loopback port, remembering
// where it was asked to connect.
class TLoopbackHttp : public TKxHttp {
 public:
  TLoopbackHttp(std::string url, int port) : TKxHttp(std::move(url)), FPort(port) {}
  std::vector<std::string> Endpoints;

 protected:
  // Records the host and port the client chose, then connects to the loopback port with the same
  // TLS argument. This way proxy selection can be checked with names that do not resolve.
  std::unique_ptr<TKxVio> CreateTransport(const std::string& host, int port, const std::string& tls) override {
    Endpoints.push_back(host + ":" + std::to_string(port));
    return TKxHttp::CreateTransport("127.0.0.1", FPort, tls);
  }

 private:
  int FPort;
};

TEST(HttpUrl, PartsDefaultsAndPorts) {
  TUrlParts u = ParseURL("https://us:pw@db.example.com:8080/dir/sub/relay.php;p=1?a=c&s=x#frag");
  // Each part keeps its delimiter: the scheme its colon, the port its leading colon, the
  // parameters ';', the query '?' and the fragment '#'.
  EXPECT_EQ(u.Scheme, "https:");
  EXPECT_EQ(u.User, "us");
  EXPECT_EQ(u.Password, "pw");
  EXPECT_EQ(u.Host, "db.example.com");
  EXPECT_EQ(u.Port, ":8080");
  // The path keeps its trailing slash, and the last segment becomes Resource.
  EXPECT_EQ(u.Path, "/dir/sub/");
  EXPECT_EQ(u.Resource, "relay.php");
  EXPECT_EQ(u.Parameters, ";p=1");
  EXPECT_EQ(u.Query, "?a=c&s=x");
  EXPECT_EQ(u.Fragment, "#frag");
  // A URL without a scheme is taken as http:.
  u = ParseURL("example.com/tunnel/");
  EXPECT_EQ(u.Scheme, "http:");
  EXPECT_EQ(u.Host, "example.com");
  EXPECT_EQ(u.Path, "/tunnel/");
  EXPECT_EQ(DefaultPort(u.Scheme), 80);
  // A password may hold an at sign; an IPv6 literal keeps its colons.
  u = ParseURL("http://u:p@ss@[::1]:81/x");
  // The user info ends at the last '@' before the host, so the password keeps its inner '@'.
  EXPECT_EQ(u.Password, "p@ss");
  EXPECT_EQ(u.Host, "[::1]");
  EXPECT_EQ(u.Port, ":81");
  // Scheme matching ignores case, and an unknown scheme falls back to 80.
  EXPECT_EQ(DefaultPort("HTTPS:"), 443);
  EXPECT_EQ(DefaultPort("gopher:"), 70);
  EXPECT_EQ(DefaultPort("unknown:"), 80);

  // Created with room for 4 bytes, the buffer grows to take all 10.
  TDataBuffer b(4);
  b.Write("abcdefghij", 0, 10);
  // The search starts at index 2 but returns the absolute index; 'b' lies at 1, before the start,
  // so it gives -1.
  EXPECT_EQ(b.SearchFromIndex(std::byte{'g'}, 2), 6);
  EXPECT_EQ(b.SearchFromIndex(std::byte{'b'}, 2), -1);
  char out[8] = {};
  b.Read(out, 0, 5);
  EXPECT_EQ(std::string(out, 5), "abcde");
  // A read past the data throws and consumes nothing: the 5 remaining bytes stay.
  EXPECT_EQ(MessageOf([&] { b.Read(out, 0, 6); }), "There is no enough data to read");
  EXPECT_EQ(b.GetDataLength(), 5u);
  EXPECT_EQ(TBase64::Encode("user:pass"), "dXNlcjpwYXNz");
  // Line breaks and '!' are skipped, and decoding stops at '=', so the trailing characters add
  // nothing.
  EXPECT_EQ(TBase64::Decode("dXNl\r\ncjpw!YXNz=Zm9v"), "user:pass");
}

TEST(HttpClient, RequestHeadersCredentialsAndProxy) {
  std::mutex lock;
  std::vector<HttpRequest> seen;
  // Handlers may run on other threads, so the recorded requests are guarded by the mutex.
  LoopbackServer srv([&](LoopbackConnection& c) {
    HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(r);
    }
    c.Send(HttpResponse("200 OK", "fine"));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  {
    TKxHttp h(base + "/a dir/relay.php?a=c");
    h.HeaderInfo().SetUserId("user");
    h.HeaderInfo().SetPassword("pass");
    // The local address is sent as the User-Agent, as the check on the first request shows.
    h.HeaderInfo().SetLocalAddress("lumo");
    h.Get();
    EXPECT_EQ(h.ReplyNumber(), 200);
    EXPECT_EQ(Body(h), "fine");
  }
  {
    // Credentials in the URL become Basic authorization, as the Authorization check on the second
    // request shows.
    TKxHttp h("http://us:pw@127.0.0.1:" + std::to_string(srv.Port()) + "/");
    h.WriteDataBuffer().Write("12345", 0, 5);
    h.Post();
  }
  {
    // Through a proxy (port 0 means the usual 8080) with its credentials.
    TLoopbackHttp h("http://db.example:81/relay.php?a=t", srv.Port());
    h.SetProxy("proxy.example");
    h.SetProxyPort(0);
    h.HeaderInfo().SetProxyUserId("pu");
    h.HeaderInfo().SetProxyPassword("pp");
    h.Get();
    EXPECT_EQ(h.Endpoints, std::vector<std::string>{"proxy.example:8080"});
  }
  // Stopping the server first makes seen final before it is read.
  srv.Stop();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Method, "GET");
  // The space in the path was sent as '+'.
  EXPECT_EQ(seen[0].Target, "/a+dir/relay.php?a=c");
  EXPECT_EQ(seen[0].Count("Authorization"), 1);
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-store,no-cache");
  EXPECT_EQ(seen[0].Header("User-Agent"), "lumo");
  EXPECT_EQ(seen[0].Count("Proxy-Connection"), 0);
  EXPECT_EQ(seen[1].Method, "POST");
  EXPECT_EQ(seen[1].Body, "12345");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].Header("Authorization"), "Basic " + TBase64::Encode("us:pw"));
  // Through a proxy the target is the absolute URL, while Host and Port name the origin server.
  EXPECT_EQ(seen[2].Target, "http://db.example:81/relay.php?a=t");
  EXPECT_EQ(seen[2].Header("Proxy-Connection"), "Keep-Alive");
  EXPECT_EQ(seen[2].Header("Proxy-Authorization"), "Basic " + TBase64::Encode("pu:pp"));
  EXPECT_EQ(seen[2].Header("Host"), "db.example:81");
  EXPECT_EQ(seen[2].Header("Port"), "81");
}

TEST(HttpClient, BodiesEndAtTheirLength) {
  ManualResetEvent taken;
  std::atomic<bool> partialTaken{false};
  LoopbackServer srv([&](LoopbackConnection& c) {
    HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    if (r.Target == "/split") {
      // 6 of 10 bytes with the head, the rest later, then bytes that are not
      // part of the body.
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n012345");
      // The trailing bytes arrive after the ten body bytes and must not be counted as body.
      c.Send("6789TRAILING");
    } else if (r.Target == "/lines") {
      c.Send("HTTP/1.1 200 OK\r\ncontent-length:8\r\n\r\n5\r\n60\nxyEXTRA");
    } else if (r.Target == "/partial") {
      // Part of a body without a length; the rest only after the client has
      // taken what came.
      c.Send("HTTP/1.0 200 OK\r\n\r\nabc");
      partialTaken = taken.WaitFor(test::kPatienceMs);
      c.Send("def");
    } else if (r.Target == "/short") {
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    } else {
      c.Send("HTTP/1.0 200 OK\r\n\r\nuntil the end");  // no length: up to the close
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  TKxHttp h(base + "/split");
  h.Get();
  // Get keeps reading until all 10 declared bytes are buffered, across the two sends.
  EXPECT_EQ(h.Buffered(), 10u);
  EXPECT_EQ(Body(h), "0123456789");
  char c;
  EXPECT_EQ(h.Read(&c, 0, 1), 0u);
  // At the end of the declared body, Read returns 0 and no further data is reported.
  EXPECT_FALSE(h.WaitForData(5));

  TKxHttp lines(base + "/lines");
  lines.Get();
  // A lowercase header name without a space after the colon still gives the length 8, which stops
  // reading before EXTRA.
  EXPECT_EQ(lines.BytesTotal(), 8);
  // Lines keep their own terminator, CRLF or bare LF; the last line has none and ends at the
  // body's length.
  EXPECT_EQ(lines.ReadLine(), "5\r\n");
  EXPECT_EQ(lines.ReadLine(), "60\n");
  EXPECT_EQ(lines.ReadLine(), "xy");  // the last line of the body
  EXPECT_EQ(MessageOf([&] { lines.ReadLine(); }), "There is no enough data to read");

  TKxHttp shortBody(base + "/short");
  // Fewer bytes than Content-Length before the close makes Get throw.
  EXPECT_EQ(MessageOf([&] { shortBody.Get(); }), "Cannot retrieve content of HTTP packet");
  // What is buffered comes at once; the socket is not waited on for more.
  TKxHttp partial(base + "/partial");
  // With a zero timeout, Read should hand back what is buffered instead of waiting for more.
  partial.SetTimeout(0);
  partial.Get();
  char buf[100];
  EXPECT_EQ(partial.Read(buf, 0, sizeof buf), 3u);
  taken.SetEvent();
  // The first Read returned before the server sent "def", which the server can only send after the
  // event; this Read gets those three later bytes.
  EXPECT_EQ(partial.Read(buf, 0, sizeof buf), 3u);
  EXPECT_TRUE(partialTaken.load());
  TKxHttp open(base + "/open");
  open.Get();
  // Without Content-Length, the body ends when the server closes.
  EXPECT_FALSE(open.HasContentLength());
  EXPECT_EQ(Body(open), "until the end");
}

TEST(HttpClient, RedirectionsResolveAndKeepCredentialsHome) {
  std::mutex lock;
  std::vector<HttpRequest> seen;
  std::string base;
  LoopbackServer srv([&](LoopbackConnection& c) {
    HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(r);
    }
    if (r.Target == "/a/b/start.php")
      c.Send(HttpResponse("302 Found", "", "Location: /x/abs.php\r\nSet-Cookie: k=v; path=/\r\n"));
    else if (r.Target == "/x/abs.php")
      c.Send(HttpResponse("301 Moved", "", "Location: rel.php?q=1\r\n"));
    else if (r.Target == "/x/rel.php?q=1")
      c.Send(HttpResponse("307 Temporary", "", "Location: " + base + "/final.php\r\n"));
    else if (r.Target == "/loop.php")
      c.Send(HttpResponse("302 Found", "", "Location: loop.php\r\n"));
    else
      c.Send(HttpResponse("200 OK", "end"));
  });
  const std::string port = std::to_string(srv.Port());
  base = "http://127.0.0.1:" + port;
  TKxHttp h("http://u:p@localhost:" + port + "/a/b/start.php");
  h.WriteDataBuffer().Write("body", 0, 4);
  h.Post();
  EXPECT_EQ(Body(h), "end");
  // URL follows the redirections to the last one.
  EXPECT_EQ(h.URL(), base + "/final.php");

  TKxHttp loop(base + "/loop.php");
  EXPECT_EQ(MessageOf([&] { loop.Get(); }), "Too many HTTP redirections");
  srv.Stop();
  // There are 4 requests in the chain; the loop adds 11, the first plus ten followed redirections,
  // before the client gives up.
  ASSERT_EQ(seen.size(), 4u + 11u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[1].Method, "GET");  // 302 and 301 become GET
  EXPECT_EQ(seen[1].Header("Host"), "localhost:" + port);
  // The cookie set by the 302 goes with the next request to the same host.
  EXPECT_EQ(seen[1].Header("Cookie"), "k=v");
  // The relative Location is resolved against the directory of /x/abs.php.
  EXPECT_EQ(seen[2].Target, "/x/rel.php?q=1");
  EXPECT_EQ(seen[2].Count("Authorization"), 1);
  // Another host: no credentials.
  EXPECT_EQ(seen[3].Target, "/final.php");
  EXPECT_EQ(seen[3].Count("Authorization"), 0);
}

TEST(HttpClient, FailuresAndRefusedInput) {
  std::atomic<int> requests{0};
  LoopbackServer srv([&](LoopbackConnection& c) {
    HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    ++requests;
    if (r.Target == "/missing")
      c.Send("HTTP/1.0 404 Not Found  \r\n\r\n");
    else if (r.Target == "/ssh")
      c.Send("SSH-2.0-OpenSSH\r\n\r\n");
    else if (r.Target == "/long")
      c.Send("HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n");
    else if (r.Target == "/big")
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
    else
      c.Send("HTTP/1.0 200 OK\r\nContent-");  // the head breaks off
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  auto get = [&](const std::string& target) { return MessageOf([&] { TKxHttp(base + target).Get(); }); };
  // The message is the status line, with its trailing spaces dropped.
  EXPECT_EQ(get("/missing"), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(get("/ssh"), "Unknown protocol");
  // A 70,000-byte header line is over the client's limit for one line.
  EXPECT_EQ(get("/long"), "The HTTP response line is too long");
  // A length too large to accept is refused, not waited for.
  EXPECT_EQ(get("/big"), "Invalid Content-Length in the HTTP response");
  EXPECT_EQ(get("/cut"), "There is no enough data to read");
  EXPECT_EQ(requests.load(), 5);

  // Line breaks in the URL or a header value are refused before anything
  // is sent.
  EXPECT_EQ(get("/x\r\nInjected: 1"), "Invalid character in the URL of the HTTP request");
  TKxHttp h(base + "/ok");
  h.HeaderInfo().SetCookie("a=b\r\nInjected: 1");
  EXPECT_EQ(MessageOf([&] { h.Get(); }), "Invalid character in the HTTP header Cookie");
  // Both refusals happen before any connection, so the server still counts only the five earlier
  // ones.
  EXPECT_EQ(srv.Accepted(), 5);
}

TEST(HttpClient, HttpsIsVerifiedTls) {
  test::TestPki pki;
  const auto cert = pki.Issue("relay", "relay.test", "DNS:localhost,IP:127.0.0.1");
  LoopbackServer srv([&](LoopbackConnection& c) {
    test::TlsServerSide tls(c.Fd(), cert.Cert, cert.Key);
    if (!tls.Ok()) return;
    std::string head;
    // The server reads one byte at a time up to the blank line, so it never reads past the request
    // head; it answers any request.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string ch;
      if (!tls.ReadExact(ch, 1)) return;
      head += ch;
    }
    tls.Write(HttpResponse("200 OK", "secret"));
  });
  const std::string url = "https://localhost:" + std::to_string(srv.Port()) + "/relay.php";
  TKxHttp ok(url);
  ok.SetSSLOptions(pki.CaFile(), "", "", "");
  ok.Get();
  EXPECT_EQ(Body(ok), "secret");
  // Our own CA is in no default trust store, and a stranger's does not
  // vouch for the server: both are refused.
  test::TestPki stranger("Stranger CA");
  TKxHttp untrusted(url);
  // Without SetSSLOptions, only the default trust store is consulted.
  EXPECT_NE(MessageOf([&] { untrusted.Get(); }).find("certificate verify failed"), std::string::npos);
  TKxHttp wrongCa(url);
  wrongCa.SetSSLOptions(stranger.CaFile(), "", "", "");
  EXPECT_NE(MessageOf([&] { wrongCa.Get(); }).find("certificate verify failed"), std::string::npos);

  // Through a proxy: a CONNECT tunnel with the proxy's credentials, then
  // TLS with the server's name checked; the proxy sees no request.
  std::string connectHead;
  LoopbackServer proxy([&](LoopbackConnection& c) {
    HttpRequest r;
    if (!test::ReadHttpRequest(c, r)) return;
    // The raw head is kept so its exact bytes, including the Host header without a space, can be
    // compared.
    connectHead = r.Raw;
    c.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    // TLS starts on the same socket after the 200, as the far end of the tunnel.
    test::TlsServerSide tls(c.Fd(), cert.Cert, cert.Key);
    std::string head;
    while (tls.Ok() && head.find("\r\n\r\n") == std::string::npos) {
      std::string ch;
      if (!tls.ReadExact(ch, 1)) return;
      head += ch;
    }
    // Only an origin-form GET earns "tunnelled"; any other head is echoed back so a failing check
    // shows what arrived.
    tls.Write(HttpResponse("200 OK", head.rfind("GET /relay.php HTTP/1.0\r\n", 0) == 0 ? "tunnelled" : head));
  });
  TKxHttp viaProxy(url);
  viaProxy.SetSSLOptions(pki.CaFile(), "", "", "");
  viaProxy.SetProxy("127.0.0.1");
  viaProxy.SetProxyPort(proxy.Port());
  viaProxy.HeaderInfo().SetProxyUserId("pu");
  viaProxy.HeaderInfo().SetProxyPassword("pp");
  viaProxy.Get();
  EXPECT_EQ(Body(viaProxy), "tunnelled");
  // Stopping the proxy makes connectHead final before it is compared.
  proxy.Stop();
  EXPECT_EQ(connectHead, "CONNECT localhost:" + std::to_string(srv.Port()) + " HTTP/1.0\r\nHost:localhost:" +
                             std::to_string(srv.Port()) + "\r\nProxy-Authorization:Basic " + TBase64::Encode("pu:pp") +
                             "\r\n\r\n");
}

}  // namespace
}  // namespace lumo
