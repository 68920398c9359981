// lumo-script against the stock client: generated scripts (single-row
// INSERTs, multi-row INSERTs of 100 rows) run by `lumo-script` with joined
// requests and without, and by `mariadb --batch < file`, in the same run, as
// whole processes: wall time and the child's CPU time, medians of the
// rounds, printed as ratios to the stock client. Then the splitter alone:
// MB/s of TDAScript.Statements over a generated script, beside the bare
// MySQL lexer over the same text. The table is a MyISAM table unless
// LUMO_BENCH_ENGINE says otherwise (see Engine).
//
//   bench_script_bench [single-row statements (200000)] [rounds (3)] [splitter MB (100)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <lumokit/script/DAScript.h>
#include <lumokit/mysql/provider/MyScriptProcessor.h>
#include <lumokit/mysql/wire/MyParser.h>

#include "BenchSupport.h"

using namespace lumo;
using namespace lumo::bench;

namespace {

// MyISAM unless LUMO_BENCH_ENGINE names another: with a durable engine
// every single-row INSERT waits for its commit to reach the disk, which
// both peers pay alike and which hides what the clients do.
std::string Engine() {
  const char* e = std::getenv("LUMO_BENCH_ENGINE");
  return e && *e ? e : "MyISAM";
}

std::string Row(int i) {
  return "(" + std::to_string(i) + ", 'item " + std::to_string(i) + "', " + std::to_string(i % 1000) + ".25)";
}

std::string WriteScript(const std::string& path, int statements, int rowsPerStatement) {
  std::ofstream f(path, std::ios::binary);
  f << "DROP TABLE IF EXISTS bench_script;\n"
       "CREATE TABLE bench_script (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(10,2)) ENGINE=" +
           Engine() + ";\n";
  int id = 0;
  for (int s = 0; s < statements; ++s) {
    f << "INSERT INTO bench_script VALUES ";
    for (int r = 0; r < rowsPerStatement; ++r) f << (r ? "," : "") << Row(id++);
    f << ";\n";
  }
  return path;
}

void Compare(const char* title, const std::string& script, const Server& srv, int rounds) {
  const std::vector<std::string> conn = {"-h", srv.host, "-P", std::to_string(srv.port), "-u", srv.user,
                                         "--password=" + srv.password, "-D", srv.db};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), conn.begin(), conn.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const auto joined = with({LUMO_SCRIPT_TOOL});
  const auto single = with({LUMO_SCRIPT_TOOL}, {"--skip-join"});
  const auto stock = with({"mariadb", "--batch"});
  std::vector<double> wj, cj, ws, cs, wm, cm;
  for (int r = 0; r < rounds; ++r) {
    Sample m = RunProcess(stock, script);
    Sample j = RunProcess(joined, script);
    Sample s = RunProcess(single, script);
    wm.push_back(m.wall), cm.push_back(m.cpu);
    wj.push_back(j.wall), cj.push_back(j.cpu);
    ws.push_back(s.wall), cs.push_back(s.cpu);
  }
  const double mw = Median(wm), mc = Median(cm);
  std::printf("%s\n", title);
  std::printf("  mariadb --batch      wall %7.2f s  cpu %6.2f s\n", mw, mc);
  std::printf("  lumo-script joined   wall %7.2f s  cpu %6.2f s  wall ratio %.2f (target <= 0.5)  cpu ratio %.2f\n",
              Median(wj), Median(cj), Median(wj) / mw, Median(cj) / mc);
  std::printf("  lumo-script --skip-join wall %7.2f s  cpu %6.2f s  wall ratio %.2f (target <= 1.0)  cpu ratio %.2f\n",
              Median(ws), Median(cs), Median(ws) / mw, Median(cs) / mc);
}

void Splitter(int megabytes) {
  std::string text;
  text.reserve(static_cast<std::size_t>(megabytes) << 20);
  const std::string body =
      "DELIMITER $$\nCREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 'a;b'; END IF; END$$\nDELIMITER ;\n";
  for (int i = 0; text.size() < static_cast<std::size_t>(megabytes) << 20; ++i) {
    text += "INSERT INTO t VALUES " + Row(i) + "," + Row(i + 1) + "; -- note\n";
    if (i % 1000 == 0) text += "/* block */ UPDATE t SET name = \"x\\\"y\" WHERE id = " + std::to_string(i) + ";\n" + body;
  }
  const double mb = static_cast<double>(text.size()) / (1 << 20);

  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t lexemes = 0;
  {
    TMyParser p(text);
    p.SetOmitBlank(false);
    p.SetOmitComment(false);
    p.SetUppered(false);
    p.SetQuotedString(true);
    while (p.GetNextToken() != lcEnd) ++lexemes;
  }
  const double lexSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  TDAScript script;
  script.SetProcessorClass(MyScriptProcessorClass());
  script.SetSQLText(text);
  t0 = std::chrono::steady_clock::now();
  const int statements = script.Statements().Count();
  const double splitSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("splitter: %.0f MB, %d statements in %.2f s = %.1f MB/s; the bare lexer %.1f MB/s "
              "(%llu lexemes); splitter/lexer time %.2f\n",
              mb, statements, splitSecs, mb / splitSecs, mb / lexSecs, static_cast<unsigned long long>(lexemes),
              splitSecs / lexSecs);
}

}  // namespace

int main(int argc, char** argv) {
  const int singles = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int megabytes = argc > 3 ? std::atoi(argv[3]) : 100;
  const Server srv = FromEnv();
  const std::string dir = "/tmp";
  const std::string one = WriteScript(dir + "/bench_script_single.sql", singles, 1);
  const std::string many = WriteScript(dir + "/bench_script_multi.sql", singles / 100, 100);
  Compare(("single-row INSERTs: " + std::to_string(singles)).c_str(), one, srv, rounds);
  Compare(("multi-row INSERTs of 100 rows: " + std::to_string(singles / 100)).c_str(), many, srv, rounds);
  Splitter(megabytes);
  return 0;
}
