// The item model over SQL data sets of the test server, shown in offscreen
// table views with Qt's model tester attached (fatal): an edit through the
// view's delegate reaches the server, a duplicate key leaves the old value
// and reports the error, rows come in blocks as the view scrolls, and every
// column type arrives as its Qt type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTime>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include <lumokit/qt/DataSetModel.h>
#include "support/TestServer.h"

namespace lumo {
namespace {

using qt::TDataSetModel;
using test::TestServer;

// Every connection in these tests, including the side ones, points at the test server's scratch
// database with no login prompt.
void Configure(TLumoConnection& conn) {
  conn.SetProviderName("MySQL");
  conn.SetServer(TestServer().host);
  conn.SetPort(TestServer().port);
  conn.SetUsername(TestServer().user);
  conn.SetPassword(TestServer().password);
  conn.SetDatabase(TestServer().scratchDatabase);
  conn.SetLoginPrompt(false);
  conn.SpecificOptions().Add("MySQL.UseUnicode=True");
}

// Each test opens `conn` and binds `query` to it; Show then puts a model, a fatal model tester and
// a view over that query.
class DataSetModelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    RegisterMySQLProvider();
    Configure(conn);
    conn.Connect();
    query.SetConnection(&conn);
  }
  void TearDown() override {
    // The view and the tester both hold the model's pointer, so they are released before the
    // model.
    view.reset();
    tester.reset();
    model.reset();
  }
  void Show() {
    model = std::make_unique<TDataSetModel>(query);
    // Fatal reporting stops the test at the first broken model contract instead of only logging
    // it.
    tester = std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    view = std::make_unique<QTableView>();
    view->resize(400, 300);
    view->setModel(model.get());
    view->show();
    // Edits and scroll-driven fetching below depend on the view being laid out and on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  // A value read through a connection of its own.
  std::string ServerValue(const std::string& sql) {
    // A separate connection sees only what reached the server, not rows buffered in `query`; a
    // NULL comes back as the text "null".
    TLumoConnection other;
    Configure(other);
    other.Connect();
    TLumoQuery q;
    q.SetConnection(&other);
    q.SetSQLText(sql);
    q.Open();
    return q.Fields()[0].IsNull() ? "null" : q.Fields()[0].AsString();
  }

  TLumoConnection conn;
  TLumoQuery query;
  std::unique_ptr<TDataSetModel> model;
  std::unique_ptr<QAbstractItemModelTester> tester;
  std::unique_ptr<QTableView> view;
};

TEST_F(DataSetModelServer, ViewEditReachesTheServerAndADuplicateKeyKeepsTheOldValue) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_qt_grid");
  conn.ExecSQL("CREATE TABLE lumo_qt_grid (id INT PRIMARY KEY, name VARCHAR(20), qty INT NULL)");
  conn.ExecSQL("INSERT INTO lumo_qt_grid VALUES (1, 'one', 10), (2, 'two', NULL), (3, '', 30)");
  query.SetSQLText("SELECT id, name, qty FROM lumo_qt_grid ORDER BY id");
  query.Open();
  Show();
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_EQ(view->horizontalHeader()->count(), 3);
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "name");
  // Row 2's NULL qty is an invalid variant, while row 3's empty name is a valid empty string, so
  // NULL and '' stay apart.
  EXPECT_FALSE(model->data(model->index(1, 2), Qt::EditRole).isValid());
  EXPECT_TRUE(model->data(model->index(2, 1), Qt::EditRole).toString().isEmpty());
  EXPECT_TRUE(model->data(model->index(2, 1), Qt::EditRole).isValid());

  // Typed into the view's editor; Return commits and the view submits.
  const QModelIndex cell = model->index(1, 1);
  view->setCurrentIndex(cell);
  view->edit(cell);
  // view->edit opens the delegate's line editor inside the viewport; its absence would mean the
  // cell is not editable.
  auto* editor = view->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText("deux");
  QTest::keyClick(editor, Qt::Key_Return);
  // Lets the commit and the submit the view triggers after Return run before the checks.
  QApplication::processEvents();
  EXPECT_EQ(model->data(cell).toString(), "deux");
  // Browse state means the edit was posted, not left pending.
  EXPECT_EQ(query.State(), dsBrowse);
  EXPECT_EQ(ServerValue("SELECT name FROM lumo_qt_grid WHERE id = 2"), "deux");
  // A change made elsewhere shows after the data set refreshes.
  {
    TLumoConnection other;
    Configure(other);
    other.Connect();
    other.ExecSQL("UPDATE lumo_qt_grid SET qty = 11 WHERE id = 1");
  }
  // Without the refresh the data set would still show the old qty of 10.
  query.Refresh();
  EXPECT_EQ(model->data(model->index(0, 2)), QVariant(11));
  EXPECT_EQ(model->rowCount(), 3);

  model->setEditStrategy(TDataSetModel::OnFieldChange);
  // An invalid variant writes NULL, and under OnFieldChange it is posted at once.
  EXPECT_TRUE(model->setData(model->index(0, 2), QVariant()));
  EXPECT_EQ(ServerValue("SELECT qty FROM lumo_qt_grid WHERE id = 1"), "null");
  // Changing id 3 to 1 collides with the primary key: setData fails, the cell keeps 3 and the
  // server still has one row with id 3.
  EXPECT_FALSE(model->setData(model->index(2, 0), 1));
  EXPECT_TRUE(model->lastError().contains("Duplicate entry")) << model->lastError().toStdString();
  EXPECT_EQ(model->data(model->index(2, 0)), QVariant(3));
  EXPECT_EQ(ServerValue("SELECT COUNT(*) FROM lumo_qt_grid WHERE id = 3"), "1");

  // Inserted and deleted through the model.
  ASSERT_TRUE(model->insertRows(3, 1));
  // The new row gets only an id, so its name is NULL.
  EXPECT_TRUE(model->setData(model->index(3, 0), 4));
  EXPECT_EQ(ServerValue("SELECT COUNT(*) FROM lumo_qt_grid WHERE id = 4"), "1");
  // Deleting id 1 leaves ids 2, 3 and 4, hence three rows.
  EXPECT_TRUE(model->removeRows(0, 1));
  EXPECT_EQ(ServerValue("SELECT COUNT(*) FROM lumo_qt_grid WHERE id = 1"), "0");
  EXPECT_EQ(model->rowCount(), 3);

  // Sorted by the server when asked: NULL, '' and 'deux' in its order.
  model->setServerSort(true);
  // With server sorting the column becomes an ORDER BY in the SQL and no client-side index fields
  // are set.
  model->sort(1, Qt::AscendingOrder);
  EXPECT_NE(query.SQLText().find("ORDER BY name"), std::string::npos) << query.SQLText();
  EXPECT_TRUE(query.IndexFieldNames().empty());
  ASSERT_EQ(model->rowCount(), 3);
  // Ascending by name puts id 4 (NULL name) first, then 3 (''), then 2 ('deux').
  EXPECT_EQ(model->data(model->index(0, 0)), QVariant(4));
  EXPECT_EQ(model->data(model->index(2, 0)), QVariant(2));
}

TEST_F(DataSetModelServer, CachedUpdatesReachTheServerOnlyOnSubmitAll) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_qt_cached");
  conn.ExecSQL("CREATE TABLE lumo_qt_cached (id INT PRIMARY KEY, name VARCHAR(20))");
  conn.ExecSQL("INSERT INTO lumo_qt_cached VALUES (1, 'one'), (2, 'two')");
  query.SetSQLText("SELECT id, name FROM lumo_qt_cached ORDER BY id");
  query.SetCachedUpdates(true);
  query.Open();
  Show();
  model->setEditStrategy(TDataSetModel::OnManualSubmit);
  // Under OnManualSubmit with cached updates, the edit and the deletion stay local, as the
  // unchanged server value shows.
  EXPECT_TRUE(model->setData(model->index(0, 1), QString("uno")));
  EXPECT_TRUE(model->removeRows(1, 1));
  EXPECT_EQ(ServerValue("SELECT name FROM lumo_qt_cached WHERE id = 1"), "one");
  // Reverting drops both pending changes, restoring the deleted row and the old name.
  model->revertAll();
  EXPECT_EQ(model->rowCount(), 2);
  EXPECT_EQ(model->data(model->index(0, 1)).toString(), "one");
  EXPECT_TRUE(model->setData(model->index(0, 1), QString("uno")));
  EXPECT_TRUE(model->submitAll());
  EXPECT_EQ(ServerValue("SELECT name FROM lumo_qt_cached WHERE id = 1"), "uno");
}

TEST_F(DataSetModelServer, RowsAreFetchedInBlocksAsTheViewScrolls) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_qt_blocks");
  conn.ExecSQL("CREATE TABLE lumo_qt_blocks (id INT PRIMARY KEY)");
  std::string values;
  // Builds "(1),(2),...,(200)", so each row's id equals its position plus one.
  for (int i = 1; i <= 200; ++i) values += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ")");
  conn.ExecSQL("INSERT INTO lumo_qt_blocks VALUES " + values);
  // Without fetching all rows the data set reads blocks of 10 on demand.
  query.SpecificOptions().Add("MySQL.FetchAll=False");
  query.SetFetchRows(10);
  query.SetSQLText("SELECT id FROM lumo_qt_blocks ORDER BY id");
  query.Open();
  Show();
  QApplication::processEvents();
  const int shown = model->rowCount();
  EXPECT_GE(shown, 10);
  EXPECT_LT(shown, 200);
  // Only whole blocks of 10 are fetched, just enough to fill the visible rows.
  EXPECT_EQ(shown % 10, 0);
  EXPECT_EQ(query.Data().GetRecordCount(), shown);  // no more rows fetched than shown
  EXPECT_TRUE(model->canFetchMore(QModelIndex()));

  view->scrollToBottom();
  QScrollBar* bar = view->verticalScrollBar();
  // Moving to the end asks the model to fetch more; one scroll may bring at most two further
  // blocks.
  bar->setValue(bar->maximum());
  QApplication::processEvents();
  EXPECT_GT(model->rowCount(), shown);
  EXPECT_LE(model->rowCount(), shown + 20);
  EXPECT_EQ(query.Data().GetRecordCount(), model->rowCount());
  // The last row's id equals the row count, so the rows came in order with no gap.
  EXPECT_EQ(model->data(model->index(model->rowCount() - 1, 0)), QVariant(model->rowCount()));

  // Code that reads to the end shows every row.
  query.Last();
  EXPECT_EQ(model->rowCount(), 200);
  EXPECT_FALSE(model->canFetchMore(QModelIndex()));
  EXPECT_EQ(model->data(model->index(199, 0)), QVariant(200));
}

TEST_F(DataSetModelServer, EveryColumnTypeArrivesAsItsQtType) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_qt_types");
  conn.ExecSQL(
      "CREATE TABLE lumo_qt_types (i INT, b BIGINT, u BIGINT UNSIGNED, f FLOAT, d DOUBLE, m DECIMAL(30,10),"
      " flag TINYINT(1), dt DATE, tm TIME, tm2 TIME, dtm DATETIME(3), ts TIMESTAMP NULL, s VARCHAR(10),"
      " t TEXT, bin VARBINARY(8), bl BLOB)");
  conn.ExecSQL(
      "INSERT INTO lumo_qt_types VALUES (-7, 9000000000, 18446744073709551615, 1.5, 2.25,"
      " '12345678901234567890.0123456789', 1, '2024-02-29', '13:45:30', '26:00:00', '2024-02-29 13:45:30.125',"
      " '2021-03-04 05:06:07', 'h\xC3\xA9', 'text', x'00FF10', x'DEADBEEF')");
  // Binary columns must arrive as byte arrays, not as text.
  query.SpecificOptions().Add("MySQL.BinaryAsString=False");
  query.SetSQLText("SELECT * FROM lumo_qt_types");
  query.Open();
  Show();
  auto cell = [&](int column) { return model->data(model->index(0, column), Qt::EditRole); };
  EXPECT_EQ(cell(0), QVariant(-7));
  EXPECT_EQ(cell(1), QVariant(qlonglong(9000000000)));
  // The unsigned maximum arrives as text, not as a number.
  EXPECT_EQ(cell(2).typeId(), QMetaType::QString);
  EXPECT_EQ(cell(2).toString(), "18446744073709551615");
  EXPECT_EQ(cell(3).typeId(), QMetaType::Double);
  EXPECT_DOUBLE_EQ(cell(3).toDouble(), 1.5);
  EXPECT_DOUBLE_EQ(cell(4).toDouble(), 2.25);
  EXPECT_EQ(cell(5), QVariant(QString("12345678901234567890.0123456789")));
  EXPECT_EQ(cell(6), QVariant(true));
  EXPECT_EQ(cell(7), QVariant(QDate(2024, 2, 29)));
  EXPECT_EQ(cell(8), QVariant(QTime(13, 45, 30)));
  // A TIME beyond 24 hours arrives as text, while 13:45:30 arrives as a QTime.
  EXPECT_EQ(cell(9), QVariant(QString("26:00:00")));
  EXPECT_EQ(cell(10), QVariant(QDateTime(QDate(2024, 2, 29), QTime(13, 45, 30, 125))));
  EXPECT_EQ(cell(11), QVariant(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7))));
  // The UTF-8 bytes of the VARCHAR must decode to the same text on the Qt side.
  EXPECT_EQ(cell(12), QVariant(QString::fromUtf8("h\xC3\xA9")));
  EXPECT_EQ(cell(13), QVariant(QString("text")));
  EXPECT_EQ(cell(14), QVariant(QByteArray("\x00\xFF\x10", 3)));
  EXPECT_EQ(cell(15), QVariant(QByteArray("\xDE\xAD\xBE\xEF", 4)));

  // Written back from Qt types and read again from the server.
  model->setEditStrategy(TDataSetModel::OnFieldChange);
  // The table has no primary key, so the updates below need "i" named as the key.
  query.SetKeyFields("i");
  EXPECT_TRUE(model->setData(model->index(0, 5), QString("-0.5000000001"))) << model->lastError().toStdString();
  EXPECT_TRUE(model->setData(model->index(0, 7), QDate(1999, 12, 31))) << model->lastError().toStdString();
  EXPECT_TRUE(model->setData(model->index(0, 10), QDateTime(QDate(2000, 1, 2), QTime(3, 4, 5, 678))));
  EXPECT_TRUE(model->setData(model->index(0, 14), QByteArray("\x01\x02", 2)));
  // CONCAT with HEX reads all four written values in one row, showing the decimal's ten places,
  // the date, the milliseconds and the two bytes reached the server.
  EXPECT_EQ(ServerValue("SELECT CONCAT(m, '|', dt, '|', dtm, '|', HEX(bin)) FROM lumo_qt_types"),
            "-0.5000000001|1999-12-31|2000-01-02 03:04:05.678|0102");
}

}  // namespace
}  // namespace lumo
