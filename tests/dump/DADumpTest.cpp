// The dump component with the neutral processor against the test server:
// plain INSERT statements (with DELETE FROM and column lists), values by
// field type, BackupQuery and its errors, progress, and the restore through
// a script with its progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumokit/core/Streams.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/dump/DADump.h>
#include <lumokit/mysql/provider/MyScriptProcessor.h>
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"

namespace lumo {
namespace {

using test::TestServer;

// Fixture giving each test a connected TLumoConnection, a fresh two-row table named after the
// test, and a TDADump set up with that connection, the TDADumpProcessor processor and the MySQL
// script processor.
class NeutralDump : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    test::UseTestServer(conn);
    conn.SetDatabase(TestServer().scratchDatabase);
    conn.Connect();
    // A table per test: ctest runs the tests side by side.
    table = std::string("neutral_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    conn.ExecSQL("DROP TABLE IF EXISTS " + table);
    // The columns cover an integer, text, a decimal, a datetime with milliseconds, a TINYINT(1)
    // flag and a double, so the expected script shows how each field type is written.
    conn.ExecSQL("CREATE TABLE " + table + " (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(8,2), "
                 "at DATETIME(3), ok TINYINT(1), x DOUBLE)");
    // Row 1 holds an embedded quote. Row 2 holds a NULL name, a negative decimal and 1e300. The
    // tests compare these exact values.
    conn.ExecSQL("INSERT INTO " + table + " VALUES (1, 'it''s', 12.50, '2024-05-06 07:08:09.125', 1, 0.1), "
                 "(2, NULL, -3.00, '2024-01-01 00:00:00', 0, 1e300)");
    dump.SetConnection(&conn);
    dump.SetProcessorClass(LumoClassOf<TDADumpProcessor, TDADumpProcessor, TDADump&>("TDADumpProcessor"));
    dump.SetScriptProcessorClass(MyScriptProcessorClass());
  }
  // Guarded by Connected(), so a fixture whose SetUp stopped before Connect sends no SQL.
  void TearDown() override {
    if (conn.Connected()) conn.ExecSQL("DROP TABLE IF EXISTS " + table);
  }

  // Copies the dump's SQL lines into a vector, so a whole script compares in one EXPECT_EQ.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (int i = 0; i < dump.SQL().Count(); ++i) out.push_back(dump.SQL()[i]);
    return out;
  }

  TLumoConnection conn;
  TDADump dump;
  std::string table;
};

TEST_F(NeutralDump, WritesPlainInsertsAndRestoresThem) {
  dump.Tables().Add(table);
  std::vector<int> percents;
  // With one table in Tables(), every call must name table 1 of 1; only the percent varies.
  dump.OnBackupProgress = [&](TDADump&, const std::string& name, int num, int count, int percent) {
    EXPECT_EQ(name, table);
    EXPECT_EQ(num, 1);
    EXPECT_EQ(count, 1);
    percents.push_back(percent);
  };
  dump.Backup();
  const std::string insert = "INSERT INTO " + table + " VALUES (";
  // The script starts with an empty line and a DELETE. 12.50 and -3.00 lose their trailing zeros,
  // the true flag is written as -1, and 1e300 becomes 1E300.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"", "DELETE FROM " + table + ";",
                                               insert + "1, 'it''s', 12.5, '2024-05-06 07:08:09.125', -1, 0.1);",
                                               insert + "2, NULL, -3, '2024-01-01 00:00:00', 0, 1E300);"}));
  // Two rows give two reports: 50 after the first and 100 after the second.
  EXPECT_EQ(percents, (std::vector<int>{50, 100}));

  // Complete inserts put a column list after the table name. BackupQuery replaces the previous
  // script in SQL().
  dump.Options().SetCompleteInsert(true);
  dump.BackupQuery("SELECT id, name FROM " + table + " WHERE id = 2");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"", "DELETE FROM " + table + ";",
                                               "INSERT INTO " + table + "(id, name) VALUES (2, NULL);"}));
  // The table taken from the query is used for that run only, and the single name added earlier
  // remains.
  EXPECT_EQ(dump.Tables().Count(), 1);  // put back after the query

  // The restore: the DELETE and the rows of the query's backup.
  std::vector<int> restored;
  dump.OnRestoreProgress = [&](TDADump&, int percent) { restored.push_back(percent); };
  // Restore runs the latest script, the query's backup. Its DELETE leaves only row 2, whose name
  // is NULL, so COUNT gives 1 and MAX(name) gives NULL.
  dump.Restore();
  std::unique_ptr<TCustomDADataSet> ds = conn.CreateDataSet();
  ds->SetSQLText("SELECT COUNT(*), MAX(name) FROM " + table);
  ds->Open();
  EXPECT_EQ(ds->Fields()[0].AsString(), "1");
  EXPECT_TRUE(ds->Fields()[1].IsNull());
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_LT(restored[0], restored[1]);
}

TEST_F(NeutralDump, ErrorsOfTheFrame) {
  // A blank query fails with EDatabaseError, ahead of the table checks below.
  EXPECT_THROW(dump.BackupQuery("  "), EDatabaseError);
  dump.Tables().Add("a");
  dump.Tables().Add("b");
  TMemoryStream stream;
  try {
    // A query with two table names set is refused.
    dump.BackupToStream(stream, "SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const EDAError& e) {
    EXPECT_STREQ(e.what(), "To execute BackupQuery TableNames must have not more than one table");
  }
  dump.Tables().Clear();
  try {
    // With no table names set, the query itself must name exactly one table, and SELECT 1 names
    // none.
    dump.BackupQuery("SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const EDAError& e) {
    EXPECT_STREQ(e.what(), "Query must contain one table");
  }
  // With no connection, Backup throws EDatabaseError with its own message.
  dump.SetConnection(nullptr);
  try {
    dump.Backup();
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Connection is not defined");
  }
}

}  // namespace
}  // namespace lumo
