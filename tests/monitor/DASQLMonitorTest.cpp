// The SQL monitor component through its class's entry points, without a
// server: the OnSQL and statement-log texts of each kind of event with their
// parameter texts, what the trace flags and options let through, the first
// monitor of a class receiving everything, the debug hook without one,
// masked passwords, and an error closing the event its own thread started.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/components/DAParams.h>
#include <lumokit/components/DBAccess.h>
#include <lumokit/core/Format.h>
#include <lumokit/monitor/DASQLMonitor.h>
#include <lumokit/veltra/VeltraMessages.h>
#include "support/MonitorReceiver.h"
#include "support/Wait.h"

namespace lumo {
namespace {

// Records every OnSQL call into Texts and Flags in step, so Texts[i] and Flags[i] always describe
// the same event; the tests read these vectors to see what the class let through.
class TTestMonitor final : public TCustomDASQLMonitor {
 public:
  explicit TTestMonitor(TDASQLMonitorClass& cls) : TCustomDASQLMonitor(cls) {
    AfterConstruction();
    // The sender argument is ignored here; the pool test installs its own handler to look at it.
    SetOnSQL([this](TSQLEventSender, const std::string& text, TDATraceFlag flag) {
      Texts.push_back(text);
      Flags.push_back(flag);
    });
  }
  ~TTestMonitor() override { BeforeDestruction(); }
  std::vector<std::string> Texts;
  std::vector<TDATraceFlag> Flags;
};

// Shows how the monitor describes objects.
class TTypeMonitor final : public TCustomDASQLMonitor {
 public:
  // Re-exports the two protected queries so the tests can call GetObjectType and GetParent
  // directly.
  explicit TTypeMonitor(TDASQLMonitorClass& cls) : TCustomDASQLMonitor(cls) { AfterConstruction(); }
  ~TTypeMonitor() override { BeforeDestruction(); }
  using TCustomDASQLMonitor::GetObjectType;
  using TCustomDASQLMonitor::GetParent;
};

TEST(DASQLMonitor, PoolObjectsAreConnectionPoolsUnderTheirManager) {
  TDASQLMonitorClass cls("Pools");
  TTypeMonitor m(cls);
  TKxPoolMonitorObject manager, pool;
  manager.Setup("TMyConnectionPoolManager", nullptr);
  pool.Setup("TMyLocalConnectionPool", &manager);
  // A pool object set up under a manager is typed as a connection pool, and its parent is the
  // manager passed to Setup; the manager, set up with nullptr, has no parent.
  EXPECT_EQ(m.GetObjectType(&pool), OT_CONNPOOL);
  EXPECT_EQ(m.GetParent(&pool), &manager);
  EXPECT_EQ(m.GetParent(&manager), nullptr);

  // A pool's report procedure names the pool; an empty message forgets it.
  TComponent* sender = nullptr;
  std::string text;
  m.SetTraceFlags(TDATraceFlags{tfPool});
  m.SetOnSQL([&](TSQLEventSender s, const std::string& t, TDATraceFlag) {
    sender = std::get<TComponent*>(s);
    text = t;
  });
  // The report procedure is tied to this class, so its messages reach the monitor created above,
  // which now lets only tfPool through.
  const TKxPoolMessageProc report = PoolReportTo(cls);
  report(pool, "Connection taken from pool", 2, {});
  EXPECT_EQ(sender, &pool);
  // The text is the message, then ". Pool has ", the count passed (2) and " connection(s)".
  EXPECT_EQ(text, "Connection taken from pool. Pool has 2 connection(s)");
  ASSERT_NE(MonitorObjectID(&pool), 0u);
  const std::size_t known = MonitorObjectCount();
  // An empty message with a count of -1 drops the pool's identity, so the count of known objects
  // falls by exactly one.
  report(pool, {}, -1, {});
  EXPECT_EQ(MonitorObjectCount(), known - 1);
}

// Stands in for the statement-log client: it records registrations and statements as plain strings
// and keeps the flag-change callback so the test can fire it.
class TLog final : public ISMClient {
 public:
  explicit TLog(std::vector<std::string>& out, std::function<void(std::uint32_t)>& signal)
      : FOut(out), FSignal(signal) {}
  void RegisterClient(std::uint32_t, const std::string& name, std::function<void(std::uint32_t)> signal) override {
    FOut.push_back("register " + name);
    FSignal = std::move(signal);
  }
  void AddStatement(const char16_t* text, std::int32_t byteCount) override {
    std::string s;
    // Narrows each UTF-16 unit to a char, so the ASCII texts of the expectations compare directly;
    // the recorded byte count comes after " #".
    for (const char16_t* p = text; *p; ++p) s.push_back(static_cast<char>(*p));
    FOut.push_back(s + " #" + std::to_string(byteCount));
  }

 private:
  std::vector<std::string>& FOut;
  std::function<void(std::uint32_t)>& FSignal;
};

TEST(DASQLMonitor, EventTextsWithParametersFollowTheFlagsAndOptions) {
  TDASQLMonitorClass cls("Test");
  TTestMonitor m(cls);
  EXPECT_TRUE(m.Active());
  // The monitor is active at once and starts with the default trace flags and options, compared
  // here as whole bit sets.
  EXPECT_EQ(m.TraceFlags().Bits(), 1643u);
  EXPECT_EQ(m.Options().Bits(), 11u);

  TDAParams params;
  // The expected text shows how each parameter is described: a string with its length and IN, a
  // null integer of unknown direction with no direction at all, and a blob as IN/OUT with its byte
  // size instead of its bytes.
  params.CreateParam(ftString, "p", ptInput).SetAsAnsiString("abc");
  params.CreateParam(ftInteger, "n", ptUnknown);  // null
  params.CreateParam(ftBlob, "b", ptInputOutput).SetAsBlob({1, 2, 3, 4});
  std::uint32_t id = 0;
  // The SQL's trailing " \r\n" is trimmed, then each parameter follows on its own line; the lines
  // are joined by " \r\n", as the expectation for Texts[0] shows.
  cls.SQLPrepare(nullptr, "SELECT :p, :n, :b \r\n", &params, id, true);
  cls.SQLPrepare(nullptr, "SELECT :p, :n, :b \r\n", &params, id, false);  // once per pair
  // The caption "Refresh" does not reach OnSQL: Texts[1] is the bare statement, while the
  // statement log shows the caption in brackets.
  cls.SQLExecute(nullptr, "UPDATE t SET a = 1", nullptr, "Refresh", id, true);
  TCustomDAConnection conn;
  conn.SetUsername("u");
  conn.SetServer("h");
  // "Connect: u@h" is built from the connection's user name and server.
  cls.DBConnect(conn, id, true);
  cls.CustomMessage(&conn, "hello");
  cls.ObjectDestroyed(&conn);             // tfObjDestroy is off by default
  cls.PoolMessage(&conn, "pool", 1, {});  // so is tfPool
  cls.TRStart(&conn, id, true);
  cls.TRSavepoint(&conn, "sp1", id, true);
  cls.TRRollbackToSavepoint(&conn, "sp1", id, true);
  cls.TRCommitRetaining(&conn, id, true);
  cls.TRRollback(nullptr, id, true);
  // Nine texts: prepare, execute, connect, the custom message and five transaction events; the
  // destroyed object and the pool message are dropped by the default flags.
  ASSERT_EQ(m.Texts.size(), 9u);
  // A null connection gives an empty tail, as in "Rollback: "; savepoint events end in a space
  // after the savepoint's name.
  EXPECT_EQ(std::vector<std::string>(m.Texts.begin() + 4, m.Texts.end()),
            (std::vector<std::string>{"Start: u@h", "Savepoint sp1 ", "Rollback to savepoint sp1 ", "CommitRetaining: ",
                                      "Rollback: "}));
  EXPECT_EQ(m.Flags[8], tfTransact);
  EXPECT_EQ(m.Texts[0],
            "Prepare: SELECT :p, :n, :b\r\n:p(String[3],IN)='abc' \r\n:n(Integer)=<NULL> \r\n:b(Blob,IN/OUT)=<BLOB:4>");
  EXPECT_EQ(m.Flags[0], tfQPrepare);
  EXPECT_EQ(m.Texts[1], "UPDATE t SET a = 1");
  EXPECT_EQ(m.Texts[2], "Connect: u@h");
  EXPECT_EQ(m.Flags[2], tfConnect);
  EXPECT_EQ(m.Texts[3], "hello");

  // Object identities with moHandled; parameters out without tfParams.
  m.Texts.clear();
  m.SetOptions(TMonitorOptions{moHandled});
  m.SetTraceFlags(TDATraceFlags{tfQExecute, tfConnect, tfObjDestroy});
  conn.SetName("conn1");
  // With moHandled a text ends in " [", the object's name, "$", its identity as eight upper-case
  // hex digits and "] ".
  const std::string handle = " [conn1$" + Format("%.8X", {MonitorObjectID(&conn)}) + "] ";
  // Only the statement comes back: without tfParams the parameter lines are left out, and this
  // text carries no handle.
  cls.SQLExecute(&conn, "DO :p", &params, {}, id, true);
  cls.DBDisconnect(conn, id, true);
  cls.ObjectDestroyed(&conn);
  cls.SQLPrepare(nullptr, "SELECT 1", nullptr, id, true);  // tfQPrepare is off now
  m.SetTraceFlags(TDATraceFlags{tfPool});
  m.SetOptions(TMonitorOptions{});
  cls.PoolMessage(nullptr, "Connection taken from pool", 3, "Server=h;Password=x");
  // The prepare is filtered out, so four texts remain; the pool message, with options cleared,
  // carries no handle, and the connection string passed with it is not in the text.
  ASSERT_EQ(m.Texts.size(), 4u);
  EXPECT_EQ(m.Texts[3], "Connection taken from pool. Pool has 3 connection(s)");
  m.Texts.pop_back();
  EXPECT_EQ(m.Texts[0], "DO :p");
  EXPECT_EQ(m.Texts[1], "Disconnect: u@h" + handle);
  EXPECT_EQ(m.Texts[2], "Object destroyed: conn1");

  // An inactive monitor hears nothing; a second monitor of the class neither.
  TTestMonitor second(cls);
  // With the first monitor inactive, the class does not fall back to the second one, which stays
  // silent; m still holds the three texts kept after pop_back.
  m.SetActive(false);
  cls.CustomMessage(&conn, "nobody");
  EXPECT_TRUE(second.Texts.empty());
  EXPECT_EQ(m.Texts.size(), 3u);
  EXPECT_TRUE(m.IsClassMonitor());
  EXPECT_FALSE(second.IsClassMonitor());
}

TEST(DASQLMonitor, TheStatementLogGetsUtf16TextsAndCanChangeTheFlags) {
  std::vector<std::string> log;
  std::function<void(std::uint32_t)> signal;
  // Every statement-log client is made by this factory while it is set; the inner scope below
  // destroys both monitors before the factory is cleared.
  SetSMClientFactory([&] { return std::make_unique<TLog>(log, signal); });
  {
    TDASQLMonitorClass cls("Test");
    TTestMonitor m(cls);
    TTestMonitor second(cls);  // does not register
    TDAParams params;
    params.CreateParam(ftInteger, "n", ptInput).SetAsInteger(7);
    std::uint32_t id = 0;
    cls.SQLExecute(nullptr, "SELECT :n", &params, "Get RecCount", id, true);
    // The end of the execute adds nothing to the log, so three lines remain: one registration, the
    // statement and its parameter line.
    cls.SQLExecute(nullptr, "SELECT :n", &params, "Get RecCount", id, false);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("register ", 0), 0u);
    // The byte counts are twice the character count plus one: the 16 characters of
    // ":n(Integer,IN)=7" give 33.
    EXPECT_EQ(log[1], "SQL Execute [Get RecCount]: SELECT :n #75");
    EXPECT_EQ(log[2], ":n(Integer,IN)=7 #33");
    ASSERT_TRUE(signal);
    // After the log signals, the monitor's trace flags hold tfMisc's bit alone, as the next check
    // shows.
    signal(0x10000u | (1u << tfMisc));
    EXPECT_EQ(m.TraceFlags().Bits(), 1u << tfMisc);
  }
  SetSMClientFactory(nullptr);
}

TEST(DASQLMonitor, WithoutAMonitorOnlyStatementsReachTheDebugHook) {
  TDASQLMonitorClass cls("Test");
  std::vector<std::string> shown;
  // The debug hook is called with the class, the sender, the SQL, a caption and the parameters;
  // the test keeps the class caption, the caption and the SQL.
  SetShowDebugFormProc([&](TDASQLMonitorClass& c, TComponent*, const std::string& sql, const std::string& caption,
                           TDAParams*) { shown.push_back(c.GetCaption() + "|" + caption + "|" + sql); });
  std::uint32_t id = 0;
  EXPECT_FALSE(cls.HasMonitor());
  cls.SQLPrepare(nullptr, "SELECT 1  ", nullptr, id, true);
  cls.SQLExecute(nullptr, "SELECT 2", nullptr, {}, id, true);
  cls.SQLExecute(nullptr, "SELECT 2", nullptr, {}, id, false);
  cls.SQLUnprepare(nullptr, "SELECT 3", nullptr, id, true);
  cls.CustomMessage(nullptr, "nothing");
  SetShowDebugFormProc(nullptr);
  // Only the starts of prepare, execute and unprepare reach the hook, each with the caption naming
  // its kind; "SELECT 1  " arrives trimmed, the end of the execute and the custom message do not
  // arrive.
  EXPECT_EQ(shown, (std::vector<std::string>{"Test|Prepare|SELECT 1", "Test|Execute|SELECT 2", "Test|Unprepare|SELECT 3"}));

  // An identity given while a monitor watched is forgotten when its object
  // goes, also when no monitor is left to hear of it.
  const std::size_t known = MonitorObjectCount();
  {
    TCustomDAConnection gone;
    {
      TTestMonitor watching(cls);
      watching.SetOptions(TMonitorOptions{moHandled});
      cls.CustomMessage(&gone, "seen");
      // Without a name, the handle holds just "$" and the identity.
      EXPECT_EQ(watching.Texts.back(), "seen [$" + Format("%.8X", {MonitorObjectID(&gone)}) + "] ");
    }
    EXPECT_FALSE(cls.HasMonitor());
    // The monitor's end leaves the identity it asked for in place; only the object's own end
    // removes it.
    EXPECT_EQ(MonitorObjectCount(), known + 1);
    // An address that comes back (a new object where a forgotten one was)
    // gets a new identity, also in a thread that asked for the old one.
    const std::uint32_t first = MonitorObjectID(&gone);
    cls.ObjectDestroyed(&gone);
    // After ObjectDestroyed, asking again for the same address gives a different identity, which
    // counts as a known object again.
    EXPECT_NE(MonitorObjectID(&gone), first);
  }
  // The count returns to where it began, so the connection's own destruction drops the identity
  // created at the line above.
  EXPECT_EQ(MonitorObjectCount(), known);
}

TEST(DASQLMonitor, PasswordsAreMaskedInStatementsParametersAndErrors) {
  TDASQLMonitorClass cls("Test");
  TTestMonitor m(cls);
  TDAParams params;
  params.CreateParam(ftString, "pw", ptInput).SetAsAnsiString("s3cret");
  std::uint32_t id = 0;
  // Every quoted literal is masked, the user and host as well as the password, including the one
  // with a doubled quote inside.
  cls.SQLExecute(nullptr, "CREATE USER 'x'@'%' IDENTIFIED BY 'it''s s3cret'", nullptr, {}, id, true);
  cls.SQLExecute(nullptr, "SET PASSWORD FOR x = PASSWORD(:pw)", &params, {}, id, true);
  // The quoted password inside the error message is masked too, and the text starts with "Error:
  // ".
  cls.DBError(EDAError(1064, "You have an error near 'IDENTIFIED BY 's3cret'' at line 1"));
  ASSERT_EQ(m.Texts.size(), 3u);
  for (const std::string& t : m.Texts) EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
  EXPECT_EQ(m.Texts[0], "CREATE USER '***'@'***' IDENTIFIED BY '***'");
  // The parameter value is masked as *** with no quotes, unlike the 'abc' string of the first
  // test.
  EXPECT_EQ(m.Texts[1], "SET PASSWORD FOR x = PASSWORD(:pw)\r\n:pw(String,IN)=***");
  EXPECT_EQ(m.Texts[2], "Error: You have an error near '***' at line 1");
}

TEST(DASQLMonitor, AnErrorClosesTheEventItsOwnThreadStarted) {
  test::MonitorReceiver receiver;
  TDASQLMonitorClass cls("Test");
  TTestMonitor m(cls);
  m.VeltraOptions().SetHost("127.0.0.1");
  m.VeltraOptions().SetPort(receiver.Port());
  m.SetOptions(TMonitorOptions{moVeltra});
  // The failing statement starts on one thread; another thread starts a
  // statement after it, before the error arrives.
  std::atomic<int> step{0};
  // Waits for step 2 before reporting the error, so the other thread's start is always sent
  // between this thread's start and the error.
  std::thread failing([&] {
    std::uint32_t id = 0;
    cls.SQLExecute(nullptr, "SELECT bad", nullptr, {}, id, true);
    step = 1;
    ASSERT_TRUE(test::WaitUntil([&] { return step.load() == 2; }));
    cls.DBError(EDAError(1054, "Unknown column 'bad'"));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return step.load() == 1; }));
  std::uint32_t other = 0;
  cls.SQLExecute(nullptr, "SELECT good", nullptr, {}, other, true);
  step = 2;
  failing.join();
  // Four messages are expected: start-up, two event starts and the one end the error closes.
  ASSERT_TRUE(receiver.WaitForEvents(4));  // start-up, two starts, the error's end
  std::map<std::int32_t, std::string> started;
  const TEventEndMessage* closed = nullptr;
  for (const auto& r : receiver.Events()) {
    // Event starts are mapped by EventID so the end's EventID can be checked against the SQL that
    // started it.
    if (const auto* s = dynamic_cast<const TEventStartMessage*>(r.Message.get())) started[s->EventID] = s->SQL;
    if (const auto* e = dynamic_cast<const TEventEndMessage*>(r.Message.get())) closed = e;
  }
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Failed, 1);
  // The closed event is the failing thread's own, not the later "SELECT good" started on the main
  // thread.
  EXPECT_EQ(started[closed->EventID], "SELECT bad");
  // The end carries the error code as a single Integer parameter named ErrorCode, with 1054 as its
  // text.
  EXPECT_EQ(closed->Params, (std::vector<TMsgSQLParam>{{"ErrorCode", "Integer", "", "1054"}}));

  // A pool's connection parameters reach the tool without the password.
  m.SetTraceFlags(TDATraceFlags{tfPool});
  // This adds messages 4 and 5; the start message at index 4 carries the connection string with
  // the password value masked.
  cls.PoolMessage(nullptr, "Connection pool created", -1, "Server=h;User=u;Password=s3cret");
  ASSERT_TRUE(receiver.WaitForEvents(6));
  EXPECT_EQ(dynamic_cast<const TEventStartMessage&>(*receiver.Events()[4].Message).SQL, "Server=h;User=u;Password=***");
  // The raw bytes the receiver got contain the password nowhere, not only the decoded SQL field.
  EXPECT_EQ(receiver.Bytes().find("s3cret"), std::string::npos);

  // A call-stack source fills the start message's call stack.
  SetGetCallStackProc([](std::vector<std::string>& stack) { stack = {"main", "run"}; });
  m.SetTraceFlags(TDATraceFlags{tfMisc});
  // The custom message gives messages 6 and 7; the call-stack source is cleared right after, once
  // the stack has been taken for this event.
  cls.CustomMessage(nullptr, "note");
  SetGetCallStackProc(nullptr);
  ASSERT_TRUE(receiver.WaitForEvents(8));
  EXPECT_EQ(dynamic_cast<const TEventStartMessage&>(*receiver.Events()[6].Message).CallStack,
            (std::vector<std::string>{"main", "run"}));
}

}  // namespace
}  // namespace lumo
