// The item model over memory data sets, with Qt's model tester attached
// (fatal) throughout: cells by row without moving the data set, NULL
// against empty text, the data set's changes by other code reaching the
// model, edits and failed posts, inserts and deletes through the model,
// cached updates with submitAll/revertAll, and sorting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <lumokit/core/CodePages.h>
#include <lumokit/qt/DataSetModel.h>
#include "dataset/MemDSTestUtil.h"

namespace lumo {
namespace {

using qt::TDataSetModel;
using test::TTestDataSet;

// Each test starts with a four-row data set (ID integer, NAME string of 10), a model over it and a
// fatal tester. Make rebuilds all three, with or without cached updates.
class DataSetModel : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  void Make(bool cached) {
    // The tester goes before the model and the model before the data set it was built from, so
    // nothing is left watching an object that is being destroyed.
    tester.reset();
    model.reset();
    ds = std::make_unique<TTestDataSet>(std::vector<test::TFieldSpec>{{"ID", dtInt32}, {"NAME", dtString, 10}});
    // Caching is chosen before the rows go in, because rows added to a caching data set are
    // pending inserts.
    ds->SetCachedUpdates(cached);
    ds->AddRow({1, "one"});
    // Row 1 holds empty text and row 2 holds NULL; the tests keep these two apart.
    ds->AddRow({2, ""});
    ds->AddRow({3, Variant::Null()});
    ds->AddRow({4, "four"});
    ds->Open();
    // Rows put into a caching store count as inserted until committed.
    if (cached) {
      ds->CommitUpdates();
      // Clearing the log means the tests see only the updater calls they cause.
      ds->Updater().Calls.clear();
    }
    // The label becomes the column header, while the role name stays the field name "NAME".
    ds->FieldByName("NAME").SetDisplayLabel("Name");
    model = std::make_unique<TDataSetModel>(*ds);
    // In fatal mode, any break of the item-model rules made during a test ends it at once.
    tester = std::make_unique<QAbstractItemModelTester>(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  }
  void TearDown() override {
    tester.reset();
    model.reset();
  }

  // With the default EditRole, a NULL field comes back as an invalid QVariant and empty text as an
  // empty QString.
  QVariant Cell(int row, int column, int role = Qt::EditRole) { return model->data(model->index(row, column), role); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int r = 0; r < model->rowCount(); ++r) {
      const QVariant v = Cell(r, 1);
      // "null" stands in for NULL, so the expected lists tell NULL apart from "".
      out.push_back(v.isNull() ? "null" : v.toString().toStdString());
    }
    return out;
  }

  std::unique_ptr<TTestDataSet> ds;
  std::unique_ptr<TDataSetModel> model;
  std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(DataSetModel, ShowsRowsHeadersAndNullApartFromEmptyTextWithoutMovingTheDataSet) {
  ASSERT_EQ(model->rowCount(), 4);
  ASSERT_EQ(model->columnCount(), 2);
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "ID");
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Name");
  // Moving the current record away from the rows being read shows that cells are read by row
  // index, not through the current record.
  ds->SetRecNo(2);
  EXPECT_EQ(Cell(3, 0), QVariant(4));
  EXPECT_EQ(Cell(0, 1).toString(), "one");
  EXPECT_EQ(Cell(0, 0).typeId(), QMetaType::Int);
  const QVariant empty = Cell(1, 1);
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(empty.typeId(), QMetaType::QString);
  EXPECT_TRUE(empty.toString().isEmpty());
  EXPECT_FALSE(Cell(2, 1).isValid());
  // The integer column is right-aligned.
  EXPECT_EQ(Cell(0, 0, Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight, Qt::AlignRight);
  // Row 4 is one past the last row.
  EXPECT_FALSE(Cell(4, 0).isValid());
  // QML reads fields by name.
  EXPECT_EQ(model->roleNames().value(Qt::UserRole + 2), "NAME");
  // Role UserRole + 2 is the second field, so it yields NAME's value even when asked through
  // column 0. UserRole + 3 is past the last field.
  EXPECT_EQ(Cell(3, 0, Qt::UserRole + 2).toString(), "four");
  EXPECT_FALSE(Cell(3, 0, Qt::UserRole + 3).isValid());
  // Reading never scrolled the data set.
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 2);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("ID").AsInteger(), 3);
}

TEST_F(DataSetModel, EightBitTextIsReadInTheProcessCodePage) {
  for (int codePage : {CP_LATIN1, 1251}) {
    // The override lasts for one loop pass, and the same bytes are posted again under each code
    // page.
    TCodePageOverride page(codePage);
    ds->SetRecNo(1);
    ds->Edit();
    ds->FieldByName("NAME").SetAsString("\xE9t\xE9");
    ds->Post();
    // The same eight-bit bytes must give a different QString under each code page.
    EXPECT_EQ(Cell(0, 1).toString(), codePage == CP_LATIN1 ? QString::fromUtf8("\xC3\xA9t\xC3\xA9")
                                                           : QString::fromUtf8("\xD0\xB9t\xD0\xB9"));
  }
}

TEST_F(DataSetModel, FollowsEditsInsertsDeletesAndCloseMadeByOtherCode) {
  QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
  ds->SetRecNo(1);
  ds->Edit();
  ds->FieldByName("NAME").SetAsString("uno");
  // While the data set is in edit state, the model shows the unposted buffer for that row.
  EXPECT_EQ(Cell(0, 1).toString(), "uno");  // the edit buffer shows
  EXPECT_EQ(Cell(1, 0), QVariant(2));
  ds->Post();
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(Cell(0, 1).toString(), "uno");

  ds->SetRecNo(3);
  // Inserting at record 3 opens a row at model row 2, so ID 3 moves to row 3 and the count is 5
  // before the post.
  ds->Insert();
  EXPECT_EQ(model->rowCount(), 5);
  ds->FieldByName("ID").SetAsInteger(9);
  EXPECT_EQ(Cell(2, 0), QVariant(9));
  EXPECT_EQ(Cell(3, 0), QVariant(3));
  ds->Post();
  EXPECT_EQ(model->rowCount(), 5);
  ds->Last();
  ds->Delete();
  // Rows were uno, "", the new ID 9 row with NULL NAME, the NULL row of ID 3, and four. Deleting
  // the last row leaves this list.
  EXPECT_EQ(Names(), (std::vector<std::string>{"uno", "", "null", "null"}));
  ds->Close();
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(model->columnCount(), 0);
  ds->Open();
  EXPECT_EQ(model->columnCount(), 2);
  // A data set that goes first leaves an empty model behind.
  ds.reset();
  EXPECT_EQ(model->rowCount(), 0);
  EXPECT_EQ(model->columnCount(), 0);
  EXPECT_FALSE(model->canFetchMore(QModelIndex()));
}

TEST_F(DataSetModel, EditsPostThroughTheUpdaterAndAFailedPostKeepsTheStoredValue) {
  // OnFieldChange posts each setData at once. Updater entries name the row's ID: row 1 gives
  // "update 2", and row 0 gives "update 1". QVariant() writes NULL.
  model->setEditStrategy(TDataSetModel::OnFieldChange);
  ASSERT_TRUE(model->flags(model->index(0, 1)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model->setData(model->index(1, 1), QString("two")));
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(Cell(1, 1).toString(), "two");
  EXPECT_TRUE(model->setData(model->index(0, 1), QVariant()));
  EXPECT_FALSE(Cell(0, 1).isValid());
  EXPECT_EQ(ds->Updater().Calls, (std::vector<std::string>{"update 2", "update 1"}));

  // FailOn = 4 makes the write of the row with ID 4, model row 3, fail.
  ds->Updater().FailOn = 4;
  QSignalSpy errors(model.get(), &TDataSetModel::errorOccurred);
  // The failed post returns false and signals once. The message is kept in lastError, the data set
  // returns to browse, and the stored "four" stays.
  EXPECT_FALSE(model->setData(model->index(3, 1), QString("vier")));
  EXPECT_EQ(errors.count(), 1);
  EXPECT_EQ(model->lastError(), "write failed");
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(Cell(3, 1).toString(), "four");

  // On row change: the edit waits for submit (the view's row change).
  model->setEditStrategy(TDataSetModel::OnRowChange);
  // Under OnRowChange, the row stays in edit until submit posts it.
  EXPECT_TRUE(model->setData(model->index(2, 1), QString("three")));
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(Cell(2, 1).toString(), "three");
  EXPECT_TRUE(model->submit());
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->Updater().Calls.back(), "update 3");
  EXPECT_TRUE(model->setData(model->index(0, 1), QString("x")));
  // A value the field refuses keeps the row's other pending change.
  EXPECT_FALSE(model->setData(model->index(0, 0), QString("abc")));
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(Cell(0, 1).toString(), "x");
  EXPECT_FALSE(model->lastError().isEmpty());
  model->revert();
  EXPECT_FALSE(Cell(0, 1).isValid());
}

TEST_F(DataSetModel, InsertsAndDeletesRows) {
  model->setEditStrategy(TDataSetModel::OnRowChange);
  // The blank row opens at row 1 and ID 2 moves to row 2. Submitting posts it as a single "append
  // 7".
  ASSERT_TRUE(model->insertRows(1, 1));
  EXPECT_EQ(model->rowCount(), 5);
  EXPECT_FALSE(Cell(1, 0).isValid());
  EXPECT_EQ(Cell(2, 0), QVariant(2));
  EXPECT_TRUE(model->setData(model->index(1, 0), 7));
  EXPECT_TRUE(model->setData(model->index(1, 1), QString("seven")));
  EXPECT_TRUE(model->submit());
  EXPECT_EQ(model->rowCount(), 5);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "seven", "", "null", "four"}));
  EXPECT_EQ(ds->Updater().Calls, (std::vector<std::string>{"append 7"}));

  // An appended row cancelled by removing it leaves nothing behind.
  ASSERT_TRUE(model->insertRows(5, 1));
  EXPECT_TRUE(model->removeRows(5, 1));
  EXPECT_EQ(model->rowCount(), 5);
  EXPECT_EQ(ds->State(), dsBrowse);

  // Rows 0 and 1 are IDs 1 and 7, hence "delete 1" and "delete 7" in row order.
  EXPECT_TRUE(model->removeRows(0, 2));
  EXPECT_EQ(Names(), (std::vector<std::string>{"", "null", "four"}));
  EXPECT_EQ(ds->Updater().Calls, (std::vector<std::string>{"append 7", "delete 1", "delete 7"}));
  // Only three rows remain, so rows 2 and 3 cannot both be removed.
  EXPECT_FALSE(model->removeRows(2, 2));
}

TEST_F(DataSetModel, ManualSubmitKeepsCachedUpdatesUntilSubmitAllOrRevertAll) {
  Make(true);
  model->setEditStrategy(TDataSetModel::OnManualSubmit);
  EXPECT_TRUE(ds->CachedUpdates());
  EXPECT_TRUE(model->setData(model->index(0, 1), QString("uno")));
  EXPECT_TRUE(model->removeRows(3, 1));
  // With cached updates the updater sees nothing until submitAll, and revertAll undoes both the
  // edit and the delete.
  EXPECT_TRUE(ds->Updater().Calls.empty());
  model->revertAll();
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "", "null", "four"}));

  EXPECT_TRUE(model->setData(model->index(0, 1), QString("uno")));
  ASSERT_TRUE(model->insertRows(4, 1));
  EXPECT_TRUE(model->setData(model->index(4, 0), 5));
  // Row 1 here is ID 2 with empty text. submitAll sends the update, the append of ID 5 and the
  // delete in the order they were made, and the appended row shows NULL NAME.
  EXPECT_TRUE(model->removeRows(1, 1));
  EXPECT_TRUE(ds->Updater().Calls.empty());
  EXPECT_TRUE(model->submitAll());
  EXPECT_FALSE(ds->UpdatesPending());
  EXPECT_EQ(ds->Updater().Calls, (std::vector<std::string>{"update 1", "append 5", "delete 2"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"uno", "null", "four", "null"}));
}

TEST_F(DataSetModel, SortsThroughTheIndexFieldNamesAndFollowsAFilter) {
  // The filter hides ID 2 and its empty text.
  ds->SetFilter("ID <> 2");
  ds->SetFiltered(true);
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "null", "four"}));
  ds->SetFiltered(false);
  // Sorting sets the index field names. Descending order puts "" and then NULL after the texts.
  model->sort(1, Qt::DescendingOrder);
  EXPECT_EQ(ds->IndexFieldNames(), "NAME DESC");
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "four", "", "null"}));
  model->sort(0, Qt::AscendingOrder);
  EXPECT_EQ(Cell(0, 0), QVariant(1));
  // Column -1 clears the sort.
  model->sort(-1);
  EXPECT_EQ(ds->IndexFieldNames(), "");
}

}  // namespace
}  // namespace lumo
