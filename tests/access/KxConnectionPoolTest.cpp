// The provider-neutral pool with fake connections: the validation pass
// against pools appended while it walks, a full ring, waits that are no
// waits, a slow connect that holds up no other pool, and the lifetime
// spread of connections made together.
#include <lumokit/access/KxConnectionPool.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "support/FakeProvider.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::FakeConnection;
using test::FakeServer;

class TestPool : public TKxLocalConnectionPool {
 public:
  TestPool(const TKxConnectionParameters& parameters, const TKxPoolSettings& settings, TKxPoolMessageProc report,
           FakeServer& server)
      : TKxLocalConnectionPool(parameters, settings, std::move(report)), FServer(server) {}

  void Validate() override {
    ++Validations;
    if (OnValidate) OnValidate();
    TKxLocalConnectionPool::Validate();
  }

  std::function<void()> OnValidate;
  std::function<void()> BeforeConnect;
  int Validations = 0;

 protected:
  std::unique_ptr<TKxConnection> CreateNewConnector(const TErrorProc&) override {
    if (BeforeConnect) BeforeConnect();
    auto c = std::make_unique<FakeConnection>(FServer);
    c->SetClock(Clock());
    c->Connect("");
    return c;
  }

 private:
  FakeServer& FServer;
};

class TestManager : public TKxConnectionPoolManager {
 public:
  explicit TestManager(TKxPoolSettings settings) : TKxConnectionPoolManager(settings) {}
  ~TestManager() override { Shutdown(); }

  // Called for every new pool before it is used.
  std::function<void(TestPool&)> OnCreate;
  FakeServer Server;
  std::atomic<int> Checks{0};

 protected:
  std::shared_ptr<TKxConnectionPool> CreateKxConnectionPool(const TKxConnectionParameters& parameters,
                                                            TKxPoolMessageProc report) override {
    auto pool = std::make_shared<TestPool>(parameters, Settings(), std::move(report), Server);
    if (OnCreate) OnCreate(*pool);
    return pool;
  }
  void InternalCheckConnection(TKxConnection&) override { ++Checks; }
};

TKxPoolSettings Settings(IClock* clock = nullptr, std::int64_t timeout = test::kPatienceMs) {
  TKxPoolSettings s;
  s.Clock = clock;
  s.Timeout = timeout;
  s.StartValidateThread = false;
  return s;
}

std::unique_ptr<TKxConnectionParameters> Params(const std::string& server, int maxPoolSize = 4) {
  auto p = std::make_unique<TKxConnectionParameters>();
  p->Server = server;
  p->Username = "u";
  p->MaxPoolSize = maxPoolSize;
  return p;
}

TestPool& PoolOf(TestManager& manager, int index) { return static_cast<TestPool&>(*manager.Pools()[index]); }

TEST(KxConnectionPool, ValidationWalksASnapshotWhileAnotherThreadAppendsPools) {
  TestManager manager(Settings());
  auto first = manager.GetConnection(*Params("first"));
  std::vector<std::unique_ptr<TKxConnection>> held;
  PoolOf(manager, 0).OnValidate = [&] {
    // Enough new pools to move the list in memory while it is walked; the
    // list lock must not be held here, or the other thread would block.
    std::thread other([&] {
      for (int i = 0; i < 40; ++i) held.push_back(manager.GetConnection(*Params("more" + std::to_string(i))));
    });
    other.join();
  };
  manager.ValidatePools();
  ASSERT_EQ(manager.PoolCount(), 41);
  EXPECT_EQ(PoolOf(manager, 0).Validations, 1);
  for (int i = 1; i < 41; ++i) EXPECT_EQ(PoolOf(manager, i).Validations, 0) << i;  // not in the snapshot
  TKxConnection::ReturnToPool(std::move(first));
  for (auto& c : held) TKxConnection::ReturnToPool(std::move(c));
  EXPECT_EQ(manager.Checks.load(), 41);  // every return went past the manager's hook
}

TEST(KxConnectionPool, FullRingIsValidatedLikeAnyOther) {
  TestManager manager(Settings());
  std::vector<std::unique_ptr<TKxConnection>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(manager.GetConnection(*Params("s", 3)));
  for (auto& c : taken) TKxConnection::ReturnToPool(std::move(c));
  auto& pool = PoolOf(manager, 0);
  ASSERT_EQ(pool.PooledConnectionsCount(), 3);  // head = tail, every slot idle
  // Every idle connection must now pass its check, and none can.
  pool.Invalidate();
  manager.Server.DropSessions();
  manager.ValidatePools();
  EXPECT_EQ(manager.PoolCount(), 0);  // all three destroyed, the empty pool removed
}

TEST(KxConnectionPool, ZeroOrNegativeWaitIsNoWait) {
  for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-30000}}) {
    TestManager manager(Settings(nullptr, timeout));
    auto c = manager.GetConnection(*Params("s", 1));
    try {
      manager.GetConnection(*Params("s", 1));
      FAIL() << "a full pool handed out a connection, timeout " << timeout;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Maximum connections reached in pool");
    }
    TKxConnection::ReturnToPool(std::move(c));
    c = manager.GetConnection(*Params("s", 1));  // room again: no wait needed
    ASSERT_NE(c, nullptr);
    TKxConnection::ReturnToPool(std::move(c));
  }
}

TEST(KxConnectionPool, ASlowConnectHoldsUpNoOtherPool) {
  TestManager manager(Settings());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  manager.OnCreate = [&](TestPool& pool) {
    if (pool.ConnectionParameters().Server != "slow") return;
    pool.BeforeConnect = [&] {
      entered.set_value();
      released.wait();
    };
  };
  auto slow = std::async(std::launch::async, [&] { return manager.GetConnection(*Params("slow")); });
  entered.get_future().wait();
  // The slow server's connect is under way: another pool still serves.
  auto fast = std::async(std::launch::async, [&] { return manager.GetConnection(*Params("fast")); });
  const bool served = fast.wait_for(std::chrono::milliseconds(test::kPatienceMs)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(served);
  for (auto* f : {&fast, &slow}) {
    auto c = f->get();
    ASSERT_NE(c, nullptr);
    TKxConnection::ReturnToPool(std::move(c));
  }
}

TEST(KxConnectionPool, AConnectionGivenBackGoesToTheOldestWaiter) {
  TestManager manager(Settings());
  auto held = manager.GetConnection(*Params("s", 1));
  auto& pool = PoolOf(manager, 0);
  auto take = [&] { return manager.GetConnection(*Params("s", 1)); };
  auto first = std::async(std::launch::async, take);
  ASSERT_TRUE(test::WaitUntil([&] { return pool.WaitingTakers() == 1; }));
  auto second = std::async(std::launch::async, take);
  ASSERT_TRUE(test::WaitUntil([&] { return pool.WaitingTakers() == 2; }));
  TKxConnection* raw = held.get();
  TKxConnection::ReturnToPool(std::move(held));
  auto c = first.get();  // the oldest waiter gets it, the other still waits
  EXPECT_EQ(c.get(), raw);
  EXPECT_EQ(pool.WaitingTakers(), 1);
  TKxConnection::ReturnToPool(std::move(c));
  c = second.get();
  EXPECT_EQ(c.get(), raw);
  TKxConnection::ReturnToPool(std::move(c));
}

TEST(KxConnectionPool, ConnectionsMadeTogetherExpireSpreadOverAFewPerCent) {
  TManualClock clock(1000000);
  TestManager manager(Settings(&clock));
  const auto p = Params("s", 40);
  p->ConnectionLifeTime = 100000;
  std::vector<std::unique_ptr<TKxConnection>> taken;
  for (int i = 0; i < 40; ++i) taken.push_back(manager.GetConnection(*p));
  auto& pool = PoolOf(manager, 0);
  std::multiset<std::uint64_t> expiries;  // the first age (in steps of 100 ms) at which each is no longer live
  std::vector<bool> gone(taken.size(), false);
  for (std::uint64_t age = 90000; age <= 100100; age += 100) {
    clock.SetNowMs(1000000 + age);
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (!gone[i] && !pool.IsLive(*taken[i])) {
        gone[i] = true;
        expiries.insert(age);
      }
    }
  }
  ASSERT_EQ(expiries.size(), taken.size());  // all gone by the full lifetime
  EXPECT_GE(*expiries.begin(), 95000u);       // none below 95 per cent
  std::set<std::uint64_t> distinct(expiries.begin(), expiries.end());
  EXPECT_GE(distinct.size(), 10u);  // not all at once: spread over the window
  clock.SetNowMs(1000000);
  for (auto& c : taken) TKxConnection::ReturnToPool(std::move(c));
}

}  // namespace
}  // namespace lumo
