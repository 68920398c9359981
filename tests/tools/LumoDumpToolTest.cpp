// lumo-dump end to end: its command line (the stock dump tool's forms,
// --help, usage errors), tables dumped and restored by lumo-script and by
// the stock client with CHECKSUM TABLE equal, a whole database with
// routines, triggers and an event restored into another one, a failing dump that leaves
// the result file as it was and its standard output without the completion
// line, and progress on standard error only when it is a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DumpOptions.h"
#include "support/TestServer.h"
#include "tools/ToolTestUtil.h"

namespace lumo::tool {
namespace {

using test::TestServer;
using namespace tool_test;

// The dump command gets only -h, -P, -u and --password, so each test names the database itself as
// a positional argument. The script command also gets -D for the scratch database.
Result Dump(const std::string& args) { return Shell(std::string(LUMO_DUMP_TOOL) + ServerArgs() + args); }
Result Script(const std::string& args) { return Shell(std::string(LUMO_SCRIPT_TOOL) + ConnectionArgs() + args); }
// With -N the output is just the CHECKSUM TABLE row (table name and sum), so two checksums can be
// compared as plain text.
std::string Checksum(const std::string& table) {
  return Script(" -N -e 'CHECKSUM TABLE " + table + "'").out;
}

TEST(LumoDumpOptions, ParsesTheStockToolsForms) {
  const char* argv[] = {"lumo-dump", "-hdb", "-uann", "--no-data", "--skip-add-drop-table", "--hex-blob",
                        "--skip-extended-insert", "--replace", "--add-locks", "-K", "-c", "--where=id > 2",
                        "--result-file", "out.sql", "--routines", "--triggers", "-E", "--single-transaction",
                        "shop", "a", "b"};
  // The array holds 21 arguments. The short forms map onto long ones: -K sets DisableKeys, -c sets
  // CompleteInsert and -E sets Events. The last three arguments become the database and its two
  // tables.
  const TDumpOptions o = ParseDumpOptions(21, argv);
  EXPECT_EQ(o.Host, "db");
  EXPECT_EQ(o.User, "ann");
  // The skip forms clear flags that would otherwise be on (AddDropTable, ExtendedInsert).
  // NoCreateInfo stays false because only --no-data was given.
  EXPECT_TRUE(o.NoData && !o.NoCreateInfo && !o.AddDropTable && o.HexBlob && !o.ExtendedInsert && o.Replace);
  EXPECT_TRUE(o.AddLocks && o.DisableKeys && o.CompleteInsert && o.Routines && o.Triggers && o.Events);
  EXPECT_TRUE(o.SingleTransaction);
  EXPECT_EQ(o.Where, "id > 2");
  EXPECT_EQ(o.ResultFile, "out.sql");
  EXPECT_EQ(o.Database, "shop");
  EXPECT_EQ(o.Tables, (std::vector<std::string>{"a", "b"}));
  // No --net-buffer-length was given, so this is the value the parser fills in by itself.
  EXPECT_EQ(o.NetBufferLength, 1046528);

  // Each of these is refused with a usage error: no database at all, an unknown option,
  // --insert-ignore together with --replace, and a net buffer length of 12.
  for (std::vector<const char*> bad : {std::vector<const char*>{"lumo-dump"}, {"lumo-dump", "--bogus", "db"},
                                       {"lumo-dump", "--insert-ignore", "--replace", "db"},
                                       {"lumo-dump", "--net-buffer-length=12", "db"}})
    EXPECT_THROW(ParseDumpOptions(static_cast<int>(bad.size()), bad.data()), EUsageError);

  // --help exits with 0 and must mention every option listed below on standard output.
  const Result help = Shell(std::string(LUMO_DUMP_TOOL) + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"--no-data", "--no-create-info", "--skip-add-drop-table", "--hex-blob",
                           "--extended-insert", "--skip-extended-insert", "--insert-ignore", "--replace",
                           "--add-locks", "--disable-keys", "--complete-insert", "--where", "--result-file",
                           "--routines", "--triggers", "--events", "--single-transaction", "--progress"})
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  // A port but no database gives exit status 2 and exactly this two-line message on standard
  // error.
  const Result usage = Shell(std::string(LUMO_DUMP_TOOL) + " -P 1");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "lumo-dump: no database given\nTry 'lumo-dump --help' for more information.\n");
}

TEST(LumoDumpTool, DumpsAndBothClientsRestore) {
  LUMO_REQUIRE_SERVER();
  // The leading space lets the name be appended straight after the flags.
  const std::string db = " " + TestServer().scratchDatabase;
  ASSERT_EQ(Script(" -e \"DROP TABLE IF EXISTS tool_dump; CREATE TABLE tool_dump (id INT PRIMARY KEY, "
                   "b VARBINARY(8), t TEXT, f FLOAT); INSERT INTO tool_dump SELECT seq, UNHEX(HEX(seq * 977)), "
                   "CONCAT('it''s \\\\\\\\ ', seq), seq / 3 FROM seq_1_to_400\"")
                .status,
            0);
  const std::string before = Checksum("tool_dump");
  ASSERT_FALSE(before.empty());
  // The first pass uses the defaults. The second writes blobs as hex, one row per INSERT, with a
  // small 4096-byte buffer.
  for (const char* flags : {"", " --hex-blob --skip-extended-insert --net-buffer-length=4096"}) {
    SCOPED_TRACE(flags);
    // Shell sends standard error to a file, not a terminal, so --progress must print nothing
    // there.
    const Result d = Dump(std::string(flags) + " --progress" + db + " tool_dump");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");  // no progress without a terminal
    // Only a finished dump ends with this line; the failure test checks that it is missing.
    EXPECT_NE(d.out.rfind("-- Dump completed on "), std::string::npos);
    // The process id in the name keeps tests running side by side from sharing a file.
    const std::string file = WriteTemp("lumo_tool_dump_" + std::to_string(::getpid()) + ".sql", d.out);
    // The table is dropped first so the restore has to recreate it from the dump's CREATE TABLE.
    ASSERT_EQ(Script(" -e 'DROP TABLE tool_dump'").status, 0);
    ASSERT_EQ(Script(" < " + file).status, 0);
    EXPECT_EQ(Checksum("tool_dump"), before);
    if (!HaveStockClient()) continue;
    ASSERT_EQ(Script(" -e 'DROP TABLE tool_dump'").status, 0);
    ASSERT_EQ(Shell("mariadb" + ConnectionArgs() + " < " + file).status, 0);
    EXPECT_EQ(Checksum("tool_dump"), before);
    std::remove(file.c_str());
  }
  // Rows only: restored on top of the table, they are added to its rows.
  const Result rows = Dump(" --no-create-info --where='id > 300'" + db + " tool_dump");
  // Rows 301 to 400, i.e. 100 rows.
  ASSERT_EQ(rows.status, 0) << rows.err;
  // Without a TRUNCATE, restoring adds rows instead of replacing the table's contents.
  EXPECT_EQ(rows.out.find("TRUNCATE"), std::string::npos);
  const std::string rowsFile = WriteTemp("lumo_tool_rows_" + std::to_string(::getpid()) + ".sql", rows.out);
  // 400 rows minus 100 leaves 300; the restore adds the 100 back, so the checksum must match the
  // original.
  ASSERT_EQ(Script(" -e 'DELETE FROM tool_dump WHERE id > 300'").status, 0);
  ASSERT_EQ(Script(" < " + rowsFile).status, 0);
  EXPECT_EQ(Checksum("tool_dump"), before);
  std::remove(rowsFile.c_str());
  // Per-table progress on a terminal (a pseudo-terminal through script(1)).
  if (std::system("command -v script >/dev/null 2>&1") != 0) return;
  // With -r the dump goes to this file, so what script(1) captures from the terminal is only the
  // progress output.
  const std::string file = ::testing::TempDir() + "lumo_tool_progress_" + std::to_string(::getpid()) + ".sql";
  // script -qec runs the dump on a pseudo-terminal and throws its typescript into /dev/null. What
  // the terminal showed lands in tty.out.
  const Result tty = Shell("script -qec \"" + std::string(LUMO_DUMP_TOOL) + ServerArgs() + " --progress -r " + file +
                           db + " tool_dump\" /dev/null");
  EXPECT_NE(tty.out.find("tool_dump (1 of 1): 100%"), std::string::npos) << tty.out;
  std::remove(file.c_str());
}

// A whole database with routines, triggers and an event, dumped in one
// snapshot and restored by lumo-script and by the stock client into another
// database: the copy's rows, routines and trigger work, and the database
// the dump came from is left as it was.
TEST(LumoDumpTool, WholeDatabaseWithRoutinesRestoresElsewhere) {
  LUMO_REQUIRE_SERVER();
  const std::string src = "lumo_tool_dump_src", copy = "lumo_tool_dump_copy";
  ASSERT_EQ(Script(" -e 'DROP DATABASE IF EXISTS " + src + "; CREATE DATABASE " + src + "'").status, 0);
  // The trigger's string holds ";;" and a line break, and its body needs DELIMITER, so the dump
  // must keep both intact. fill(3) inserts twice(i)-3 = -1, 1, 3; the trigger raises -1 to 0. The
  // event is disabled, so it never deletes the log.
  const std::string schema = WriteTemp("lumo_tool_schema_" + std::to_string(::getpid()) + ".sql", R"(
CREATE TABLE acc (id INT PRIMARY KEY, bal INT);
CREATE TABLE log (id INT AUTO_INCREMENT PRIMARY KEY, msg VARCHAR(100));
DELIMITER //
CREATE TRIGGER acc_bi BEFORE INSERT ON acc FOR EACH ROW BEGIN
  IF NEW.bal < 0 THEN SET NEW.bal = 0; END IF;
  INSERT INTO log (msg) VALUES (CONCAT('new;;', NEW.id, '
line'));
END//
CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC RETURN n * 2//
CREATE PROCEDURE fill(n INT) BEGIN DECLARE i INT DEFAULT 0;
  WHILE i < n DO SET i = i + 1; INSERT INTO acc VALUES (i, twice(i) - 3); END WHILE; END//
DELIMITER ;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM log;
CALL fill(3);
CREATE VIEW v AS SELECT id, bal FROM acc;
)");
  ASSERT_EQ(Script(" -D " + src + " < " + schema).status, 0);
  // The checksums of both tables, plus the view's sum (0+1+3 = 4 after fill(3)).
  const std::string tables = " -N -e 'CHECKSUM TABLE acc, log; SELECT SUM(bal) FROM v'";
  // Three counts: 2 routines (twice and fill), 1 trigger and 1 event, printed as "2\n1\n1\n".
  const std::string objects = " -N -e \"SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                              "DATABASE() UNION ALL SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                              "TRIGGER_SCHEMA = DATABASE() UNION ALL SELECT COUNT(*) FROM information_schema.EVENTS "
                              "WHERE EVENT_SCHEMA = DATABASE()\"";
  const std::string before = Script(" -D " + src + tables).out;
  // No tables are named, so the whole database is dumped, including its routines, triggers and
  // event.
  const Result d = Dump(" --routines --triggers --events --single-transaction " + src);
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string file = WriteTemp("lumo_tool_whole_" + std::to_string(::getpid()) + ".sql", d.out);
  // The copy's checksums name its own database.
  auto local = [&](std::string text) {
    // CHECKSUM TABLE prints "db.table". Replacing the first src.size() characters keeps the dot.
    // Each search starts again from the beginning, and it stops because copy followed by a dot
    // never contains src followed by a dot.
    for (std::size_t at; (at = text.find(src + ".")) != std::string::npos;) text.replace(at, src.size(), copy);
    return text;
  };
  for (bool stock : {false, true}) {
    if (stock && !HaveStockClient()) continue;
    SCOPED_TRACE(stock ? "stock client" : "lumo-script");
    // The copy is recreated on each pass, so the stock client's restore starts from an empty
    // database.
    ASSERT_EQ(Script(" -e 'DROP DATABASE IF EXISTS " + copy + "; CREATE DATABASE " + copy + "'").status, 0);
    // The stock client takes the target database as a positional argument, lumo-script takes it
    // via -D. Either way, the dump must land in copy.
    const Result r = stock ? Shell("mariadb" + ServerArgs() + " " + copy + " < " + file)
                           : Script(" -D " + copy + " < " + file);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Script(" -D " + copy + tables).out, local(before));
    EXPECT_EQ(Script(" -D " + copy + objects).out, "2\n1\n1\n");
    // fill(4) gives -1, 1, 3, 5, and the trigger turns that into 0,1,3,5. The last log entry is
    // "new;;4" followed by a line break, which batch output writes as \n.
    EXPECT_EQ(Script(" -D " + copy + " -N -e 'DELETE FROM acc; CALL fill(4); SELECT GROUP_CONCAT(bal ORDER BY id) "
                     "FROM acc; SELECT msg FROM log ORDER BY id DESC LIMIT 1'")
                  .out,
              "0,1,3,5\nnew;;4\\nline\n");
    // The source must be unchanged, so the restore did not write into the database it was dumped
    // from.
    EXPECT_EQ(Script(" -D " + src + tables).out, before);
  }
  // Cleanup; the exit status does not matter here.
  Script(" -e 'DROP DATABASE " + src + "; DROP DATABASE " + copy + "'");
  std::remove(schema.c_str());
  std::remove(file.c_str());
}

TEST(LumoDumpTool, FailedDumpLooksIncomplete) {
  LUMO_REQUIRE_SERVER();
  const std::string db = " " + TestServer().scratchDatabase;
  const std::string target = ::testing::TempDir() + "lumo_tool_failed.sql";
  // The file is removed first so the existence check below only sees what the failed dump did.
  std::remove(target.c_str());
  // A missing table makes the dump exit with 1 and a "lumo-dump: " message, without creating the
  // result file.
  Result r = Dump(" --result-file=" + target + db + " no_such_table_here");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lumo-dump: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(target));
  // WriteTemp uses the same folder and name, so this fills the target with content that must
  // survive the next failure.
  WriteTemp("lumo_tool_failed.sql", "kept");
  r = Dump(" -r " + target + db + " no_such_table_here");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(target), "kept");
  // On standard output the completion line is missing.
  r = Dump(db + " no_such_table_here");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("-- Dump completed"), std::string::npos);
  std::remove(target.c_str());
}

}  // namespace
}  // namespace lumo::tool
