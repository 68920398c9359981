// The connection pool on the test server. First, in one run and rotating
// order per round: N cycles of connect + "SELECT 1" + disconnect through a
// TLumoConnection with Pooling on (session reset on return, as by
// default, and with ResetSession off), the same without pooling, and the C
// client library connecting each time (mysql_real_connect, the query,
// mysql_close); and, as the floor of any pooled cycle, "SELECT 1" alone on
// a connection kept open, through TLumoSQL and through the library. Prints
// the medians of wall time per workload and of the per-round ratios pooled /
// library (target <= 0.05). Then eight threads on
// a pool of four for a fixed number of cycles each: cycles per second, the
// longest wait for a connection against the median cycle time (the time a
// connection is held), and the median and tail of the waits.
// Run by hand:
//   bench_pool_bench [rounds=3] [cycles=10000] [thread cycles=2000]
// The server comes from the LUMO_TEST_* variables (scripts/test-server env).
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include <lumokit/mysql/provider/MyConnectionPoolLumo.h>

#include "BenchLumoConnection.h"
#include "BenchPeer.h"
#include "BenchSupport.h"

namespace {

using namespace lumo;
using namespace lumo::bench;
using Clock = std::chrono::steady_clock;

void Setup(TLumoConnection& c, const Server& s, bool pooling, bool reset) {
  SetUpFront(c, s);
  c.SetPooling(pooling);
  c.PoolingOptions().SetMaxPoolSize(4);
  c.PoolingOptions().SetResetSession(reset);
}

std::uint64_t OurCycles(const Server& s, bool pooling, bool reset, int cycles) {
  TLumoConnection c;
  Setup(c, s, pooling, reset);
  TLumoSQL sql;
  sql.SetConnection(&c);
  sql.SetSQLText("SELECT 1");
  for (int i = 0; i < cycles; ++i) {
    c.Connect();
    sql.Execute();
    c.Disconnect();
  }
  return static_cast<std::uint64_t>(cycles);
}

// The floor of any pooled cycle: "SELECT 1" on one connection kept open.
std::uint64_t OurQueries(const Server& s, int cycles) {
  TLumoConnection c;
  Setup(c, s, false, false);
  c.Connect();
  TLumoSQL sql;
  sql.SetConnection(&c);
  sql.SetSQLText("SELECT 1");
  for (int i = 0; i < cycles; ++i) sql.Execute();
  return static_cast<std::uint64_t>(cycles);
}

std::uint64_t LibQueries(const Server& s, int cycles) {
  const std::string q = "SELECT 1";
  MYSQL* m = LibConnect(s);
  for (int i = 0; i < cycles; ++i) {
    if (::mysql_real_query(m, q.data(), q.size()) != 0) Die(::mysql_error(m));
    ::mysql_free_result(::mysql_store_result(m));
  }
  ::mysql_close(m);
  return static_cast<std::uint64_t>(cycles);
}

std::uint64_t LibCycles(const Server& s, int cycles) {
  const std::string q = "SELECT 1";
  for (int i = 0; i < cycles; ++i) {
    MYSQL* m = LibConnect(s);
    if (::mysql_real_query(m, q.data(), q.size()) != 0) Die(::mysql_error(m));
    ::mysql_free_result(::mysql_store_result(m));
    ::mysql_close(m);
  }
  return static_cast<std::uint64_t>(cycles);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int threadCycles = argc > 3 ? std::atoi(argv[3]) : 2000;
  const Server s = FromEnv();
  RegisterMySQLProvider();

  struct Workload {
    const char* name;
    std::function<std::uint64_t()> run;
    std::vector<double> walls;
  };
  std::vector<Workload> w{
      {"pooled (reset)", [&] { return OurCycles(s, true, true, cycles); }, {}},
      {"pooled (no reset)", [&] { return OurCycles(s, true, false, cycles); }, {}},
      {"not pooled", [&] { return OurCycles(s, false, false, cycles); }, {}},
      {"libmariadb", [&] { return LibCycles(s, cycles); }, {}},
      {"SELECT 1 only (ours)", [&] { return OurQueries(s, cycles); }, {}},
      {"SELECT 1 only (lib)", [&] { return LibQueries(s, cycles); }, {}},
  };
  std::vector<double> ratioReset, ratioNoReset;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < w.size(); ++k) {
      Workload& x = w[(k + static_cast<std::size_t>(r)) % w.size()];
      std::uint64_t check = 0;
      x.walls.push_back(Measure(x.run, check).wall);
      if (check != static_cast<std::uint64_t>(cycles)) Die("wrong cycle count");
    }
    ratioReset.push_back(w[0].walls.back() / w[3].walls.back());
    ratioNoReset.push_back(w[1].walls.back() / w[3].walls.back());
  }
  std::printf("%d x (connect + SELECT 1 + disconnect), %d rounds, medians:\n", cycles, rounds);
  for (const Workload& x : w)
    std::printf("  %-20s %8.3f s  (%.1f us per cycle)\n", x.name, Median(x.walls), Median(x.walls) * 1e6 / cycles);
  std::printf("  pooled (reset) / libmariadb     %.4f  (target <= 0.05)\n", Median(ratioReset));
  std::printf("  pooled (no reset) / libmariadb  %.4f\n", Median(ratioNoReset));
  // One round trip is the least a pooled cycle can cost: the ratio no pool
  // can go below on this machine and server.
  std::printf("  floor: one SELECT 1 round trip (lib) / libmariadb cycle  %.4f\n",
              Median(w[5].walls) / Median(w[3].walls));

  // Eight threads, a pool of four.
  constexpr int kThreads = 8;
  std::atomic<long long> longestWaitUs{0};
  std::mutex cycleLock;
  std::vector<double> cycleUs;
  std::vector<double> waitUs;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      TLumoConnection c;
      Setup(c, s, true, true);
      TLumoSQL sql;
      sql.SetConnection(&c);
      sql.SetSQLText("SELECT 1");
      std::vector<double> mine;
      std::vector<double> waits;
      long long longest = 0;
      for (int i = 0; i < threadCycles; ++i) {
        const auto a = Clock::now();
        c.Connect();
        const auto b = Clock::now();
        sql.Execute();
        c.Disconnect();
        const auto e = Clock::now();
        longest = std::max<long long>(longest, std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
        mine.push_back(std::chrono::duration<double, std::micro>(e - b).count());
        waits.push_back(std::chrono::duration<double, std::micro>(b - a).count());
      }
      long long seen = longestWaitUs.load();
      while (longest > seen && !longestWaitUs.compare_exchange_weak(seen, longest)) {
      }
      std::lock_guard<std::mutex> lock(cycleLock);
      cycleUs.insert(cycleUs.end(), mine.begin(), mine.end());
      waitUs.insert(waitUs.end(), waits.begin(), waits.end());
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cycleMedian = Median(cycleUs);
  std::printf("%d threads x %d cycles on a pool of 4: %.0f cycles/s, longest wait for a connection %.0f us "
              "(%.1f median cycle times of %.0f us)\n",
              kThreads, threadCycles, kThreads * threadCycles / wall, static_cast<double>(longestWaitUs.load()),
              static_cast<double>(longestWaitUs.load()) / cycleMedian, cycleMedian);
  std::sort(waitUs.begin(), waitUs.end());
  if (!waitUs.empty())
    std::printf("  wait for a connection: median %.0f us, 99th percentile %.0f us, 99.9th %.0f us\n", Median(waitUs),
                waitUs[waitUs.size() * 99 / 100], waitUs[waitUs.size() * 999 / 1000]);
  ShutdownPoolManager();
  return 0;
}
