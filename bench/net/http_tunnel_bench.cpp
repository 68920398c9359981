// The HTTP tunnel against direct TCP on the same server: streaming 100,000
// mixed rows and 1,000 "SELECT 1" round trips, each through the project's
// relay script (PHP's built-in web server on this machine) and over TCP,
// and the bytes on the HTTP wire per byte of the MySQL stream, counted by
// two forwarding sockets of this program (one before the web server, one
// between the relay and the database server).
//
//   bench_http_tunnel_bench [rounds]     (LUMO_TEST_* name the server)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/provider/MyDataTypeMap.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include "BenchMixedRows.h"
#include "BenchSupport.h"

namespace lumo::bench {
namespace {

int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die("cannot listen on 127.0.0.1");
  port = ntohs(a.sin_port);
  return fd;
}

// Returns -1, with the socket already closed, when nothing accepts on the port. There is no retry
// here: Relay polls it in a loop, and AcceptLoop drops the accepted client.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Forwards every connection it accepts to 127.0.0.1:target and counts the
// bytes both ways.
class CountingForwarder {
 public:
  // The listening socket and the stop pipe must exist before the accept thread starts, because
  // that thread polls both at once.
  explicit CountingForwarder(int target) : FTarget(target) {
    FListen = Listen(FPort);
    ::pipe2(FStop, O_CLOEXEC);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  // All threads poll the pipe's read end and none reads from it, so this one byte stays readable
  // and wakes the accept thread and every pump. The accept thread is joined before FPumps is
  // walked because only that thread appends to it.
  ~CountingForwarder() {
    ::write(FStop[1], "x", 1);
    FAccept.join();
    for (auto& t : FPumps) t.join();
    ::close(FListen);
    ::close(FStop[0]);
    ::close(FStop[1]);
  }
  int Port() const { return FPort; }
  std::uint64_t Bytes() const { return FBytes.load(); }
  void Reset() { FBytes = 0; }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{FListen, POLLIN, 0}, {FStop[0], POLLIN, 0}};
      // With no timeout, poll returns only on an event or an error such as EINTR, and an error
      // just polls again.
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int in = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      // Each accepted client gets its own new connection to the target.
      const int out = ConnectTo(FTarget);
      if (out < 0) {
        ::close(in);
        continue;
      }
      FPumps.emplace_back([this, in, out] { Pump(in, out); });
    }
  }
  // One thread carries both directions of one connection. FBytes adds what is read from either
  // side, so Bytes() is the sum of both directions. The pump stops on end of stream or an error on
  // either side, or on the stop byte, and then closes both sockets.
  void Pump(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {FStop[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // POLLHUP and POLLERR are accepted too, so that recv returns 0 or an error and ends the
        // loop instead of poll waking again and again.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        FBytes += static_cast<std::uint64_t>(n);
        // Loops on partial sends until all n bytes have gone to the other side. MSG_NOSIGNAL turns
        // a closed peer into an error here instead of SIGPIPE.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t k = ::send(p[1 - i].fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (k <= 0) {
            done = true;
            break;
          }
          sent += k;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int FTarget;
  int FPort = 0;
  int FListen = -1;
  int FStop[2] = {-1, -1};
  // Atomic because several pump threads add to it while the main thread reads it and resets it.
  std::atomic<std::uint64_t> FBytes{0};
  std::thread FAccept;
  std::vector<std::thread> FPumps;  // touched by the accept thread only until it ends
};

// The relay script served by php -S, its settings allowing `allow`.
class Relay {
 public:
  // Copies the relay script with its allow list replaced by `allow` and its state folder moved
  // into a new temporary folder, then serves that copy with php -S. The port comes from a probe
  // socket that is bound and then closed before php binds it.
  explicit Relay(const std::string& allow) {
    std::ifstream in(LUMO_RELAY_SCRIPT);
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    const std::string from = "$LUMO_RELAY_ALLOW = ['127.0.0.1:3306'];";
    const std::size_t at = script.find(from);
    if (at == std::string::npos) Die("cannot read the settings of " LUMO_RELAY_SCRIPT);
    script.replace(at, from.size(), "$LUMO_RELAY_ALLOW = ['" + allow + "'];");
    char tmpl[] = "/tmp/lumo-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("cannot make a temporary folder");
    FDir = tmpl;
    const std::string dirSetting = "$LUMO_RELAY_DIR = '';";
    script.replace(script.find(dirSetting), dirSetting.size(), "$LUMO_RELAY_DIR = '" + FDir + "/state';");
    std::ofstream(FDir + "/lumo-relay.php") << script;
    const int probe = Listen(FPort);
    ::close(probe);
    const std::string listen = "127.0.0.1:" + std::to_string(FPort);
    FPid = ::fork();
    // The child makes its own process group, and the parent does the same for it below, so the
    // group exists whichever runs first. ~Relay can then signal the server and the workers it
    // forks all at once.
    if (FPid == 0) {
      ::setpgid(0, 0);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setenv("PHP_CLI_SERVER_WORKERS", "4", 1);
      ::execlp("php", "php", "-S", listen.c_str(), "-t", FDir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(FPid, FPid);
    // Waits up to 400 × 25 ms, about 10 s, for php to accept a connection.
    for (int i = 0; i < 400; ++i) {
      const int fd = ConnectTo(FPort);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ::usleep(25000);
    }
    Die("php -S did not start (run scripts/install-deps)");
  }
  ~Relay() {
    ::kill(-FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    // The error_code overload keeps a failed cleanup from throwing in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  int Port() const { return FPort; }

 private:
  std::string FDir;
  int FPort = 0;
  pid_t FPid = -1;
};

// An empty relayUrl gives plain TCP to s.host:port. Otherwise the connection goes over HTTP
// through that URL.
std::unique_ptr<TMySQLConnection> Open(const Server& s, int port, const std::string& relayUrl) {
  auto c = std::make_unique<TMySQLConnection>();
  c->SetServer(s.host);
  c->SetProp(prPort, port);
  c->SetUsername(s.user);
  c->SetPassword(s.password);
  c->SetProp(prDatabase, s.db);
  c->SetProp(prConnectionTimeout, 600);
  c->SetProp(prUseUnicode, true);
  if (!relayUrl.empty()) {
    c->SetProp(prProtocol, static_cast<int>(mpHttp));
    c->SetProp(prHttpUrl, relayUrl);
  }
  c->Connect("");
  return c;
}

// Returns the number of rows whose column 4 is not empty. main compares this count between TCP and
// the tunnel.
std::uint64_t StreamRows(TMySQLConnection& c) {
  TMySQLCommand cmd;
  cmd.SetConnection(&c);
  cmd.SetRequestResultset(true);
  cmd.SetSQL("SELECT * FROM bench_tunnel_rows");
  cmd.Execute();
  TMySQLAPI& api = *c.MySQLAPI();
  std::uint64_t n = 0;
  if (PMYSQL_RES r = cmd.SQLResult()) {
    while (PMYSQL_ROW row = api.mysql_fetch_row(r)) n += api._mysql_fetch_value_str(row, 4).size() > 0;
    cmd.FreeSQLResult();
  }
  return n;
}

// A new command for each of the 1,000 queries, so that each one is a separate round trip. A full
// run returns 1000.
std::uint64_t RoundTrips(TMySQLConnection& c) {
  std::uint64_t n = 0;
  TMySQLAPI& api = *c.MySQLAPI();
  for (int i = 0; i < 1000; ++i) {
    TMySQLCommand cmd;
    cmd.SetConnection(&c);
    cmd.SetRequestResultset(true);
    cmd.SetSQL("SELECT 1");
    cmd.Execute();
    if (PMYSQL_RES r = cmd.SQLResult()) {
      while (PMYSQL_ROW row = api.mysql_fetch_row(r)) n += api._mysql_fetch_value_str(row, 0) == "1";
      cmd.FreeSQLResult();
    }
  }
  return n;
}

}  // namespace
}  // namespace lumo::bench

int main(int argc, char** argv) {
  using namespace lumo;
  using namespace lumo::bench;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  RegisterMySqlApiDirect();
  RegisterMyDataTypeMap();
  const Server s = FromEnv();
  {
    auto setup = Open(s, s.port, "");
    FillMixedRows(*setup, "bench_tunnel_rows", 100000);
  }
  Relay relay(s.host + ":" + std::to_string(s.port));
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/lumo-relay.php";

  struct Work {
    const char* name;
    std::uint64_t (*run)(TMySQLConnection&);
  } works[] = {{"stream 100,000 rows", StreamRows}, {"1,000 SELECT 1", RoundTrips}};
  std::printf("%-22s %12s %12s %8s\n", "workload", "TCP s", "tunnel s", "ratio");
  std::fflush(stdout);
  for (const Work& w : works) {
    std::vector<double> tcp, tunnel;
    // Each round opens new connections outside the timed part, so connecting is not measured. The
    // printed ratio divides the two medians; it is not a median of per-round ratios.
    for (int r = 0; r < rounds; ++r) {
      std::uint64_t a = 0, b = 0;
      auto direct = Open(s, s.port, "");
      tcp.push_back(Measure([&] { return w.run(*direct); }, a).wall);
      auto through = Open(s, s.port, url);
      tunnel.push_back(Measure([&] { return w.run(*through); }, b).wall);
      // A zero count or counts that differ mean one of the paths read nothing or read different
      // data.
      if (a != b || a == 0) Die(std::string(w.name) + ": the two connections disagree");
    }
    std::printf("%-22s %12.3f %12.3f %8.1f\n", w.name, Median(tcp), Median(tunnel), Median(tunnel) / Median(tcp));
  }

  // Bytes: client -> [http forwarder] -> php -S -> relay -> [mysql forwarder] -> server.
  CountingForwarder mysqlSide(s.port);
  // This relay's allow list names only the forwarder's port, so all relay-to-database traffic
  // passes through mysqlSide and is counted.
  Relay counted(s.host + ":" + std::to_string(mysqlSide.Port()));
  CountingForwarder countedHttp(counted.Port());
  const std::string countedUrl = "http://127.0.0.1:" + std::to_string(countedHttp.Port()) + "/lumo-relay.php";
  for (const Work& w : works) {
    // The counters are reset after Open, so the login traffic is not in the counts.
    auto c = Open(s, mysqlSide.Port(), countedUrl);
    mysqlSide.Reset();
    countedHttp.Reset();
    std::uint64_t check = 0;
    Measure([&] { return w.run(*c); }, check);
    c->Disconnect();
    std::printf("%-22s HTTP bytes %llu, MySQL bytes %llu: %.2f HTTP bytes per MySQL byte\n", w.name,
                static_cast<unsigned long long>(countedHttp.Bytes()),
                static_cast<unsigned long long>(mysqlSide.Bytes()),
                static_cast<double>(countedHttp.Bytes()) / static_cast<double>(mysqlSide.Bytes()));
  }
  // A new direct connection, since every earlier connection was closed or left its scope.
  auto drop = Open(s, s.port, "");
  drop->ExecStatement("DROP TABLE bench_tunnel_rows");
  return 0;
}
