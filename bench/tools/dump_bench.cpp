// lumo-dump against the stock dump tool, as whole processes in the same
// run: a table of the fetch benchmarks' mixed rows dumped by
// `mariadb-dump --skip-lock-tables` and by `lumo-dump` (both with their
// default multi-row INSERTs), wall time and the child's CPU time; then the
// restore of our dump by `lumo-script` against the stock client restoring
// the stock dump into a database of its own; medians of the rounds and of
// the per-round ratios to the stock side. Last, the peak memory of lumo-dump for a tenth
// of the rows and for all of them (it must not grow with the table).
//
//   bench_dump_bench [rows (1000000)] [rounds (5)]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchConnection.h"
#include "BenchMixedRows.h"
#include "BenchSupport.h"

using namespace lumo;
using namespace lumo::bench;

namespace {

std::vector<std::string> ServerArgs(const Server& s) {
  std::vector<std::string> a = {"-h", s.host, "-P", std::to_string(s.port), "-u", s.user};
  if (!s.password.empty()) a.push_back("--password=" + s.password);
  return a;
}

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const Server srv = FromEnv();
  const std::string restoreDb = srv.db + "_dump_restore";
  {
    auto c = MySQLConnect(srv);
    FillMixedRows(*c, "bench_dump", rows);
    FillMixedRows(*c, "bench_dump_tenth", rows / 10);
    c->ExecStatement("DROP DATABASE IF EXISTS " + restoreDb);
    c->ExecStatement("CREATE DATABASE " + restoreDb);
  }
  const std::vector<std::string> server = ServerArgs(srv);
  const std::string stockFile = "/tmp/bench_dump_stock.sql", ourFile = "/tmp/bench_dump_ours.sql";
  const auto stockDump = With(With({"mariadb-dump", "--skip-lock-tables"}, server), {srv.db, "bench_dump"});
  const auto ourDump = With(With({LUMO_DUMP_TOOL}, server), {srv.db, "bench_dump"});
  const auto stockRestore = With(With({"mariadb"}, server), {restoreDb});
  const auto ourRestore = With(With({LUMO_SCRIPT_TOOL}, server), {"-D", restoreDb});

  std::vector<double> dw, dc, ow, oc, rsw, row, rdw, rdc, rr;  // r…: per-round ratios
  for (int r = 0; r < rounds; ++r) {
    // The peers take turns in going first.
    Sample sd, od, sr, orr;
    if (r % 2 == 0) {
      sd = RunProcess(stockDump, "/dev/null", stockFile);
      od = RunProcess(ourDump, "/dev/null", ourFile);
      sr = RunProcess(stockRestore, stockFile);
      orr = RunProcess(ourRestore, ourFile);
    } else {
      od = RunProcess(ourDump, "/dev/null", ourFile);
      sd = RunProcess(stockDump, "/dev/null", stockFile);
      orr = RunProcess(ourRestore, ourFile);
      sr = RunProcess(stockRestore, stockFile);
    }
    dw.push_back(sd.wall), dc.push_back(sd.cpu), ow.push_back(od.wall), oc.push_back(od.cpu);
    rsw.push_back(sr.wall), row.push_back(orr.wall);
    rdw.push_back(od.wall / sd.wall), rdc.push_back(od.cpu / sd.cpu), rr.push_back(orr.wall / sr.wall);
    std::printf("round %d: dump wall stock %.2f ours %.2f, cpu stock %.2f ours %.2f | restore wall stock %.2f "
                "ours %.2f\n",
                r + 1, sd.wall, od.wall, sd.cpu, od.cpu, sr.wall, orr.wall);
  }
  std::printf("dump of %ld rows (mariadb-dump --skip-lock-tables against lumo-dump, both multi-row INSERTs)\n",
              rows);
  std::printf("  wall stock %.2f s ours %.2f s  median ratio %.2f (target <= 1.0)\n", Median(dw), Median(ow),
              Median(rdw));
  std::printf("  cpu  stock %.2f s ours %.2f s  median ratio %.2f (target <= 1.0)\n", Median(dc), Median(oc),
              Median(rdc));
  std::printf("restore (mariadb < stock dump against lumo-script < our dump)\n");
  std::printf("  wall stock %.2f s ours %.2f s  median ratio %.2f (target <= 1.0)\n", Median(rsw), Median(row),
              Median(rr));

  const Sample tenth = RunProcess(With(With({LUMO_DUMP_TOOL}, server), {srv.db, "bench_dump_tenth"}), "/dev/null");
  const Sample all = RunProcess(ourDump, "/dev/null");
  std::printf("peak memory of lumo-dump: %ld rows %ld KB, %ld rows %ld KB\n", rows / 10, tenth.peakKb, rows,
              all.peakKb);

  auto c = MySQLConnect(srv);
  c->ExecStatement("DROP DATABASE IF EXISTS " + restoreDb);
  c->ExecStatement("DROP TABLE IF EXISTS bench_dump");
  c->ExecStatement("DROP TABLE IF EXISTS bench_dump_tenth");
  std::remove(stockFile.c_str());
  std::remove(ourFile.c_str());
  return 0;
}
