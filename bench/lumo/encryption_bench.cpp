// Field encryption on the test server, against the same work in clear, same
// run, rounds alternating their order:
// - fetching 1,000,000 rows (an INT key and one 40-byte VARCHAR) into a
//   TLumoQuery: in clear, encrypted with AES-256 with tag and hash, and in
//   the authenticated mode (XChaCha20-Poly1305). Target for the
//   authenticated mode: <= 1.3 times the clear fetch.
// - inserting 100,000 rows through a TLumoQuery (cached updates applied in
//   batches) with the column encrypted in the authenticated mode and in
//   clear. Target <= 1.2.
// Prints the medians of wall time and of the per-round ratios. The tables
// are MyISAM unless LUMO_BENCH_ENGINE names another. Run by hand:
//   bench_encryption_bench [rounds=3] [fetch rows=1000000] [insert rows=100000]
// The server comes from the LUMO_TEST_* variables (scripts/test-server env).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lumokit/core/CodePages.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>

#include "BenchLumoConnection.h"
#include "BenchSupport.h"

namespace {

using namespace lumo;
using namespace lumo::bench;

std::string Engine() {
  const char* e = std::getenv("LUMO_BENCH_ENGINE");
  return e && *e ? e : "MyISAM";
}

// The 40-byte value of row i.
std::string Value(int i) {
  std::string v = "row " + std::to_string(i) + " of the encrypted column ";
  v.resize(40, 'x');
  return v;
}

enum TMode { mClear = 0, mClassic = 1, mAead = 2 };
const char* const kNames[] = {"clear", "AES-256 tag+hash", "authenticated"};

void Configure(TLumoEncryptor& e, TMode mode) {
  const std::vector<std::uint8_t> key(32, 0x42);
  e.SetEncryptionAlgorithm(mode == mAead ? eaXChaCha20Poly1305 : eaAES256);
  e.SetKey(key.data(), 32);
}

std::unique_ptr<TCustomDADataSet> Query(TLumoConnection& c, const std::string& sql, TLumoEncryptor* e) {
  std::unique_ptr<TCustomDADataSet> ds = c.CreateDataSet();
  ds->SetSQLText(sql);
  if (e) {
    ds->Encryption().SetEncryptor(e);
    ds->Encryption().SetFields("v");
  }
  return ds;
}

// Fills a table with `rows` rows; encrypted values are made here, as the
// library would write them (UTF-16 text, bound to the table's column).
void Fill(TLumoConnection& c, const std::string& table, int rows, TLumoEncryptor* e) {
  c.ExecSQL("DROP TABLE IF EXISTS " + table);
  c.ExecSQL("CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(400)) ENGINE=" + Engine());
  const std::string binding = TKxEncryptor::ColumnBinding(table, "v");
  std::string sql;
  for (int i = 1; i <= rows; ++i) {
    if (sql.empty()) sql = "INSERT INTO " + table + " VALUES ";
    else sql += ",";
    std::string v = Value(i);
    if (e) {
      const std::u16string wide = Utf8ToUtf16(v);
      std::int64_t size = static_cast<std::int64_t>(wide.size() * 2);
      v = Utf16ToUtf8(e->Encrypt(wide.data(), dtWideString, size, binding).AsWideString());
    }
    sql += "(" + std::to_string(i) + ",'" + v + "')";
    if (i % 2000 == 0 || i == rows) {
      c.ExecSQL(sql);
      sql.clear();
    }
  }
}

std::uint64_t FetchAll(TLumoConnection& c, const std::string& table, TLumoEncryptor* e) {
  auto ds = Query(c, "SELECT id, v FROM " + table + " ORDER BY id", e);
  ds->Open();
  std::uint64_t rows = static_cast<std::uint64_t>(ds->RecordCount());
  ds->Last();
  if (ds->FieldByName("v").AsString() != Value(static_cast<int>(rows))) Die(std::string("wrong value in ") + table);
  ds->Close();
  return rows;
}

std::uint64_t InsertRows(TLumoConnection& c, const std::string& table, int rows, TLumoEncryptor* e) {
  c.ExecSQL("TRUNCATE TABLE " + table);
  auto ds = Query(c, "SELECT id, v FROM " + table, e);
  ds->SetCachedUpdates(true);
  ds->Options().SetUpdateBatchSize(500);
  ds->Open();
  TField& id = ds->FieldByName("id");
  TField& v = ds->FieldByName("v");
  for (int i = 1; i <= rows; ++i) {
    ds->Append();
    id.SetAsInteger(i);
    v.SetAsString(Value(i));
    ds->Post();
  }
  ds->ApplyUpdates();
  ds->CommitUpdates();
  ds->Close();
  return static_cast<std::uint64_t>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int fetchRows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const int insertRows = argc > 3 ? std::atoi(argv[3]) : 100000;
  const Server server = FromEnv();
  TLumoConnection conn;
  ConnectFront(conn, server);

  TLumoEncryptor encryptors[3];
  for (TMode m : {mClassic, mAead}) Configure(encryptors[m], m);
  auto encryptorOf = [&](int m) { return m == mClear ? nullptr : &encryptors[m]; };
  const std::string tables[] = {"lumo_bench_enc_clear", "lumo_bench_enc_classic", "lumo_bench_enc_aead"};

  std::printf("filling %d rows per table (%s)...\n", fetchRows, Engine().c_str());
  std::fflush(stdout);
  for (int m = 0; m < 3; ++m) Fill(conn, tables[m], fetchRows, encryptorOf(m));

  // Wall time, and the client's CPU time (what the encryption adds, apart
  // from a busy machine's noise).
  std::vector<double> wall[3], ratio[3], cpuRatio[3];
  for (int r = 0; r < rounds; ++r) {
    std::printf("fetch round %d:", r + 1);
    Sample w[3];
    for (int k = 0; k < 3; ++k) {
      const int m = (r + k) % 3;
      std::uint64_t rows = 0;
      w[m] = Measure([&] { return FetchAll(conn, tables[m], encryptorOf(m)); }, rows);
      if (rows != static_cast<std::uint64_t>(fetchRows)) Die("a fetch read another row count");
    }
    for (int m = 0; m < 3; ++m) {
      wall[m].push_back(w[m].wall);
      ratio[m].push_back(w[m].wall / w[mClear].wall);
      cpuRatio[m].push_back(w[m].cpu / w[mClear].cpu);
      std::printf(" %s %.3f s (cpu %.3f)", kNames[m], w[m].wall, w[m].cpu);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (int m = 1; m < 3; ++m)
    std::printf("fetch %d rows, %s: %.3f s against %.3f s in clear, median ratio %.3f (client cpu %.3f)%s\n",
                fetchRows, kNames[m], Median(wall[m]), Median(wall[mClear]), Median(ratio[m]), Median(cpuRatio[m]),
                m == mAead ? (Median(ratio[m]) <= 1.3 ? " (target <= 1.30: met)" : " (target <= 1.30: MISSED)") : "");

  // Inserts: the clear and the authenticated table, emptied for each run.
  std::vector<double> insertWall[3], insertRatio;
  for (int r = 0; r < rounds; ++r) {
    double w[3] = {};
    for (int k = 0; k < 2; ++k) {
      const int m = (r + k) % 2 == 0 ? mClear : mAead;
      std::uint64_t rows = 0;
      w[m] = Measure([&] { return InsertRows(conn, tables[m], insertRows, encryptorOf(m)); }, rows).wall;
    }
    insertWall[mClear].push_back(w[mClear]);
    insertWall[mAead].push_back(w[mAead]);
    insertRatio.push_back(w[mAead] / w[mClear]);
    std::printf("insert round %d: clear %.3f s, authenticated %.3f s\n", r + 1, w[mClear], w[mAead]);
    std::fflush(stdout);
  }
  std::printf("insert %d rows, authenticated: %.3f s against %.3f s in clear, median ratio %.3f (target <= 1.20: %s)\n",
              insertRows, Median(insertWall[mAead]), Median(insertWall[mClear]), Median(insertRatio),
              Median(insertRatio) <= 1.2 ? "met" : "MISSED");
  // The inserted rows read back decrypted.
  if (FetchAll(conn, tables[mAead], encryptorOf(mAead)) != static_cast<std::uint64_t>(insertRows))
    Die("the inserted rows do not read back");
  for (const std::string& t : tables) conn.ExecSQL("DROP TABLE " + t);
  return 0;
}
