// The script executor with the MySQL processor: how texts are split
// (delimiters, routine bodies, conditional comments, line ends, byte-order
// marks), and scripts run against the test server and checked by what they
// left behind (tables, routines, triggers, row counts), with every error
// action, with and without joined requests, and a break from a handler
// (breaks from other threads are in tests/tsan).
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <lumokit/core/Streams.h>
#include <lumokit/dataset/DataSet.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/LumoScript.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include <lumokit/mysql/provider/MyScriptProcessor.h>
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"

namespace lumo {
namespace {

using test::TestServer;

// The statements of `text` as the MySQL processor splits it (no server).
std::vector<std::string> Split(const std::string& text, std::vector<int>* types = nullptr) {
  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  script.SetSQLText(text);
  std::vector<std::string> out;
  TDAStatements& list = script.Statements();
  for (int i = 0; i < list.Count(); ++i) {
    // Entries marked Omit are skipped, so the result holds only statements that would be sent. The
    // DELIMITER command in CommentsLineEndsAndPositions is one such entry. Comment-only text is
    // not omitted and stays in the result.
    if (list[i].Omit()) continue;
    out.push_back(list[i].SQL());
    // The types stay parallel to the texts because both are pushed only for entries that are not
    // omitted.
    if (types) types->push_back(list[i].StatementType());
  }
  return out;
}

// Feeds raw bytes through Open instead of SetSQLText, so the script itself must detect a
// byte-order mark and decode UTF-8 or UTF-16 before splitting.
std::vector<std::string> SplitStream(const std::string& bytes) {
  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  TStringStream stream(bytes);
  script.Open(stream);
  std::vector<std::string> out;
  TDAStatements& list = script.Statements();
  for (int i = 0; i < list.Count(); ++i)
    if (!list[i].Omit()) out.push_back(list[i].SQL());
  // Close detaches the stream; the returned texts are already copied out of the statement list.
  script.Close();
  return out;
}

using Texts = std::vector<std::string>;

TEST(ScriptSplit, DelimitersAndEmptyStatements) {
  // A run of delimiters with nothing between them gives no entries. "SELECT 2;;\n;" yields only
  // "SELECT 2", and the space before a delimiter is trimmed.
  EXPECT_EQ(Split("SELECT 1; SELECT 2;;\n;"), (Texts{"SELECT 1", "SELECT 2"}));
  // A ';' inside single or double quotes does not split. The ';' in the line comment "-- c;d" does
  // not split either, so the comment stays in the statement, which ends at the ';' on the next
  // line.
  EXPECT_EQ(Split("SELECT 1 ;\n  SELECT 'a;b' -- c;d\n ; SELECT \"x;\""),
            (Texts{"SELECT 1", "SELECT 'a;b' -- c;d", "SELECT \"x;\""}));
  // DELIMITER $$ around a procedure: one statement up to END, ";" again after.
  EXPECT_EQ(Split("DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END $$\nDELIMITER ;\nSELECT 3; SELECT 4"),
            (Texts{"CREATE PROCEDURE p() BEGIN SELECT 1; END", "SELECT 3", "SELECT 4"}));
  // END$$ is one identifier to the lexer; the delimiter still ends it.
  EXPECT_EQ(Split("delimiter //\nSELECT 1//\nSELECT 2 // delimiter ;;\nSELECT 3;; DELIMITER $$\nSELECT 4; END$$"),
            (Texts{"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4; END"}));
  // "$ $" is not "$$"; a column named delimiter is no command.
  EXPECT_EQ(Split("DELIMITER $$\nSELECT 1 $ $ 2$$\nSELECT delimiter FROM t$$"),
            (Texts{"SELECT 1 $ $ 2", "SELECT delimiter FROM t"}));
  // With no DELIMITER command in the text, the word delimiter used as a column name is ordinary
  // SQL.
  EXPECT_EQ(Split("SELECT delimiter FROM t; UPDATE t SET delimiter = 1"),
            (Texts{"SELECT delimiter FROM t", "UPDATE t SET delimiter = 1"}));
  // Quoted names hold no delimiter; an unknown control byte is plain text
  // (also to the macro scan).
  EXPECT_EQ(Split("DELIMITER ;;\nSELECT `a;;b` FROM t;;SELECT 1 &m\x01;;"),
            (Texts{"SELECT `a;;b` FROM t", "SELECT 1 &m\x01"}));
  // "/" alone on its line ends a statement under the default delimiter.
  EXPECT_EQ(Split("SELECT 8\n/ 2\n/\nSELECT 1"), (Texts{"SELECT 8\n/ 2", "SELECT 1"}));
}

TEST(ScriptSplit, RoutineBodiesStayWhole) {
  const std::string proc =
      "CREATE DEFINER=`root`@`localhost` PROCEDURE p(n INT)\n"
      "BEGIN\n"
      "  DECLARE i INT DEFAULT 0;\n"
      "  IF n > 0 THEN SET i = 1; ELSE SET i = 2; END IF;\n"
      "  lbl: LOOP SET i = i + 1; IF i > n THEN LEAVE lbl; END IF; END LOOP lbl;\n"
      "  WHILE i > 0 DO SET i = i - 1; END WHILE;\n"
      "  REPEAT SET i = i + 1; UNTIL i > 3 END REPEAT;\n"
      "  CASE i WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE;\n"
      "  SET i = CASE WHEN i > 1 THEN 1 ELSE 0 END;\n"
      "  inner_block: BEGIN SELECT IF(i > 0, 1, 2); END inner_block;\n"
      "END";
  std::vector<int> types;
  // The nested END IF, END LOOP, END WHILE, END REPEAT, END CASE, the CASE ... END expression and
  // the labelled inner block all stay inside the procedure. Only the ';' after the last END ends
  // it.
  EXPECT_EQ(Split(proc + ";\nSELECT 1;", &types), (Texts{proc, "SELECT 1"}));
  // The procedure is typed as a routine and the following SELECT as ordinary.
  EXPECT_EQ(types, (std::vector<int>{stScriptRoutine, stScriptOrdinary}));

  const std::string fn = "CREATE OR REPLACE FUNCTION f() RETURNS INT DETERMINISTIC BEGIN RETURN 1; END";
  const std::string ev = "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END";
  const std::string anon = "BEGIN NOT ATOMIC DECLARE x INT; SET x = 1; END";
  const std::string trg = "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1";
  // BEGIN NOT ATOMIC opens a block kept whole. A bare "BEGIN;" is split as a plain statement, like
  // INSERT and COMMIT. A trigger body without BEGIN ends at its own ';'.
  EXPECT_EQ(Split(fn + ";" + ev + ";" + anon + ";BEGIN; INSERT INTO t VALUES (1); COMMIT;" + trg + ";"),
            (Texts{fn, ev, anon, "BEGIN", "INSERT INTO t VALUES (1)", "COMMIT", trg}));
  // A table or a view is no definition even when a routine word follows.
  EXPECT_EQ(Split("CREATE TABLE begin_end (`function` INT, `begin` INT); SELECT 1"),
            (Texts{"CREATE TABLE begin_end (`function` INT, `begin` INT)", "SELECT 1"}));
}

TEST(ScriptSplit, StatementParametersAreMarkersNotLabels) {
  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  script.SetSQLText(
      "CREATE PROCEDURE p() BEGIN lbl: LOOP LEAVE lbl; END LOOP lbl; blk:BEGIN END blk; SELECT :x, @v := 1; END;\n"
      "SELECT :a, :b");
  TDAStatements& list = script.Statements();
  ASSERT_EQ(list.Count(), 2);
  // The labels "lbl:" and "blk:" and the assignment "@v := 1" give no parameters. Only ":x" does,
  // so the first statement has one parameter and the second has two.
  ASSERT_EQ(list[0].Params().Count(), 1);
  EXPECT_EQ(list[0].Params()[0].Name(), "x");
  EXPECT_EQ(list[1].Params().Count(), 2);
}

TEST(ScriptSplit, CommentsLineEndsAndPositions) {
  // Conditional comments are sent as they stand and never split anything.
  std::vector<int> types;
  // Each conditional comment is a single statement even when it holds "; END". The closing two
  // comments become one entry of comment type.
  EXPECT_EQ(Split("/*!40101 SET NAMES utf8mb4 */;\n/*!50003 CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW "
                  "BEGIN SET NEW.a = 1; END */;\n-- only a comment\n/* and another */",
                  &types),
            (Texts{"/*!40101 SET NAMES utf8mb4 */",
                   "/*!50003 CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END */",
                   "-- only a comment\n/* and another */"}));
  EXPECT_EQ(types, (std::vector<int>{stScriptOrdinary, stScriptOrdinary, stScriptComments}));

  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  const std::string text = "SELECT 1;\r\n  SELECT\r\n 2 ;\r\nDELIMITER $$\r\nSELECT 3$$";
  script.SetSQLText(text);
  TDAStatements& list = script.Statements();
  // The four entries are the two SELECTs, the omitted DELIMITER command and "SELECT 3".
  ASSERT_EQ(list.Count(), 4);
  const TDAStatement& second = list[1];
  EXPECT_EQ(second.SQL(), "SELECT\r\n 2");
  EXPECT_EQ(second.StartLine(), 1);
  EXPECT_EQ(second.StartOffset(), 2);
  EXPECT_EQ(second.EndLine(), 2);
  EXPECT_EQ(second.EndOffset(), 2);
  // The positions are byte indexes into the text with each CRLF counted as two bytes. StartPos is
  // 9 + 2 + 2 = 13 and EndPos is 13 + 11 = 24.
  EXPECT_EQ(text.substr(second.StartPos(), second.EndPos() - second.StartPos()), second.SQL());
  EXPECT_EQ(script.GetSQLText(second.StartLine(), second.EndLine(), second.StartOffset(), second.EndOffset(), 0),
            second.SQL());
  EXPECT_TRUE(list[2].Omit());
  EXPECT_EQ(list[2].StatementType(), stScriptDelimiter);
  EXPECT_EQ(list[3].SQL(), "SELECT 3");
}

TEST(ScriptSplit, ByteOrderMarksAndInvalidText) {
  const Texts two{"SELECT 'é'", "SELECT 2"};
  // The three-byte UTF-8 mark is dropped and the é stays as its UTF-8 bytes.
  EXPECT_EQ(SplitStream("\xEF\xBB\xBFSELECT '\xC3\xA9'; SELECT 2"), two);
  // Builds UTF-16 from single-byte text: a mark in the chosen order, then each byte as one unit,
  // with the zero high byte first when big-endian.
  auto utf16 = [](const std::string& ascii, bool big) {
    std::string out = big ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char lo : ascii) out += big ? std::string{'\0', lo} : std::string{lo, '\0'};
    return out;
  };
  const std::string latin = "SELECT '\xE9'; SELECT 2";  // é as one UTF-16 unit
  // Both byte orders decode to the same UTF-8 statements as the UTF-8 stream.
  EXPECT_EQ(SplitStream(utf16(latin, true)), two);
  EXPECT_EQ(SplitStream(utf16(latin, false)), two);

  // An unpaired surrogate at byte 6 of the stream; a bad UTF-8 byte at 8 of
  // the decoded text.
  std::string bad = utf16("SE", true) + std::string("\xD8\x00", 2) + utf16("LECT 1", true).substr(2);
  // The offending unit sits after the 2-byte mark and the 4 bytes of "SE", so the error names byte
  // 6. The substr(2) drops the second mark.
  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  TStringStream stream(bad);
  script.Open(stream);
  try {
    // Reading Statements is what triggers decoding and splitting here, so the error surfaces from
    // this call.
    script.Statements();
    ADD_FAILURE() << "no error";
  } catch (const EDAError& e) {
    EXPECT_STREQ(e.what(), "Invalid text in the script at byte offset 6");
  }
  // The script is closed before the same object is reopened on the next stream.
  script.Close();
  // "SELECT 1; SELECT '" is 18 bytes, so 18 is the position of \xFF counted from just after the
  // three-byte mark.
  TStringStream badUtf8("\xEF\xBB\xBFSELECT 1; SELECT '\xFF'");
  script.Open(badUtf8);
  try {
    script.Statements();
    ADD_FAILURE() << "no error";
  } catch (const EDAError& e) {
    EXPECT_STREQ(e.what(), "Invalid text in the script at byte offset 18");
  }
  script.Close();
}

// The bool parameter is passed to SetUseOptimization, so every server case runs with and without
// joined requests.
class ScriptServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    test::UseTestServer(conn);
    conn.SetDatabase(TestServer().scratchDatabase);
    conn.Connect();
    script.SetConnection(&conn);
    script.SetUseOptimization(GetParam());
    // Clears any exception hook left behind so that only a case that installs one sees it.
    // TearDown clears it again.
    SetHandleExceptionHook(nullptr);
  }
  void TearDown() override { SetHandleExceptionHook(nullptr); }

  // The objects of each instance have their own names (ctest runs the
  // instances side by side): "s_" becomes "sj_" or "so_".
  std::string Named(std::string text) const {
    // Replaces "s_" only at the start of a word. In "s_items_ai", index 0 becomes "sj_" and the
    // inner "s_" after "item" is kept, since the else branch nets a step of 2 past it.
    const std::string to = GetParam() ? "sj_" : "so_";
    for (std::size_t at = 0; (at = text.find("s_", at)) != std::string::npos; at += to.size())
      if (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) text.replace(at, 2, to);
      else at -= to.size() - 2;
    return text;
  }
  void Run(const std::string& text) {
    script.SetSQLText(Named(text));
    script.Execute();
  }

  // Returns the first field of the first row as a string, with the same name mapping as the
  // script.
  std::string Value(const std::string& sql) {
    std::unique_ptr<TCustomDADataSet> ds = conn.CreateDataSet();
    ds->SetSQLText(Named(sql));
    ds->Open();
    return ds->Fields()[0].AsString();
  }

  TLumoConnection conn;
  TLumoScript script;
};

TEST_P(ScriptServer, SchemaWithRoutinesTriggersAndDataRuns) {
  std::string text =
      "DROP TABLE IF EXISTS s_items; DROP TABLE IF EXISTS s_log;\r\n"
      "CREATE TABLE s_items (id INT PRIMARY KEY, qty INT, note MEDIUMTEXT);\r\n"
      "CREATE TABLE s_log (id INT AUTO_INCREMENT PRIMARY KEY, msg VARCHAR(40));\r\n"
      "/*!40101 SET @saved = @@session.sql_mode */;\r\n"
      "SELECT COUNT(*) FROM s_items; -- rows in the middle\r\n"
      "DELIMITER ;;\r\n"
      "CREATE OR REPLACE TRIGGER s_items_ai AFTER INSERT ON s_items FOR EACH ROW\r\n"
      "BEGIN\r\n"
      "  IF NEW.qty > 10 THEN INSERT INTO s_log (msg) VALUES (CONCAT('big ', NEW.id)); END IF;\r\n"
      "END;;\r\n"
      "DELIMITER //\r\n"
      "CREATE OR REPLACE FUNCTION s_fact(n INT) RETURNS INT DETERMINISTIC\r\n"
      "BEGIN\r\n"
      "  DECLARE r INT DEFAULT 1;\r\n"
      "  WHILE n > 1 DO SET r = r * n; SET n = n - 1; END WHILE;\r\n"
      "  RETURN CASE WHEN r > 0 THEN r ELSE 0 END;\r\n"
      "END//\r\n"
      "DELIMITER $$\r\n"
      "CREATE OR REPLACE PROCEDURE s_fill(n INT)\r\n"
      "BEGIN\r\n"
      "  DECLARE i INT DEFAULT 0;\r\n"
      "  fill: LOOP\r\n"
      "    SET i = i + 1;\r\n"
      "    IF i > n THEN LEAVE fill; END IF;\r\n"
      "    BEGIN INSERT INTO s_items VALUES (i, i * 3, 'a;b$$c'); END;\r\n"
      "  END LOOP fill;\r\n"
      "END$$\r\n"
      "DELIMITER ;\r\n"
      "CALL s_fill(5);\r\n"
      "INSERT INTO s_items VALUES (100, s_fact(5), 'line one\r\nline two');\r\n"
      "SELECT * FROM s_items WHERE id = 100 -- a comment up to the delimiter's line\r\n;\r\n"
      "INSERT INTO s_items VALUES (101, 1, '";
  // 1 << 20 is 1048576 'x' bytes, a literal of one megabyte.
  text += std::string(1 << 20, 'x') + "');\r\n-- the end\r\n";
  int after = 0, requests = 0;
  script.AfterExecute = [&](TDAScript&, const std::string&) { ++after; };
  script.Command().BeforeExecute = [&](TCustomDASQL&) { ++requests; };
  Run(text);
  // Joined: everything before the 1 MB statement in one request, then it.
  EXPECT_EQ(requests, GetParam() ? 2 : 13);
  // CALL s_fill(5) inserts ids 1 to 5, and the script adds 100 and 101, giving 7 rows.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM s_items"), "7");
  // s_fact(5) is 5·4·3·2 = 120.
  EXPECT_EQ(Value("SELECT qty FROM s_items WHERE id = 100"), "120");
  // The ";" and "$$" inside the procedure's quoted literal split nothing, even while "$$" is the
  // delimiter.
  EXPECT_EQ(Value("SELECT note FROM s_items WHERE id = 3"), "a;b$$c");
  EXPECT_EQ(Value("SELECT note FROM s_items WHERE id = 100"), "line one\r\nline two");
  EXPECT_EQ(Value("SELECT LENGTH(note) FROM s_items WHERE id = 101"), "1048576");
  // The trigger saw the rows with qty > 10 (12, 15 and 120).
  EXPECT_EQ(Value("SELECT GROUP_CONCAT(msg ORDER BY id) FROM s_log"), "big 4,big 5,big 100");
  // AfterExecute fires once per sent statement in both modes, so the count is 13 whether or not
  // requests are joined.
  EXPECT_EQ(after, 13);  // the DELIMITER commands and the closing comment are not sent
}

TEST_P(ScriptServer, ErrorActionsResumeAfterTheFailingStatement) {
  const std::string text =
      "DROP TABLE IF EXISTS s_err; CREATE TABLE s_err (n INT PRIMARY KEY, k INT);\n"
      "INSERT INTO s_err VALUES (1, 0);\n"
      "INSERT INTO s_err VALUES (1, 1);\n"
      "INSERT INTO s_err VALUES (2, 0);\n"
      "UPDATE s_err SET k = k + 10;";
  // ErrorOffset is expected to be the byte position of the failing INSERT within the renamed text.
  const std::int64_t failingAt = static_cast<std::int64_t>(Named(text).find(Named("INSERT INTO s_err VALUES (1, 1)")));
  struct Case {
    TErrorAction action;
    bool hook;
    bool raises;
    const char* rows;
  };
  // eaContinue runs the rest, so row 2 is added and the UPDATE makes both k values 10. eaAbort
  // stops quietly after row 1. eaFail raises. eaException calls the hook once and continues when
  // one is set, and raises otherwise.
  for (const Case& c : {Case{eaContinue, false, false, "1:10,2:10"}, Case{eaAbort, false, false, "1:0"},
                        Case{eaFail, false, true, "1:0"}, Case{eaException, true, false, "1:10,2:10"},
                        Case{eaException, false, true, "1:0"}}) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " hook " << c.hook);
    std::vector<std::string> failed;
    std::int64_t offset = -1, line = -1;
    int hooked = 0;
    script.OnError = [&](TDAScript& s, const std::exception&, const std::string& sql, TErrorAction& action) {
      failed.push_back(sql);
      offset = s.ErrorOffset();
      // StartLine is zero-based, and the failing INSERT is on the third line of the text, so it is
      // 2.
      line = s.StartLine();
      action = c.action;
    };
    if (c.hook) SetHandleExceptionHook([&](std::exception_ptr) { ++hooked; });
    bool raised = false;
    try {
      // Each case reruns the whole text, and its DROP and CREATE start the table afresh.
      Run(text);
    } catch (const std::exception&) {
      raised = true;
    }
    SetHandleExceptionHook(nullptr);
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(failed, Texts{Named("INSERT INTO s_err VALUES (1, 1)")});
    EXPECT_EQ(offset, failingAt);
    EXPECT_EQ(line, 2);
    EXPECT_EQ(hooked, c.hook ? 1 : 0);
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(n, ':', k ORDER BY n) FROM s_err"), c.rows);
  }
}

TEST_P(ScriptServer, MacrosEventsAndStepping) {
  // &known is replaced by its macro value. The one inside quotes is left alone. &unknown has no
  // macro and stays as written, so "5 &unknown" is read as a bitwise AND with the column unknown.
  TStringStream stream("SELECT &known, '&inside', 5 &unknown FROM (SELECT 3 AS unknown) t;\nSELECT 2;SELECT 3");
  script.Macros().Add("known").SetValue("41 + 1");
  std::vector<std::string> seen;
  script.BeforeExecute = [&](TDAScript&, std::string& sql, bool& omit) {
    seen.push_back(sql);
    // Setting omit skips sending "SELECT 2". BeforeExecute still sees it, but AfterExecute does
    // not.
    omit = sql == "SELECT 2";
  };
  Texts ran;
  script.AfterExecute = [&](TDAScript&, const std::string& sql) { ran.push_back(sql); };
  script.ExecuteStream(stream);
  const std::string first = "SELECT 41 + 1, '&inside', 5 &unknown FROM (SELECT 3 AS unknown) t";
  EXPECT_EQ(seen, (Texts{first, "SELECT 2", "SELECT 3"}));
  EXPECT_EQ(ran, (Texts{first, "SELECT 3"}));

  // Stepping through the statement list, one by one.
  script.BeforeExecute = nullptr;
  ran.clear();
  script.SetSQLText(Named("DROP TABLE IF EXISTS s_step; CREATE TABLE s_step (n INT); INSERT INTO s_step VALUES (1)"));
  ASSERT_EQ(script.Statements().Count(), 3);
  // ExecuteNext returns true for each statement it runs and false once the list is used up.
  EXPECT_TRUE(script.ExecuteNext());
  EXPECT_TRUE(script.ExecuteNext());
  EXPECT_TRUE(script.ExecuteNext());
  EXPECT_FALSE(script.ExecuteNext());
  EXPECT_EQ(ran.size(), 3u);
  // Running the third statement directly again inserts a second row, so the count becomes 2.
  script.Statements()[2].Execute();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM s_step"), "2");
}

TEST_P(ScriptServer, BreakFromAHandlerEndsTheRunAfterTheStatementInHand) {
  conn.ExecSQL(Named("DROP TABLE IF EXISTS s_brk"));
  conn.ExecSQL(Named("CREATE TABLE s_brk (n INT)"));
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "INSERT INTO s_brk VALUES (" + std::to_string(i) + ");\n";
  script.SetSQLText(Named(text));
  // From BeforeExecute: the statement in hand still runs, nothing after it.
  int before = 0;
  script.BeforeExecute = [&](TDAScript& s, std::string&, bool&) {
    // The break is requested on the third statement.
    if (++before == 3) s.BreakExec();
  };
  script.Execute();
  // One by one, the two earlier statements and the one in hand give 3 rows. Joined, none of the
  // three statements seen reached the table.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM s_brk"), GetParam() ? "0" : "3");
  EXPECT_EQ(before, 3);
  // A break lasts for one run only; the next one starts over.
  script.BeforeExecute = nullptr;
  conn.ExecSQL(Named("DELETE FROM s_brk"));
  script.Execute();
  // With the handler removed, a second Execute runs all 3000 INSERTs.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM s_brk"), "3000");
}

// Names the instances "Joined" for true and "OneByOne" for false in the test names.
INSTANTIATE_TEST_SUITE_P(Optimization, ScriptServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Joined" : "OneByOne"; });

}  // namespace
}  // namespace lumo
