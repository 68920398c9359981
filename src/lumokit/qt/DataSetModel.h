// TDataSetModel: a Qt table model over any memory or SQL data set, so a
// QTableView, QListView or QML list shows its rows and edits them through
// the data set (posted by its updater). The model follows the data set
// through a data link: whatever other code does to it (scroll, edit,
// insert, delete, refresh, close) reaches the views.
//
// Decisions:
// - Its own API is in Qt's spelling (editStrategy, submitAll …), as Qt's
//   SQL table model has it, because views and Qt code call it.
// - Row r is record number r + 1 of the data set's current order and
//   filter. Cells are read through TMemDataSet::ReadRecordAt, which never
//   moves the data set; a row is read once into a row cache, so a view
//   painting a row's cells costs one read. The row being edited shows the
//   edit buffer. Reads never move the current row; edits, inserts and
//   deletes do (the data set edits its current row).
// - Rows are those the data set holds. An SQL data set fetching in blocks
//   answers canFetchMore until every row is fetched; fetchMore fetches one
//   block (FetchRows). Code that fetches (Last, FetchAll) shows the rows.
// - Edit strategies: OnFieldChange posts every setData; OnRowChange posts
//   when another row is edited, on submit() (the view calls it when the
//   current row changes) or submitAll(); OnManualSubmit switches the data
//   set to cached updates, submitAll applies and commits them, revertAll
//   cancels them. A data set switches cached updates only while closed, so
//   setEditStrategy closes and reopens an open one when the switch is
//   needed (a query reads its rows again): choose the strategy first.
// - A failed post cancels the row's edit (the cell shows the stored value
//   again); a value the field refuses (text in a number field) drops only
//   that value. Either error is kept in lastError() and sent as
//   errorOccurred.
// - insertRows inserts one row at a time (more raise nothing and answer
//   false); a row appended at the end of the model is appended to the data
//   set. A row another piece of code inserts shows where the data set was
//   when it began inserting; after its post the model re-reads.
// - sort() sets IndexFieldNames of the data set ("name DESC" descending);
//   with setServerSort(true) an SQL data set instead re-reads its rows with
//   the ORDER BY of the column. Column -1 drops the order.
// - QML delegates read fields by name: roleNames() maps Qt::UserRole + 1 +
//   column to the field's name, and data() with such a role answers that
//   column of the index's row (whatever its column).
// - Changes the model cannot place row by row (refresh, layout, state
//   changes by other code) reset the model; scrolls only repaint.
#pragma once

#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

namespace lumo {
class TDataSet;
class TDataSource;
class TField;
class TMemDataSet;
}  // namespace lumo

namespace lumo::qt {

class TDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum EditStrategy { OnFieldChange, OnRowChange, OnManualSubmit };
  Q_ENUM(EditStrategy)

  // Raises EDatabaseError "TDataSetModel needs a memory data set" for a data
  // set that cannot read rows by number.
  explicit TDataSetModel(lumo::TDataSet& dataSet, QObject* parent = nullptr);
  ~TDataSetModel() override;

  // The data set shown; nullptr once it is destroyed (the model is then
  // empty).
  lumo::TDataSet* dataSet() const noexcept;
  // The field shown in a column (nullptr outside the columns).
  lumo::TField* field(int column) const noexcept;

  EditStrategy editStrategy() const noexcept { return FStrategy; }
  void setEditStrategy(EditStrategy strategy);
  // Writes pending changes (posts an edit; applies cached updates in
  // OnManualSubmit); false with lastError() when the data set refuses.
  bool submitAll();
  // Drops pending changes (cancels an edit; cancels cached updates).
  void revertAll();
  QString lastError() const { return FLastError; }
  bool serverSort() const noexcept { return FServerSort; }
  void setServerSort(bool value) noexcept { FServerSort = value; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
  bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  bool submit() override;
  void revert() override;

 signals:
  void errorOccurred(const QString& message);

 private:
  class TLink;
  friend class TLink;
  enum class TChange { Active, Layout, DataSet, Scroll, Record, Editing };

  // Called by the link.
  void Follow(TChange change);
  void Rebuild();
  int HeldRows() const;
  // The record number of a model row outside the row being inserted.
  int RecNoOf(int row) const noexcept { return FInsertRow >= 0 && row > FInsertRow ? row : row + 1; }
  // The model row the data set edits or inserts, -1 when browsing.
  int EditRow() const;
  const std::vector<QVariant>& Row(int row) const;
  // Makes `row` the data set's current row (posting an edit of another one).
  void MoveTo(int row);
  void Fail(const std::exception& error);
  void ClearCache() const noexcept { FCacheRow = -1; }
  void RowChanged(int row);
  void Settle(int row);

  lumo::TMemDataSet* FDataSet;
  std::unique_ptr<lumo::TDataSource> FSource;
  std::unique_ptr<TLink> FLink;
  std::vector<lumo::TField*> FColumns;
  int FRows = 0;
  int FInsertRow = -1;
  int FLastRecNo = 0;
  int FOwnChange = 0;
  int FAnnouncing = 0;
  EditStrategy FStrategy = OnRowChange;
  bool FServerSort = false;
  bool FResetPending = false;
  QString FLastError;
  mutable int FCacheRow = -1;
  mutable std::vector<QVariant> FCache;
};

}  // namespace lumo::qt
