// Qt model benchmark (run by hand): what reading cells through the item
// model costs over reading the same fields through the data set, printed
// as ratios (model / data set):
//   - data() for every cell of all rows in row order against a walk of the
//     data set (First/Next) reading every field (aim: at most 2.0),
//   - data() for every cell of 50 and of 500 rows at random positions
//     against moving the data set there (RecNo) and reading every field;
//     the 500/50 figure shows the cost is linear in the rows touched
//     (about 10), whatever the rows held.
// Rows have six columns (int32, int64, double, two texts, boolean). Times
// are processor time of this thread, medians of rounds taken in turns.
// Usage: bench_model_bench [rows]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QVariant>

#include <lumokit/dataset/MemDS.h>
#include <lumokit/qt/DataSetModel.h>
#include "BenchSupport.h"

using namespace lumo;

namespace {

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::pair<double, double> TimeTurns(int rounds, const std::function<std::uint64_t()>& peer,
                                    const std::function<std::uint64_t()>& model, std::uint64_t& checkPeer,
                                    std::uint64_t& checkModel) {
  std::vector<double> p, m;
  for (int r = 0; r < rounds; ++r) {
    double t0 = ThreadSeconds();
    checkPeer = peer();
    p.push_back(ThreadSeconds() - t0);
    t0 = ThreadSeconds();
    checkModel = model();
    m.push_back(ThreadSeconds() - t0);
  }
  return {bench::Median(p), bench::Median(m)};
}

std::unique_ptr<TMemData> NewStore(std::size_t rows) {
  auto data = std::make_unique<TMemData>();
  data->SetAutoInitFields(false);
  const struct {
    const char* Name;
    std::uint16_t Type;
    std::uint16_t Length;
  } fields[] = {{"I", dtInt32, 0},  {"L", dtInt64, 0},  {"D", dtFloat, 0},
                {"S", dtString, 20}, {"T", dtString, 8}, {"B", dtBoolean, 0}};
  for (const auto& f : fields) {
    std::unique_ptr<TFieldDesc> d = data->GetFieldDescType();
    d->SetName(f.Name);
    d->SetDataType(f.Type);
    d->SetLength(f.Length);
    d->SetSize(FieldTypeMinSize(f.Type, f.Length));
    data->Fields().Add(std::move(d));
  }
  data->InitFields();
  data->Open();
  std::mt19937 rng(42);
  TRecBuf buf = data->AllocRecBuf();
  std::string text(20, 'x'), small(8, 'y');
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int32_t v = static_cast<std::int32_t>(rng() % 2000000000u);
    const std::int64_t l = static_cast<std::int64_t>(rng()) << 20;
    const double d = static_cast<double>(rng()) / 1000.0;
    const std::int16_t b = static_cast<std::int16_t>(rng() % 2);
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    for (char& c : small) c = static_cast<char>('a' + rng() % 26);
    data->InitRecord(buf.get());
    data->PutField(1, buf.get(), &v);
    data->PutField(2, buf.get(), &l);
    data->PutField(3, buf.get(), &d);
    data->PutFieldValue(4, buf.get(), text.data(), static_cast<std::int64_t>(text.size()));
    data->PutFieldValue(5, buf.get(), small.data(), static_cast<std::int64_t>(small.size()));
    data->PutField(6, buf.get(), &b);
    data->AppendRecord(buf.get());
  }
  return data;
}

class TBenchDataSet : public TMemDataSet {
 public:
  explicit TBenchDataSet(std::unique_ptr<TMemData> store) : FStore(std::move(store)) {}
  ~TBenchDataSet() override {
    Destroying();
    Close();
  }

 protected:
  void CreateIRecordSet() override { SetIRecordSet(std::move(FStore)); }

 private:
  std::unique_ptr<TMemData> FStore;
};

// The same fold of a row's values on both sides: numbers as they are, texts
// by their length and first character, so that both sides read each value
// in full.
std::uint64_t FoldFields(const std::vector<TField*>& f) {
  std::uint64_t h = static_cast<std::uint64_t>(f[0]->AsInteger()) + static_cast<std::uint64_t>(f[1]->AsLargeInt());
  h += static_cast<std::uint64_t>(f[2]->AsFloat());
  for (int i : {3, 4}) {
    const std::u16string s = f[static_cast<std::size_t>(i)]->AsWideString();
    h += s.size() + (s.empty() ? 0 : s[0]);
  }
  return h + (f[5]->AsBoolean() ? 1 : 0);
}

std::uint64_t FoldCells(const qt::TDataSetModel& model, int row) {
  std::uint64_t h = static_cast<std::uint64_t>(model.data(model.index(row, 0)).toInt());
  h += static_cast<std::uint64_t>(model.data(model.index(row, 1)).toLongLong());
  h += static_cast<std::uint64_t>(model.data(model.index(row, 2)).toDouble());
  for (int c : {3, 4}) {
    const QVariant v = model.data(model.index(row, c));
    const QString& s = *static_cast<const QString*>(v.constData());
    h += static_cast<std::uint64_t>(s.size()) + (s.isEmpty() ? 0 : s[0].unicode());
  }
  return h + (model.data(model.index(row, 5)).toBool() ? 1 : 0);
}

void Report(const char* what, double peer, double model) {
  std::printf("%-34s data set %11.6f s   model %11.6f s   ratio %.2f\n", what, peer, model, model / peer);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  std::printf("Qt item model over a memory data set, %zu rows of 6 columns\n\n", n);
  TBenchDataSet ds(NewStore(n));
  ds.Open();
  std::vector<TField*> fields;
  for (const auto& f : ds.Fields()) fields.push_back(f.get());
  qt::TDataSetModel model(ds);
  const int rows = model.rowCount();
  std::uint64_t a = 0, b = 0;

  const auto [p1, m1] = TimeTurns(5, [&] {
    std::uint64_t h = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) h += FoldFields(fields);
    return h;
  }, [&] {
    std::uint64_t h = 0;
    for (int r = 0; r < rows; ++r) h += FoldCells(model, r);
    return h;
  }, a, b);
  Report("every cell in row order", p1, m1);
  if (a != b) std::printf("  (folds differ: %llu / %llu)\n", (unsigned long long)a, (unsigned long long)b);

  std::mt19937 rng(7);
  double random[2] = {0, 0};
  int index = 0;
  for (int touched : {50, 500}) {
    std::vector<int> at(static_cast<std::size_t>(touched));
    for (int& r : at) r = static_cast<int>(rng() % static_cast<unsigned>(rows));
    const auto [p, m] = TimeTurns(21, [&] {
      std::uint64_t h = 0;
      for (int r : at) {
        ds.SetRecNo(r + 1);
        h += FoldFields(fields);
      }
      return h;
    }, [&] {
      std::uint64_t h = 0;
      for (int r : at) h += FoldCells(model, r);
      return h;
    }, a, b);
    const std::string what = "every cell of " + std::to_string(touched) + " random rows";
    Report(what.c_str(), p, m);
    if (a != b) std::printf("  (folds differ: %llu / %llu)\n", (unsigned long long)a, (unsigned long long)b);
    random[index++] = m;
  }
  std::printf("\nmodel time for 500 random rows / 50 random rows: %.1f (linear: 10)\n", random[1] / random[0]);
  return 0;
}
