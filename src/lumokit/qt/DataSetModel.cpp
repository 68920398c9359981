/*
 * Presents a memory data set as a Qt table model. Visible fields become columns, records become
 * rows, and cell values are read through a one-row cache. A data link passes every data-set
 * notification to Follow, which turns it into row signals or a full reset. The model's own
 * operations raise FOwnChange so that Follow ignores the notifications they cause; Settle then
 * sends exact signals. A record being inserted appears as an extra row, FInsertRow, held only in
 * the edit buffer until posted. The edit strategy decides whether changes post per field, per row
 * through submit and revert, or stay as cached updates until submitAll.
 */
#include "DataSetModel.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <lumokit/access/KxAccessSQLInfo.h>
#include <lumokit/components/DADataSet.h>
#include <lumokit/data/MemData.h>
#include <lumokit/dataset/DataSource.h>
#include <lumokit/dataset/MemDS.h>

#include "FieldVariant.h"

namespace lumo::qt {

// The model's data link: every notification of the data set goes to Follow.
class TDataSetModel::TLink : public TDataLink {
 public:
  explicit TLink(TDataSetModel& model) : FModel(model) {}

 protected:
  void ActiveChanged() override { FModel.Follow(TChange::Active); }
  void DataSetChanged() override { FModel.Follow(TChange::DataSet); }
  void DataSetScrolled(int) override { FModel.Follow(TChange::Scroll); }
  void LayoutChanged() override { FModel.Follow(TChange::Layout); }
  void RecordChanged(TField*) override { FModel.Follow(TChange::Record); }
  void EditingChanged() override { FModel.Follow(TChange::Editing); }

 private:
  TDataSetModel& FModel;
};

namespace {

// Marks the model's own operations: their notifications are answered by the
// operation itself, with exact row signals.
class TOwnChange {
 public:
  // Can be nested. The count drops again even when the guarded operation throws.
  explicit TOwnChange(int& count) : FCount(count) { ++FCount; }
  ~TOwnChange() { --FCount; }
  TOwnChange(const TOwnChange&) = delete;
  TOwnChange& operator=(const TOwnChange&) = delete;

 private:
  int& FCount;
};

bool Editing(const TDataSet& ds) { return ds.State() == dsEdit || ds.State() == dsInsert; }

}  // namespace

TDataSetModel::TDataSetModel(TDataSet& dataSet, QObject* parent)
    : QAbstractTableModel(parent), FDataSet(dynamic_cast<TMemDataSet*>(&dataSet)) {
  if (!FDataSet) DatabaseError("TDataSetModel needs a memory data set");
  FSource = std::make_unique<TDataSource>(&dataSet);
  FLink = std::make_unique<TLink>(*this);
  FLink->SetDataSource(FSource.get());
  // Rebuild comes after the link is attached because it reads FLink->Active().
  Rebuild();
}

TDataSetModel::~TDataSetModel() {
  // The link is detached before the source lets go of the data set, so no notification reaches a
  // model that is being destroyed.
  FLink->SetDataSource(nullptr);
  FSource->SetDataSet(nullptr);
}

TDataSet* TDataSetModel::dataSet() const noexcept { return FDataSet; }

TField* TDataSetModel::field(int column) const noexcept {
  // An out-of-range column gives null, which headerData, flags and setData test for.
  return column >= 0 && column < static_cast<int>(FColumns.size()) ? FColumns[static_cast<std::size_t>(column)]
                                                                      : nullptr;
}

// ---- following the data set ----------------------------------------------------------------

int TDataSetModel::HeldRows() const {
  // Counts stored records only; an insert row is not included.
  return FDataSet && FLink->Active() ? FDataSet->Data().GetRecordCount() : 0;
}

int TDataSetModel::EditRow() const {
  if (!FDataSet || !FLink->Active()) return -1;
  if (FDataSet->State() == dsInsert) return FInsertRow;
  // RecNo is 1-based. A record being edited at RecNo 3 is row 2.
  if (FDataSet->State() == dsEdit) return FDataSet->RecNo() - 1;
  return -1;
}

// Recomputes all of the model's state from the data set. Callers wrap it in beginResetModel and
// endResetModel.
void TDataSetModel::Rebuild() {
  ClearCache();
  FColumns.clear();
  FInsertRow = -1;
  FRows = 0;
  if (!FDataSet || !FLink->Active()) return;
  for (const auto& f : FDataSet->Fields())
    if (f->Visible()) FColumns.push_back(f.get());
  const int held = HeldRows();
  FRows = held;
  if (FDataSet->State() == dsInsert) {
    // Inserted by other code: where the data set was when it began.
    FInsertRow = std::clamp(FLastRecNo - 1, 0, held);
    ++FRows;
  }
}

void TDataSetModel::Follow(TChange change) {
  if (FOwnChange > 0) return;
  ClearCache();
  // The data set was taken off the source, so the model stops using it.
  if (!FSource->DataSet()) FDataSet = nullptr;
  const bool active = FDataSet && FLink->Active();
  const TDataSetState state = active ? FDataSet->State() : dsInactive;
  // The browse position is kept for Record changes and for Rebuild's placement of an insert row.
  if (state == dsBrowse) FLastRecNo = FDataSet->RecNo();
  if (change == TChange::Active || change == TChange::Layout || !active) {
    beginResetModel();
    Rebuild();
    endResetModel();
    return;
  }
  if (change == TChange::Record) {
    RowChanged(state == dsBrowse ? FLastRecNo - 1 : EditRow());
    return;
  }
  const bool inserting = state == dsInsert;
  const int rows = HeldRows() + (inserting ? 1 : 0);
  // Resets when insert mode started or ended, or when the row count changed by anything other than
  // a scroll that grew it.
  if (inserting != (FInsertRow >= 0) || (rows != FRows && (change != TChange::Scroll || rows < FRows))) {
    beginResetModel();
    Rebuild();
    endResetModel();
    return;
  }
  if (rows > FRows) {
    // A scroll that fetched: the new rows come after the others.
    TOwnChange announcing(FAnnouncing);
    beginInsertRows(QModelIndex(), FRows, rows - 1);
    FRows = rows;
    endInsertRows();
  } else if (change == TChange::DataSet && FRows > 0 && !FColumns.empty()) {
    // Same number of rows but different content: the whole table is marked changed.
    emit dataChanged(index(0, 0), index(FRows - 1, columnCount() - 1));
  } else if (change == TChange::Editing) {
    RowChanged(EditRow());
  }
}

void TDataSetModel::RowChanged(int row) {
  // Ignores -1, which EditRow returns when nothing is being edited.
  if (row < 0 || row >= FRows || FColumns.empty()) return;
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// After an operation of the model: the insert row posted in place or
// cancelled, or else the rows re-read when their number changed.
void TDataSetModel::Settle(int row) {
  ClearCache();
  // Takes and clears the reset that MoveTo asked for when a posted insert moved elsewhere.
  const bool resetPending = std::exchange(FResetPending, false);
  if (resetPending || !FDataSet || !FLink->Active()) {
    beginResetModel();
    Rebuild();
    endResetModel();
    return;
  }
  const bool inserting = FDataSet->State() == dsInsert;
  const int held = HeldRows();
  if (!inserting && FInsertRow >= 0) {
    // Posted in place. For example, inserting at row 2 with 5 held gives FRows 6; after the post,
    // 6 are held and RecNo 3 is row 2, so only that row is refreshed.
    if (held == FRows && FDataSet->RecNo() - 1 == FInsertRow) {
      const int posted = FInsertRow;
      FInsertRow = -1;
      RowChanged(posted);
      return;
    }
    // Cancelled: with 5 held and FRows 6, the insert row is removed.
    if (held == FRows - 1) {
      beginRemoveRows(QModelIndex(), FInsertRow, FInsertRow);
      FInsertRow = -1;
      --FRows;
      endRemoveRows();
      return;
    }
  }
  if (inserting != (FInsertRow >= 0) || held + (inserting ? 1 : 0) != FRows) {
    beginResetModel();
    Rebuild();
    endResetModel();
    return;
  }
  RowChanged(row);
}

void TDataSetModel::Fail(const std::exception& error) {
  FLastError = QString::fromUtf8(error.what());
  try {
    // Cancelling returns the data set to browse so later operations start clean.
    if (FDataSet && FLink->Active() && Editing(*FDataSet)) FDataSet->Cancel();
  } catch (const std::exception&) {
    // The first error is the one to report; the edit is left as it is.
  }
  emit errorOccurred(FLastError);
}

// ---- reading --------------------------------------------------------------------------------

int TDataSetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : FRows; }

int TDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

const std::vector<QVariant>& TDataSetModel::Row(int row) const {
  if (FCacheRow == row) return FCache;
  // The cache is marked invalid before filling, so an exception during conversion never leaves
  // half-filled values labelled as a valid row.
  FCacheRow = -1;
  FCache.assign(FColumns.size(), QVariant());
  auto fill = [this] {
    for (std::size_t i = 0; i < FColumns.size(); ++i) FCache[i] = FieldToVariant(*FColumns[i]);
  };
  // The row being edited is read from the current field values, so unposted changes show. Other
  // rows go through ReadRecordAt by record number.
  if (row == EditRow())
    fill();
  else
    FDataSet->ReadRecordAt(RecNoOf(row), fill);
  FCacheRow = row;
  return FCache;
}

QHash<int, QByteArray> TDataSetModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractTableModel::roleNames();
  for (std::size_t c = 0; c < FColumns.size(); ++c)
    names.insert(Qt::UserRole + 1 + static_cast<int>(c), QByteArray::fromStdString(FColumns[c]->FieldName()));
  return names;
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.model() != this || index.row() >= FRows || index.column() >= columnCount())
    return {};
  if (role > Qt::UserRole && role <= Qt::UserRole + columnCount())
    return data(this->index(index.row(), role - Qt::UserRole - 1), Qt::EditRole);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      try {
        return Row(index.row())[static_cast<std::size_t>(index.column())];
      } catch (const std::exception&) {
        // A value that does not convert shows as an empty cell.
        ClearCache();
        return {};
      }
    case Qt::TextAlignmentRole:
      // Numeric fields are aligned right.
      if (IsNumericField(*FColumns[static_cast<std::size_t>(index.column())]))
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
      return {};
    default:
      return {};
  }
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
    if (const TField* f = field(section)) return QString::fromStdString(f->DisplayName());
    return {};
  }
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags result = QAbstractTableModel::flags(index);
  if (!index.isValid()) return result;
  result |= Qt::ItemNeverHasChildren;
  if (const TField* f = field(index.column()); f && f->CanModify()) result |= Qt::ItemIsEditable;
  return result;
}

// ---- editing --------------------------------------------------------------------------------

void TDataSetModel::MoveTo(int row) {
  const int editing = EditRow();
  if (editing == row) return;
  if (editing >= 0) {
    // Another row's edit is posted first. An inserted row that the order
    // put elsewhere leaves the rows to be read again.
    const bool inserted = FDataSet->State() == dsInsert;
    FDataSet->Post();
    if (inserted) {
      // The order placed the posted record somewhere other than the insert row, so Settle will
      // reset.
      if (FDataSet->RecNo() - 1 != FInsertRow) FResetPending = true;
      FInsertRow = -1;
    }
  }
  FDataSet->SetRecNo(RecNoOf(row));
}

bool TDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.model() != this || index.row() >= FRows) return false;
  TField* f = field(index.column());
  if (!f || !FDataSet || !FLink->Active()) return false;
  bool ok = true;
  {
    TOwnChange own(FOwnChange);
    bool begun = false;
    try {
      MoveTo(index.row());
      // An edit is begun only from browse. An edit already in progress under OnRowChange keeps its
      // earlier field changes.
      begun = FDataSet->State() == dsBrowse;
      if (begun) FDataSet->Edit();
      try {
        VariantToField(value, *f);
      } catch (const std::exception& e) {
        // A value the field refuses drops no other pending change of the
        // row: only an edit begun for it is cancelled.
        FLastError = QString::fromUtf8(e.what());
        if (begun) FDataSet->Cancel();
        emit errorOccurred(FLastError);
        ok = false;
      }
      // Except under OnRowChange, each field change is posted at once; under OnManualSubmit the
      // post stays in the cached updates.
      if (ok && FStrategy != OnRowChange) FDataSet->Post();
    } catch (const std::exception& e) {
      Fail(e);
      ok = false;
    }
  }
  // Runs after the guard ends, so the signals it sends reflect the data set's final state.
  Settle(index.row());
  return ok;
}

bool TDataSetModel::insertRows(int row, int count, const QModelIndex& parent) {
  // Only one row at a time, inside the table or just after its last row.
  if (parent.isValid() || count != 1 || row < 0 || row > FRows || !FDataSet || !FLink->Active()) return false;
  {
    TOwnChange own(FOwnChange);
    try {
      // Posts any pending edit first; Settle then resyncs the rows, which may change FRows.
      FDataSet->CheckBrowseMode();
    } catch (const std::exception& e) {
      Fail(e);
    }
  }
  Settle(-1);
  // The row is checked again because Settle may have shrunk the table.
  if (FInsertRow >= 0 || FDataSet->State() != dsBrowse || row > FRows) return false;
  {
    TOwnChange own(FOwnChange);
    try {
      // The row after the last one appends; any other row inserts before record row + 1.
      if (row >= FRows) {
        FDataSet->Append();
      } else {
        FDataSet->SetRecNo(row + 1);
        FDataSet->Insert();
      }
    } catch (const std::exception& e) {
      Fail(e);
    }
  }
  if (FDataSet->State() != dsInsert) {
    Settle(-1);
    return false;
  }
  // The new row is in the edit buffer only: the stored rows keep their
  // numbers until it is posted.
  beginInsertRows(QModelIndex(), row, row);
  FInsertRow = row;
  ++FRows;
  ClearCache();
  endInsertRows();
  return true;
}

bool TDataSetModel::removeRows(int row, int count, const QModelIndex& parent) {
  // Each pass removes the row at the same index, because every removal moves the later rows up.
  // For example, row 2 with count 3 removes row 2 three times.
  if (parent.isValid() || count < 1 || row < 0 || row + count > FRows || !FDataSet || !FLink->Active()) return false;
  for (int i = 0; i < count; ++i) {
    bool ok = true;
    {
      TOwnChange own(FOwnChange);
      try {
        if (row != FInsertRow) MoveTo(row);
      } catch (const std::exception& e) {
        Fail(e);
        ok = false;
      }
    }
    if (!ok) {
      Settle(-1);
      return false;
    }
    Settle(-1);
    // Settle may have shrunk the table below the requested row.
    if (row >= FRows) return false;
    beginRemoveRows(QModelIndex(), row, row);
    {
      TOwnChange own(FOwnChange);
      try {
        // The insert row is not stored, so cancelling the insert removes it; a stored row is
        // deleted.
        if (row == FInsertRow)
          FDataSet->Cancel();
        else
          FDataSet->Delete();
      } catch (const std::exception& e) {
        Fail(e);
        ok = false;
      }
    }
    if (ok) {
      if (row == FInsertRow) FInsertRow = -1;
      --FRows;
    }
    ClearCache();
    endRemoveRows();
    if (!ok) {
      // The row stays: show the rows as they are.
      beginResetModel();
      Rebuild();
      endResetModel();
      return false;
    }
    Settle(-1);
  }
  return true;
}

bool TDataSetModel::submit() {
  // Only OnRowChange keeps row edits open; with every other strategy there is nothing left to
  // post.
  if (FStrategy != OnRowChange || EditRow() < 0) return true;
  bool ok = true;
  {
    TOwnChange own(FOwnChange);
    try {
      FDataSet->Post();
    } catch (const std::exception& e) {
      Fail(e);
      ok = false;
    }
  }
  // A row still being edited after a failed post is refreshed; otherwise the current record's row
  // is.
  Settle(EditRow() >= 0 ? EditRow() : FDataSet->RecNo() - 1);
  return ok;
}

void TDataSetModel::revert() {
  if (FStrategy != OnRowChange || EditRow() < 0) return;
  // The row is taken before Cancel, which ends the edit and makes EditRow return -1.
  const int row = EditRow();
  {
    TOwnChange own(FOwnChange);
    try {
      FDataSet->Cancel();
    } catch (const std::exception& e) {
      Fail(e);
    }
  }
  Settle(row);
}

void TDataSetModel::setEditStrategy(EditStrategy strategy) {
  if (strategy == FStrategy) return;
  // Manual submit means cached updates; the other strategies write through.
  const bool cached = strategy == OnManualSubmit;
  if (FDataSet && FDataSet->CachedUpdates() != cached) {
    if (FLink->Active()) {
      // The data set switches cached updates only while closed.
      FDataSet->CheckBrowseMode();
      FDataSet->Close();
      FDataSet->SetCachedUpdates(cached);
      FDataSet->Open();
    } else {
      FDataSet->SetCachedUpdates(cached);
    }
  }
  FStrategy = strategy;
}

bool TDataSetModel::submitAll() {
  if (!FDataSet || !FLink->Active()) return false;
  bool ok = true;
  {
    TOwnChange own(FOwnChange);
    try {
      FDataSet->CheckBrowseMode();
      // Pending updates are applied and then committed as their result.
      if (FStrategy == OnManualSubmit && FDataSet->UpdatesPending()) {
        FDataSet->ApplyUpdates();
        FDataSet->CommitUpdates();
      }
    } catch (const std::exception& e) {
      FLastError = QString::fromUtf8(e.what());
      emit errorOccurred(FLastError);
      ok = false;
    }
  }
  Settle(-1);
  // Applying may change stored values, so every cell is refreshed.
  if (FRows > 0 && !FColumns.empty()) emit dataChanged(index(0, 0), index(FRows - 1, columnCount() - 1));
  return ok;
}

void TDataSetModel::revertAll() {
  if (!FDataSet || !FLink->Active()) return;
  beginResetModel();
  {
    TOwnChange own(FOwnChange);
    try {
      if (Editing(*FDataSet)) FDataSet->Cancel();
      // Under manual submit, cached changes not yet applied are discarded as well.
      if (FStrategy == OnManualSubmit) FDataSet->CancelUpdates();
    } catch (const std::exception& e) {
      FLastError = QString::fromUtf8(e.what());
      emit errorOccurred(FLastError);
    }
  }
  Rebuild();
  endResetModel();
}

// ---- fetching and sorting -------------------------------------------------------------------

bool TDataSetModel::canFetchMore(const QModelIndex& parent) const {
  if (parent.isValid() || !FDataSet || !FLink->Active()) return false;
  auto* query = dynamic_cast<TCustomDADataSet*>(FDataSet);
  // Only data-access data sets that are scrollable and not fully fetched can fetch more.
  return query && !query->UniDirectional() && !query->Fetched();
}

void TDataSetModel::fetchMore(const QModelIndex& parent) {
  // A fetch asked while fetched rows are being announced (by a slot of
  // rowsInserted) is dropped: the asker sees those rows first and asks
  // again when it still wants more, so one request never cascades into
  // fetching every row.
  if (FAnnouncing > 0 || !canFetchMore(parent)) return;
  auto* store = dynamic_cast<TMemData*>(&FDataSet->Data());
  if (!store) return;
  {
    TOwnChange own(FOwnChange);
    try {
      store->Fetch(false);
    } catch (const std::exception& e) {
      FLastError = QString::fromUtf8(e.what());
      emit errorOccurred(FLastError);
    }
  }
  const int rows = HeldRows() + (FInsertRow >= 0 ? 1 : 0);
  if (rows == FRows) return;
  // With IndexFieldNames set, the data set is sorted locally, so new rows can land among the old
  // ones.
  if (rows < FRows || !FDataSet->IndexFieldNames().empty()) {
    // Sorted rows take their places among the others.
    beginResetModel();
    Rebuild();
    endResetModel();
    return;
  }
  TOwnChange announcing(FAnnouncing);
  beginInsertRows(QModelIndex(), FRows, rows - 1);
  FRows = rows;
  ClearCache();
  endInsertRows();
}

void TDataSetModel::sort(int column, Qt::SortOrder order) {
  if (!FDataSet || !FLink->Active()) return;
  // A column out of range gives an empty key, which clears the order.
  const TField* f = field(column);
  std::string key = f ? f->FieldName() : std::string();
  const bool descending = order == Qt::DescendingOrder;
  beginResetModel();
  {
    TOwnChange own(FOwnChange);
    try {
      FDataSet->CheckBrowseMode();
      auto* query = dynamic_cast<TCustomDADataSet*>(FDataSet);
      // Server sort passes a quoted field to the query's ORDER BY. The local sort sets
      // IndexFieldNames; for example, column "Name" descending becomes "Name DESC".
      if (FServerSort && query) {
        if (!key.empty()) {
          if (TSQLInfo* info = query->SQLInfo()) key = info->QuoteIfNeed(key);
          if (descending) key += " DESC";
        }
        query->SetOrderBy(key);
        // After the order changes, the query is opened again if it is closed.
        if (!query->Active()) query->Open();
      } else {
        if (!key.empty() && descending) key += " DESC";
        FDataSet->SetIndexFieldNames(key);
      }
    } catch (const std::exception& e) {
      FLastError = QString::fromUtf8(e.what());
      emit errorOccurred(FLastError);
    }
  }
  Rebuild();
  endResetModel();
}

}  // namespace lumo::qt
