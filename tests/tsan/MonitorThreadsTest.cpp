// Eight threads run statements on connections of their own while the main
// thread creates, reconfigures and destroys the SQL monitor over and over:
// the class's monitor reference, the trace flags and options and the
// monitor-tool client are read safely from every thread, and no event runs
// into a monitor that is being destroyed. Run under ThreadSanitizer by
// tests/scripts/tsan-smoke.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoSQLMonitor.h>
#include "support/LumoTestConnection.h"
#include "support/MonitorReceiver.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

TEST(MonitorThreads, EightThreadsRunWhileMonitorsComeAndGo) {
  LUMO_REQUIRE_SERVER();
  RegisterMySQLProvider();
  test::MonitorReceiver receiver;
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> statements{0};
  std::atomic<int> heard{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      TLumoConnection conn;
      test::UseTestServer(conn);
      TLumoSQL sql;
      sql.SetConnection(&conn);
      sql.SetSQLText("SELECT :n");
      for (int i = 0; !stop.load(); ++i) {
        if (i % 50 == 0) conn.Connect();
        sql.ParamByName("n").SetAsInteger(i);
        sql.Execute();
        if (i % 50 == 49) conn.Disconnect();
        ++statements;
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    auto monitor = std::make_unique<TLumoSQLMonitor>();
    monitor->VeltraOptions().SetHost("127.0.0.1");
    monitor->VeltraOptions().SetPort(receiver.Port());
    monitor->SetOnSQL([&](TSQLEventSender, const std::string&, TDATraceFlag) { ++heard; });
    monitor->SetOptions(TMonitorOptions{moVeltra});
    const int before = statements.load();
    ASSERT_TRUE(test::WaitUntil([&] { return statements.load() > before + 16; }));
    monitor->SetTraceFlags(round % 2 ? TDATraceFlags{tfQExecute} : DefaultTraceFlags);
    monitor->SetActive(round % 3 != 0);
    monitor->SetActive(true);
  }
  stop = true;
  for (std::thread& w : workers) w.join();
  EXPECT_GT(heard.load(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !receiver.Events().empty(); }));
  EXPECT_TRUE(receiver.Errors().empty());
}

}  // namespace
}  // namespace lumo
