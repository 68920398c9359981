// A script's break from another thread while it runs: the running step
// frees the lexer itself when it sees the request, so a break at any moment
// (during a statement, between two, while the script is idle) stops the run
// without touching freed memory, and a later run starts over. Run under
// ThreadSanitizer by tests/scripts/tsan-smoke.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <lumokit/lumo/LumoScript.h>
#include "support/LumoTestConnection.h"
#include "support/Wait.h"

namespace lumo {
namespace {

TEST(ScriptBreakThreads, BreaksAtAnyMomentStopTheRunAndALaterRunStartsOver) {
  LUMO_REQUIRE_SERVER();
  TLumoConnection conn;
  test::UseTestServer(conn);
  conn.Connect();
  constexpr int kStatements = 400;
  std::string text;
  for (int i = 0; i < kStatements; ++i) text += "DO " + std::to_string(i) + ";\n";
  TLumoScript script;
  script.SetConnection(&conn);
  script.SetSQLText(text);
  std::atomic<int> ran{0};
  std::atomic<int> breakAt{0};
  std::atomic<bool> asked{false}, broken{false};
  // The breaker is asked from the handlers of statement `breakAt`: before it
  // runs (so the break meets the statement on the wire) or after it ran (the
  // step is still in hand); its AfterExecute waits until the break is done.
  auto ask = [&](int n, bool before) {
    if (n == breakAt.load() && before == (n % 2 == 1)) asked = true;
  };
  script.BeforeExecute = [&](TDAScript&, std::string&, bool&) { ask(ran.load() + 1, true); };
  script.AfterExecute = [&](TDAScript&, const std::string&) {
    const int n = ran.fetch_add(1) + 1;
    ask(n, false);
    if (n == breakAt.load()) {
      EXPECT_TRUE(test::WaitUntil([&] { return broken.load(); }));
    }
  };

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ran = 0;
    asked = broken = false;
    breakAt = 1 + round * 7;
    std::thread breaker([&] {
      ASSERT_TRUE(test::WaitUntil([&] { return asked.load(); }));
      script.BreakExec();
      broken = true;
    });
    script.Execute();
    breaker.join();
    EXPECT_EQ(ran.load(), breakAt.load());
  }
  breakAt = 0;
  // A break while nothing runs frees the lexer at once; stepping starts over.
  EXPECT_TRUE(script.ExecuteNext());
  std::thread idle([&] { script.BreakExec(); });
  idle.join();
  ran = 0;
  script.Execute();
  EXPECT_EQ(ran.load(), kStatements);
}

}  // namespace
}  // namespace lumo
