// Eight threads share a pool of four server connections: each takes one
// through a pooled TLumoConnection, runs a statement and gives it back,
// 2,000 times, while the validation thread runs a pass every few
// milliseconds. Every cycle must succeed, no lock may deadlock (the run is
// bounded and ends by itself), and under ThreadSanitizer (tsan.smoke) no
// race may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/mysql/provider/MyConnectionPoolLumo.h>
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

TEST(PoolThreads, EightThreadsShareAPoolOfFour) {
  LUMO_REQUIRE_SERVER();
  RegisterMySQLProvider();  // registration is start-up work, before the threads
  constexpr int kThreads = 8;
  constexpr int kCycles = 2000;
  TKxPoolSettings settings;
  settings.Timeout = 120000;       // a taker waits at most this long
  settings.ValidateInterval = 5;  // passes run beside the takers
  TMyConnectionPoolManager manager(settings);

  std::atomic<int> cycles{0};
  std::atomic<int> finished{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      try {
        TLumoConnection conn;
        test::UseTestServer(conn);
        conn.SetPooling(true);
        conn.PoolingOptions().SetMaxPoolSize(4);
        conn.SetConnectionPoolManager(&manager);
        for (int i = 0; i < kCycles; ++i) {
          conn.Connect();
          conn.ExecSQL("DO " + std::to_string(i));
          conn.Disconnect();
          ++cycles;
        }
      } catch (const std::exception& e) {
        failures[static_cast<std::size_t>(t)] = e.what();
      }
      ++finished;
    });
  }
  // A deadlock would keep the workers from finishing: fail loudly instead
  // of waiting for the test runner's time-out.
  if (!test::WaitUntil([&] { return finished.load() == kThreads; }, 900000, 50)) {
    ADD_FAILURE() << "the pool's takers did not finish: " << cycles.load() << " cycles done";
    std::abort();
  }
  for (auto& w : workers) w.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(cycles.load(), kThreads * kCycles);
  // Nothing is handed out now (idle ones may be closed by the passes already).
  for (const auto& pool : manager.Pools()) EXPECT_LE(pool->GetTotalConnectionsCount(), 4);
  manager.Shutdown();
}

}  // namespace
}  // namespace lumo
