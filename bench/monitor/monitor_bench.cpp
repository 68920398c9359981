// The SQL monitor's cost on the monitored thread, on the test server: "SELECT
// 1" executed through TLumoSQL with no monitor, with a TLumoSQLMonitor
// (default trace flags, moVeltra) sending to a receiver that reads and
// decodes everything, and with one sending to a receiver that has stopped
// reading. Before the stopped case is timed, statements run until the
// monitor drops events (the socket's buffers and the ring are full), so that
// it measures dropping, not the megabytes the kernel takes first. The three
// run in turn in every round, in rotating order. Prints the medians of wall
// time and of the per-round ratios against no monitor (targets: reading
// <= 1.10, stopped <= 1.05), and of the monitored thread's CPU time. Run by
// hand:
//   bench_monitor_bench [rounds=5] [executions=100000] [none|reading|stopped]
// A third argument runs that case alone (to profile it), without ratios.
// The server comes from the LUMO_TEST_* variables (scripts/test-server env).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoSQLMonitor.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include <lumokit/veltra/VeltraMessages.h>

#include "BenchLumoConnection.h"
#include "BenchSupport.h"

namespace {

using namespace lumo;
using namespace lumo::bench;

// A monitor tool on 127.0.0.1: accepts connections and, while `Reading`,
// reads and decodes them; otherwise leaves the bytes where they are.
class TReceiver {
 public:
  explicit TReceiver(bool reading) : FReading(reading) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 8) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("cannot listen");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Loop(); });
  }
  ~TReceiver() {
    FStop = true;
    FThread.join();
    for (int c : FClients) ::close(c);
    ::close(FFd);
  }
  int Port() const { return FPort; }
  std::uint64_t Messages() const { return FMessages; }

 private:
  void Loop() {
    std::vector<TMonitorStreamDecoder> decoders;
    char buf[65536];
    while (!FStop) {
      std::vector<pollfd> fds{{FFd, POLLIN, 0}};
      if (FReading)
        for (int c : FClients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents) {
        FClients.push_back(::accept(FFd, nullptr, nullptr));
        decoders.emplace_back();
      }
      // Walked backwards, so that a closed client can be taken out in place.
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          FMessages += decoders[i - 1].Feed(std::string_view(buf, static_cast<std::size_t>(n))).size();
          continue;
        }
        // The client closed (a monitor that finished): a socket left at its
        // end would wake poll at once, for ever, and eat a core.
        ::close(FClients[i - 1]);
        FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i - 1));
        decoders.erase(decoders.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  bool FReading;
  int FFd = -1;
  int FPort = 0;
  std::vector<int> FClients;
  std::atomic<bool> FStop{false};
  std::atomic<std::uint64_t> FMessages{0};
  std::thread FThread;
};

// CPU seconds of the calling thread: the monitored thread's own cost,
// which other load on the machine does not blur as it blurs wall time.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::uint64_t Run(TCustomDASQL& sql, int executions) {
  for (int i = 0; i < executions; ++i) sql.Execute();
  return static_cast<std::uint64_t>(executions);
}

std::unique_ptr<TLumoSQLMonitor> Monitor(int port) {
  auto m = std::make_unique<TLumoSQLMonitor>();
  m->VeltraOptions().SetHost("127.0.0.1");
  m->VeltraOptions().SetPort(port);
  m->SetOptions(TMonitorOptions{moDialog, moSQLMonitor, moVeltra, moCustom});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int executions = argc > 2 ? std::atoi(argv[2]) : 100000;
  int only = -1;
  if (argc > 3) {
    const std::string mode = argv[3];
    only = mode == "none" ? 0 : mode == "reading" ? 1 : mode == "stopped" ? 2 : -2;
    if (only == -2) {
      std::fprintf(stderr, "usage: bench_monitor_bench [rounds] [executions] [none|reading|stopped]\n");
      return 2;
    }
  }
  TLumoConnection conn;
  ConnectFront(conn, FromEnv());
  std::unique_ptr<TCustomDASQL> sql = conn.CreateSQL();
  sql->SetSQLText("SELECT 1");
  TReceiver reading(true);
  TReceiver stopped(false);

  std::printf("%d rounds of %d executions; seconds\n", rounds, executions);
  std::vector<double> none, withReader, withStopped, readRatios, stopRatios, readCpuRatios, stopCpuRatios;
  for (int round = 0; round < rounds; ++round) {
    double wall[3] = {0, 0, 0};
    double cpu[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int mode = (round + k) % 3;
      if (only >= 0 && mode != only) continue;
      std::unique_ptr<TLumoSQLMonitor> monitor;
      if (mode == 1) monitor = Monitor(reading.Port());
      if (mode == 2) monitor = Monitor(stopped.Port());
      if (mode == 2) {
        // Bounded, in case the client never gets to drop.
        for (int i = 0; i < 1000000 && !GetVeltra()->Saturated(); ++i) sql->Execute();
      }
      std::uint64_t check = 0;
      const double cpu0 = ThreadCpuSeconds();
      wall[mode] = Measure([&] { return Run(*sql, executions); }, check).wall;
      cpu[mode] = ThreadCpuSeconds() - cpu0;
      monitor.reset();
      // What is still queued goes out (or is dropped) before the next mode.
      while (!GetVeltra()->QueueEmpty()) ::usleep(1000);
    }
    std::printf("round %d: wall none %.3f reading %.3f stopped %.3f; thread CPU none %.3f reading %.3f stopped %.3f\n",
                round + 1, wall[0], wall[1], wall[2], cpu[0], cpu[1], cpu[2]);
    std::fflush(stdout);
    if (only >= 0) continue;
    none.push_back(wall[0]);
    withReader.push_back(wall[1]);
    withStopped.push_back(wall[2]);
    readRatios.push_back(wall[1] / wall[0]);
    stopRatios.push_back(wall[2] / wall[0]);
    readCpuRatios.push_back(cpu[1] / cpu[0]);
    stopCpuRatios.push_back(cpu[2] / cpu[0]);
  }
  if (only >= 0) return 0;
  const double r = Median(readRatios);
  const double s = Median(stopRatios);
  std::printf("SELECT 1 through TLumoSQL: wall none %.3f, monitor to a reading tool %.3f, to a stopped tool %.3f\n",
              Median(none), Median(withReader), Median(withStopped));
  std::printf("median ratio reading/none %.3f (target <= 1.10: %s), stopped/none %.3f (target <= 1.05: %s)\n", r,
              r <= 1.10 ? "met" : "MISSED", s, s <= 1.05 ? "met" : "MISSED");
  std::printf("monitored thread's CPU, median ratio reading/none %.3f, stopped/none %.3f\n", Median(readCpuRatios),
              Median(stopCpuRatios));
  std::printf("messages decoded by the reading tool: %llu; events dropped: %lld\n",
              static_cast<unsigned long long>(reading.Messages()),
              static_cast<long long>(GetVeltra()->DroppedEvents()));
  sql.reset();
  conn.Disconnect();
  return 0;
}
