// TLumoSQLMonitor against the test server with a monitor-tool receiver in
// the test (the real stream decoder on a free port): what a query, a posted
// edit, a committed and a rolled-back transaction and a failing statement
// send, paired and in order, and the same texts through OnSQL; trace flags
// that switch kinds off; a second monitor that hears nothing; a tool that
// never reads (the statements still run, events are dropped and counted);
// the captions of the record count and of the updater's statements;
// a tool that comes up late; passwords that never reach the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoSQLMonitor.h>
#include "support/LumoTestConnection.h"
#include "support/MonitorReceiver.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::MonitorReceiver;
using test::TestServer;
using test::WaitUntil;

const TEventStartMessage* AsStart(const MonitorReceiver::TReceived& r) {
  return dynamic_cast<const TEventStartMessage*>(r.Message.get());
}
const TEventEndMessage* AsEnd(const MonitorReceiver::TReceived& r) {
  return dynamic_cast<const TEventEndMessage*>(r.Message.get());
}

class LumoMonitorServer : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    // What an earlier test left queued goes out (or is dropped) first.
    ASSERT_TRUE(WaitUntil([] { return GetVeltra()->QueueEmpty(); }));
    conn.SetName("conn");
    test::UseTestServer(conn);
    conn.SetDatabase(TestServer().scratchDatabase);
  }

  // A monitor that sends to `port` (and tells OnSQL texts to `texts`).
  std::unique_ptr<TLumoSQLMonitor> Monitor(int port, std::vector<std::string>* texts = nullptr) {
    auto m = std::make_unique<TLumoSQLMonitor>();
    m->VeltraOptions().SetHost("127.0.0.1");
    m->VeltraOptions().SetPort(port);
    m->VeltraOptions().SetReconnectTimeout(200);
    m->VeltraOptions().SetSendTimeout(200);
    m->SetOptions(TMonitorOptions{moVeltra});
    if (texts) m->SetOnSQL([texts](TSQLEventSender, const std::string& t, TDATraceFlag) { texts->push_back(t); });
    return m;
  }

  // The start and end messages of the receiver, pings, start-ups and drop
  // notices left out.
  static std::vector<MonitorReceiver::TReceived> Paired(const MonitorReceiver& r) {
    std::vector<MonitorReceiver::TReceived> out;
    for (const auto& e : r.Events())
      if (AsStart(e) || AsEnd(e)) out.push_back(e);
    return out;
  }

  TLumoConnection conn;
};

TEST_F(LumoMonitorServer, AQueryAnEditTransactionsAndAFailureArriveInPairsAndThroughOnSQL) {
  conn.Connect();
  conn.ExecSQL("CREATE OR REPLACE TABLE lumo_monitor_t (id INT PRIMARY KEY, name VARCHAR(20))");
  conn.ExecSQL("INSERT INTO lumo_monitor_t VALUES (1, 'one'), (2, 'two')");
  conn.Disconnect();

  MonitorReceiver receiver;
  std::vector<std::string> texts;
  auto monitor = Monitor(receiver.Port(), &texts);
  conn.Connect();
  TLumoQuery q;
  q.SetConnection(&conn);
  q.SetSQLText("SELECT id, name FROM lumo_monitor_t WHERE id >= :low ORDER BY id");
  q.ParamByName("low").SetAsInteger(1);
  q.Open();
  q.Edit();
  q.FieldByName("name").SetAsString("uno");
  q.Post();
  conn.StartTransaction();
  conn.ExecSQL("UPDATE lumo_monitor_t SET name = 'dos' WHERE id = 2");
  conn.Commit();
  conn.StartTransaction();
  conn.ExecSQL("DELETE FROM lumo_monitor_t");
  conn.Rollback();
  EXPECT_ANY_THROW(conn.ExecSQL("SELECT * FROM lumo_monitor_missing"));
  conn.Disconnect();
  monitor.reset();  // the closing message ends the connection
  ASSERT_TRUE(WaitUntil([&] { return receiver.Closed() == 1; }));
  EXPECT_TRUE(receiver.Errors().empty());

  const auto events = Paired(receiver);
  // Every start is ended once, later in the stream; every end has a start.
  std::map<std::int32_t, std::size_t> started;
  std::set<std::int32_t> ended;
  std::vector<std::pair<std::int32_t, std::string>> kinds;  // event type, SQL of each start
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* s = AsStart(events[i])) {
      EXPECT_TRUE(started.emplace(s->EventID, i).second);
      kinds.emplace_back(s->EventType, s->SQL);
    } else {
      const auto* e = AsEnd(events[i]);
      ASSERT_TRUE(started.count(e->EventID)) << e->EventID;
      EXPECT_TRUE(ended.insert(e->EventID).second);
    }
  }
  EXPECT_EQ(started.size(), ended.size());

  // In order: connect, the query, the posted UPDATE, start, UPDATE, commit,
  // start, DELETE, rollback, the failing statement, disconnect.
  std::vector<std::int32_t> order;
  for (const auto& [type, sql] : kinds) order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::int32_t>{ET_CONNECT, ET_EXECUTE, ET_EXECUTE, ET_BEGIN_TRANS, ET_EXECUTE, ET_COMMIT,
                                              ET_BEGIN_TRANS, ET_EXECUTE, ET_ROLLBACK, ET_EXECUTE, ET_DISCONNECT}));
  EXPECT_EQ(kinds[1].second, "SELECT id, name FROM lumo_monitor_t WHERE id >= :low ORDER BY id");
  EXPECT_EQ(kinds[2].second.rfind("UPDATE", 0), 0u) << kinds[2].second;

  const auto startOf = [&](std::size_t n) {
    std::size_t seen = 0;
    for (const auto& e : events)
      if (const auto* s = AsStart(e); s && seen++ == n) return s;
    return static_cast<const TEventStartMessage*>(nullptr);
  };
  const auto endOf = [&](std::int32_t id) {
    for (const auto& e : events)
      if (const auto* end = AsEnd(e); end && end->EventID == id) return end;
    return static_cast<const TEventEndMessage*>(nullptr);
  };
  // The query: its parameter, its object and parent.
  const TEventStartMessage* query = startOf(1);
  ASSERT_EQ(query->Params.size(), 1u);
  EXPECT_EQ(query->Params[0], (TMsgSQLParam{"low", "Integer", "", "1"}));  // direction unknown
  EXPECT_EQ(query->ObjectType, OT_DATAREADER);
  EXPECT_EQ(query->ObjectTypeName, "TLumoQuery");
  EXPECT_EQ(query->ParentName, "conn");
  EXPECT_EQ(query->ParentType, OT_CONNECTION);
  EXPECT_EQ(query->Description.substr(0, 13), "SQL Execute: ");
  // The posted edit and the committed UPDATE each changed one row.
  EXPECT_EQ(endOf(startOf(2)->EventID)->RowsAffected, 1);
  EXPECT_EQ(endOf(startOf(4)->EventID)->RowsAffected, 1);
  EXPECT_FALSE(endOf(startOf(4)->EventID)->Failed);
  // The failing statement's event is closed as failed by the error.
  const TEventEndMessage* failed = endOf(startOf(9)->EventID);
  EXPECT_EQ(failed->Failed, 1);
  EXPECT_NE(failed->ErrorText.find("lumo_monitor_missing"), std::string::npos);
  EXPECT_EQ(failed->Params, (std::vector<TMsgSQLParam>{{"ErrorCode", "Integer", "", "1146"}}));
  // The connect's end says where it went.
  const TEventEndMessage* connected = endOf(startOf(0)->EventID);
  ASSERT_GE(connected->Params.size(), 2u);
  EXPECT_EQ(connected->Params[0].Value, TestServer().scratchDatabase);

  // OnSQL saw the same statements (an execute's text is its SQL, then its
  // parameters).
  std::size_t next = 0;
  for (const auto& [type, sql] : kinds) {
    if (type != ET_EXECUTE) continue;
    const auto same = [&sql](const std::string& t) { return t == sql || t.rfind(sql + "\r\n", 0) == 0; };
    const auto it = std::find_if(texts.begin() + static_cast<std::ptrdiff_t>(next), texts.end(), same);
    ASSERT_NE(it, texts.end()) << sql;
    next = static_cast<std::size_t>(it - texts.begin()) + 1;
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Commit: "), texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("Error: ", 0) == 0; }),
            texts.end());
}

// The statement log keeps the captions: the record count and the updater's
// statements say what they are.
class TStatements final : public ISMClient {
 public:
  explicit TStatements(std::vector<std::string>& out) : FOut(out) {}
  void RegisterClient(std::uint32_t, const std::string&, std::function<void(std::uint32_t)>) override {}
  void AddStatement(const char16_t* text, std::int32_t) override {
    std::string s;
    for (const char16_t* p = text; *p; ++p) s.push_back(static_cast<char>(*p));
    FOut.push_back(s);
  }

 private:
  std::vector<std::string>& FOut;
};

TEST_F(LumoMonitorServer, TheRecordCountAndTheUpdaterTellTheStatementLogWhatTheyRun) {
  conn.Connect();
  conn.ExecSQL("CREATE OR REPLACE TABLE lumo_monitor_c (id INT PRIMARY KEY, name VARCHAR(20))");
  conn.ExecSQL("INSERT INTO lumo_monitor_c VALUES (1, 'one'), (2, 'two')");
  std::vector<std::string> log;
  SetSMClientFactory([&log] { return std::make_unique<TStatements>(log); });
  {
    TLumoSQLMonitor monitor;
    TLumoQuery q;
    q.SetConnection(&conn);
    q.SetFetchAll(false);
    q.Options().SetQueryRecCount(true);
    q.SetSQLText("SELECT id, name FROM lumo_monitor_c");
    q.Open();
    q.Edit();
    q.FieldByName("name").SetAsString("uno");
    q.Post();
    q.Close();
  }
  SetSMClientFactory(nullptr);
  const auto has = [&log](const std::string& start) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("SQL Execute [Get RecCount]: SELECT COUNT(*)")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("SQL Execute [Update]: UPDATE")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("SQL Execute: SELECT id, name FROM lumo_monitor_c"));
}

TEST_F(LumoMonitorServer, TraceFlagsSwitchKindsOffAndASecondMonitorHearsNothing) {
  MonitorReceiver receiver;
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto monitor = Monitor(receiver.Port(), &first);
  monitor->SetTraceFlags(TDATraceFlags{tfQExecute});
  auto other = Monitor(receiver.Port(), &second);
  conn.Connect();
  conn.StartTransaction();
  conn.ExecSQL("DO 1");
  conn.Commit();
  conn.Disconnect();
  EXPECT_EQ(first, (std::vector<std::string>{"DO 1"}));
  EXPECT_TRUE(second.empty());
  other.reset();
  monitor.reset();
  ASSERT_TRUE(WaitUntil([&] { return receiver.Closed() >= 1 && GetVeltra()->QueueEmpty(); }));
  const auto events = Paired(receiver);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(AsStart(events[0])->SQL, "DO 1");
  EXPECT_EQ(AsEnd(events[1])->EventType, ET_EXECUTE);
}

TEST_F(LumoMonitorServer, AToolThatNeverReadsDoesNotHoldTheStatementsUp) {
  MonitorReceiver receiver(0, /*reading=*/false);
  auto monitor = Monitor(receiver.Port());
  conn.Connect();
  TLumoSQL sql;
  sql.SetConnection(&conn);
  sql.SetSQLText(std::string("SELECT '") + std::string(4000, 'x') + "'");  // fills the socket buffers soon
  const std::int64_t droppedBefore = GetVeltra()->DroppedEvents();
  for (int i = 0; i < 10000; ++i) sql.Execute();
  EXPECT_GT(GetVeltra()->DroppedEvents(), droppedBefore);
  conn.Disconnect();
  monitor.reset();
}

TEST_F(LumoMonitorServer, ALateToolGetsTheStartupFirstAfterTheReconnectTimeout) {
  const int port = test::FreeLoopbackPort();
  const int attempts = GetVeltra()->ConnectAttempts();
  auto monitor = Monitor(port);
  conn.Connect();  // nobody listens: these events are lost, the next attempt waits
  ASSERT_TRUE(WaitUntil([&] { return GetVeltra()->ConnectAttempts() > attempts && GetVeltra()->QueueEmpty(); }));
  MonitorReceiver receiver(port);
  ASSERT_TRUE(WaitUntil([&] {
    conn.ExecSQL("DO 2");
    return !Paired(receiver).empty();
  }));
  const auto all = receiver.Events();
  EXPECT_EQ(all.front().Message->MessageType, MT_STARTUP);
  EXPECT_EQ(dynamic_cast<const TStartupMessage&>(*all.front().Message).Description, "LumoKit monitoring is started");
  conn.Disconnect();
}

TEST_F(LumoMonitorServer, PasswordsNeverReachTheTool) {
  MonitorReceiver receiver;
  auto monitor = Monitor(receiver.Port());
  conn.Connect();
  conn.ExecSQL("DROP USER IF EXISTS 'lumo_mon_u'@'localhost'");
  conn.ExecSQL("CREATE USER 'lumo_mon_u'@'localhost' IDENTIFIED BY 'Sesam-0pen'");
  TLumoSQL set;
  set.SetConnection(&conn);
  set.SetSQLText("SET PASSWORD FOR 'lumo_mon_u'@'localhost' = PASSWORD(:pw)");
  set.ParamByName("pw").SetAsString("Sesam-0pen");
  set.Execute();
  EXPECT_ANY_THROW(conn.ExecSQL("ALTER USER 'lumo_mon_u'@'localhost' IDENTIFIED BY 'Sesam-0pen' garbage"));
  conn.ExecSQL("DROP USER 'lumo_mon_u'@'localhost'");
  conn.Disconnect();
  monitor.reset();
  ASSERT_TRUE(WaitUntil([&] { return receiver.Closed() == 1; }));
  const std::string bytes = receiver.Bytes();
  EXPECT_NE(bytes.find("IDENTIFIED BY"), std::string::npos);
  EXPECT_EQ(bytes.find("Sesam-0pen"), std::string::npos);
}

}  // namespace
}  // namespace lumo
