/*
 * Gives a data set its shared machinery: opening and closing, binding fields to field definitions,
 * a sliding window of record buffers, navigation, the edit, insert, post and cancel states, and
 * notices to followers. Subclasses supply the Internal* steps, GetRecord and the bookmark calls;
 * this code decides when they run and keeps the window in step with the cursor. FBuffers holds
 * FBufferCount rows plus one spare buffer at index FBufferedCount. Fetches land in that spare
 * buffer and MoveBuffer rotates it into place. Changes reach the data sources and nested data sets
 * through DataEvent, which DisableControls and EnableControls can hold back and replay.
 */
#include <lumokit/dataset/DataSet.h>

#include <algorithm>
#include <cstring>
#include <cstdio>

#include <lumokit/core/Format.h>
#include <lumokit/dataset/DataSource.h>
#include <lumokit/dataset/FieldTypes.h>

namespace lumo {

namespace {

bool IsEditState(TDataSetState s) noexcept { return s == dsEdit || s == dsInsert; }

// Field types a persistent field may be bound to besides its own.
TFieldType BindingFamily(TFieldType t) noexcept {
  // Maps a field type to the type it binds as, so BindFields accepts a definition of a related
  // type. For example, an ftAutoInc definition and an ftInteger field both map to ftInteger and
  // compare equal. Types not listed map to themselves.
  switch (t) {
    case ftFixedChar:
      return ftString;
    case ftFixedWideChar:
      return ftWideString;
    case ftAutoInc:
      return ftInteger;
    case ftFmtMemo:
    case ftOraClob:
      return ftMemo;
    case ftGraphic:
    case ftTypedBinary:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftOraBlob:
      return ftBlob;
    case ftOraTimeStamp:
      return ftTimeStamp;
    default:
      return t;
  }
}

// A function-local static, made on first use and shared by every data set in the process; an empty
// function means no hook.
std::function<void(std::exception_ptr)>& ExceptionHook() {
  static std::function<void(std::exception_ptr)> hook;
  return hook;
}

}  // namespace

// Passing an empty function turns the hook off, since both callers test it before calling.
void SetHandleExceptionHook(std::function<void(std::exception_ptr)> hook) { ExceptionHook() = std::move(hook); }

// False tells the caller that no hook took the error, so it must deal with it itself.
bool CallHandleExceptionHook(std::exception_ptr error) {
  if (!ExceptionHook()) return false;
  ExceptionHook()(std::move(error));
  return true;
}

TDataSet::TDataSet() : FFieldDefs(this) {}

// FBuffers only points into FBufferBlocks, so it is emptied before the blocks are freed; the
// blocks are dropped here without FreeRecordBuffer.
TDataSet::~TDataSet() {
  // A subclass closes in its own destructor; what is left here is memory.
  FBuffers.clear();
  FBufferBlocks.clear();
  FBufferBlockSizes.clear();
  FTempBuffer.reset();
  FSpareBlocks.clear();
  // Each data source is told so it stops using this object.
  for (TDataSource* s : FDataSources)
    if (s) s->DataSetDestroyed();
  FDataSources.clear();
  // Each nested data set's link to its field is cut on both sides, so neither keeps a pointer back
  // into this object.
  for (TDataSet* nested : FNestedDataSets) {
    nested->FDataSetField->FNestedDataSet = nullptr;
    nested->FDataSetField = nullptr;
  }
  FNestedDataSets.clear();
  // Removes this data set from its parent's FNestedDataSets list.
  SetDataSetField(nullptr);
  FFields.Clear();
}

// ---- opening and closing ------------------------------------------------------------

void TDataSet::SetActive(bool value) {
  if (Active() == value) return;
  if (value) {
    Fire(BeforeOpen);
    FInternalOpenComplete = false;
    // If the open fails, the data set is set back to inactive and its cursor closed before the
    // error is rethrown, so it is never left half open.
    try {
      OpenCursor(false);
    } catch (...) {
      SetState(dsInactive);
      CloseCursor();
      throw;
    }
    OpenCursorComplete();
  } else {
    // While the component is being destroyed, BeforeClose and AfterClose are not fired.
    const bool destroying = HasState(csDestroying);
    if (!destroying) Fire(BeforeClose);
    // The state goes to dsInactive first, so followers hear of the close before the buffers are
    // freed.
    SetState(dsInactive);
    CloseCursor();
    if (!destroying) Fire(AfterClose);
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  // An info query only reads the field definitions; it opens no cursor and makes no buffers.
  if (infoQuery)
    InternalInitFieldDefs();
  else
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
  InternalOpen();
  // The flag is set only after InternalOpen succeeds, because UpdateBufferCount returns early
  // without it and so builds no window for a failed open.
  FInternalOpenComplete = true;
  UpdateBufferCount();
  FBOF = true;
}

void TDataSet::OpenCursorComplete() {
  SetState(dsBrowse);
  DoAfterOpen();
  // AfterScroll fires only when there is a row to be on.
  if (!IsEmpty()) Fire(AfterScroll);
}

void TDataSet::CloseCursor() {
  FCalcBuffer = nullptr;
  // The window is emptied and its buffers freed before InternalClose. InternalClose runs when the
  // open completed or the cursor still reports itself open, so an open that failed partway through
  // is still closed.
  ClearBuffers();
  FBufferCount = 0;
  ResizeBufferList(0);
  const bool wasOpen = FInternalOpenComplete;
  FInternalOpenComplete = false;
  if (wasOpen || IsCursorOpen()) InternalClose();
}

void TDataSet::DoAfterOpen() { Fire(AfterOpen); }

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset");
}

void TDataSet::SetState(TDataSetState value) {
  // Setting the same state does nothing. Any real change clears FModified and sends deUpdateState.
  if (FState == value) return;
  FState = value;
  FModified = false;
  DataEvent(deUpdateState);
}

// ---- fields ------------------------------------------------------------------------------

TField& TDataSet::AddField(std::unique_ptr<TField> field) {
  // Fields can be added only while the data set is closed. A field already owned by another data
  // set raises. The children of an object field are given this data set as well.
  CheckInactive();
  if (!field) throw EArgumentError("Field cannot be nil");
  if (field->FDataSet && field->FDataSet != this) DatabaseError("Wrong DataSet");
  field->FDataSet = this;
  if (TObjectField* obj = field->AsObjectField())
    for (const auto& child : obj->Fields()) child->FDataSet = this;
  TField& f = FFields.Add(std::move(field));
  DataEvent(deFieldListChange);
  return f;
}

std::unique_ptr<TField> TDataSet::GetFieldClass(TFieldType type) { return DefaultFieldClass(type); }

// Makes one field per field definition and hides those flagged faHiddenCol. FDefaultFields records
// whether the list holds any field afterwards.
void TDataSet::CreateFields() {
  for (const auto& def : FFieldDefs) {
    TField& f = def->CreateField(*this);
    if (def->Attributes().Contains(faHiddenCol)) f.SetVisible(false);
  }
  FDefaultFields = FFields.Count() > 0;
}

void TDataSet::DestroyFields() {
  FFields.Clear();
  FDefaultFields = false;
}

void TDataSet::BindFields(bool binding) {
  // The calculated area is laid out again from zero on every call, binding or not.
  FCalcFieldsSize = 0;
  FHasCalcFields = false;
  for (const auto& f : FFields) {
    if (!binding) {
      // Unbinding only clears the field numbers of data and internal calculated fields; other
      // fields keep theirs.
      if (f->FFieldKind == fkData || f->FFieldKind == fkInternalCalc) f->FFieldNo = 0;
      continue;
    }
    if (f->FFieldKind == fkData || f->FFieldKind == fkInternalCalc) {
      TFieldDef* def = FFieldDefs.Find(f->FieldName());
      if (!def) DatabaseError(Format("Field '%s' not found", {f->DisplayName()}));
      // The types are compared through BindingFamily, so related types bind to each other; any
      // other difference raises with both type names.
      if (BindingFamily(def->DataType()) != BindingFamily(f->DataType()))
        DatabaseError(Format("Type mismatch for field '%s', expecting: %s actual: %s",
                             {f->DisplayName(), FieldTypeName(f->DataType()), FieldTypeName(def->DataType())}));
      f->FFieldNo = def->FieldNo();
      if (TObjectField* obj = f->AsObjectField(); obj && def->HasChildDefs()) {
        for (const auto& child : obj->Fields()) {
          TFieldDef* cd = def->ChildDefs().Find(child->FieldName());
          // A child field that has no matching child definition gets FieldNo 0.
          child->FFieldNo = cd ? cd->FieldNo() : 0;
        }
      }
    } else {
      if (f->FFieldKind == fkLookup &&
          (!f->LookupDataSet() || f->KeyFields().empty() || f->LookupKeyFields().empty() ||
           f->LookupResultField().empty()))
        DatabaseError(Format("Lookup information for field '%s' is incomplete", {f->DisplayName()}));
      // Calculated and lookup fields get FieldNo -1 and a slot in the calculated area. Each slot
      // takes DataSize() + 1 bytes. For example, fields with DataSize 4 and 8 get offsets 0 and 5,
      // and FCalcFieldsSize becomes 14.
      f->FFieldNo = -1;
      f->FOffset = FCalcFieldsSize;
      FCalcFieldsSize += f->DataSize() + 1;
      FHasCalcFields = true;
    }
  }
}

void TDataSet::CheckRequiredFields() {
  // Only the first required, writable data field that is null is reported; it gets focus before
  // the error is raised.
  for (const auto& f : FFields) {
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      f->FocusControl();
      DatabaseError(Format("Field '%s' must have a value", {f->DisplayName()}));
    }
  }
}

std::vector<TField*> TDataSet::GetFieldList(std::string_view names) const {
  std::vector<TField*> out;
  // FieldByName raises on any unknown name, so the list is all or nothing.
  for (const std::string& n : SplitFieldNames(names)) out.push_back(&FieldByName(n));
  return out;
}

Variant TDataSet::FieldValues(std::string_view names) const {
  const std::vector<TField*> fields = GetFieldList(names);
  // One name gives the bare value and several names give an array in name order, so three names
  // give a three-element array.
  if (fields.size() == 1) return fields[0]->Value();
  Variant::Array values;
  values.reserve(fields.size());
  for (TField* f : fields) values.push_back(f->Value());
  return Variant::FromArray(std::move(values));
}

void TDataSet::SetFieldValues(std::string_view names, const Variant& value) {
  const std::vector<TField*> fields = GetFieldList(names);
  // A single field given a value that is not an array is set directly. Otherwise the value is read
  // as an array: a field beyond its end is set to Null and extra elements are ignored. For
  // example, three fields and a two-element array leave the third field Null. A single field given
  // an array takes element 0.
  if (fields.size() == 1 && !value.IsArray()) {
    fields[0]->SetValue(value);
    return;
  }
  const Variant::Array& values = value.AsArray();
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i]->SetValue(i < values.size() ? values[i] : Variant::Null());
}

Variant TDataSet::GetStateFieldValue(TDataSetState state, const TField& field) {
  // Reads the field while the data set is switched to `state` for the call.
  return WithTempState(state, [&] { return field.Value(); });
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField& field, const Variant& value) {
  WithTempState(state, [&] { field.SetValue(value); });
}

// ---- calculated and lookup fields -----------------------------------------------------

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (!FHasCalcFields) return;
  // Runs in the dsCalcFields state with FCalcBuffer set to the buffer being calculated.
  // CloseCursor resets FCalcBuffer to null.
  WithTempState(dsCalcFields, [&] {
    FCalcBuffer = buffer;
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  });
}

// Does nothing here; subclasses override it to clear their calculated slots.
void TDataSet::ClearCalcFields(TRecordBuffer) {}

void TDataSet::CalculateFields(TRecordBuffer) {
  // Lookup values are filled in first, so an OnCalcFields handler can already read them.
  for (const auto& f : FFields)
    if (f->FieldKind() == fkLookup) CalculateLookupValue(*f);
  Fire(OnCalcFields);
}

void TDataSet::CalculateLookupValue(TField& field) {
  TDataSet* lookup = field.LookupDataSet();
  // With no lookup data set, or a closed one, the field keeps whatever value it already had.
  if (!lookup || !lookup->Active()) return;
  Variant keys = FieldValues(field.KeyFields());
  field.SetValue(lookup->Lookup(field.LookupKeyFields(), keys, field.LookupResultField()));
}

// ---- the buffer window --------------------------------------------------------------------

TDataSet::TRecordBufferPtr TDataSet::NewBuffer(std::size_t& size) {
  // The size is at least 1 even when RecordBufferSize() is 0. A spare block is reused only if its
  // size matches, and it is zeroed first. When the size differs, the spare blocks are discarded
  // and a fresh zeroed block is made.
  size = std::max<std::size_t>(RecordBufferSize(), 1);
  TRecordBufferPtr p;
  if (!FSpareBlocks.empty() && FSpareSize == size) {
    p = std::move(FSpareBlocks.back());
    FSpareBlocks.pop_back();
    std::memset(p.get(), 0, size);
  } else {
    FSpareBlocks.clear();
    p = std::make_unique<std::uint8_t[]>(size);
  }
  AllocRecordBuffer(p.get());
  return p;
}

// At most kMaxSpareBuffers blocks are kept, all of one size. A block of a new size discards the
// pool and makes that size the kept one.
void TDataSet::KeepSpare(TRecordBufferPtr block, std::size_t size) noexcept {
  if (!block || FSpareBlocks.size() >= kMaxSpareBuffers) return;
  if (FSpareSize != size) {
    FSpareBlocks.clear();
    FSpareSize = size;
  }
  try {
    FSpareBlocks.push_back(std::move(block));
  } catch (...) {
    // Without room to keep it the buffer is freed: nothing is lost.
  }
}

void TDataSet::ResizeBufferList(int count) {
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  // Every buffer is one of the blocks, so on close all blocks go to the spare pool at once, with
  // no search per buffer. The temporary buffer is freed through FreeRecordBuffer and kept as a
  // spare too.
  if (n == 0) {
    // Closing: every buffer goes, and every block with it (each buffer is
    // one of the blocks), without looking each one up.
    while (!FBuffers.empty()) {
      FreeRecordBuffer(FBuffers.back());
      FBuffers.pop_back();
    }
    for (std::size_t i = 0; i < FBufferBlocks.size(); ++i) KeepSpare(std::move(FBufferBlocks[i]), FBufferBlockSizes[i]);
    FBufferBlocks.clear();
    FBufferBlockSizes.clear();
    if (FTempBuffer) FreeRecordBuffer(FTempBuffer.get());
    KeepSpare(std::move(FTempBuffer), FTempBufferSize);
    FTempBuffer.reset();
    return;
  }
  // MoveBuffer reorders FBuffers, so a freed buffer's block is found by its address.
  while (FBuffers.size() > n) {
    TRecordBuffer last = FBuffers.back();
    FreeRecordBuffer(last);
    FBuffers.pop_back();
    const auto it = std::find_if(FBufferBlocks.begin(), FBufferBlocks.end(),
                                 [last](const TRecordBufferPtr& b) { return b.get() == last; });
    if (it != FBufferBlocks.end()) {
      const auto i = static_cast<std::size_t>(it - FBufferBlocks.begin());
      KeepSpare(std::move(*it), FBufferBlockSizes[i]);
      FBufferBlocks.erase(it);
      FBufferBlockSizes.erase(FBufferBlockSizes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (FBuffers.size() < n) {
    // Room first: once a block is made, nothing can fail before it is listed.
    const std::size_t blocks = FBufferBlocks.size() + (n - FBuffers.size());
    FBufferBlocks.reserve(blocks);
    FBufferBlockSizes.reserve(blocks);
    FBuffers.reserve(n);
    while (FBuffers.size() < n) {
      std::size_t size = 0;
      TRecordBufferPtr block = NewBuffer(size);
      FBufferBlocks.push_back(std::move(block));
      FBufferBlockSizes.push_back(size);
      FBuffers.push_back(FBufferBlocks.back().get());
    }
  }
  // The temporary buffer is made once and lives until the list shrinks to zero.
  if (!FTempBuffer) FTempBuffer = NewBuffer(FTempBufferSize);
}

void TDataSet::UpdateBufferCount() {
  if (!FInternalOpenComplete) return;
  // The window is the largest buffer count any link asks for, and at least 1. For example, links
  // asking for 1 and 10 give 10 rows, so 11 buffers.
  int n = 1;
  for (TDataSource* s : FDataSources)
    if (s)
      for (TDataLink* l : s->FDataLinks)
        if (l) n = std::max(n, l->FBufferCount);
  SetBufferCount(n);
}

void TDataSet::SetBufferCount(int value) {
  if (value == FBufferCount) return;
  if (value < FBufferCount && FBufferedCount > 0) {
    // Keep the active row inside the smaller window.
    const int drop = std::max(0, FActiveRecord - value + 1);
    if (drop > 0) {
      std::rotate(FBuffers.begin(), FBuffers.begin() + drop, FBuffers.end());
      FActiveRecord -= drop;
      FBufferedCount -= drop;
    }
    FBufferedCount = std::min(FBufferedCount, value);
    CursorPosChanged();
  }
  // One more buffer than rows, for the spare slot that fetches land in.
  ResizeBufferList(value + 1);
  FBufferCount = value;
  if (!HasState(csDestroying)) {
    // Fills below the rows first, then above them if the window still has room.
    GetNextRecords();
    if (FBufferedCount > 0 && FBufferedCount < FBufferCount) GetPriorRecords();
  }
}

// Moves the buffer at `from` to `to` and shifts the ones between by one place. For example, from 0
// to 3 turns [a,b,c,d,e] into [b,c,d,a,e], and from 3 to 0 turns it into [d,a,b,c,e].
void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  if (from - to == 1 || to - from == 1) {
    std::swap(FBuffers[static_cast<std::size_t>(from)], FBuffers[static_cast<std::size_t>(to)]);
    return;
  }
  auto b = FBuffers.begin();
  if (from < to)
    std::rotate(b + from, b + from + 1, b + to + 1);
  else
    std::rotate(b + to, b + from, b + from + 1);
}

void TDataSet::ActivateBuffers() noexcept {
  FBufferedCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

// FCurrentRecord -1 matches no buffer index, so the next SetCurrentRecord always moves the cursor.
void TDataSet::ClearBuffers() noexcept {
  FBufferedCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

void TDataSet::SetCurrentRecord(int index) {
  if (FCurrentRecord == index) return;
  TRecordBuffer buffer = Buffer(index);
  // Puts the cursor on the buffer's row by its flag: an existing or inserted row is sought
  // directly, and bfBOF or bfEOF goes to the first or last row. Any other flag leaves the cursor
  // where it is, though the index is still recorded.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  if (FBufferedCount > 0) SetCurrentRecord(FActiveRecord);
}

inline bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (FBufferedCount > 0) {
    // The next row is read relative to the last buffered row, so the cursor is moved there first.
    if (FCurrentRecord != FBufferedCount - 1) SetCurrentRecord(FBufferedCount - 1);
    // When that last row is the active row of an insert and its flag is bfCurrent, the row at the
    // cursor is fetched with gmCurrent instead of the row after it.
    if (FState == dsInsert && FCurrentRecord == FActiveRecord && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  // The fetch lands in the spare buffer at index FBufferedCount.
  if (GetRecord(FBuffers[static_cast<std::size_t>(FBufferedCount)], mode, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FBufferedCount == 0) {
    ActivateBuffers();
  } else if (FBufferedCount < FBufferCount) {
    ++FBufferedCount;
  } else if (FBufferedCount == 1) {
    // A window of one row: the spare buffer and the row trade places.
    std::swap(FBuffers[0], FBuffers[1]);
  } else {
    // The window is full, so the oldest row moves into the spare slot and the new row becomes the
    // last one. For example, [r0,r1,r2,new] becomes [r1,r2,new,r0].
    MoveBuffer(0, FBufferedCount);
  }
  FCurrentRecord = FBufferedCount - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  // The prior row is read relative to the first buffered row.
  if (FBufferedCount > 0 && FCurrentRecord != 0) SetCurrentRecord(0);
  if (GetRecord(FBuffers[static_cast<std::size_t>(FBufferedCount)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FBufferedCount == 0) {
    ActivateBuffers();
  } else {
    // The new row goes to the front. If the window has room, the count and the active index both
    // grow, so the active index keeps its row. If the window is full, the last row's buffer
    // becomes the spare.
    MoveBuffer(FBufferedCount, 0);
    if (FBufferedCount < FBufferCount) {
      ++FBufferedCount;
      ++FActiveRecord;
    }
  }
  FCurrentRecord = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int n = 0;
  while (FBufferedCount < FBufferCount && GetNextRecord()) ++n;
  return n;
}

int TDataSet::GetPriorRecords() {
  int n = 0;
  while (FBufferedCount < FBufferCount && GetPriorRecord()) ++n;
  return n;
}

// ---- navigation -------------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  // Empties the window, and InternalFirst puts the cursor at the start, so the first GetNextRecord
  // fetches row one.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    FBOF = true;
    DataEvent(deDataSetChange);
    throw;
  }
  // FBOF is set after the fetch because ActivateBuffers clears it. Followers hear deDataSetChange
  // even when the fetch fails.
  FBOF = true;
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll);
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    FEOF = true;
    DataEvent(deDataSetChange);
    throw;
  }
  FEOF = true;
  DataEvent(deDataSetChange);
  Fire(AfterScroll);
}

int TDataSet::MoveBy(int distance) {
  if (distance == 1) {
    // When StepOn gives a non-negative result, that result is returned and nothing below runs.
    const int stepped = StepOn();
    if (stepped >= 0) return stepped;
  }
  // Browsing with nobody following leaves browse mode nothing to check.
  if (FState != dsBrowse || HasFollowers()) CheckBrowseMode();
  Fire(BeforeScroll);
  // The step of a walk: one row on from the last row of the window, with
  // nobody to tell how the window scrolled.
  if (distance != 1 || FEOF || FActiveRecord != FBufferedCount - 1 || HasFollowers()) return MoveRows(distance);
  FBOF = false;
  const bool moved = GetNextRecord();
  if (!moved) FEOF = true;
  Fire(AfterScroll);
  return moved ? 1 : 0;
}

int TDataSet::MoveRows(int distance) {
  int moved = 0;
  // No move is made when the data set is already at the end it is moving toward.
  if ((distance > 0 && !FEOF) || (distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    const int oldCount = FBufferedCount;
    // Counts how far the window scrolled. Each fetch into a full window counts -1 going forward
    // and +1 going back. For example, two rows fetched forward into a full window give -2.
    int scroll = 0;
    auto notify = [&] {
      if (!HasFollowers()) return;
      // A changed row count sends deDataSetChange; otherwise followers get deDataSetScroll with
      // the scroll count.
      if (FBufferedCount != oldCount)
        DataEvent(deDataSetChange);
      else
        DataEvent(deDataSetScroll, nullptr, scroll);
    };
    try {
      while (distance > 0) {
        if (FActiveRecord < FBufferedCount - 1) {
          ++FActiveRecord;
        } else {
          const int shift = FBufferedCount < FBufferCount ? 0 : 1;
          if (!GetNextRecord()) {
            FEOF = true;
            break;
          }
          scroll -= shift;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else {
          const int shift = FBufferedCount < FBufferCount ? 0 : 1;
          if (!GetPriorRecord()) {
            FBOF = true;
            break;
          }
          scroll += shift;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      // Followers are told about the rows moved so far even when a fetch throws.
      notify();
      throw;
    }
    notify();
    Fire(AfterScroll);
  }
  // The result is negative for a backward move.
  return moved;
}

// The base finds nothing. The first argument is true for FindFirst and FindLast, and the second is
// true for FindFirst and FindNext.
bool TDataSet::FindRecord(bool, bool) { return false; }

bool TDataSet::FindFirst() {
  const bool found = FindRecord(true, true);
  FFound = found;
  return found;
}

bool TDataSet::FindLast() {
  const bool found = FindRecord(true, false);
  FFound = found;
  return found;
}

bool TDataSet::FindNext() {
  const bool found = FindRecord(false, true);
  FFound = found;
  return found;
}

bool TDataSet::FindPrior() {
  const bool found = FindRecord(false, false);
  FFound = found;
  return found;
}

TBookmark TDataSet::GetBookmark() {
  // No bookmark is given when the data set is closed or empty, when FBookmarkSize is not positive,
  // or when the active row is not bfCurrent, such as an inserted row.
  if (!Active() || IsEmpty() || FBookmarkSize <= 0 || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return {};
  TBookmark b(static_cast<std::size_t>(FBookmarkSize));
  GetBookmarkData(ActiveBuffer(), b.data());
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  // An empty bookmark is ignored, but one of the wrong size raises.
  if (bookmark.size() != static_cast<std::size_t>(FBookmarkSize)) DatabaseError("Invalid bookmark");
  CheckBrowseMode();
  Fire(BeforeScroll);
  InternalGotoBookmark(bookmark.data());
  Resync(TResyncMode{rmExact, rmCenter});
  Fire(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

void TDataSet::Resync(TResyncMode mode) {
  // Re-reads the cursor row into the spare buffer. With rmExact, a missing row raises. Otherwise
  // it tries the current row, then the next, then the prior, and empties the window when none is
  // found.
  TRecordBuffer spare = Buffer(FBufferedCount);
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError("Record not found");
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange);
    return;
  }
  // Sets how many rows to fetch above the found row. With rmCenter it is (FBufferCount - 1) / 2,
  // so 4 rows for a 10-row window; otherwise the active row keeps its old index.
  int count = mode.Contains(rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
  MoveBuffer(FBufferedCount, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange);
    throw;
  }
  DataEvent(deDataSetChange);
}

// ---- editing ------------------------------------------------------------------------------------

void TDataSet::CheckCanModify() {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
}

void TDataSet::CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& onError) {
  // Repeats the operation until it succeeds. A handler that leaves daFail rethrows the error, and
  // daAbort calls Abort; any other action tries again. Only EDatabaseError reaches the handler,
  // and the cursor is realigned before each try.
  for (;;) {
    try {
      UpdateCursorPos();
      (this->*operation)();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (onError) onError(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
    }
  }
}

void TDataSet::UpdateRecord() {
  // Raises outside edit, insert and set-key. Otherwise followers get deUpdateRecord.
  if (!IsEditState(FState) && FState != dsSetKey) DatabaseError("Dataset not in edit or insert mode");
  DataEvent(deUpdateRecord);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (HasFollowers()) DataEvent(deCheckBrowseMode);
  switch (FState) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      // A pending edit is posted only if a field was changed; otherwise it is cancelled.
      if (FModified)
        Post();
      else
        Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::Edit() {
  if (IsEditState(FState)) return;
  // With no row to edit, Edit starts an insert instead.
  if (FBufferedCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit);
  CheckOperation(&TDataSet::InternalEdit, OnEditError);
  // The calculated fields are computed again before the state changes to dsEdit.
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange);
  Fire(AfterEdit);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert);
  Fire(BeforeScroll);
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Values set in OnNewRecord mark the row modified through deFieldChange. Clearing FModified here
  // makes a later CheckBrowseMode cancel, not post, if nothing else changes.
  FModified = false;
  DataEvent(deDataSetChange);
  Fire(AfterInsert);
  Fire(AfterScroll);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before the window is changed, while the active buffer still holds the current row.
  const TBookmark current = GetBookmark();
  // Moves the spare buffer to the active position and pushes the rows below it down one place.
  MoveBuffer(FBufferedCount, FActiveRecord);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  // In an empty window the new row is flagged bfBOF. Otherwise it takes the current row's bookmark
  // data.
  if (FBufferedCount == 0)
    SetBookmarkFlag(buffer, bfBOF);
  else if (!current.empty())
    SetBookmarkData(buffer, current.data());
  // The count grows only when the window has room; in a full window the last row falls into the
  // spare slot.
  if (FBufferedCount < FBufferCount) ++FBufferedCount;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = Buffer(0);
  InitRecord(buffer);
  // The new row is flagged bfEOF in buffer 0.
  SetBookmarkFlag(buffer, bfEOF);
  FBufferedCount = 1;
  FBOF = false;
  // Each prior fetch happens while the window has room, so FActiveRecord rises with it and stays
  // on the new row. For example, with 3 buffers it ends at index 2.
  GetPriorRecords();
  InternalLast();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  // Callers may set a different flag afterward, as Insert and Append do.
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

// By default a post only checks the required fields.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::Post() {
  UpdateRecord();
  // In set-key mode, a post just returns to browse.
  if (!IsEditState(FState)) {
    if (FState == dsSetKey) SetState(dsBrowse);
    return;
  }
  DataEvent(deCheckBrowseMode);
  Fire(BeforePost);
  CheckOperation(&TDataSet::InternalPost, OnPostError);
  SetState(dsBrowse);
  Resync({});
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  // Cancelling set-key mode goes straight back to browse, with no events.
  if (FState == dsSetKey) {
    SetState(dsBrowse);
    return;
  }
  if (!IsEditState(FState)) return;
  DataEvent(deCheckBrowseMode);
  Fire(BeforeCancel);
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting an unsaved row cancels it.
  if (FState == dsInsert || FState == dsSetKey) {
    Cancel();
    return;
  }
  if (FBufferedCount == 0) DatabaseError("Cannot perform this operation on an empty dataset");
  DataEvent(deCheckBrowseMode);
  Fire(BeforeDelete);
  Fire(BeforeScroll);
  CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
  SetState(dsBrowse);
  Resync({});
  Fire(AfterDelete);
  Fire(AfterScroll);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh);
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  Fire(AfterRefresh);
}

void TDataSet::AddRecord(const std::vector<Variant>& values, bool append) {
  BeginInsertAppend();
  // An insert goes at the cursor row, so the cursor is realigned first; an append does not need
  // that.
  if (!append) UpdateCursorPos();
  DisableControls();
  // Restores the controls on every way out, including a throw.
  struct TEnable {
    TDataSet& DS;
    ~TEnable() { DS.EnableControls(); }
  } enable{*this};
  MoveBuffer(FBufferedCount, FActiveRecord);
  try {
    TRecordBuffer buffer = ActiveBuffer();
    InitRecord(buffer);
    // The state is assigned directly, not through SetState, so no deUpdateState is sent and
    // followers never see the dsInsert.
    FState = dsInsert;
    try {
      DoOnNewRecord();
      // Values are applied by position in the field list. Empty values are skipped, and values
      // beyond the field count are ignored.
      for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(FFields.Count()); ++i)
        if (!values[i].IsEmpty()) FFields[static_cast<int>(i)].SetValue(values[i]);
      Fire(BeforePost);
      InternalAddRecord(buffer, append);
    } catch (...) {
      FState = dsBrowse;
      FModified = false;
      throw;
    }
    FState = dsBrowse;
    FModified = false;
  } catch (...) {
    // Undoes the earlier MoveBuffer, putting the buffer back in the spare slot.
    MoveBuffer(FActiveRecord, FBufferedCount);
    throw;
  }
  Resync({});
  Fire(AfterPost);
}

void TDataSet::InsertRecord(const std::vector<Variant>& values) { AddRecord(values, false); }

void TDataSet::AppendRecord(const std::vector<Variant>& values) { AddRecord(values, true); }

void TDataSet::ClearFields() {
  if (!IsEditState(FState)) DatabaseError("Dataset not in edit or insert mode");
  for (const auto& f : FFields)
    if (f->FieldKind() == fkData && !f->ReadOnly()) f->Clear();
}

void TDataSet::InternalHandleException() {
  // Works only inside a catch handler; with no current exception it does nothing.
  std::exception_ptr error = std::current_exception();
  if (!error) return;
  if (ExceptionHook()) {
    ExceptionHook()(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

// ---- filtering and searching ----------------------------------------------------------------

void TDataSet::SetFilterText(const std::string& value) {
  // A pending edit is posted or cancelled before the filter changes. The setters only store the
  // value; nothing here filters again.
  if (FFiltered && Active()) CheckBrowseMode();
  FFilterText = value;
}

void TDataSet::SetFiltered(bool value) {
  // Unlike the other filter setters, this checks browse mode whenever the data set is active,
  // filtered or not.
  if (Active()) CheckBrowseMode();
  FFiltered = value;
}

void TDataSet::SetFilterOptions(TFilterOptions value) {
  if (FFiltered && Active()) CheckBrowseMode();
  FFilterOptions = value;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  if (FFiltered && Active()) CheckBrowseMode();
  FOnFilterRecord = std::move(value);
}

// The base raises "Operation not supported"; providers override it.
bool TDataSet::Locate(std::string_view, const Variant&, TLocateOptions) { DatabaseError("Operation not supported"); }

Variant TDataSet::Lookup(std::string_view, const Variant&, std::string_view) {
  DatabaseError("Operation not supported");
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField&, TBlobStreamMode) {
  DatabaseError("Operation not supported");
}

// ---- notifications ----------------------------------------------------------------------------

void TDataSet::DataEvent(TDataEvent event, TField* field, int distance) {
  // Nothing follows this data set: only a field change has work to do here.
  if (event != deFieldChange && FDataSources.empty() && FNestedDataSets.empty()) {
    if (FDisableCount > 0 && ((event == deUpdateState && FState == dsInactive) || event == deLayoutChange))
      FEnableEvent = deLayoutChange;
    return;
  }
  bool notifyDetails = false;
  switch (event) {
    case deFieldChange:
      if (field) {
        // Data and internal calculated fields mark the row modified. Data fields also recalculate
        // the calculated fields, except in set-key mode or when FAutoCalcFields is off. This part
        // runs even while controls are disabled.
        if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) FModified = true;
        if (FState != dsSetKey && FAutoCalcFields && field->FieldKind() == fkData) GetCalcFields(ActiveBuffer());
        if (field->OnChange) field->OnChange(*field);
      }
      break;
    case deDataSetChange:
    case deDataSetScroll:
      notifyDetails = true;
      break;
    default:
      break;
  }
  if (FDisableCount == 0) {
    // Counts nested notices. RemoveDataSource only nulls entries while one runs, which keeps the
    // index loop valid; the nulls are erased when the outermost notice ends.
    struct TScope {
      TDataSet& DS;
      explicit TScope(TDataSet& ds) : DS(ds) { ++DS.FNotifying; }
      ~TScope() {
        if (--DS.FNotifying == 0 && DS.FSourcesRemoved) {
          std::erase(DS.FDataSources, nullptr);
          DS.FSourcesRemoved = false;
        }
      }
    } scope(*this);
    for (std::size_t i = 0; i < FDataSources.size(); ++i)
      if (TDataSource* s = FDataSources[i]) s->DataEvent(event, field, distance);
    if (notifyDetails) {
      // Copied because a nested data set's handler may change the list.
      const std::vector<TDataSet*> nested = FNestedDataSets;
      for (TDataSet* ds : nested)
        if (ds->Active()) ds->DataEvent(deParentScroll);
    }
  } else if ((event == deUpdateState && FState == dsInactive) || event == deLayoutChange) {
    // While controls are disabled, a close or a layout change upgrades the event to replay.
    FEnableEvent = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  // Calls nest. The first call remembers the state and makes deDataSetChange the default event to
  // replay.
  if (FDisableCount == 0) {
    FDisableState = FState;
    FEnableEvent = deDataSetChange;
  }
  ++FDisableCount;
}

void TDataSet::EnableControls() {
  if (FDisableCount == 0) return;
  // Extra calls are ignored. Only the last one sends notices: first any state change, then the
  // held event, and the event only when the data set was open both before and now.
  if (--FDisableCount > 0) return;
  if (FDisableState != FState) DataEvent(deUpdateState);
  if (FDisableState != dsInactive && FState != dsInactive) DataEvent(FEnableEvent);
}

void TDataSet::AddDataSource(TDataSource& source) {
  FDataSources.push_back(&source);
  // The window may grow to the new source's links.
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource& source) noexcept {
  for (TDataSource*& s : FDataSources)
    if (s == &source) s = nullptr;
  // While a notice is being sent, the entry stays as null until it ends.
  if (FNotifying > 0)
    FSourcesRemoved = true;
  else
    std::erase(FDataSources, nullptr);
}

// ---- master/detail and nesting ----------------------------------------------------------------

bool TDataSet::IsLinkedTo(TDataSource* source) {
  // A chain longer than this cannot be acyclic in practice; treat it as linked.
  constexpr int kMaxDepth = 1000;
  // Walks up the master chain: the source's data set, then its nesting parents, then that data
  // set's own source. Reaching this data set means linking would form a cycle.
  for (int depth = 0; source; ++depth) {
    if (depth >= kMaxDepth) return true;
    TDataSet* ds = source->DataSet();
    if (!ds) return false;
    if (ds == this) return true;
    while (ds->DataSetField() && ds->ParentDataSet()) {
      ds = ds->ParentDataSet();
      if (ds == this) return true;
    }
    source = ds->GetDataSource();
  }
  return false;
}

TDataSet* TDataSet::ParentDataSet() const noexcept { return FDataSetField ? FDataSetField->DataSet() : nullptr; }

void TDataSet::SetDataSetField(TDataSetField* value) {
  if (FDataSetField == value) return;
  // The old link is undone on both sides.
  if (FDataSetField) {
    if (TDataSet* parent = FDataSetField->DataSet()) std::erase(parent->FNestedDataSets, this);
    FDataSetField->FNestedDataSet = nullptr;
  }
  FDataSetField = value;
  if (value) {
    // A field holds at most one nested data set, so any current holder is detached first.
    if (value->FNestedDataSet) value->FNestedDataSet->SetDataSetField(nullptr);
    value->FNestedDataSet = this;
    if (TDataSet* parent = value->DataSet()) parent->FNestedDataSets.push_back(this);
  }
}

}  // namespace lumo
