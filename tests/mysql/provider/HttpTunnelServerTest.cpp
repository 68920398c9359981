// Connections through the project's PHP relay (served by PHP's built-in
// web server) to the test server: every kind of work gives what it gives
// over TCP, a killed session reports 2013 without hanging, the relay refuses
// what it is not configured for, connects leave nothing behind, and the
// lease keeps an idle connection alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include "mysql/MyTestConnection.h"
#include "support/PhpRelay.h"
#include "support/TestServer.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::PhpRelay;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// With an empty relay URL the connection uses plain TCP; a non-empty server replaces the test
// host, and more runs before Connect, so the properties it sets apply to the connect.
std::unique_ptr<TMySQLConnection> Open(const std::string& relayUrl, const std::string& server = {},
                                       const std::function<void(TMySQLConnection&)>& more = {}) {
  RegisterMySqlApiDirect();
  RegisterMyDataTypeMap();
  auto c = std::make_unique<TMySQLConnection>();
  c->SetServer(server.empty() ? test::TestServer().host : server);
  c->SetProp(prPort, test::TestServer().port);
  c->SetUsername(test::TestServer().user);
  c->SetPassword(test::TestServer().password);
  c->SetProp(prDatabase, test::TestServer().scratchDatabase);
  c->SetProp(prUseUnicode, true);
  if (!relayUrl.empty()) {
    c->SetProp(prProtocol, static_cast<int>(mpHttp));
    c->SetProp(prHttpUrl, relayUrl);
  }
  if (more) more(*c);
  c->Connect("");
  return c;
}

// ReadRows frees the result, so the command holds nothing when it goes out of scope.
Rows Query(TMySQLConnection& c, const std::string& sql) {
  TMySQLCommand cmd;
  cmd.SetConnection(&c);
  cmd.SetRequestResultset(true);
  cmd.SetSQL(sql);
  cmd.Execute();
  return test::ReadRows(cmd);
}

// Returns 0 when f throws nothing; exceptions other than EMyError pass through to the test.
int ErrorOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EMyError& e) {
    if (message) *message = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

TEST(HttpTunnelServer, QueriesTypesStatementsTransactionsAsOverTcp) {
  LUMO_REQUIRE_SERVER();
  PhpRelay relay;
  LUMO_REQUIRE_RELAY(relay);
  auto tcp = Open("");
  auto tunnel = Open(relay.Url());
  // Host info through the tunnel is the server host followed by " via HTTP".
  EXPECT_EQ(tunnel->MySQLAPI()->mysql_get_host_info(tunnel->MySQL()), test::TestServer().host + " via HTTP");

  tcp->ExecStatement("DROP TABLE IF EXISTS tunnel_types");
  tcp->ExecStatement(R"(CREATE TABLE tunnel_types (id INT PRIMARY KEY, ti TINYINT, bu BIGINT UNSIGNED,
    f FLOAT, d DOUBLE, dm DECIMAL(65,30), b BIT(64), dt DATE, tm TIME(6), dtt DATETIME(6), y YEAR,
    c CHAR(10), vc VARCHAR(50), vb VARBINARY(20), tx MEDIUMTEXT, lb LONGBLOB, e ENUM('a','bb'), st SET('x','y'),
    js JSON) CHARACTER SET utf8mb4)");
  // Row 2 is all NULL, so the comparison also covers how a NULL of each type comes back.
  tcp->ExecStatement(R"(INSERT INTO tunnel_types VALUES
    (1, -128, 18446744073709551615, 3.14159, -1.7976931348623157e308, '-0.000000000000000000000000000001',
     b'1010101111001101', '2024-02-29', '-838:59:59.000000', '9999-12-31 23:59:59.999999', 2155, 'fixed',
     'caf\u00e9 \U0001F600', x'00FF7F', REPEAT('t', 70000), REPEAT(x'00', 300000), 'bb', 'x,y', '{"k": [1]}'),
    (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL))");
  const std::string select = "SELECT * FROM tunnel_types ORDER BY id";
  const Rows direct = Query(*tcp, select);
  ASSERT_EQ(direct.size(), 2u);
  // Both sides are read as text or nullopt per column, so any difference in how a type is carried
  // shows up as a different string.
  EXPECT_EQ(Query(*tunnel, select), direct);

  // A prepared statement, run several times.
  TMySQLCommand ins;
  ins.SetConnection(tunnel.get());
  ins.SetSQL("INSERT INTO tunnel_types (id, vc) VALUES (:id, :vc)");
  // The parameter types are set before Prepare, so they hold for all five executes.
  ins.GetParam(0).SetDataType(dtInt32);
  ins.GetParam(1).SetDataType(dtString);
  ins.Prepare();
  ASSERT_TRUE(ins.GetPrepared());
  for (int i = 10; i < 15; ++i) {
    ins.GetParam(0).SetValue(Variant(i));
    ins.GetParam(1).SetValue(Variant("row " + std::to_string(i)));
    ins.Execute();
  }
  ins.Unprepare();

  // A transaction: rolled back, then committed.
  TMySQLTransaction tx;
  tx.AddConnection(tunnel.get());
  tx.StartTransaction();
  // The rollback must undo this delete, or the count of 5 checked below would fail.
  tunnel->ExecStatement("DELETE FROM tunnel_types WHERE id >= 10");
  tx.Rollback();
  tx.StartTransaction();
  tunnel->ExecStatement("UPDATE tunnel_types SET vc = 'committed' WHERE id = 14");
  tx.Commit();
  // MAX(vc) is "row 13" because 'committed' sorts before 'row ...'; five rows show the rollback
  // kept ids 10 to 14.
  EXPECT_EQ(Query(*tcp, "SELECT COUNT(*), MAX(vc) FROM tunnel_types WHERE id >= 10"),
            (Rows{{std::string("5"), std::string("row 13")}}));
  EXPECT_EQ(Query(*tcp, "SELECT vc FROM tunnel_types WHERE id = 14"), (Rows{{std::string("committed")}}));
  tcp->ExecStatement("DROP TABLE tunnel_types");
}

TEST(HttpTunnelServer, LargeValuesBothWaysAndLoadDataLocal) {
  LUMO_REQUIRE_SERVER();
  PhpRelay relay;
  LUMO_REQUIRE_RELAY(relay);
  auto tunnel = Open(relay.Url());
  tunnel->ExecStatement("DROP TABLE IF EXISTS tunnel_big");
  tunnel->ExecStatement("CREATE TABLE tunnel_big (id INT PRIMARY KEY, v LONGTEXT)");
  // 20 MiB up (one statement of ten write pieces) and down.
  std::string value(20 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7) % 26);
  tunnel->ExecStatement("INSERT INTO tunnel_big VALUES (1, '" + value + "')");
  auto tcp = Open("");
  EXPECT_EQ(Query(*tcp, "SELECT LENGTH(v), RIGHT(v, 8) FROM tunnel_big"),
            (Rows{{std::to_string(value.size()), value.substr(value.size() - 8)}}));
  const Rows back = Query(*tunnel, "SELECT v FROM tunnel_big WHERE id = 1");
  ASSERT_EQ(back.size(), 1u);
  // EXPECT_TRUE reports only the expression on failure, not the 20 MiB texts.
  EXPECT_TRUE(back[0][0] == value);

  // The process id in the name gives separate processes distinct files.
  const std::string file = (std::filesystem::temp_directory_path() / ("tunnel_load_" + std::to_string(::getpid()) + ".txt")).string();
  {
    std::ofstream out(file);
    // 3000 tab-separated lines, ids 100 to 3099, matching the table's two columns.
    for (int i = 100; i < 3100; ++i) out << i << "\tline " << i << "\n";
  }
  tunnel->ExecStatement("LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE tunnel_big");
  std::remove(file.c_str());
  EXPECT_EQ(Query(*tcp, "SELECT COUNT(*), MAX(v) FROM tunnel_big WHERE id >= 100"),
            (Rows{{std::string("3000"), std::string("line 999")}}));
  tcp->ExecStatement("DROP TABLE tunnel_big");
}

TEST(HttpTunnelServer, AKilledSessionReportsLostConnection) {
  LUMO_REQUIRE_SERVER();
  PhpRelay relay;
  LUMO_REQUIRE_RELAY(relay);
  auto tunnel = Open(relay.Url());
  const auto id = Query(*tunnel, "SELECT CONNECTION_ID()");
  ASSERT_EQ(id.size(), 1u);
  auto tcp = Open("");
  // The session is killed from the TCP connection, using the id the tunnel's own session reported.
  tcp->ExecStatement("KILL " + *id[0][0]);
  std::string message;
  // The next query through the tunnel must fail with 2013 instead of waiting.
  EXPECT_EQ(ErrorOf([&] { Query(*tunnel, "SELECT 1"); }, &message), 2013) << message;
  // The relay has gone with its server connection.
  EXPECT_TRUE(test::WaitUntil([&] { return relay.StateFiles().empty(); })) << relay.StateFiles().front();
}

TEST(HttpTunnelServer, TheRelayRefusesWhatItIsNotConfiguredFor) {
  LUMO_REQUIRE_SERVER();
  PhpRelay::Settings s;
  s.User = "relay";
  s.Password = "s3cret";
  PhpRelay relay(s);
  LUMO_REQUIRE_RELAY(relay);
  auto credentials = [](const std::string& password) {
    return [password](TMySQLConnection& c) {
      c.SetProp(prHttpUsername, std::string("relay"));
      c.SetProp(prHttpPassword, password);
    };
  };
  std::string message;
  // A wrong relay password fails the connect with 2003, and the message includes the HTTP 401
  // status.
  EXPECT_EQ(ErrorOf([&] { Open(relay.Url(), "", credentials("wrong")); }, &message), 2003);
  EXPECT_NE(message.find("401"), std::string::npos) << message;
  // A host the relay is not set up for is refused with its host and port in the message, also with
  // the right credentials.
  EXPECT_EQ(ErrorOf([&] { Open(relay.Url(), "127.0.0.2", credentials("s3cret")); }, &message), 2003);
  EXPECT_EQ(message, "Host 127.0.0.2:" + std::to_string(test::TestServer().port) + " is not allowed");
  // TLS asked for over a plain http tunnel is refused before anything is
  // sent to the server.
  EXPECT_EQ(ErrorOf([&] {
              Open(relay.Url(), "", [&](TMySQLConnection& c) {
                credentials("s3cret")(c);
                c.SetProp(prSSL_CA, std::string("/nonexistent/ca.pem"));
              });
            }, &message),
            2026);
  EXPECT_EQ(message, "SSL connection error\r\nAn http tunnel cannot carry TLS: give the relay script an https URL");
  // The same settings without these faults connect and run queries.
  auto ok = Open(relay.Url(), "", credentials("s3cret"));
  EXPECT_EQ(Query(*ok, "SELECT 6 * 7"), (Rows{{std::string("42")}}));
}

TEST(HttpTunnelServer, HundredConnectsLeaveNothingBehind) {
  LUMO_REQUIRE_SERVER();
  PhpRelay relay;
  LUMO_REQUIRE_RELAY(relay);
  for (int i = 0; i < 100; ++i) {
    auto c = Open(relay.Url());
    // Every 25th connection (i = 0, 25, 50, 75) also runs a query before disconnecting.
    if (i % 25 == 0) EXPECT_EQ(Query(*c, "SELECT " + std::to_string(i)), (Rows{{std::to_string(i)}}));
    c->Disconnect();
  }
  // Once every relay session has ended, no state file remains.
  EXPECT_TRUE(test::WaitUntil([&] { return relay.StateFiles().empty(); }))
      << relay.StateFiles().size() << " files left, the first " << relay.StateFiles().front();
  // Every relay ended: a new tunnel still gets a worker at once.
  auto c = Open(relay.Url());
  EXPECT_EQ(Query(*c, "SELECT 1"), (Rows{{std::string("1")}}));
}

TEST(HttpTunnelServer, TheLeaseKeepsAnIdleConnectionAlive) {
  LUMO_REQUIRE_SERVER();
  PhpRelay::Settings s;
  s.LeaseSeconds = 2;  // the client leases every second
  PhpRelay relay(s);
  LUMO_REQUIRE_RELAY(relay);
  auto tunnel = Open(relay.Url());
  // Idle for three times the relay's lease.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(Query(*tunnel, "SELECT 'still here'"), (Rows{{std::string("still here")}}));
}

}  // namespace
}  // namespace lumo
