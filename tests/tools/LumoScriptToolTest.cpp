// lumo-script end to end: its command line (options, --help, usage errors),
// scripts from a file and from a pipe run against the test server, errors
// reported with their line and the exit statuses with and without --force,
// the progress line only on a terminal,
// and the batch output and error lines compared with the stock client's for
// the same input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ScriptOptions.h"
#include "support/TestServer.h"
#include "tools/ToolTestUtil.h"

namespace lumo::tool {
namespace {

using test::TestServer;
using namespace tool_test;

Result Tool(const std::string& args) { return Shell(std::string(LUMO_SCRIPT_TOOL) + ConnectionArgs() + args); }

Result Stock(const std::string& args) { return Shell("mariadb --batch" + ConnectionArgs() + args); }

TEST(LumoScriptOptions, ParsesTheStockClientsForms) {
  const char* argv[] = {"lumo-script", "-hdb.example", "-P", "3307", "-uann", "-psecret", "--database=shop",
                        "-fN", "--delimiter", "$$", "--default-character-set=latin1", "a.sql", "--", "-b.sql"};
  const TScriptOptions o = ParseScriptOptions(14, argv);
  EXPECT_EQ(o.Host, "db.example");
  EXPECT_EQ(o.Port, 3307);
  EXPECT_EQ(o.User, "ann");
  EXPECT_EQ(o.Password, "secret");
  EXPECT_FALSE(o.PromptPassword);
  EXPECT_EQ(o.Database, "shop");
  EXPECT_TRUE(o.Force);
  EXPECT_TRUE(o.SkipColumnNames);
  EXPECT_EQ(o.Delimiter, "$$");
  EXPECT_EQ(o.CharacterSet, "latin1");
  EXPECT_EQ(o.Files, (std::vector<std::string>{"a.sql", "-b.sql"}));

  const char* prompt[] = {"lumo-script", "-p", "x.sql"};
  const TScriptOptions p = ParseScriptOptions(3, prompt);
  EXPECT_TRUE(p.PromptPassword);
  EXPECT_EQ(p.Files, std::vector<std::string>{"x.sql"});

  for (std::vector<const char*> bad : {std::vector<const char*>{"lumo-script", "--bogus"},
                                       {"lumo-script", "-P", "12x"}, {"lumo-script", "-h"},
                                       {"lumo-script", "--force=1"}})
    EXPECT_THROW(ParseScriptOptions(static_cast<int>(bad.size()), bad.data()), EUsageError);
}

TEST(LumoScriptTool, HelpAndUsageErrors) {
  const Result help = Shell(std::string(LUMO_SCRIPT_TOOL) + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char* name : {"--host", "--port", "--user", "--password", "--database", "--socket", "--ssl-ca",
                           "--force", "--delimiter", "--default-character-set", "--skip-column-names", "--progress",
                           "--execute", "--skip-join"})
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  const Result bad = Shell(std::string(LUMO_SCRIPT_TOOL) + " --port=x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "lumo-script: invalid port number 'x'\nTry 'lumo-script --help' for more information.\n");
}

TEST(LumoScriptTool, RunsFilesAndPipesAndStopsAtTheFirstError) {
  LUMO_REQUIRE_SERVER();
  const TempFile setup("lumo_script_setup.sql",
                                      "DROP TABLE IF EXISTS tool_t;\n"
                                      "CREATE TABLE tool_t (id INT, txt VARCHAR(20), d DECIMAL(6,2), f DOUBLE);\n"
                                      "DELIMITER //\n"
                                      "INSERT INTO tool_t VALUES (1, 'tab\\there', 1.50, 0.1), (2, NULL, -3, 1e20),"
                                      " (3, 'back\\\\slash\\nnl', 0, NULL)//\n"
                                      "DELIMITER ;\n");
  const Result r = Tool(" " + setup.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // The same query's rows, as the stock client writes them.
  const TempFile query("lumo_script_query.sql", "SELECT * FROM tool_t ORDER BY id;\nSELECT 1 AS one;");
  const Result mine = Tool(" < " + query.path);
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(mine.out,
            "id\ttxt\td\tf\n1\ttab\\there\t1.50\t0.1\n2\tNULL\t-3.00\t1e20\n3\tback\\\\slash\\nnl\t0.00\tNULL\n"
            "one\n1\n");
  const Result noNames = Tool(" -N -e 'SELECT 7; SELECT 8'");
  EXPECT_EQ(noNames.out, "7\n8\n");

  // An error in the middle: reported with its line, nothing after it runs
  // (exit 1); with --force the rest runs and the status is still 1.
  const std::string failing = "SELECT 1 AS a;\n\nSELECT\n  nope FROM tool_t;\nSELECT 2 AS b;\n";
  const TempFile failingFile("lumo_script_failing.sql", failing);
  const Result stop = Tool(" " + failingFile.path);
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "a\n1\n");
  EXPECT_EQ(stop.err, "ERROR 1054 (42S22) at line 3: Unknown column 'nope' in 'SELECT'\n");
  const Result piped = Shell("printf '" + std::string("SELECT 1 AS a;\\n\\nSELECT\\n  nope FROM tool_t;\\nSELECT 2 AS b;\\n") +
                           "' | " + LUMO_SCRIPT_TOOL + ConnectionArgs() + " --force");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "a\n1\nb\n2\n");
  EXPECT_EQ(piped.err, stop.err);

  // Progress only on a terminal (a pseudo-terminal through script(1)).
  EXPECT_EQ(Tool(" --progress -e 'DO SLEEP(0.2); DO 1'").err, "");
  if (std::system("command -v script >/dev/null 2>&1") == 0) {
    const Result tty = Shell("script -qec \"" + std::string(LUMO_SCRIPT_TOOL) + ConnectionArgs() +
                             " --progress -e 'DO SLEEP(0.2); DO 1'\" /dev/null");
    EXPECT_NE(tty.out.find("1 statements, "), std::string::npos) << tty.out;
  }

  if (!HaveStockClient()) GTEST_SKIP() << "no stock client (mariadb) to compare with";
  const Result stock = Stock(" < " + query.path);
  EXPECT_EQ(mine.out, stock.out);
  const Result stockStop = Stock(" < " + failingFile.path);
  EXPECT_EQ(stockStop.status, 1);
  EXPECT_EQ(stockStop.out, stop.out);
  EXPECT_NE(stockStop.err.find(stop.err), std::string::npos) << stockStop.err;
}

}  // namespace
}  // namespace lumo::tool
