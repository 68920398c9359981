// The MySQL command: the text sent for parameters (placeholders in strings
// and comments, recorded positions, numbers given as text), routine
// declarations and call texts, output parameters read back; against the
// test server: multi-result batches, affected rows, cancelling a running
// statement, and procedures with IN/INOUT/OUT parameters and 0, 1 or 2
// result sets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <lumokit/core/Collation.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include "mysql/MyTestConnection.h"
#include "support/ConnectionMode.h"
#include "support/FakeMySqlServer.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::TestServer;

// Appends one parameter to the command's list. The direction defaults to input, so positional
// callers pass only the type and the value.
void AddValue(TMySQLCommand& c, std::uint16_t type, Variant v, TParamDirection dir = pdInput) {
  TParamDesc& p = c.AddParam();
  p.SetDataType(type);
  p.SetParamType(dir);
  p.SetValue(v);
}

TEST(MyCommand, PlaceholdersInStringsAndCommentsStay) {
  TMySQLCommand c;
  // Only three of these question marks are placeholders: the one after '?', the one after the
  // double-quoted text with its escaped quote, and the one after the line comment. Marks inside
  // single quotes, block and line comments, back-quotes and double quotes stay text. A text with
  // positional '?' creates no parameters, hence the count of zero.
  c.SetSQL("SELECT '?', ? /* ? */, `?`, \"a\\\"?\", ? -- ?\n, ?");
  EXPECT_EQ(c.GetParamCount(), 0);
  AddValue(c, dtInt32, 1);
  AddValue(c, dtString, std::string("it's"));
  AddValue(c, dtString, Variant::Null());
  // Parameters fill the placeholders in order: 1 as a bare number, "it's" as a single-quoted
  // literal with its quote backslash-escaped, and the null value as NULL.
  EXPECT_EQ(c.PlaceParamValues(), "SELECT '?', 1 /* ? */, `?`, \"a\\\"?\", 'it\\'s' -- ?\n, NULL");

  AddValue(c, dtInt32, 9);  // more parameters than placeholders: the rest are unused
  EXPECT_EQ(c.PlaceParamValues(), "SELECT '?', 1 /* ? */, `?`, \"a\\\"?\", 'it\\'s' -- ?\n, NULL");
  // With one parameter for three placeholders the substitution cannot finish, and EDAError is
  // raised.
  c.ClearParams();
  AddValue(c, dtInt32, 1);
  EXPECT_THROW(c.PlaceParamValues(), EDAError);
}

TEST(MyCommand, NamedParametersUseRecordedPositions) {
  TMySQLCommand c;
  // Only names after a single colon outside quotes and comments become '?'. ':b' inside quotes,
  // the '::' cast and ':d' in the comment stay, so a and c are the only parameters.
  c.SetSQL("SELECT :a, ':b', x::int, :c /* :d */");
  ASSERT_EQ(c.GetParamCount(), 2);
  EXPECT_EQ(c.SQL(), "SELECT ?, ':b', x::int, ? /* :d */");
  // Each position is the 1-based offset of a '?' in the rewritten text. 'SELECT ' takes seven
  // characters, so the first '?' is the eighth; the second is the 25th.
  EXPECT_EQ(c.ParamPositions(), (std::vector<std::int32_t>{8, 25}));
  c.GetParam(0).SetDataType(dtInt32);
  // A dtInt32 parameter given the text "42" is written as 42, and a dtFloat given "2.5" as 2.5,
  // both unquoted.
  c.GetParam(0).SetValue(std::string("42"));  // a number given as text is converted first
  c.GetParam(1).SetDataType(dtFloat);
  c.GetParam(1).SetValue(std::string("2.5"));
  EXPECT_EQ(c.PlaceParamValues(), "SELECT 42, ':b', x::int, 2.5 /* :d */");
  // Text that is not a number fails conversion with EConvertError instead of being written into
  // the statement.
  c.GetParam(0).SetValue(std::string("1; DROP TABLE t"));
  EXPECT_THROW(c.PlaceParamValues(), EConvertError);

  // Positions given by the owner are used as they are.
  c.SetProp(prFillParamPosition, true);
  // With the single position 8, only the first placeholder is filled. The second '?' is left in
  // the text as written.
  c.SetProp(prParamPosition, 8);
  c.GetParam(0).SetValue(7);
  EXPECT_EQ(c.PlaceParamValues(), "SELECT 7, ':b', x::int, ? /* :d */");
}

TEST(MyCommand, ParsesRoutineDeclarations) {
  // The expectations fix how each declaration is read. A missing direction means input,
  // back-quotes are removed from the name, and a '$' stays part of it. Size is the first number in
  // parentheses and UNSIGNED sets the flag. CHARSET, ZEROFILL and the ENUM value list are dropped.
  const auto params = TMySQLCommand::ParseParamList(
      "IN a INT, INOUT `b c` VARCHAR(20) CHARSET utf8mb4, OUT d DECIMAL(10,2) UNSIGNED, e ENUM('x','y'),\n"
      " OUT $f BIGINT(20) UNSIGNED ZEROFILL, g TINYINT(1)");
  ASSERT_EQ(params.size(), 6u);
  const struct {
    const char* name;
    TParamDirection dir;
    const char* type;
    const char* text;
    bool isUnsigned;
    int size;
  } expected[] = {{"a", pdInput, "INT", "INT", false, 0},
                  {"b c", pdInputOutput, "VARCHAR", "VARCHAR", false, 20},
                  {"d", pdOutput, "DECIMAL", "DECIMAL(10,2)", true, 10},
                  {"e", pdInput, "ENUM", "ENUM", false, 0},
                  {"$f", pdOutput, "BIGINT", "BIGINT", true, 20},
                  {"g", pdInput, "TINYINT", "TINYINT", false, 1}};
  // Each declaration is checked field by field, and the index is streamed into any failure to
  // point at it.
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].Name, expected[i].name) << i;
    EXPECT_EQ(params[i].Direction, expected[i].dir) << i;
    EXPECT_EQ(params[i].TypeName, expected[i].type) << i;
    // TypeText keeps the parentheses only for DECIMAL(10,2). For VARCHAR(20), BIGINT(20) and
    // TINYINT(1) it is the bare type name, and the number goes to Size.
    EXPECT_EQ(params[i].TypeText, expected[i].text) << i;
    EXPECT_EQ(params[i].Unsigned, expected[i].isUnsigned) << i;
    EXPECT_EQ(params[i].Size, expected[i].size) << i;
  }
  // An empty list yields no parameters.
  EXPECT_TRUE(TMySQLCommand::ParseParamList("").empty());

  TMySQLCommand c;
  // The second and third arguments describe a function returning int(11), so DescribeParams puts a
  // Result parameter first. That gives four parameters for three declarations.
  c.DescribeParams("IN a TINYINT(1), OUT s VARCHAR(5), OUT m TEXT", true, "int(11) DETERMINISTIC");
  ASSERT_EQ(c.GetParamCount(), 4);
  EXPECT_EQ(c.GetParam(0).Name(), "Result");
  EXPECT_EQ(c.GetParam(0).ParamType(), pdResult);
  EXPECT_EQ(c.GetParam(0).DataType(), dtInt32);
  // TINYINT(1) maps to dtBoolean, VARCHAR(5) to dtString of size 5, and TEXT to dtMemo.
  EXPECT_EQ(c.GetParam(1).DataType(), dtBoolean);
  EXPECT_EQ(c.GetParam(2).DataType(), dtString);
  EXPECT_EQ(c.GetParam(2).Size(), 5);
  EXPECT_EQ(c.GetParam(3).DataType(), dtMemo);
  try {
    // A type with no mapping raises EDAError naming both the type and the whole list, as the
    // expected message below requires.
    c.DescribeParams("IN a UUID", false, "");
    ADD_FAILURE() << "an unknown type was accepted";
  } catch (const EDAError& e) {
    EXPECT_EQ(e.Message(), "Unknown column type \"UUID\" in \"IN a UUID\"");
  }
}

TEST(MyCommand, BuildsCallTexts) {
  const TMySQLInfo& info = MySQLInfo();
  std::string sql, user;
  // For a function (second argument true) the call is a SELECT. sql gets '?' placeholders, and
  // user gets the ':name' form of the same text.
  TMySQLCommand::BuildProcCall("f", true, TMySQLCommand::ParseParamList("a INT, b INT"), info, sql, user);
  EXPECT_EQ(sql, "SELECT f(?, ?)");
  EXPECT_EQ(user, "SELECT f(:a, :b)");

  // For a procedure, the INOUT x is first stored in @x from its parameter, and IN a is passed as a
  // placeholder. Every OUT parameter is passed as a user variable named after it.
  TMySQLCommand::BuildProcCall(
      "p", false,
      TMySQLCommand::ParseParamList("IN a INT, INOUT x INT UNSIGNED, OUT y DECIMAL(10,2), OUT `it's` DATE, "
                                    "OUT b BLOB, OUT t VARCHAR(3), OUT yr YEAR"),
      info, sql, user);
  // The trailing SELECT reads back every INOUT and OUT variable, cast by declared type. INT
  // UNSIGNED and YEAR become UNSIGNED, DECIMAL(10,2) keeps its precision, DATE stays DATE, BLOB
  // becomes BINARY, and VARCHAR is not cast. Each alias is a string literal of '@' plus the name,
  // so `it's` gives '@it''s'.
  const std::string select =
      "; SELECT CAST(@x AS UNSIGNED) AS '@x', CAST(@y AS DECIMAL(10,2)) AS '@y', "
      "CAST(@`it's` AS DATE) AS '@it''s', CAST(@b AS BINARY) AS '@b', @t AS '@t', "
      "CAST(@yr AS UNSIGNED) AS '@yr'";
  EXPECT_EQ(sql, "SET @x = ?; CALL p(?, @x, @y, @`it's`, @b, @t, @yr)" + select);
  EXPECT_EQ(user, "SET @x = :x; CALL p(:a, @x, @y, @`it's`, @b, @t, @yr)" + select);

  // A name that looks quoted to a string reader is still one identifier.
  TMySQLCommand::BuildProcCall("q", false,
                               TMySQLCommand::ParseParamList("OUT `'\\''); DROP TABLE victim; #'` INT, OUT `a``b` INT"),
                               info, sql, user);
  // Both names stay back-quoted identifiers in every use, and the signed INT is cast AS SIGNED.
  // The first name's alias is back-quoted. For `a``b`, the doubled back-quote is undone inside the
  // string alias '@a`b'.
  EXPECT_EQ(sql, "CALL q(@`'\\''); DROP TABLE victim; #'`, @`a``b`); SELECT CAST(@`'\\''); DROP TABLE victim; #'` "
                 "AS SIGNED) AS `@'\\''); DROP TABLE victim; #'`, CAST(@`a``b` AS SIGNED) AS '@a`b'");
}

TEST(MyCommand, ReadsOutputParametersFromOneRow) {
  TMySQLCommand c;
  // Four parameters: a result, an INOUT named x, an OUT named Y, and an input named in. Only the
  // first three may take values from the row.
  AddValue(c, dtInt32, Variant::Null(), pdResult);
  AddValue(c, dtInt32, 0, pdInputOutput);
  c.GetParam(1).SetName("x");
  AddValue(c, dtString, Variant::Null(), pdOutput);
  c.GetParam(2).SetName("Y");
  AddValue(c, dtInt32, 5, pdInput);
  c.GetParam(3).SetName("in");
  bool fired = false;
  c.SetReadParams([&] { fired = true; });
  // One row of three columns. The result parameter has no name set, and x and Y are found only as
  // '@x' and '@y'.
  const std::vector<std::pair<std::string, Variant>> row = {{"r", 10}, {"@x", 11}, {"@y", std::string("v")}};
  c.ReadOutParams(
      [&](std::string_view name) {
        for (std::size_t i = 0; i < row.size(); ++i)
          if (AnsiSameText(row[i].first, name)) return static_cast<int>(i);
        return -1;
      },
      [&](int i) { return row[static_cast<std::size_t>(i)].second; });
  // The result parameter gets 10, the first column's value, under no matching name. x gets 11, Y
  // gets "v", and the input parameter keeps 5.
  EXPECT_EQ(c.GetParam(0).GetValue().AsInt32(), 10);
  EXPECT_EQ(c.GetParam(1).GetValue().AsInt32(), 11);
  EXPECT_EQ(c.GetParam(2).GetValue().AsString(), "v");
  EXPECT_EQ(c.GetParam(3).GetValue().AsInt32(), 5);
  // Reading the values ran the handler given to SetReadParams.
  EXPECT_TRUE(fired);
  EXPECT_TRUE(c.CanReadParams());
  EXPECT_TRUE(c.IsSelectParams());
  // A column holding a shared object rather than a scalar cannot be put into a parameter, and
  // EDAError is raised.
  EXPECT_THROW(c.ReadOutParams([](std::string_view) { return 0; },
                               [](int) { return Variant(NewShared<TSharedObject>()); }),
               EDAError);
}

// Connects c as user u to the fake server's port on the loopback address; the server's script
// decides every reply.
void ConnectToFake(TMySQLConnection& c, const test::FakeMySqlServer& server) {
  c.SetServer("127.0.0.1");
  c.SetProp(prPort, server.Port());
  c.SetUsername("u");
  c.Connect("");
}

// A batch of statements without a result set asked for: prRowsProcessed
// is the count of the first statement; the
// further results are read and freed without changing it.
TEST(MyCommand, RowsProcessedOfABatchIsTheFirstStatements) {
  constexpr std::uint16_t kMoreResults = 2 | 8;  // autocommit, more results exist
  test::FakeMySqlScript session;
  // The script answers the login and takes the batch text. It then replies with three OK packets
  // for the row counts 3, 1 and 2, the first two flagged as followed by more results. Last, it
  // takes the packet that Disconnect sends.
  session.Login()
      .Receive()
      .Send(test::OkPacket(3, 0, kMoreResults))
      .Send(test::OkPacket(1, 0, kMoreResults))
      .Send(test::OkPacket(2))
      .Receive();
  test::FakeMySqlServer server(session);
  TMySQLConnection c;
  ConnectToFake(c, server);
  TMySQLCommand cmd;
  cmd.SetConnection(&c);
  cmd.SetSQL("INSERT INTO t VALUES (1), (2), (3); UPDATE t SET a = 0 WHERE a = 1; DELETE FROM t WHERE a > 1");
  cmd.Execute();
  // With no result set asked for, the cursor stays inactive after the whole batch is read.
  EXPECT_EQ(cmd.GetCursorState(), csInactive);
  Variant rows;
  ASSERT_TRUE(cmd.GetProp(prRowsProcessed, rows));
  // 3 comes from the first packet; the later 1 and 2 are read and freed without changing it.
  EXPECT_EQ(rows.AsInt64(), 3);
  c.Disconnect();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_TRUE(server.Failures().empty());
}

// ---- against the test server -------------------------------------------------------------

// A cancel whose killing connection is ready only after the statement has
// ended sends no KILL: it would end the idle session (or its next statement).
TEST(MyCommand, LateCancelSendsNoKill) {
  // The statement ends once the killing connection has been accepted; that
  // connection logs in only after the statement's end.
  test::FakeLatch killerAccepted, statementEnded;
  test::FakeMySqlScript session, killer;
  // The statement's OK is held back until the killing connection has been accepted, so Execute
  // cannot end before BreakExec has opened that connection.
  session.Login().Receive().Await(killerAccepted).Send(test::OkPacket()).Receive();
  // The killing connection releases that latch on accept. It then delays its login until the test
  // releases statementEnded (at most 60000 ms), so it becomes ready only after the statement has
  // finished.
  killer.Release(killerAccepted).Await(statementEnded, 60000).Login().Receive();
  test::FakeMySqlServer server({session, killer});
  TMySQLConnection c;
  c.SetServer("127.0.0.1");
  c.SetProp(prPort, server.Port());
  c.SetProp(prConnectionTimeout, 60);  // the killing connection's too
  c.SetUsername("u");
  c.Connect("");
  TMySQLCommand cmd;
  cmd.SetConnection(&c);
  cmd.SetSQL("DO 1");
  auto run = std::async(std::launch::async, [&] { cmd.Execute(); });
  // BreakExec starts only once Execute is running, so the cancel first sees a running statement.
  ASSERT_TRUE(test::WaitUntil([&] { return cmd.Executing(); }));
  auto cancel = std::async(std::launch::async, [&] { cmd.BreakExec(); });
  // The end of the statement does not wait for the killing connection.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(test::kPatienceMs)), std::future_status::ready);
  // Only now may the killing connection log in. BreakExec then finds the statement already over.
  statementEnded.Release();
  cancel.get();
  run.get();
  c.Disconnect();
  ASSERT_TRUE(server.WaitDone(2));
  EXPECT_TRUE(server.Failures().empty());
  EXPECT_EQ(server.Received(1).size(), 2u);  // the login and a QUIT
  for (const auto& p : server.Received()) EXPECT_EQ(p.Payload.find("KILL"), std::string::npos) << p.Payload;
}

// ---- against the test server, through the wire client and the client library --------------

class MyCommandServer : public test::ModeTest {};
// Runs every MyCommandServer case once per connection mode; ApplyMode in Connect sets the mode on
// each connection.
LUMO_INSTANTIATE_MODES(MyCommandServer);

// Opens a new session on the configured test server in the current mode.
std::unique_ptr<TMySQLConnection> Connect() {
  auto c = std::make_unique<TMySQLConnection>();
  c->SetServer(TestServer().host);
  c->SetProp(prPort, TestServer().port);
  c->SetUsername(TestServer().user);
  c->SetPassword(TestServer().password);
  test::ApplyMode(*c);
  c->Connect("");
  return c;
}

using test::ReadRows;

// The results left on the session after the current one: the number of
// those with rows, and the rows of the last.
int CountFurtherResults(TMySQLConnection& conn, std::vector<std::vector<std::optional<std::string>>>& last) {
  TMySQLAPI& api = *conn.MySQLAPI();
  int count = 0;
  // mysql_next_result returns 0 while another result follows. Each result with rows must be
  // fetched to its end and freed before the next call.
  while (api.mysql_next_result(conn.MySQL()) == 0) {
    // A result without rows gives a null result here and is skipped without being counted.
    if (PMYSQL_RES r = api.mysql_use_result(conn.MySQL())) {
      ++count;
      // last keeps only the rows of the latest result that had rows.
      last.clear();
      const std::uint32_t n = api.mysql_num_fields(r);
      while (PMYSQL_ROW row = api.mysql_fetch_row(r)) {
        auto& out = last.emplace_back();
        for (std::uint32_t i = 0; i < n; ++i)
          out.push_back(api._mysql_fetch_value_is_null(row, i) ? std::nullopt
                                                                : std::optional(api._mysql_fetch_value_str(row, i)));
      }
      api.mysql_free_result(r);
    }
  }
  return count;
}

TEST_P(MyCommandServer, StepsThroughResultsAndCountsRows) {
  LUMO_REQUIRE_SERVER();
  auto conn = Connect();
  conn->ExecStatement("CREATE TEMPORARY TABLE myconn_cmd (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20))");

  TMySQLCommand ins;
  ins.SetConnection(conn.get());
  ins.SetSQL("INSERT INTO myconn_cmd (s) VALUES (:a), (:b); INSERT INTO myconn_cmd (s) VALUES ('x')");
  ins.GetParam(0).SetDataType(dtString);
  // The first value holds a quote and a trailing backslash. The second is a lone '?', which must
  // not be taken for a placeholder.
  ins.GetParam(0).SetValue(std::string("O'Brien\\"));
  ins.GetParam(1).SetDataType(dtString);
  ins.GetParam(1).SetValue(std::string("?"));
  std::string sent;
  ins.SetOnExecute([&](const std::string& s) { sent = s; });
  ins.Execute();
  // With backslash escapes on, both the quote and the backslash are escaped with a backslash, and
  // '?' is written as the literal '?'.
  EXPECT_EQ(sent, "INSERT INTO myconn_cmd (s) VALUES ('O\\'Brien\\\\'), ('?'); INSERT INTO myconn_cmd (s) VALUES ('x')");
  EXPECT_EQ(ins.GetCursorState(), csInactive);
  Variant rows;
  ASSERT_TRUE(ins.GetProp(prRowsProcessed, rows));
  EXPECT_EQ(rows.AsInt64(), 2);  // the first statement of the batch
  Variant id;
  conn->GetProp(prLastInsertId, id);
  // The three inserts took ids 1, 2 and 3. The last insert id reflects the batch's second
  // statement.
  EXPECT_EQ(id.AsInt64(), 3);

  // With NO_BACKSLASH_ESCAPES the same value is written with a doubled quote only.
  conn->ExecStatement("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  ins.SetSQL("INSERT INTO myconn_cmd (s) VALUES (:a)");
  ins.GetParam(0).SetDataType(dtString);
  ins.GetParam(0).SetValue(std::string("O'Brien\\"));
  ins.Execute();
  EXPECT_EQ(sent, "INSERT INTO myconn_cmd (s) VALUES ('O''Brien\\')");
  conn->ExecStatement("SET SESSION sql_mode = DEFAULT");

  TMySQLCommand sel;
  sel.SetConnection(conn.get());
  sel.SetRequestResultset(true);
  // The rows come from the third statement. The SET and the UPDATE give no result set, and the
  // command stops on the SELECT, hence csExecuted.
  sel.SetSQL("SET @myconn_v = 5; UPDATE myconn_cmd SET s = s WHERE id > 0; SELECT s, @myconn_v FROM myconn_cmd ORDER BY id");
  sel.Execute();
  EXPECT_EQ(sel.GetCursorState(), csExecuted);
  const auto got = ReadRows(sel);
  ASSERT_EQ(got.size(), 4u);
  // Rows come in id order: the two batch values, 'x', then the value inserted under
  // NO_BACKSLASH_ESCAPES. That last one reads back equal to the first.
  EXPECT_EQ(got[0][0], "O'Brien\\");
  EXPECT_EQ(got[1][0], "?");
  EXPECT_EQ(got[3][0], "O'Brien\\");
  EXPECT_EQ(got[3][1], "5");

  // The state is reset to inactive before the command is reused with a new text.
  sel.SetCursorState(csInactive);
  sel.SetSQL("SELECT * FROM myconn_no_such_table");
  EXPECT_THROW(sel.Execute(), EMyError);
  // A failed Execute leaves the cursor inactive, and the next text runs normally.
  EXPECT_EQ(sel.GetCursorState(), csInactive);
  sel.SetSQL("SELECT 1");
  sel.Execute();
  EXPECT_EQ(ReadRows(sel).size(), 1u);
}

// Three DML statements in one text: the rows of the first are reported,
// and all three ran.
TEST_P(MyCommandServer, RowsProcessedOfThreeStatementsIsTheFirsts) {
  LUMO_REQUIRE_SERVER();
  auto conn = Connect();
  conn->ExecStatement("CREATE TEMPORARY TABLE myconn_rows (a INT)");
  TMySQLCommand cmd;
  cmd.SetConnection(conn.get());
  cmd.SetSQL(
      "INSERT INTO myconn_rows VALUES (1), (2), (3), (4); UPDATE myconn_rows SET a = 0 WHERE a = 1; "
      "DELETE FROM myconn_rows WHERE a > 2");
  cmd.Execute();
  Variant rows;
  ASSERT_TRUE(cmd.GetProp(prRowsProcessed, rows));
  // The 4 rows come from the INSERT; the UPDATE's 1 and the DELETE's 2 are not added.
  EXPECT_EQ(rows.AsInt64(), 4);
  cmd.SetSQL("SELECT GROUP_CONCAT(a ORDER BY a) FROM myconn_rows");
  cmd.SetRequestResultset(true);
  cmd.Execute();
  // The table starts with 1, 2, 3, 4. The UPDATE turns 1 into 0 and the DELETE removes 3 and 4,
  // leaving "0,2", so all three statements ran.
  EXPECT_EQ(ReadRows(cmd).at(0).at(0), "0,2");
}

TEST_P(MyCommandServer, BreakExecCancelsARunningStatement) {
  LUMO_REQUIRE_SERVER();
  auto conn = Connect();
  TMySQLCommand cmd;
  cmd.SetConnection(conn.get());
  cmd.BreakExec();  // idle: nothing happens
  EXPECT_FALSE(cmd.WaitForBreak());
  auto other = Connect();
  // Counts this session's process rows that are inside SLEEP. It is read from a second connection
  // because the first is busy.
  const std::string sleeping = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                               std::to_string(conn->GetThreadId()) + " AND STATE = 'User sleep'";
  auto serverSleeps = [&] {
    TMySQLCommand probe;
    probe.SetConnection(other.get());
    probe.SetRequestResultset(true);
    probe.SetSQL(sleeping);
    probe.Execute();
    // ReadRows yields strings, so the probe is true when the single count is "1".
    return ReadRows(probe) == std::vector<std::vector<std::optional<std::string>>>{{"1"}};
  };
  cmd.SetSQL("SELECT SLEEP(60)");
  // The worker reports how Execute ended. EAbort means a cancel; any other exception is returned
  // with its message.
  auto run = std::async(std::launch::async, [&] {
    try {
      cmd.Execute();
      return std::string("finished");
    } catch (const EAbort&) {
      return std::string("aborted");
    } catch (const Exception& e) {
      return "error: " + e.Message();
    }
  });
  // Cancelled once the server is inside the sleep, long before its end.
  ASSERT_TRUE(test::WaitUntil([&] { return cmd.Executing(); }));
  // Probes every 20 ms until the server is inside the sleep, so the cancel reaches a statement
  // that is really running.
  EXPECT_TRUE(test::WaitUntil(serverSleeps, test::kPatienceMs, 20));
  cmd.BreakExec();
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(test::kPatienceMs)), std::future_status::ready);
  // Ending within kPatienceMs rather than 60 seconds, and with EAbort, shows the sleep was cut
  // short.
  EXPECT_EQ(run.get(), "aborted");
  EXPECT_FALSE(cmd.Executing());
}

TEST_P(MyCommandServer, ProceduresWithOutputParametersAndResults) {
  LUMO_REQUIRE_SERVER();
  auto conn = Connect();
  // Each procedure adds a to b and sets c. The three bodies differ only in how many SELECTs (0, 1
  // or 2) come before END.
  const std::string body = "(IN a INT, INOUT b INT, OUT c VARCHAR(20)) BEGIN SET b = b + a; SET c = 'done'; ";
  // Dropped first so the CREATE statements succeed even when the routines already exist.
  conn->ExecStatement("DROP PROCEDURE IF EXISTS myconn_p0");
  conn->ExecStatement("DROP PROCEDURE IF EXISTS myconn_p1");
  conn->ExecStatement("DROP PROCEDURE IF EXISTS myconn_p2");
  conn->ExecStatement("DROP FUNCTION IF EXISTS myconn_f");
  conn->ExecStatement("CREATE PROCEDURE myconn_p0" + body + "END");
  conn->ExecStatement("CREATE PROCEDURE myconn_p1" + body + "SELECT a; END");
  conn->ExecStatement("CREATE PROCEDURE myconn_p2" + body + "SELECT a; SELECT a + 1, 'x'; END");
  conn->ExecStatement("CREATE FUNCTION myconn_f(x INT, y INT) RETURNS INT DETERMINISTIC RETURN x * y");

  for (int results = 0; results <= 2; ++results) {
    TMySQLCommand cmd;
    cmd.SetConnection(conn.get());
    const std::string name = "myconn_p" + std::to_string(results);
    // CreateProcCall reads the procedure's declaration and returns the ':name' form of the call. b
    // is INT, so its read-back is cast AS SIGNED; c is VARCHAR and is not cast.
    EXPECT_EQ(cmd.CreateProcCall(name, true, false),
              "SET @b = :b; CALL " + name + "(:a, @b, @c); SELECT CAST(@b AS SIGNED) AS '@b', @c AS '@c'");
    ASSERT_EQ(cmd.GetParamCount(), 3);
    // b goes in as 40 and comes back as 40 + 2 = 42, and c comes back as 'done'.
    cmd.FindParam("a")->SetValue(2);
    cmd.FindParam("b")->SetValue(40);
    cmd.SetProp(prIsStoredProc, true);
    cmd.SetRequestResultset(true);
    cmd.Execute();
    ASSERT_NE(cmd.SQLResult(), nullptr) << name;
    auto first = ReadRows(cmd);
    // For myconn_p0 the first result is already the read-back row, so last starts as a copy of it.
    std::vector<std::vector<std::optional<std::string>>> last = first;
    const int further = CountFurtherResults(*conn, last);
    EXPECT_EQ(1 + further, results + 1) << name;  // the procedure's results, then the read-back row
    ASSERT_EQ(last.size(), 1u) << name;
    EXPECT_EQ(last[0][0], "42") << name;
    EXPECT_EQ(last[0][1], "done") << name;
    if (results > 0) {
      // The procedure's first SELECT returns a, which is 2.
      EXPECT_EQ(first[0][0], "2") << name;
    }
  }

  TMySQLCommand f;
  f.SetConnection(conn.get());
  // For a function the call is a single SELECT with no read-back, and its result is the first of
  // three parameters.
  EXPECT_EQ(f.CreateProcCall("myconn_f", true, false), "SELECT myconn_f(:x, :y)");
  ASSERT_EQ(f.GetParamCount(), 3);
  EXPECT_EQ(f.GetParam(0).ParamType(), pdResult);
  f.FindParam("x")->SetValue(6);
  f.FindParam("y")->SetValue(7);
  f.SetProp(prIsStoredProc, true);
  f.SetRequestResultset(true);
  f.Execute();
  // The function returns 6 * 7.
  EXPECT_EQ(ReadRows(f)[0][0], "42");

  // A parameter name from the definition never leaves its quotes.
  const std::string evil = "`'\\''); DROP TABLE myconn_victim; #'`";
  conn->ExecStatement("CREATE TABLE IF NOT EXISTS myconn_victim (id INT)");
  conn->ExecStatement("DROP PROCEDURE IF EXISTS myconn_pq");
  // The OUT parameter is declared under that back-quoted name and set to 7 in the body.
  conn->ExecStatement("CREATE PROCEDURE myconn_pq(OUT " + evil + " INT) SET " + evil + " = 7");
  TMySQLCommand q;
  q.SetConnection(conn.get());
  q.CreateProcCall("myconn_pq", true, false);
  q.SetProp(prIsStoredProc, true);
  q.SetRequestResultset(true);
  q.Execute();
  auto readBack = ReadRows(q);
  CountFurtherResults(*conn, readBack);
  ASSERT_EQ(readBack.size(), 1u);
  // The last result with rows is the read-back row holding 7.
  EXPECT_EQ(readBack[0][0], "7");
  EXPECT_EQ(test::Scalar(*conn, "SELECT COUNT(*) FROM myconn_victim"), "0");  // the table is still there
  conn->ExecStatement("DROP PROCEDURE myconn_pq");
  conn->ExecStatement("DROP TABLE myconn_victim");

  TMySQLCommand missing;
  missing.SetConnection(conn.get());
  // A routine that does not exist raises EMyError from the server.
  EXPECT_THROW(missing.CreateProcCall("myconn_no_such_proc", true, false), EMyError);

  // Output parameters are read back by a second statement.
  TMySQLConnection single;
  // Assign copies the settings, and the copy opens its own session with MultiStatements off.
  single.Assign(*conn);
  single.SetProp(prMultiStatements, false);
  single.Connect("");
  TMySQLCommand refused;
  refused.SetConnection(&single);
  try {
    // myconn_p0 has INOUT and OUT parameters. Reading them back needs a second statement in the
    // same text, so CreateProcCall refuses it.
    refused.CreateProcCall("myconn_p0", true, false);
    ADD_FAILURE() << "output parameters without multi statements";
  } catch (const EDAError& e) {
    EXPECT_EQ(e.Message(), "The output parameters of routine myconn_p0 need multi-statement texts: turn "
                           "MultiStatements on");
  }
  TMySQLCommand inputOnly;
  inputOnly.SetConnection(&single);
  // The function has only inputs and needs one SELECT, so its call is built without multi
  // statements.
  EXPECT_EQ(inputOnly.CreateProcCall("myconn_f", true, false), "SELECT myconn_f(:x, :y)");
  single.Disconnect();

  // A user who may only execute the procedure does not see its definition.
  const std::string account = test::ModeName("myconn_exec");
  conn->ExecStatement("DROP USER IF EXISTS '" + account + "'@'%'");
  conn->ExecStatement("CREATE USER '" + account + "'@'%' IDENTIFIED BY 'exec-pass'");
  // The account gets only EXECUTE on myconn_p0, without access to its definition.
  conn->ExecStatement("GRANT EXECUTE ON PROCEDURE " + test::ScratchDatabase() + ".myconn_p0 TO '" + account + "'@'%'");
  TMySQLConnection user;
  user.Assign(*conn);
  user.SetUsername(account);
  user.SetPassword("exec-pass");
  user.Connect("");
  TMySQLCommand hidden;
  hidden.SetConnection(&user);
  try {
    // Without the definition the parameters cannot be read, and EDAError says so.
    hidden.CreateProcCall("myconn_p0", true, false);
    ADD_FAILURE() << "a hidden definition was read";
  } catch (const EDAError& e) {
    EXPECT_EQ(e.Message(),
              "Cannot read the parameters of routine myconn_p0: its definition is not visible to this user");
  }
  user.Disconnect();
  conn->ExecStatement("DROP USER '" + account + "'@'%'");
}


TEST_P(MyCommandServer, PreparedCommandRunsManyTimesFailsAndUnprepares) {
  LUMO_REQUIRE_SERVER();
  auto conn = Connect();
  conn->ExecStatement("DROP TABLE IF EXISTS cmd_prep");
  conn->ExecStatement("CREATE TABLE cmd_prep (id INT PRIMARY KEY, v VARCHAR(20), t TIME)");
  TMySQLCommand cmd;
  cmd.SetConnection(conn.get());
  cmd.SetSQL("INSERT INTO cmd_prep VALUES (:id, :v, :t)");
  // Three named parameters; their types are set before Prepare.
  ASSERT_EQ(cmd.GetParamCount(), 3);
  cmd.GetParam(0).SetDataType(dtInt32);
  cmd.GetParam(1).SetDataType(dtString);
  cmd.GetParam(2).SetDataType(dtTime);
  // Prepare moves the cursor to csPrepared. Each Execute below reuses the server statement with
  // new values.
  cmd.Prepare();
  ASSERT_TRUE(cmd.GetPrepared());
  EXPECT_EQ(cmd.GetCursorState(), csPrepared);
  for (int i = 0; i < 100; ++i) {
    cmd.GetParam(0).SetValue(Variant(i));
    cmd.GetParam(1).SetValue(Variant("it's " + std::to_string(i)));
    // The time is a day fraction of -(i + 0.5) hours. i = 0 gives -00:30:00, and i = 99 gives
    // -99:30:00.
    cmd.GetParam(2).SetValue(Variant::FromDate(-(i + 0.5) / 24.0));
    cmd.Execute();
    EXPECT_EQ(cmd.RowsAffected(), 1);
  }
  // A server error leaves the statement prepared and usable.
  cmd.GetParam(0).SetValue(Variant(5));
  try {
    cmd.Execute();
    ADD_FAILURE() << "a duplicate key went in";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1062);
  }
  // The failed Execute keeps the statement prepared, and the next value goes in.
  EXPECT_TRUE(cmd.GetPrepared());
  cmd.GetParam(0).SetValue(Variant(100));
  cmd.Execute();
  // Unprepare drops the server statement, so the next Execute substitutes values into the text.
  cmd.Unprepare();
  EXPECT_FALSE(cmd.GetPrepared());
  cmd.GetParam(0).SetValue(Variant(101));
  cmd.Execute();  // the text path again

  TMySQLCommand check;
  check.SetConnection(conn.get());
  check.SetRequestResultset(true);
  check.SetSQL("SELECT COUNT(*), MIN(t), MAX(v) FROM cmd_prep");
  check.Execute();
  const auto rows = ReadRows(check);
  ASSERT_EQ(rows.size(), 1u);
  // The count is the 100 loop rows plus ids 100 and 101.
  EXPECT_EQ(rows[0][0], "102");
  // MIN(t) is the most negative time, from i = 99. MAX(v) compares text, and 'it's 99' sorts last.
  EXPECT_EQ(rows[0][1], "-99:30:00");
  EXPECT_EQ(rows[0][2], "it's 99");
  // Frees the result so the connection can take the next statement.
  check.FreeSQLResult();

  // A statement the server refuses leaves no statement behind.
  TMySQLCommand bad;
  bad.SetConnection(conn.get());
  bad.SetSQL("SELEKT 1");
  try {
    bad.Prepare();
    ADD_FAILURE() << "prepared";
  } catch (const EMyError& e) {
    EXPECT_EQ(e.ErrorCode(), 1064);
  }
  EXPECT_FALSE(bad.GetPrepared());
  // A refused Prepare leaves no statement handle behind.
  EXPECT_EQ(bad.Stmt(), nullptr);
  // The connection still takes statements after the refused Prepare.
  conn->ExecStatement("DO 1");
}

}  // namespace
}  // namespace lumo
