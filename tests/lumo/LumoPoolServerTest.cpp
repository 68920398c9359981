// The connection pool behind TLumoConnection.Pooling against the test
// server: a returned server connection is taken again, parameter sets get
// pools of their own, a full pool makes the next taker wait and fail or
// succeed, lifetimes run out on a test clock, validation passes driven by
// the test shrink a pool to MinPoolSize and then remove it, a returned
// connection's transaction and session state never reach the next user, a
// connection killed while idle is replaced, the monitor hears the pool
// messages, and ShutdownPoolManager closes the idle connections.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <lumokit/core/Collation.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoSQLMonitor.h>
#include <lumokit/mysql/provider/MyConnectionPoolLumo.h>
#include "mysql/MyTestConnection.h"
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::Scalar;
using test::TestServer;
using test::WaitUntil;

TKxPoolSettings TestSettings(IClock* clock = nullptr, std::int64_t timeout = test::kPatienceMs) {
  TKxPoolSettings s;
  s.Clock = clock;
  s.Timeout = timeout;
  s.StartValidateThread = false;  // the tests drive the passes
  return s;
}

class LumoPoolServer : public ::testing::Test {
 protected:
  void SetUp() override { LUMO_REQUIRE_SERVER(); }

  // A pooled front connection on `manager` (not connected yet).
  static std::unique_ptr<TLumoConnection> Pooled(TKxConnectionPoolManager& manager, int maxPoolSize = 4,
                                                 int minPoolSize = 0) {
    auto c = std::make_unique<TLumoConnection>();
    test::UseTestServer(*c);
    c->SetDatabase(TestServer().scratchDatabase);
    c->SpecificOptions().SetValues("UseUnicode", "True");
    c->SetPooling(true);
    c->PoolingOptions().SetMaxPoolSize(maxPoolSize);
    c->PoolingOptions().SetMinPoolSize(minPoolSize);
    c->SetConnectionPoolManager(&manager);
    return c;
  }

  static TMySQLConnection& My(TLumoConnection& c) { return dynamic_cast<TMySQLConnection&>(*c.IConnection()); }
  static std::string Value(TLumoConnection& c, const std::string& sql) { return Scalar(My(c), sql).value_or("NULL"); }
  static std::uint32_t Id(TLumoConnection& c) { return My(c).GetThreadId(); }
  static int Idle(TKxConnectionPoolManager& manager, std::size_t pool = 0) {
    auto pools = manager.Pools();
    if (pool >= pools.size()) return -1;
    return dynamic_cast<TKxLocalConnectionPool&>(*pools[pool]).PooledConnectionsCount();
  }

  // Whether the server still has a session of that id.
  static bool SessionExists(std::uint32_t id) {
    auto probe = test::ConnectUnicode();
    return Scalar(*probe, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id)) ==
           "1";
  }
};

TEST_F(LumoPoolServer, ReturnedConnectionIsTakenAgainAndParameterSetsHaveOwnPools) {
  TMyConnectionPoolManager manager(TestSettings());
  auto a = Pooled(manager);
  a->Connect();
  const std::uint32_t first = Id(*a);
  a->Disconnect();
  a->Connect();
  EXPECT_EQ(Value(*a, "SELECT CONNECTION_ID()"), std::to_string(first));

  // Another pool size is another parameter set: its own pool and connection.
  auto b = Pooled(manager, 5);
  b->Connect();
  EXPECT_NE(Id(*b), first);
  EXPECT_EQ(manager.PoolCount(), 2);
  // A user name differing in letter case only shares the first pool.
  auto c = Pooled(manager);
  c->SetUsername(AnsiUpperCase(TestServer().user));
  a->Disconnect();
  c->Connect();
  EXPECT_EQ(manager.PoolCount(), 2);
  EXPECT_EQ(Id(*c), first);
}

TEST_F(LumoPoolServer, FullPoolMakesTheNextTakerWaitThenFailOrSucceed) {
  {
    TMyConnectionPoolManager manager(TestSettings(nullptr, 200));
    auto a = Pooled(manager, 1);
    auto b = Pooled(manager, 1);
    a->Connect();
    try {
      b->Connect();
      ADD_FAILURE() << "a taker of a full pool got a connection";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Maximum connections reached in pool");
    }
    EXPECT_FALSE(b->Connected());
    // The failed wait took no reservation: the returned connection is free.
    a->Disconnect();
    b->Connect();
    EXPECT_TRUE(b->Connected());
  }
  TMyConnectionPoolManager manager(TestSettings());
  auto a = Pooled(manager, 1);
  auto b = Pooled(manager, 1);
  a->Connect();
  const std::uint32_t id = Id(*a);
  auto taker = std::async(std::launch::async, [&] {
    b->Connect();
    return Id(*b);
  });
  a->Disconnect();
  EXPECT_EQ(taker.get(), id);
}

TEST_F(LumoPoolServer, ConnectionsOlderThanTheirLifetimeAreClosed) {
  TManualClock clock(1000000);
  TMyConnectionPoolManager manager(TestSettings(&clock));
  auto a = Pooled(manager);
  a->PoolingOptions().SetConnectionLifetime(10000);
  a->Connect();
  const std::uint32_t first = Id(*a);
  a->Disconnect();
  clock.Advance(9000);  // within the lifetime less its spread (at most 5 %)
  a->Connect();
  EXPECT_EQ(Id(*a), first);
  clock.Advance(2000);  // past it while handed out: destroyed on return
  a->Disconnect();
  EXPECT_EQ(Idle(manager), 0);
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(first); }));

  a->Connect();  // a new one, which also expires while idle
  const std::uint32_t second = Id(*a);
  EXPECT_NE(second, first);
  a->Disconnect();
  EXPECT_EQ(Idle(manager), 1);
  clock.Advance(11000);
  a->Connect();
  EXPECT_NE(Id(*a), second);
}

TEST_F(LumoPoolServer, ValidationPassesShrinkToMinPoolSizeThenRemoveTheIdlePool) {
  TMyConnectionPoolManager manager(TestSettings());
  std::vector<std::unique_ptr<TLumoConnection>> users;
  for (int i = 0; i < 6; ++i) {
    users.push_back(Pooled(manager, 10, 2));
    users.back()->Connect();
  }
  users.clear();  // all six go back
  std::vector<int> idle;
  for (int pass = 1; pass <= 9; ++pass) {
    manager.ValidatePools();
    idle.push_back(Idle(manager));
  }
  // An eighth of the surplus (rounded up) per pass down to MinPoolSize; the
  // ninth pass closes what was idle through eight and removes the pool.
  EXPECT_EQ(idle, (std::vector<int>{6, 5, 4, 3, 2, 2, 2, 2, -1}));
  EXPECT_EQ(manager.PoolCount(), 0);
}

TEST_F(LumoPoolServer, OpenTransactionIsRolledBackAndSessionStateResetOnReturn) {
  auto setup = test::ConnectUnicode();
  const std::string table = TestServer().scratchDatabase + ".pool_rollback";
  setup->ExecStatement("DROP TABLE IF EXISTS pool_rollback");
  setup->ExecStatement("CREATE TABLE pool_rollback (id INT) ENGINE=InnoDB");
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "rollback only");
    TMyConnectionPoolManager manager(TestSettings());
    auto a = Pooled(manager, 1);
    a->PoolingOptions().SetResetSession(reset);
    a->Connect();
    const std::uint32_t id = Id(*a);
    a->ExecSQL("START TRANSACTION");
    a->ExecSQL("INSERT INTO " + table + " VALUES (1)");
    a->ExecSQL("SET @leak = 42");
    a->ExecSQL("CREATE TEMPORARY TABLE pool_tmp (x INT)");
    a->ExecSQL("SET NAMES latin1");
    a->ExecSQL("USE vexa");
    a->Disconnect();

    auto b = Pooled(manager, 1);
    b->PoolingOptions().SetResetSession(reset);
    b->Connect();
    ASSERT_EQ(Id(*b), id);
    EXPECT_EQ(Value(*b, "SELECT COUNT(*) FROM " + table), "0");
    if (reset) {
      EXPECT_EQ(Value(*b, "SELECT @leak"), "NULL");
      b->ExecSQL("CREATE TEMPORARY TABLE pool_tmp (x INT)");  // the old one is gone
      EXPECT_EQ(Value(*b, "SELECT @@character_set_client"), "utf8mb4");
      EXPECT_EQ(Value(*b, "SELECT DATABASE()"), TestServer().scratchDatabase);
    }
  }
  EXPECT_EQ(Scalar(*setup, "SELECT COUNT(*) FROM pool_rollback"), "0");
  setup->ExecStatement("DROP TABLE pool_rollback");
}

TEST_F(LumoPoolServer, ConnectionKilledWhileIdleIsReplaced) {
  TManualClock clock(1000000);
  TMyConnectionPoolManager manager(TestSettings(&clock));
  auto a = Pooled(manager);
  a->Connect();
  const std::uint32_t id = Id(*a);
  a->Disconnect();
  auto killer = test::ConnectUnicode();
  killer->ExecStatement("KILL " + std::to_string(id));
  ASSERT_TRUE(WaitUntil([&] { return !SessionExists(id); }));
  clock.Advance(manager.Settings().IdleCheckMs + 1);
  a->Connect();
  EXPECT_NE(Id(*a), id);
  EXPECT_EQ(Value(*a, "SELECT 1"), "1");
}

TEST_F(LumoPoolServer, ResetOfAConnectionKilledWhileTakenFailsAndAFreshOneIsHandedOut) {
  TKxPoolSettings settings = TestSettings();
  settings.IdleCheckMs = 3600000;  // no ping for being idle
  TMyConnectionPoolManager manager(settings);
  auto a = Pooled(manager);
  a->Connect();
  const std::uint32_t id = Id(*a);
  auto killer = test::ConnectUnicode();
  killer->ExecStatement("KILL " + std::to_string(id));
  ASSERT_TRUE(WaitUntil([&] { return !SessionExists(id); }));
  a->Disconnect();  // the reset goes to a session that is gone; its answer is read at the next take
  a->Connect();
  EXPECT_NE(Id(*a), id);
  EXPECT_EQ(Value(*a, "SELECT 1"), "1");
}

TEST_F(LumoPoolServer, FatalErrorMakesThePoolCheckItsIdleConnections) {
  TKxPoolSettings settings = TestSettings();
  settings.IdleCheckMs = 3600000;  // no ping for being idle
  TMyConnectionPoolManager manager(settings);
  auto a = Pooled(manager);
  auto b = Pooled(manager);
  a->Connect();
  b->Connect();
  const std::uint32_t idA = Id(*a);
  const std::uint32_t idB = Id(*b);
  b->Disconnect();
  auto killer = test::ConnectUnicode();
  killer->ExecStatement("KILL " + std::to_string(idA));
  killer->ExecStatement("KILL " + std::to_string(idB));
  ASSERT_TRUE(WaitUntil([&] { return !SessionExists(idA) && !SessionExists(idB); }));
  try {
    a->ExecSQL("SELECT 1");  // a fatal error (reconnected or raised): the pool is told
  } catch (const Exception&) {
  }
  b->Connect();
  EXPECT_NE(Id(*b), idB);
  EXPECT_EQ(Value(*b, "SELECT 1"), "1");
}

TEST_F(LumoPoolServer, FailedConnectsGiveTheirPlaceBack) {
  TMyConnectionPoolManager manager(TestSettings(nullptr, 200));
  auto a = Pooled(manager, 1);
  a->SetDatabase("lumo_no_such_database");
  for (int i = 0; i < 3; ++i) {
    try {
      a->Connect();
      ADD_FAILURE() << "connected to a database that does not exist";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Unknown database"), std::string::npos) << e.what();
    }
  }
}

TEST_F(LumoPoolServer, InvalidConnectionsGiveTheirPlaceBack) {
  TMyConnectionPoolManager manager(TestSettings(nullptr, 200));
  for (int i = 0; i < 3; ++i) {  // destroyed while marked invalid
    auto a = Pooled(manager, 1);
    a->Connect();
    a->RemoveFromPool();
  }
  auto b = Pooled(manager, 1);
  b->Connect();
  const std::uint32_t id = Id(*b);
  b->RemoveFromPool();
  b->Disconnect();  // destroyed, not pooled
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(id); }));
  b->Connect();
  EXPECT_NE(Id(*b), id);
}

TEST_F(LumoPoolServer, MonitorHearsThePoolMessages) {
  TLumoSQLMonitor monitor;
  std::vector<std::string> texts;
  std::set<std::string> objects;  // class of each message's object / of its parent
  monitor.SetTraceFlags(TDATraceFlags{tfPool});
  monitor.SetOnSQL([&](TSQLEventSender sender, const std::string& t, TDATraceFlag) {
    texts.push_back(t);
    auto* obj = std::get<TComponent*>(sender);
    auto* pool = dynamic_cast<TKxPoolMonitorObject*>(obj);
    objects.insert(pool ? pool->ClassName() + "/" + (pool->Parent() ? pool->Parent()->ClassName() : "") : "none");
  });
  monitor.SetActive(true);
  {
    TMyConnectionPoolManager manager(TestSettings());
    auto a = Pooled(manager, 3);
    a->Connect();
    a->Disconnect();
    manager.Shutdown();
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Connection pool created", "Connection created in pool",
                                             "Connection taken from pool. Pool has 1 connection(s)",
                                             "Connection returned to pool. Pool has 1 connection(s)",
                                             "Connection destroyed in pool. Pool has 0 connection(s)",
                                             "Connection pool destroyed"}));
  EXPECT_EQ(objects, (std::set<std::string>{"TMyLocalConnectionPool/TMyConnectionPoolManager"}));
}

TEST_F(LumoPoolServer, SizesAreCheckedAndShutdownClosesIdleConnections) {
  TMyConnectionPoolManager manager(TestSettings());
  TMyConnectionParameters p;
  p.MaxPoolSize = 0;
  EXPECT_THROW(manager.GetConnection(p), EArgumentError);
  p.MaxPoolSize = 2;
  p.MinPoolSize = 3;
  EXPECT_THROW(manager.GetConnection(p), EArgumentError);
  auto bad = Pooled(manager);
  bad->PoolingOptions().SetMinPoolSize(5);
  EXPECT_THROW(bad->Connect(), Exception);

  // The process-wide manager: a connection still handed out at shutdown is
  // destroyed when it comes back, the idle one at once.
  auto idle = Pooled(ConnectionPoolManager());
  idle->SetConnectionPoolManager(nullptr);
  auto busy = Pooled(ConnectionPoolManager());
  busy->SetConnectionPoolManager(nullptr);
  idle->Connect();
  busy->Connect();
  const std::uint32_t idleId = Id(*idle);
  const std::uint32_t busyId = Id(*busy);
  idle->Disconnect();
  ShutdownPoolManager();
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(idleId); }));
  EXPECT_EQ(Value(*busy, "SELECT 1"), "1");
  busy->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(busyId); }));
}

}  // namespace
}  // namespace lumo
