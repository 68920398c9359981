// lumo-monitor: the printer's lines and JSON objects for a connect, a
// statement with its rows, a statement closed by an error, cut to a width;
// and the program itself receiving from the monitor client, with its exit
// statuses (0 when interrupted, 1 when it cannot listen, 2 on a usage error).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <lumokit/veltra/VeltraClient.h>
#include "EventPrinter.h"
#include "MonitorOptions.h"
#include "support/MonitorReceiver.h"
#include "support/Wait.h"
#include "tools/ToolTestUtil.h"

namespace lumo::tool {
namespace {

// A fixed clock makes the JSON "time" predictable. The text lines show local time of day, so the
// test cuts that part off.
const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1767268800));  // 2026-01-01 12:00Z

// Statements get object 8 "q" with connection 7 as parent. That is how the printer links them to
// the connection's database, host and port, which show up in the JSON below.
TEventStartMessage Start(std::int32_t id, std::int32_t type, std::uint32_t at, const std::string& sql) {
  TEventStartMessage s;
  s.ProcessId = 42;
  s.EventID = id;
  s.EventType = type;
  s.StartTime = at;
  s.SQL = sql;
  s.ObjectName = type == ET_CONNECT ? "conn" : "q";
  s.ObjectID = type == ET_CONNECT ? 7 : 8;
  s.ObjectType = type == ET_CONNECT ? OT_CONNECTION : OT_DATAREADER;
  s.ParentID = type == ET_CONNECT ? 0 : 7;
  s.ParentType = type == ET_CONNECT ? OT_UNKNOWN : OT_CONNECTION;
  return s;
}

TEventEndMessage End(std::int32_t id, std::int32_t type, std::uint32_t at) {
  TEventEndMessage e;
  e.ProcessId = 42;
  e.EventID = id;
  e.EventType = type;
  e.EndTime = at;
  return e;
}

// All messages share one source id. Times are in milliseconds: 100→112 gives 12 ms, 200→205 gives
// 5 ms, 300→301 gives 1 ms. Only end messages produce output and the ping produces none, so there
// are three lines.
std::vector<std::string> Feed(TEventPrinter& p) {
  std::vector<std::string> lines;
  const auto take = [&](const TMonitorMessage& m) {
    for (auto& l : p.Take(1, m, kNoon)) lines.push_back(l);
  };
  // The connect's SQL is a connection string; Server=db.example becomes server.address.
  take(Start(1, ET_CONNECT, 100, "Username=root\r\nServer=db.example"));
  TEventEndMessage connected = End(1, ET_CONNECT, 112);
  // Database and Port become db.namespace and server.port in the statement's JSON.
  connected.Params = {{"Database", "String", "", "shop"}, {"Port", "Integer", "", "3307"},
                      {"ServerVersion", "String", "", "10.11.6-MariaDB"}};
  take(connected);
  // The text line turns the CRLF into one space; JSON keeps it escaped and derives the operation
  // name UPDATE.
  take(Start(2, ET_EXECUTE, 200, "update t\r\n set a = 1"));
  TEventEndMessage updated = End(2, ET_EXECUTE, 205);
  updated.RowsAffected = 3;
  take(updated);
  take(Start(3, ET_EXECUTE, 300, "SELECT * FROM missing"));
  TEventEndMessage failed = End(3, ET_MISC, 301);  // an error closes it
  failed.Failed = 1;
  failed.ErrorText = "\r\n#42S02Table 'missing' doesn't exist";  // a server error leads with its state
  // The error code joins the SQL state in the text line: "(1146, 42S02)".
  failed.Params = {{"ErrorCode", "Integer", "", "1146"}};
  take(failed);
  take(TMonitorMessage(MT_PING));
  return lines;
}

TEST(LumoMonitorTool, EventsBecomeLinesOrOpenTelemetryStyleObjects) {
  // Text output without a width limit.
  TEventPrinter text(false, 0);
  const std::vector<std::string> lines = Feed(text);
  ASSERT_EQ(lines.size(), 3u);
  const std::string time = lines[0].substr(0, 12);  // local time of day
  EXPECT_EQ(lines[0], time + "       12 ms  pid 42  conn  CONNECT  ");
  EXPECT_EQ(lines[1], time + "        5 ms  pid 42  q  EXECUTE  update t set a = 1  rows=3");
  EXPECT_EQ(lines[2], time +
                          "        1 ms  pid 42  q  EXECUTE  SELECT * FROM missing  error: Table 'missing' doesn't "
                          "exist (1146, 42S02)");

  // A width of 60 shortens only the statement to "SELECT *..."; the error text stays whole.
  TEventPrinter cut(false, 60);
  EXPECT_EQ(Feed(cut)[2], time + "        1 ms  pid 42  q  EXECUTE  SELECT *...  error: Table 'missing' doesn't exist (1146, 42S02)");

  TEventPrinter json(true, 0);
  const std::vector<std::string> objects = Feed(json);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[1],
            "{\"time\":\"2026-01-01T12:00:00.000Z\",\"process.pid\":42,\"lumo.event\":\"EXECUTE\",\"lumo.object.name\":"
            "\"q\",\"db.system.name\":\"mariadb\",\"db.namespace\":\"shop\",\"server.address\":\"db.example\","
            "\"server.port\":3307,\"db.query.text\":\"update t\\r\\n set a = 1\",\"db.operation.name\":\"UPDATE\","
            "\"db.response.returned_rows\":3,\"db.client.operation.duration\":0.005}");
  EXPECT_NE(objects[2].find("\"db.response.status_code\":\"1146\",\"error.type\":\"1146\",\"lumo.sql_state\":"
                            "\"42S02\",\"exception.message\":\"Table 'missing' doesn't exist\""),
            std::string::npos)
      << objects[2];
}

struct TChild {
  pid_t Pid = -1;
  std::string Out, Err;
};

// Starts lumo-monitor with its output and errors going to the given files.
TChild Spawn(const std::vector<std::string>& args, const tool_test::TempFile& out, const tool_test::TempFile& err) {
  TChild c;
  c.Out = out.path;
  c.Err = err.path;
  // The child sends standard output and error into files (each spawn empties them first) and then
  // runs the tool. If exec fails, it exits with 127.
  c.Pid = ::fork();
  if (c.Pid == 0) {
    const int out = ::open(c.Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(c.Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(LUMO_MONITOR_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(LUMO_MONITOR_TOOL, argv.data());
    ::_exit(127);
  }
  return c;
}

// Returns -1 when the process was ended by a signal, so a 0 after SIGTERM means the program
// handled it and exited normally.
int Wait(const TChild& c) {
  int status = 0;
  ::waitpid(c.Pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LumoMonitorTool, TheProgramPrintsWhatTheClientSendsAndEndsOnInterrupt) {
  const tool_test::TempFile out("lumo_monitor_out.txt"), err("lumo_monitor_err.txt");
  // Port 0 lets the system choose; the program reports the chosen port on standard error.
  TChild monitor = Spawn({"--port=0", "--json"}, out, err);
  int port = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string text = tool_test::ReadFile(monitor.Err);
    const std::size_t at = text.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 23);
    return port > 0;
  }));
  {
    TVeltra client;
    client.SetCaption("LumoKit");
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    TMonitorEvent e;
    e.EventType = ET_EXECUTE;
    e.SQL = "SELECT 1";
    e.ObjectName = "q";
    client.SendEvent(e);
    // The event's JSON object must show up in the monitor's output before it gets stopped.
    ASSERT_TRUE(test::WaitUntil([&] { return tool_test::ReadFile(monitor.Out).find("\"db.query.text\":\"SELECT 1\"") != std::string::npos; }));
  }
  ::kill(monitor.Pid, SIGTERM);
  // Ending on SIGTERM counts as success: exit status 0.
  EXPECT_EQ(Wait(monitor), 0);
  EXPECT_NE(tool_test::ReadFile(monitor.Out).find("LumoKit monitoring is started"), std::string::npos);

  EXPECT_EQ(Wait(Spawn({"--help"}, out, err)), 0);
  // An invalid port and an extra argument are usage errors: exit status 2.
  EXPECT_EQ(Wait(Spawn({"--port=x"}, out, err)), 2);
  EXPECT_EQ(Wait(Spawn({"extra"}, out, err)), 2);
  // The receiver keeps its port busy, so the monitor cannot listen there and exits with 1.
  test::MonitorReceiver taken;  // the port is in use
  EXPECT_EQ(Wait(Spawn({"--port", std::to_string(taken.Port())}, out, err)), 1);
  // The error file was emptied by the last spawn, so this message comes from that run only.
  EXPECT_NE(tool_test::ReadFile(err.path).find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace lumo::tool
