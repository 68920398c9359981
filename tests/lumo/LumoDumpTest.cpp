// The dump with the MySQL processor against the test server: the output's
// exact shapes (settings, verbs, batches, locks, hexadecimal values, views,
// the statement limit), and backups restored by our script executor and by
// the stock client with CHECKSUM TABLE equal to the original — every column
// type, names that need quotes, views over views, routines, triggers and
// events, a table growing while it is dumped, a 20 MiB row — and a failed
// backup to a file that leaves no file behind. Each test works in a
// database of its own (ctest runs them side by side).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <lumokit/core/Streams.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/LumoDump.h>
#include <lumokit/lumo/LumoScript.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include <lumokit/mysql/provider/MyDumpProcessor.h>
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"

namespace lumo {
namespace {

using test::TestServer;
using Lines = std::vector<std::string>;

TEST(MyDumpNames, CreatedNameAndReservedWords) {
  // The CREATE statement's own name is replaced, not a definer or a column
  // that carries the same word.
  EXPECT_EQ(TCustomMyDumpProcessor::ReplaceCreatedName(
                "CREATE ALGORITHM=UNDEFINED DEFINER=`v`@`%` SQL SECURITY DEFINER VIEW `v` AS select `v`.`v` AS `v` "
                "from `v`",
                "`db`.`v`"),
            "CREATE ALGORITHM=UNDEFINED DEFINER=`v`@`%` SQL SECURITY DEFINER VIEW `db`.`v` AS select `v`.`v` AS "
            "`v` from `v`");
  EXPECT_EQ(TCustomMyDumpProcessor::ReplaceCreatedName("CREATE TABLE `a``b` (\n  `a``b` int)", "`x`.`a``b`"),
            "CREATE TABLE `x`.`a``b` (\n  `a``b` int)");
  EXPECT_TRUE(TCustomMyDumpProcessor::IsReservedWord("order"));
  EXPECT_TRUE(TCustomMyDumpProcessor::IsReservedWord("Key"));
  EXPECT_FALSE(TCustomMyDumpProcessor::IsReservedWord("orders"));
}

class DumpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db = "lumo_dump_" + name;
    Open(conn, TestServer().scratchDatabase);
    conn.ExecSQL("DROP DATABASE IF EXISTS " + db);
    conn.ExecSQL("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    conn.Disconnect();
    Open(conn, db);
    dump.SetConnection(&conn);
    dump.Options().SetGenerateHeader(false);
  }
  void TearDown() override {
    if (conn.Connected()) conn.ExecSQL("DROP DATABASE IF EXISTS " + db);
    for (const std::string& f : files) std::remove(f.c_str());
  }

  static void Open(TLumoConnection& c, const std::string& database, bool unicode = false) {
    test::UseTestServer(c);
    c.SetDatabase(database);
    c.SpecificOptions().Add(unicode ? "MySQL.UseUnicode=True" : "MySQL.Charset=utf8mb4");
    c.Connect();
  }

  void Exec(const std::string& sql) { conn.ExecSQL(sql); }
  std::string Value(const std::string& sql) {
    std::unique_ptr<TCustomDADataSet> ds = conn.CreateDataSet();
    ds->SetSQLText(sql);
    ds->Open();
    return ds->Fields()[ds->FieldCount() - 1].AsString();
  }
  std::string Checksum(const std::string& table) { return Value("CHECKSUM TABLE " + table); }
  void Set(int prop, const Variant& value) { dump.Processor().SetProp(prop, value); }

  Lines Dump(const std::string& tables) {
    dump.SetTableNames(tables);
    dump.Backup();
    Lines out;
    for (int i = 0; i < dump.SQL().Count(); ++i) out.push_back(dump.SQL()[i]);
    return out;
  }
  std::string File(const std::string& name) {
    files.push_back(::testing::TempDir() + db + "_" + name);
    return files.back();
  }
  // The stock client runs `file` in this test's database.
  void StockRestore(const std::string& file) {
    const std::string cmd = "mariadb -h " + TestServer().host + " -P " + std::to_string(TestServer().port) + " -u " +
                            TestServer().user +
                            (TestServer().password.empty() ? "" : " --password=" + TestServer().password) + " " + db +
                            " < " + file;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::string db;
  TLumoConnection conn;
  TLumoDump dump;
  std::vector<std::string> files;
};

TEST_F(DumpServer, OutputShapes) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))");
  Exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  Set(prUseExtSyntax, true);
  const Lines head = {"/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;",
                      "/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;",
                      "/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;",
                      "/*!40101 SET NAMES utf8mb4 */;",
                      "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;",
                      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;",
                      "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;",
                      "/*!40103 SET TIME_ZONE='+00:00' */;"};
  const Lines tail = {"/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;",
                      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;",
                      "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;",
                      "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;",
                      "/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;",
                      "/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;"};
  Lines expected = head;
  for (const char* l : {"TRUNCATE TABLE t;", "INSERT INTO t VALUES", "  (1, 'a'),", "  (2, 'b');", ""})
    expected.push_back(l);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Dump("t"), expected);

  // One statement per row in batches of two; batches of one bracket each row.
  for (int i = 3; i <= 5; ++i) Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'x')");
  Set(prUseExtSyntax, false);
  Set(prCommitBatchSize, 2);
  dump.Options().SetAddDrop(false);
  Lines rows = Dump("t");
  rows = Lines(rows.begin() + static_cast<long>(head.size()), rows.end() - static_cast<long>(tail.size()) - 1);
  const std::string i = "INSERT INTO t VALUES (";
  EXPECT_EQ(rows, (Lines{"BEGIN;", i + "1, 'a');", i + "2, 'b');", "COMMIT;", "BEGIN;", i + "3, 'x');",
                         i + "4, 'x');", "COMMIT;", "BEGIN;", i + "5, 'x');", "COMMIT;"}));
  Set(prCommitBatchSize, 1);
  Set(prInsertType, static_cast<std::int32_t>(_itReplaceInto));
  Set(prAddLock, true);
  Set(prDisableKeys, true);
  rows = Dump("t");
  rows = Lines(rows.begin() + static_cast<long>(head.size()), rows.begin() + static_cast<long>(head.size()) + 5);
  EXPECT_EQ(rows, (Lines{"LOCK TABLES t WRITE;", "/*!40000 ALTER TABLE t DISABLE KEYS */;", "BEGIN;",
                         "REPLACE INTO t VALUES (1, 'a');", "COMMIT;"}));
  // AddLock with delayed inserts writes no locks.
  Set(prUseDelayedIns, true);
  rows = Dump("t");
  EXPECT_EQ(rows[head.size()], "/*!40000 ALTER TABLE t DISABLE KEYS */;");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "UNLOCK TABLES;"), 0);
  EXPECT_EQ(rows[head.size() + 2], "REPLACE DELAYED INTO t VALUES (1, 'a');");
  // FieldsAsString quotes numbers too.
  Set(prMySQLFieldsAsString, true);
  rows = Dump("t");
  EXPECT_EQ(rows[head.size() + 2], "REPLACE DELAYED INTO t VALUES ('1', 'a');");
}

TEST_F(DumpServer, HexViewsNamesAndByteOrderMark) {
  Exec("CREATE TABLE `order` (id INT PRIMARY KEY, b VARBINARY(4), `we``ird` INT)");
  Exec("INSERT INTO `order` VALUES (1, x'', 7), (2, x'01FF', NULL)");
  Exec("CREATE VIEW v AS SELECT id FROM `order`");
  Exec("CREATE TABLE `it's` (id INT)");  // its name goes into the view test's list as a literal
  Set(prHexBlob, true);
  Set(prBackupTables, true);
  Set(prBackupViews, true);
  dump.Options().SetCompleteInsert(true);
  Set(prUseExtSyntax, false);  // the provider's option says true
  const Lines out = Dump("v;`order`;`it's`");
  auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  EXPECT_TRUE(has("DROP TABLE IF EXISTS `order`;"));
  EXPECT_TRUE(has("INSERT INTO `order`(id, b, `we``ird`) VALUES (1, '', 7);"));
  EXPECT_TRUE(has("INSERT INTO `order`(id, b, `we``ird`) VALUES (2, 0x01FF, NULL);"));
  EXPECT_TRUE(has("DROP VIEW IF EXISTS v;"));
  EXPECT_TRUE(has("DROP TABLE IF EXISTS `it's`;"));
  // The view comes after the table and has no data section.
  const auto view = std::find(out.begin(), out.end(), "DROP VIEW IF EXISTS v;");
  EXPECT_GT(view - std::find(out.begin(), out.end(), "DROP TABLE IF EXISTS `order`;"), 0);
  EXPECT_TRUE(std::none_of(view, out.end(), [](const std::string& l) { return l.find("INSERT") == 0; }));

  // A dump to a stream over a Unicode connection starts with the mark,
  // names utf8mb4 and writes binary values from their bytes.
  TLumoConnection unicode;
  Open(unicode, db, true);
  dump.SetConnection(&unicode);
  TMemoryStream stream;
  dump.BackupToStream(stream);
  const std::string bytes(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(bytes.find("/*!40101 SET NAMES utf8mb4 */;\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("VALUES (2, 0x01FF, NULL);\r\n"), std::string::npos);

  // Without a character set given, the session's own is named.
  TLumoConnection bare;
  test::UseTestServer(bare);
  bare.SetDatabase(db);
  bare.Connect();
  dump.SetConnection(&bare);
  const Lines out2 = Dump("v");
  EXPECT_EQ(std::count_if(out2.begin(), out2.end(),
                          [](const std::string& l) { return l.rfind("/*!40101 SET NAMES ", 0) == 0 && l.size() > 25; }),
            1);
}

// A row longer than the statement limit goes alone; no statement of several
// rows passes 16,384 bytes.
TEST_F(DumpServer, LongRowsGetStatementsOfTheirOwn) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, s MEDIUMTEXT)");
  Exec("INSERT INTO t SELECT seq, IF(seq % 500 = 0, REPEAT('L', 30000), REPEAT('s', 90)) FROM seq_1_to_2000");
  Set(prUseExtSyntax, true);
  const Lines out = Dump("t");
  std::size_t size = 0, rowsIn = 0, statements = 0;
  for (const std::string& l : out) {
    if (l == "INSERT INTO t VALUES") size = l.size() + 2, rowsIn = 0;
    if (l.rfind("  (", 0) != 0) continue;
    size += l.size() + 1;  // the line without its "," or ";", and CR LF
    ++rowsIn;
    if (l.back() != ';') continue;
    ++statements;
    if (rowsIn > 1) {
      EXPECT_LE(size, 16384u);
    }
    if (l.size() > 30000) {
      EXPECT_EQ(rowsIn, 1u);
    }
  }
  EXPECT_GT(statements, 12u);  // four long rows alone, the short ones in several statements
  // The statements restore every row.
  const std::string before = Checksum("t");
  Exec("DROP TABLE t");
  Exec("CREATE TABLE t (id INT PRIMARY KEY, s MEDIUMTEXT)");
  dump.Restore();
  EXPECT_EQ(Checksum("t"), before);
}

TEST_F(DumpServer, EveryColumnTypeRestoresExactly) {
  Exec(R"(CREATE TABLE types (
    id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, iu INT UNSIGNED,
    bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, fd FLOAT(7,4), d DOUBLE, dd DOUBLE(10,3), dc DECIMAL(10,2),
    dm DECIMAL(65,30), b1 BIT(1), b64 BIT(64), dt DATE, tm TIME, tm6 TIME(6), dtt DATETIME, dt3 DATETIME(3),
    dt6 DATETIME(6), ts TIMESTAMP(6) NULL, y YEAR, c CHAR(10), vc VARCHAR(300), bn BINARY(8), vb VARBINARY(300),
    tx TEXT, lt LONGTEXT, bl BLOB, lb LONGBLOB, e ENUM('a','bb'), st SET('x','y','z'), js JSON, g GEOMETRY)
    CHARACTER SET utf8mb4)");
  Exec("SET SESSION sql_mode = ''");
  Exec(R"(INSERT INTO types VALUES
    (1, -128, 255, -32768, -8388608, -2147483648, 4294967295, -9223372036854775808, 18446744073709551615,
     1.2345678, 1.23456, 0.1e0 + 0.2e0, 1.2345, 12345678.91,
     '-12345678901234567890123456789012345.123456789012345678901234567891', b'1', b'1010101111001101',
     '2024-02-29', '-838:59:59', '26:00:00.000250', '2024-02-29 23:59:59', '2024-02-29 23:59:59.120',
     '1000-01-01 00:00:00.000001', '2038-01-19 03:14:07.999999', 2155, 'fixed',
     CONCAT('caf', x'C3A9', ' ', x'F09F9880', ' q''uo"te \\ back\\slash', CHAR(0), 'nul', CHAR(13,10,9,26)),
     x'00FF7F5C27', x'000102035C275C22', 'text', REPEAT('long ', 20000), x'DEADBEEF', x'', 'bb', 'x,z',
     '{"k": [1, "\u00e9"]}', ST_GeomFromText('POINT(1 2)')),
    (2, 127, 0, 32767, 8388607, 2147483647, 0, 9223372036854775807, 0, 16777217, -999.9999, 1.7976931348623157e308,
     -0.001, -99999999.99, '0.000000000000000000000000000001', b'0', b'1111111111111111111111111111111111111111111111111111111111111111',
     '0000-00-00', '00:00:00', '838:59:59.999999', '0000-00-00 00:00:00', '2024-00-00 00:00:00', '9999-12-31 23:59:59.999999',
     '1970-01-01 00:00:01', 0, '', '', '', '', '', '', '', '', NULL, '', '[]', NULL),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3.4e38, NULL, 4.9e-324, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL))");
  // All 256 byte values, in a binary column and a latin1 text column.
  Exec("ALTER TABLE types ADD COLUMN all_bytes BLOB, ADD COLUMN latin VARCHAR(300) CHARACTER SET latin1");
  std::string all;
  for (int b = 0; b < 256; ++b) all += {"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
  Exec("UPDATE types SET all_bytes = x'" + all + "', latin = x'" + all.substr(2) + "' WHERE id = 1");
  const std::string original = Checksum("types");

  // The dump runs under NO_BACKSLASH_ESCAPES and one time zone, the
  // restores under others.
  Exec("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES', time_zone = '+05:00'");
  Set(prBackupTables, true);
  Set(prUseExtSyntax, true);
  const std::string plain = File("plain.sql"), hex = File("hex.sql");
  dump.SetTableNames("types");
  dump.BackupToFile(plain);
  Set(prHexBlob, true);
  dump.BackupToFile(hex);
  EXPECT_EQ(Value("SELECT @@session.time_zone"), "+05:00");  // the session's own settings are back
  EXPECT_EQ(Value("SELECT @@session.sql_mode"), "ANSI_QUOTES,NO_BACKSLASH_ESCAPES");

  for (const std::string& file : {plain, hex}) {
    SCOPED_TRACE(file);
    Exec("DROP TABLE types");
    Exec("SET SESSION time_zone = '-07:00'");
    dump.RestoreFromFile(file);
    EXPECT_EQ(Checksum("types"), original);
    if (std::system("command -v mariadb >/dev/null 2>&1") != 0) continue;
    Exec("DROP TABLE types");
    StockRestore(file);
    EXPECT_EQ(Checksum("types"), original);
  }
}

TEST_F(DumpServer, ViewsOverViewsRestoreInAnyNameOrder) {
  Exec("CREATE TABLE items (id INT PRIMARY KEY, qty INT)");
  Exec("INSERT INTO items VALUES (1, 5), (2, 7)");
  Exec("CREATE VIEW z_base AS SELECT id, qty FROM items WHERE qty > 0");
  Exec("CREATE VIEW m_mid AS SELECT id, qty * 2 AS q2 FROM z_base");
  Exec("CREATE VIEW a_top AS SELECT SUM(q2) AS total FROM m_mid");
  Set(prBackupTables, true);
  Set(prBackupViews, true);
  Set(prUseExtSyntax, true);
  dump.Backup();  // every table and view of the database
  Exec("DROP VIEW a_top, m_mid, z_base");
  Exec("DROP TABLE items");
  dump.Restore();
  EXPECT_EQ(Value("SELECT total FROM a_top"), "24");
}

TEST_F(DumpServer, RoutinesTriggersAndEventsRoundTrip) {
  Exec("CREATE TABLE acc (id INT PRIMARY KEY, bal INT)");
  Exec("CREATE TABLE log (id INT AUTO_INCREMENT PRIMARY KEY, msg VARCHAR(100))");
  // A script keeps the bare line feed inside the literal (a command's SQL
  // list would join its lines with CR LF).
  TLumoScript script;
  script.SetConnection(&conn);
  script.SetSQLText("CREATE TRIGGER acc_bi BEFORE INSERT ON acc FOR EACH ROW BEGIN\n"
                    "  IF NEW.bal < 0 THEN SET NEW.bal = 0; END IF;\n"
                    "  INSERT INTO log (msg) VALUES (CONCAT('new;;', NEW.id, '\nline'));\nEND");
  script.Execute();
  Exec("CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2");
  Exec("CREATE PROCEDURE fill(n INT) BEGIN DECLARE i INT DEFAULT 0;\n"
       "  WHILE i < n DO SET i = i + 1; INSERT INTO acc VALUES (i, twice(i) - 3); END WHILE; END");
  Exec("CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM log");
  Exec("CALL fill(3)");
  for (int p : {prBackupTables, prBackupRoutines, prBackupTriggers, prBackupEvents}) Set(p, true);
  dump.Backup();
  const std::string acc = Checksum("acc"), log = Checksum("log");
  const std::string stamp = Value("SELECT STARTS FROM information_schema.EVENTS WHERE EVENT_NAME = 'tidy' AND EVENT_SCHEMA = DATABASE()");
  Exec("DROP TABLE acc, log");
  Exec("DROP FUNCTION twice");
  Exec("DROP PROCEDURE fill");
  Exec("DROP EVENT tidy");
  dump.Restore();
  EXPECT_EQ(Checksum("acc"), acc);  // restored rows did not fire the trigger
  EXPECT_EQ(Checksum("log"), log);
  EXPECT_EQ(Value("SELECT STARTS FROM information_schema.EVENTS WHERE EVENT_NAME = 'tidy' AND EVENT_SCHEMA = DATABASE()"),
            stamp);
  Exec("DELETE FROM acc");
  Exec("CALL fill(4)");  // the routines and the trigger work again
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(bal ORDER BY id) FROM acc"), "0,1,3,5");
  EXPECT_EQ(Value("SELECT msg FROM log ORDER BY id DESC LIMIT 1"), "new;;4\nline");
}

// Rows added after the count: every statement is still closed, and a
// consistent snapshot keeps them out.
TEST_F(DumpServer, TableGrowingWhileDumped) {
  Exec("CREATE TABLE g (id INT PRIMARY KEY) ENGINE=InnoDB");
  Exec("INSERT INTO g SELECT seq FROM seq_1_to_10");
  TLumoConnection other;
  Open(other, db);
  for (bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "single transaction" : "no snapshot");
    Exec("DELETE FROM g WHERE id > 10");
    Set(prUseExtSyntax, true);
    Set(prSingleTransaction, snapshot);
    Set(prCommitBatchSize, 3);
    int grown = 0;
    dump.OnBackupProgress = [&](TDADump&, const std::string&, int, int, int percent) {
      if (percent == 0 && grown++ == 1)  // after COUNT(*), before the rows are read
        other.ExecSQL("INSERT INTO g SELECT seq FROM seq_11_to_15");
    };
    dump.SetTableNames("g");
    dump.Backup();
    dump.OnBackupProgress = nullptr;
    Exec("DELETE FROM g");
    dump.Restore();
    EXPECT_EQ(Value("SELECT COUNT(*) FROM g"), snapshot ? "10" : "15");
    EXPECT_EQ(dump.SQL()[dump.SQL().Count() - 8], "COMMIT;");
  }
}

TEST_F(DumpServer, FailedBackupLeavesNoFileUnderTheName) {
  Exec("CREATE TABLE t (id INT)");
  const std::string target = File("fail.sql");
  dump.SetTableNames("no_such_table");
  EXPECT_THROW(dump.BackupToFile(target), EDAError);
  EXPECT_FALSE(std::filesystem::exists(target));
  ReplaceFileContents(target, "kept");
  EXPECT_THROW(dump.BackupToFile(target), EDAError);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept");
  for (const auto& entry : std::filesystem::directory_iterator(::testing::TempDir()))
    EXPECT_EQ(entry.path().string().find(db + "_fail.sql."), std::string::npos) << entry.path();
}

// The process's peak resident memory in KB.
long PeakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Counts what is written and keeps nothing.
class TCountingStream : public TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override { return FSize += count, count; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return FSize; }
  void SetSize(std::int64_t) override {}
  std::int64_t FSize = 0;
};

// Rows stream: dumping 60 MB of rows does not raise the peak memory by
// anything near their size.
TEST_F(DumpServer, MemoryStaysFlat) {
  Exec("CREATE TABLE wide (id INT PRIMARY KEY, s VARCHAR(300))");
  Exec("INSERT INTO wide SELECT seq, REPEAT(CHAR(65 + seq % 26), 300) FROM seq_1_to_200000");
  Set(prUseExtSyntax, true);
  dump.SetTableNames("wide");
  TCountingStream sink;
  const long before = PeakKb();
  dump.BackupToStream(sink);
  EXPECT_GT(sink.FSize, 60 << 20);
  EXPECT_LT(PeakKb() - before, 16 * 1024);
}

TEST_F(DumpServer, TwentyMebibyteBlobRow) {
  Exec("CREATE TABLE big (id INT PRIMARY KEY, b LONGBLOB)");
  Exec("INSERT INTO big VALUES (1, x'01'), (2, REPEAT(x'00FF5C27', 5 * 1024 * 1024)), (3, x'02')");
  const std::string before = Checksum("big");
  Set(prUseExtSyntax, true);
  for (bool hexBlob : {false, true}) {
    Set(prHexBlob, hexBlob);
    const std::string file = File(hexBlob ? "big_hex.sql" : "big.sql");
    dump.SetTableNames("big");
    dump.BackupToFile(file);
    Exec("TRUNCATE TABLE big");
    dump.RestoreFromFile(file);
    EXPECT_EQ(Checksum("big"), before);
  }
}

}  // namespace
}  // namespace lumo
