/*
 * Keeps an in-memory data set over a record store (TData, a TMemData by default) and turns the
 * framework's record buffers, field reads and writes, edits, cached updates, filters, searches and
 * local master/detail links into calls on that store. Each window buffer holds the store's row
 * image, then an optional calculated area, then the framework's calculated area, then an aligned
 * TRecInfo and TRecBookmark at offsets that SetBufferLayout fixes when the data set opens. Store
 * events (append, delete, update, apply, cache changes) come back through callbacks installed in
 * SetIRecordSet and reach a TDataSetUpdater that the TDataSetService creates on first use. When
 * the store has complex values, buffers hold references to them, and the RefComplexFields flag in
 * the record info lets ReleaseBuffer and FreeRefBuffers drop those references before any refetch.
 * Searches move the store's cursor, put it back when they miss, and then resync the window.
 */
#include <lumokit/dataset/MemDS.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <lumokit/core/Bcd.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/Streams.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/dataset/MemDSBlobStream.h>
#include <lumokit/dataset/MemDSXml.h>

namespace lumo {

// When set, DoAfterOpen sends a deDataSetChange event after the base after-open handling.
bool SendDataSetChangeEventAfterOpen = true;
// When set, a uaFail answer from OnUpdateRecord does not raise and is returned as the record's
// action instead.
bool DoNotRaiseExcetionOnUaFail = false;
// When set, a default expression wrapped in single quotes is assigned with its quotes as written.
bool DefaultExpressionOldBehavior = false;
// When set, LocateEx never centres the found row in the window.
bool LocateExOldBehavior = false;
// When set, a detail still follows master field changes while the master is inserting, and an
// active but empty master no longer hides every detail row.
bool RefreshParamsOnInsert = false;

namespace {

// Rounds up to a multiple of alignment, which must be nonzero; e.g. value 13 and alignment 8 give
// (13 + 7) / 8 * 8 = 16, and 16 stays 16.
constexpr std::size_t AlignUp(std::size_t value, std::size_t alignment) noexcept {
  return (value + alignment - 1) / alignment * alignment;
}

bool IsEditState(TDataSetState s) noexcept { return s == dsEdit || s == dsInsert; }

// Maps the store's item status to the framework's update status; isUnmodified and any status not
// named below read as unmodified.
TUpdateStatus StatusOf(TItemStatus status) noexcept {
  switch (status) {
    case isUpdated:
      return usModified;
    case isAppended:
      return usInserted;
    case isDeleted:
      return usDeleted;
    default:
      return usUnmodified;
  }
}

// Turns the record types chosen for viewing under cached updates into the store's item-type
// filter, one item type per record type; an empty set gives an empty set.
TItemTypes ItemTypesOf(TUpdateRecordTypes types) noexcept {
  TItemTypes items;
  if (types.Contains(rtUnmodified)) items.Include(isUnmodified);
  if (types.Contains(rtModified)) items.Include(isUpdated);
  if (types.Contains(rtInserted)) items.Include(isAppended);
  if (types.Contains(rtDeleted)) items.Include(isDeleted);
  return items;
}

// Only insert and delete have their own kinds; ukUpdate and anything else become a modify.
TUpdateKind KindOf(TUpdateRecKind kind) noexcept {
  switch (kind) {
    case ukInsert:
      return TUpdateKind::ukInsert;
    case ukDelete:
      return TUpdateKind::ukDelete;
    default:
      return TUpdateKind::ukModify;
  }
}

// Types whose values are objects held by handle; SetFieldAccess reads them as handles and
// WriteStoreField refuses to write them.
bool IsObjectType(std::uint16_t dataType) noexcept {
  return dataType == dtObject || dataType == dtReference || dataType == dtArray || dataType == dtTable ||
         dataType == dtCursor;
}

// Field types whose size comes from the store's definition; InternalOpen resizes persistent fields
// of these types to match it.
bool IsStringFieldType(TFieldType t) noexcept {
  return t == ftString || t == ftFixedChar || t == ftWideString || t == ftFixedWideChar || t == ftGuid ||
         t == ftBytes || t == ftVarBytes;
}

// 10^digits - 1, saturated at the largest 64-bit value.
std::int64_t NinesOf(int digits) noexcept {
  // Nineteen digits or more would overflow the product below (10^19 exceeds 2^63 - 1), so the
  // largest value is returned instead.
  if (digits >= 19) return std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 1;
  // E.g. digits 3: v reaches 1000 and 999 is returned; digits 0 leaves v at 1 and gives 0.
  for (int i = 0; i < digits; ++i) v *= 10;
  return v - 1;
}

}  // namespace

// ---- TFieldTypeMap ---------------------------------------------------------------------

TFieldType TFieldTypeMap::GetFieldType(std::uint16_t dataType) const {
  // Maps each store type code to a framework field type. The Ext codes keep their text or bytes
  // outside the row but map to the same field types as the inline codes.
  switch (dataType) {
    case dtUnknown:
      return ftUnknown;
    case dtString:
    case dtExtString:
      return ftString;
    case dtInt8:
      return ftShortint;
    case dtInt16:
      return ftSmallint;
    case dtInt32:
      return ftInteger;
    case dtUInt8:
      return ftByte;
    case dtUInt16:
      return ftWord;
    case dtUInt32:
      return ftLongWord;
    case dtInt64:
      return ftLargeint;
    case dtFloat:
      return ftFloat;
    case dtSingle:
      return ftSingle;
    case dtCurrency:
      return ftCurrency;
    case dtBCD:
      return ftBCD;
    case dtFMTBCD:
      return ftFMTBcd;
    case dtBoolean:
      return ftBoolean;
    case dtDate:
      return ftDate;
    case dtTime:
      return ftTime;
    case dtDateTime:
      return ftDateTime;
    case dtSQLTimeStamp:
      return ftTimeStamp;
    case dtBlob:
      return ftBlob;
    case dtMemo:
      return ftMemo;
    case dtWideMemo:
      return ftWideMemo;
    case dtBytes:
      return ftBytes;
    case dtVarBytes:
    case dtExtVarBytes:
      return ftVarBytes;
    case dtWideString:
    case dtExtWideString:
      return ftWideString;
    case dtObject:
      return ftADT;
    case dtReference:
      return ftReference;
    case dtArray:
      return ftArray;
    case dtTable:
      return ftDataSet;
    case dtVariant:
      return ftVariant;
    case dtGuid:
      return ftGuid;
    case dtCursor:
      return ftCursor;
    case dtUInt64:
      // No integer field holds values above 2^63 - 1: a decimal field of
      // 20 digits shows every value exactly.
      return ftFMTBcd;
    default:
      // Codes not listed raise rather than fall back; ftUnknown is returned only for dtUnknown.
      DatabaseError("Unknown data type");
  }
}

// The reverse mapping is many-to-one: fixed and variable variants, AutoInc, Extended, Graphic and
// FmtMemo fold onto the nearest store type. Anything unlisted becomes dtUnknown instead of
// raising. ftFMTBcd always maps to dtFMTBCD, never back to dtUInt64.
std::uint16_t TFieldTypeMap::GetDataType(TFieldType fieldType) const {
  switch (fieldType) {
    case ftString:
    case ftFixedChar:
      return dtString;
    case ftShortint:
      return dtInt8;
    case ftSmallint:
      return dtInt16;
    case ftInteger:
    case ftAutoInc:
      return dtInt32;
    case ftByte:
      return dtUInt8;
    case ftWord:
      return dtUInt16;
    case ftLongWord:
      return dtUInt32;
    case ftLargeint:
      return dtInt64;
    case ftFloat:
    case ftExtended:
      return dtFloat;
    case ftSingle:
      return dtSingle;
    case ftCurrency:
      return dtCurrency;
    case ftBCD:
      return dtBCD;
    case ftFMTBcd:
      return dtFMTBCD;
    case ftBoolean:
      return dtBoolean;
    case ftDate:
      return dtDate;
    case ftTime:
      return dtTime;
    case ftDateTime:
      return dtDateTime;
    case ftTimeStamp:
      return dtSQLTimeStamp;
    case ftBlob:
    case ftGraphic:
      return dtBlob;
    case ftMemo:
    case ftFmtMemo:
      return dtMemo;
    case ftWideMemo:
      return dtWideMemo;
    case ftBytes:
      return dtBytes;
    case ftVarBytes:
      return dtVarBytes;
    case ftWideString:
    case ftFixedWideChar:
      return dtWideString;
    case ftADT:
      return dtObject;
    case ftReference:
      return dtReference;
    case ftArray:
      return dtArray;
    case ftDataSet:
      return dtTable;
    case ftVariant:
      return dtVariant;
    case ftGuid:
      return dtGuid;
    case ftCursor:
      return dtCursor;
    default:
      return dtUnknown;
  }
}

const TFieldTypeMap& TFieldTypeMap::Default() {
  // One shared immutable map. As a function-local static it is built on first use, and C++11 and
  // later make that construction thread-safe.
  static const TFieldTypeMap map;
  return map;
}

// ---- TCompareKey ---------------------------------------------------------------------------

const void* TCompareKey::Ptr() const noexcept {
  // Returns the address of whichever member holds the key for its Type, and CompareFieldValue
  // reads it with that same type code, so Type and the filled member must agree. Numeric, date,
  // BCD and byte keys all live in Bytes.
  switch (Type) {
    case dtString:
      return Text.c_str();
    case dtWideString:
      return Wide.c_str();
    case dtVariant:
      return &Value;
    default:
      return Bytes.data();
  }
}

// ---- TDataSetUpdater -------------------------------------------------------------------------

TDataSetUpdater::TDataSetUpdater(TDataSetService& owner) : FDataSet(&owner.DataSet()), FDataSetService(&owner) {}

TDataSetUpdater::~TDataSetUpdater() = default;

void TDataSetUpdater::DoPerformAppend() {
  TMemDataSet& ds = *FDataSet;
  // With local updates the store changes only in memory, so nothing is sent on. A TModifiedGuard
  // on the data set is held while the Perform call runs.
  if (ds.FLocalUpdate) return;
  TMemDataSet::TModifiedGuard guard(ds);
  // Once a deferred post has already written the row, posting it again is an update of that row
  // and not a second append.
  if (ds.FInDeferredPost)
    PerformUpdate();
  else
    PerformAppend();
}

void TDataSetUpdater::DoPerformDelete() {
  TMemDataSet& ds = *FDataSet;
  // Same local-update check and guard as for appends.
  if (ds.FLocalUpdate) return;
  TMemDataSet::TModifiedGuard guard(ds);
  PerformDelete();
}

void TDataSetUpdater::DoPerformUpdate() {
  TMemDataSet& ds = *FDataSet;
  // Same local-update check and guard as for appends.
  if (ds.FLocalUpdate) return;
  TMemDataSet::TModifiedGuard guard(ds);
  PerformUpdate();
}

void TDataSetUpdater::DoCacheChanged() { CacheChanged(); }
void TDataSetUpdater::DoCacheApplied() { CacheApplied(); }
void TDataSetUpdater::DoCacheCanceled() { CacheCanceled(); }

// Applies one cached change. When an OnUpdateRecord handler is set it decides first. Any answer
// but uaDefault becomes the action and skips the default Perform step. Otherwise the matching
// Perform runs. In batch mode the batch is flushed on the last item or when CanFlushBatch allows;
// otherwise the item is reported as suspended.
void TDataSetUpdater::DoApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
  TMemDataSet& ds = *FDataSet;
  TMemDataSet::TModifiedGuard guard(ds);
  const TUpdateKind updateKind = KindOf(kind);
  try {
    if (ds.OnUpdateRecord) {
      // Starts at uaFail, so a handler that leaves the answer alone fails the record. With
      // DoNotRaiseExcetionOnUaFail set, uaFail does not raise and is returned as the action.
      TUpdateAction ua = uaFail;
      ds.OnUpdateRecord(ds, updateKind, ua);
      if (ua == uaFail && !DoNotRaiseExcetionOnUaFail) DatabaseError("Update failed");
      if (ua == uaAbort) Abort();
      if (ua != uaDefault) {
        // The cast carries the handler's answer over by its numeric value.
        action = static_cast<TUpdateRecAction>(ua);
        return;
      }
    }
    switch (kind) {
      case ukUpdate:
        PerformUpdate();
        break;
      case ukInsert:
        PerformAppend();
        break;
      case ukDelete:
        PerformDelete();
        break;
    }
    // Outside batch mode every performed record is applied at once.
    if (BatchUpdate()) {
      if (lastItem || CanFlushBatch()) {
        FlushBatch();
      } else {
        action = urSuspended;
        return;
      }
    }
    action = urApplied;
  } catch (EDatabaseError& error) {
    if (!ds.OnUpdateError) throw;
    TUpdateAction ua = uaFail;
    ds.OnUpdateError(ds, error, updateKind, ua);
    if (ua == uaFail || ua == uaDefault) throw;
    if (ua == uaAbort) Abort();
    action = static_cast<TUpdateRecAction>(ua);
  }
}

// ---- TDataSetService -----------------------------------------------------------------------

TDataSetService::TDataSetService(TMemDataSet& owner) : FDataSet(&owner) {}

TDataSetService::~TDataSetService() = default;

std::unique_ptr<TDataSetUpdater> TDataSetService::CreateDataSetUpdater() {
  // A factory that a derived service can replace; Updater calls it only when no updater exists
  // yet.
  return std::make_unique<TDataSetUpdater>(*this);
}

void TDataSetService::SetDataSetUpdater(std::unique_ptr<TDataSetUpdater> value) { FUpdater = std::move(value); }

TDataSetUpdater& TDataSetService::Updater() {
  // Creates the updater on the first request, so store events arriving before anyone asked for it
  // still find one.
  if (!FUpdater) SetDataSetUpdater(CreateDataSetUpdater());
  return *FUpdater;
}

// Sets the min and max of the matching field from the definition's precision. Integers get plus or
// minus 10^precision - 1, e.g. precision 4 gives 9999 and -9999. Floats get plus or minus
// 10^(precision - scale) - 10^-scale, e.g. precision 5 and scale 2 give 1000 - 0.01 = 999.99. A
// missing field, a field of another class or a precision of 0 leaves the range as it is.
void TDataSetService::SetNumberRange(TFieldDef& fieldDef) {
  TField* field = FDataSet->FindField(fieldDef.Name());
  if (!field) return;
  const int length = fieldDef.Precision();
  switch (fieldDef.DataType()) {
    case ftSmallint:
    case ftInteger:
      if (auto* f = dynamic_cast<TIntegerField*>(field); f && length > 0) {
        // The setters clamp to what the type holds.
        const std::int64_t max = NinesOf(length);
        f->SetMaxValue(max);
        f->SetMinValue(-max);
      }
      break;
    case ftLargeint:
      if (auto* f = dynamic_cast<TLargeintField*>(field); f && length > 0) {
        const std::int64_t max = NinesOf(length);
        f->SetMaxValue(max);
        f->SetMinValue(-max);
      }
      break;
    case ftFloat:
      // Float ranges are set only for precisions from 1 to 15 digits.
      if (auto* f = dynamic_cast<TFloatField*>(field); f && length >= 1 && length <= 15) {
        TData& data = FDataSet->Data();
        const int no = fieldDef.FieldNo();
        // The scale comes from the store's descriptor at FieldNo - 1; a field number outside the
        // store's fields gives scale 0.
        const TFieldDesc* desc = no >= 1 && no <= data.FieldCount() ? data.Fields()[no - 1] : nullptr;
        const int scale = desc ? desc->Scale() : 0;
        f->SetPrecision(length);
        const double max = std::pow(10.0, length - scale) - std::pow(10.0, -scale);
        f->SetMaxValue(max);
        f->SetMinValue(-max);
      }
      break;
    default:
      break;
  }
}

std::unique_ptr<TField> TDataSetService::GetFieldClass(TFieldType fieldType, std::uint16_t) {
  // The store type code is not used here; the field class depends on the field type alone.
  return DefaultFieldClass(fieldType);
}

void TDataSetService::WriteFieldXMLDataType(TField& field, TFieldDesc* desc, XmlTextWriter& writer) {
  WriteXMLDataType(*FDataSet, field, desc, writer);
}

void TDataSetService::WriteFieldXMLAttributeType(TField& field, TFieldDesc* desc, XmlTextWriter& writer) {
  WriteXMLAttributeType(field, desc, writer);
}

std::string TDataSetService::GetFieldXMLValue(TField& field, TFieldDesc* desc) { return XMLFieldValue(field, desc); }

void TDataSetService::SaveToXML(TStream& stream) { WriteRowsetXML(*FDataSet, *this, stream); }

// The base service knows no property numbers, so any call is treated as an assertion failure.
void TDataSetService::SetProp(int, const Variant&) { AssertionFailure(__FILE__, __LINE__); }

bool TDataSetService::GetProp(int, Variant&) { AssertionFailure(__FILE__, __LINE__); }

// ---- TDADetailDataLink --------------------------------------------------------------------------

void TDADetailDataLink::ActiveChanged() { FDataSet->MasterRecordChanged(nullptr); }

void TDADetailDataLink::CheckBrowseMode() {
  // Only a detail in edit or insert is affected. While the master itself is inserting, the
  // detail's pending edit is not forced back to browse mode.
  TDataSet* master = DataSet();
  if (!IsEditState(FDataSet->State())) return;
  if (master && master->State() == dsInsert) return;
  FDataSet->CheckBrowseMode();
}

void TDADetailDataLink::RecordChanged(TField* field) {
  // A null field means the whole master record changed, and the links are always recomputed.
  if (!field) {
    FDataSet->MasterRecordChanged(nullptr);
    return;
  }
  // A change to one master field is ignored while the detail is editing. It is also ignored while
  // the master is inserting, unless RefreshParamsOnInsert is set.
  if (IsEditState(FDataSet->State())) return;
  TDataSet* master = DataSet();
  if (master && master->State() == dsInsert && !RefreshParamsOnInsert) return;
  FDataSet->MasterRecordChanged(field);
}

TDataSet* TDADetailDataLink::GetDetailDataSet() { return FDataSet; }

// ---- TMemDataSet: construction and the store ------------------------------------------------------

// An owned record buffer of the data set's size whose references are
// released however the scope ends.
class TMemDataSet::TTempBuffer {
 public:
  // The buffer is zero-filled to ScratchRowSize, so the record info inside it reads as all zero
  // until set. The destructor releases any complex-value references that ReleaseBuffer finds
  // flagged there.
  explicit TTempBuffer(TMemDataSet& ds) : FDataSet(ds), FBuffer(ds.ScratchRowSize(), 0) {}
  ~TTempBuffer() { FDataSet.ReleaseBuffer(FBuffer.data()); }
  TRecordBuffer Get() noexcept { return FBuffer.data(); }

 private:
  TMemDataSet& FDataSet;
  std::vector<std::uint8_t> FBuffer;
};

std::size_t TMemDataSet::ScratchRowSize() const noexcept {
  // Before the layout is known (or when it is stale) a store row with its
  // calculated area still fits.
  const std::size_t row = FData ? static_cast<std::size_t>(FData->RecordSize() + FData->CalcRecordSize()) : 0;
  // The largest of the window record size, the store row plus its calculated area, and 1, so the
  // vector is never empty. E.g. before open FRecBufSize is 0, and a store row of 40 with a
  // calculated area of 16 gives 56.
  return std::max<std::size_t>({FRecBufSize, row, 1});
}

// The detail link is owned here and reports master changes back to this data set.
TMemDataSet::TMemDataSet() : FDataLink(std::make_unique<TDADetailDataLink>(*this)) {}

TMemDataSet::~TMemDataSet() {
  // Order of teardown: close while the store and service still exist, then drop the timer and link
  // so no timer or master callback reaches this object. Then unprepare, then free the store, whose
  // callbacks go through the service, before the service itself.
  Destroying();
  try {
    Close();
  } catch (...) {
    // A failing close in a destructor has nobody to report to.
  }
  FDetailRefreshTimer.reset();
  FDataLink.reset();
  try {
    // Errors while unpreparing are swallowed for the same reason as those from Close.
    UnPrepare();
  } catch (...) {
  }
  FData.reset();
  FDataSetService.reset();
}

TData& TMemDataSet::Data() {
  // Creates the default store on first use, so the reference returned always refers to a live
  // store.
  CheckIRecordSet();
  return *FData;
}

void TMemDataSet::CheckIRecordSet() {
  // CreateIRecordSet can be overridden; the second check catches an override that leaves no store
  // behind.
  if (!FData) CreateIRecordSet();
  if (!FData) AssertionFailure(__FILE__, __LINE__, "FIRecordSet must be setted to this time");
}

// Null whenever the store is not a TMemData; nothing is created here.
TMemData* TMemDataSet::MemData() noexcept { return FMemData; }

TMemData& TMemDataSet::CheckedMemData() {
  CheckIRecordSet();
  // Raises as an assertion when the store exists but is not a TMemData.
  if (!FMemData) AssertionFailure(__FILE__, __LINE__, "FIRecordSet must be setted to this time");
  return *FMemData;
}

void TMemDataSet::CreateIRecordSet() { SetIRecordSet(std::make_unique<TMemData>()); }

// Replaces the store; the old one is destroyed by the move. The data set's current settings are
// then pushed into the new store, so settings made before any store existed still take effect. A
// null store only clears both pointers.
void TMemDataSet::SetIRecordSet(std::unique_ptr<TData> data) {
  FData = std::move(data);
  FMemData = dynamic_cast<TMemData*>(FData.get());
  if (!FData) return;
  TData& d = *FData;
  d.SetCachedUpdates(FCachedUpdates);
  d.SetLocalUpdate(FLocalUpdate);
  d.SetSparseArrays(FSparseArrays);
  d.SetFilterItemTypes(ItemTypesOf(FUpdateRecordTypes));
  // Index field names are handed on only to a TMemData store.
  if (FMemData && !FIndexFieldNames.empty()) FMemData->SetIndexFieldNames(FIndexFieldNames);
  // Every store event goes through DataSetService().Updater(), which creates the service and the
  // updater on the first event.
  d.OnAppend = [this] { DataSetService().Updater().DoPerformAppend(); };
  d.OnDelete = [this] { DataSetService().Updater().DoPerformDelete(); };
  d.OnUpdate = [this] { DataSetService().Updater().DoPerformUpdate(); };
  d.OnApplyRecord = [this](TUpdateRecKind kind, TUpdateRecAction& action, bool lastItem) {
    DataSetService().Updater().DoApplyRecord(kind, action, lastItem);
  };
  d.OnCacheChanged = [this] { DataSetService().Updater().DoCacheChanged(); };
  d.OnCacheApplied = [this] { DataSetService().Updater().DoCacheApplied(); };
  d.OnCacheCanceled = [this] { DataSetService().Updater().DoCacheCanceled(); };
  // Calculated fields become store columns only when FCreateCalcFieldDescs is set; otherwise both
  // handlers are explicitly set to null.
  if (FCreateCalcFieldDescs) {
    d.OnGetCachedFields = [this] { DoGetCachedFields(); };
    d.OnGetCachedBuffer = [this](void* buffer) { DoGetCachedBuffer(buffer); };
  } else {
    d.OnGetCachedFields = nullptr;
    d.OnGetCachedBuffer = nullptr;
  }
  // The master/detail filter is installed on the new store, or cleared from it, to match the
  // current link settings.
  InstallMasterDetailFilter();
}

std::unique_ptr<TDataSetService> TMemDataSet::GetDataSetServiceClass() {
  // A factory that a derived data set can replace with its own service; CheckDataSetService calls
  // it only when no service exists.
  return std::make_unique<TDataSetService>(*this);
}

void TMemDataSet::SetDataSetService(std::unique_ptr<TDataSetService> service) {
  FDataSetService = std::move(service);
}

void TMemDataSet::CheckDataSetService() {
  if (!FDataSetService) SetDataSetService(GetDataSetServiceClass());
}

TDataSetService& TMemDataSet::DataSetService() {
  if (!FDataSetService) CheckDataSetService();
  return *FDataSetService;
}

const TFieldTypeMap& TMemDataSet::GetFieldTypeMapClass() { return TFieldTypeMap::Default(); }

void TMemDataSet::DataReopen() {
  // A store filled by its owner has nothing to re-read: re-apply its filter
  // and order. A data set over a fetching store reopens it instead.
  TData& d = Data();
  d.FilterUpdated();
  // Sorting runs only when an index is set.
  if (FMemData && FMemData->IndexFields().Count() > 0) FMemData->SortItems();
}

// ---- preparation and field definitions ---------------------------------------------------------

bool TMemDataSet::Prepared() { return FData && FData->Prepared(); }

void TMemDataSet::SetPrepared(bool value) {
  if (value)
    Prepare();
  else
    UnPrepare();
}

void TMemDataSet::Prepare() {
  // Does nothing without a store or when the store is already prepared. Otherwise it prepares the
  // store, lets the service set up its cursor, and builds field definitions from the store's
  // descriptors.
  if (!FData || Prepared()) return;
  FData->Prepare();
  DataSetService().PreInitCursor();
  CreateFieldDefs();
}

void TMemDataSet::UnPrepare() {
  // An active data set is closed before its store is unprepared.
  if (Active()) Close();
  if (FData) FData->UnPrepare();
  // Outside destruction the field definitions are marked stale, so the next open rebuilds them.
  if (!HasState(csDestroying)) FieldDefs().SetUpdated(false);
}

void TMemDataSet::CheckPrepared() {
  if (!Prepared()) DatabaseError("DataSet is not prepared");
}

// Definitions are rebuilt when they were marked stale or when the store says its field list
// depends on parameters.
bool TMemDataSet::NeedCreateFieldDefs() { return !FieldDefs().Updated() || Data().FieldListDependsOnParams(); }

// Gives the framework field size in characters or bytes. Inline strings reserve a terminator: a
// dtString of Size 21 gives 20, and a wide one of Size 42 gives 42 / 2 - 1 = 20. Ext types keep
// text outside the row and use Length instead. Text sizes are at least 1, byte types use Length,
// and all others give 0.
int TMemDataSet::GetFielDefSize(TFieldType fieldType, const TFieldDesc& desc) {
  switch (fieldType) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return std::max(desc.DataType() == dtExtString ? static_cast<int>(desc.Length()) : desc.Size() - 1, 1);
    case ftWideString:
    case ftFixedWideChar:
      return std::max(desc.DataType() == dtExtWideString ? static_cast<int>(desc.Length()) : desc.Size() / 2 - 1, 1);
    case ftBytes:
    case ftVarBytes:
      return desc.Length();
    default:
      return 0;
  }
}

TFieldType TMemDataSet::GetFieldType(std::uint16_t dataType) { return GetFieldTypeMapClass().GetFieldType(dataType); }

TFieldType TMemDataSet::GetFieldType(const TFieldDesc& desc, int& size, int& length, int& scale) {
  // Returns the field type and fills size (from GetFielDefSize), length and scale (both straight
  // from the descriptor).
  const TFieldType type = GetFieldType(desc.DataType());
  size = GetFielDefSize(type, desc);
  length = desc.Length();
  scale = desc.Scale();
  return type;
}

// Returns the name unchanged; a hook that derived data sets can override.
std::string TMemDataSet::GetObjectFieldDefName(const TFieldDesc&, int, const std::string& name) { return name; }

void TMemDataSet::CreateFieldDefs() {
  // Builds FieldDefs from the store's data descriptors.
  if (!NeedCreateFieldDefs()) return;
  TData& d = Data();
  TFieldDefs& defs = FieldDefs();
  // The TEnd guard calls EndUpdate however the loop ends, including when an unsupported type
  // raises.
  defs.BeginUpdate();
  struct TEnd {
    TFieldDefs& Defs;
    ~TEnd() { Defs.EndUpdate(); }
  } end{defs};
  // Definitions left from the last open that are what this open would make
  // stay as they are (a data set opened again and again has the same
  // columns); from the first one that differs on, they are made anew.
  int kept = 0;
  bool keeping = true;
  for (int i = 0; i < d.FieldCount(); ++i) {
    const TFieldDesc* desc = d.Fields()[i];
    // Skips missing descriptors, hidden objects and non-data descriptors, such as the calculated
    // or cached ones that DoGetCachedFields adds.
    if (!desc || desc->HiddenObject() || desc->FieldDescKind() != fdkData) continue;
    // Children of a visible parent are not listed on their own; children of a hidden parent are
    // listed as top-level definitions.
    if (desc->HasParent() && !desc->ParentField()->HiddenObject()) continue;
    int size = 0, length = 0, scale = 0;
    const TFieldType type = GetFieldType(*desc, size, length, scale);
    // A store type with no framework field type stops the whole build.
    if (type == ftUnknown) DatabaseError("Data type is not supported");
    // The required flag becomes a definition attribute only when local constraints are on.
    const bool required = desc->Required() && FLocalConstraints;
    TFieldAttributes attrs;
    if (required) attrs.Include(faRequired);
    if (desc->ReadOnly()) attrs.Include(faReadonly);
    if (desc->Hidden()) attrs.Include(faHiddenCol);
    if (desc->Fixed()) attrs.Include(faFixed);
    int precision = 0;
    // For numeric types the descriptor's length is the precision. For BCD types the definition's
    // size carries the scale; e.g. length 18 and scale 4 give precision 18 and size 4.
    switch (type) {
      case ftSmallint:
      case ftInteger:
      case ftWord:
      case ftFloat:
      case ftLargeint:
      case ftLongWord:
      case ftShortint:
      case ftByte:
      case ftSingle:
        precision = length;
        break;
      case ftBCD:
      case ftFMTBcd:
        precision = length;
        size = scale;
        break;
      default:
        break;
    }
    // While keeping, a match at position kept moves past that old definition. The first mismatch,
    // or running past the old list, deletes every old definition from kept onwards and switches to
    // adding. E.g. old A, B, C and new A, X: A is kept, B and C are deleted, and X is added.
    if (keeping) {
      if (kept < defs.Count()) {
        const TFieldDef& old = defs.Items(kept);
        if (old.DataType() == type && old.Size() == size && old.FieldNo() == desc->FieldNo() &&
            old.Attributes() == attrs && old.Precision() == precision && !old.InternalCalcField() &&
            !old.HasChildDefs() && old.Name() == desc->Name()) {
          ++kept;
          continue;
        }
      }
      keeping = false;
      while (defs.Count() > kept) defs.Delete(defs.Count() - 1);
    }
    TFieldDef& def = defs.Add(desc->Name(), type, size, required, desc->FieldNo());
    def.SetAttributes(attrs);
    if (precision != 0) def.SetPrecision(precision);
  }
  // If every new definition matched, only surplus old ones at the end are removed; e.g. old A, B,
  // C and new A, B leave A and B.
  if (keeping)
    while (defs.Count() > kept) defs.Delete(defs.Count() - 1);
  // An empty store leaves the definitions marked stale, so the next call tries again.
  defs.SetUpdated(d.FieldCount() > 0);
}

void TMemDataSet::InternalInitFieldDefs() {
  // For an inactive store, ExplicitInitFields may change its descriptor list.
  TData& d = Data();
  if (!d.Active()) {
    std::vector<std::string> names;
    for (int i = 0; i < d.FieldCount(); ++i) names.push_back(d.Fields()[i] ? d.Fields()[i]->Name() : std::string());
    d.ExplicitInitFields();
    // Names are compared by count and position before and after ExplicitInitFields. Any
    // difference, or a missing descriptor afterwards, marks the definitions stale so
    // CreateFieldDefs rebuilds them rather than keeping the old ones.
    bool changed = names.size() != static_cast<std::size_t>(d.FieldCount());
    for (int i = 0; !changed && i < d.FieldCount(); ++i)
      changed = !d.Fields()[i] || d.Fields()[i]->Name() != names[static_cast<std::size_t>(i)];
    if (changed) FieldDefs().SetUpdated(false);
  }
  DataSetService().PreInitCursor();
  CreateFieldDefs();
}

std::unique_ptr<TField> TMemDataSet::GetFieldClass(TFieldType fieldType, std::uint16_t dataType) {
  // The choice of field class is left to the service, which a derived data set can replace.
  return DataSetService().GetFieldClass(fieldType, dataType);
}

std::unique_ptr<TField> TMemDataSet::GetFieldClass(TFieldType type) {
  // Looks up the store type for the field type first; e.g. ftAutoInc goes to the service as
  // dtInt32.
  return GetFieldClass(type, GetFieldTypeMapClass().GetDataType(type));
}

// ---- calculated fields in the store ------------------------------------------------------------------

void TMemDataSet::DoGetCachedFields() {
  // Called by the store through OnGetCachedFields. For each calculated or lookup field it appends
  // one descriptor after the store's existing columns, numbered FieldCount + 1 at the time it is
  // added. It records the field-to-descriptor pairs that GetFieldData, SetFieldData and
  // ClearCalcFields use. The pairs are cleared first so repeated calls do not pile up.
  FCalcFieldsMapping.clear();
  TData& d = Data();
  for (const auto& f : Fields()) {
    if (f->FieldKind() != fkCalculated && f->FieldKind() != fkLookup) continue;
    std::unique_ptr<TFieldDesc> desc = d.GetFieldDescType();
    desc->SetName(f->FullName());
    desc->SetActualName(f->FullName());
    desc->SetFieldNo(static_cast<std::uint16_t>(d.FieldCount() + 1));
    desc->SetDataType(GetFieldTypeMapClass().GetDataType(f->DataType()));
    // Store size per column is the framework's data size. Dates and times use 8 bytes instead.
    // Wide strings take two bytes per character plus a two-byte terminator, e.g. Size 10 gives 22.
    int size = f->DataSize();
    if (f->DataType() == ftDate || f->DataType() == ftTime)
      size = 8;  // the store's slot of micros
    else if (f->DataType() == ftWideString)
      size = 2 * f->Size() + 2;
    desc->SetSize(size);
    desc->SetLength(static_cast<std::uint16_t>(std::max(f->Size(), 0)));
    // With FCacheCalcFields the columns are marked cached, and InternalOpen then computes and
    // writes their values into every stored row.
    desc->SetFieldDescKind(FCacheCalcFields ? fdkCached : fdkCalculated);
    // The raw pointer is taken before the move; the store's field list owns the descriptor from
    // then on.
    TFieldDesc* raw = desc.get();
    d.Fields().Add(std::move(desc));
    FCalcFieldsMapping.push_back({f.get(), raw});
  }
}

void TMemDataSet::DoGetCachedBuffer(void* buffer) {
  // Fills the calculated columns of a store row in place. The row's data part is copied into a
  // scratch window buffer, GetCalcFields fills the calculated values there, and the data plus
  // calculated area are copied back. The caller's buffer must therefore hold RecordSize +
  // CalcRecordSize bytes.
  TData& d = Data();
  const std::size_t n = static_cast<std::size_t>(d.RecordSize() + d.CalcRecordSize());
  auto calculate = [&](TRecordBuffer row) {
    std::memcpy(row, buffer, static_cast<std::size_t>(d.RecordSize()));
    GetCalcFields(row);
    std::memcpy(buffer, row, n);
  };
  // FCalcRowBufBusy marks the shared buffer as in use; a nested call gets its own temporary buffer
  // instead of overwriting it.
  if (FCalcRowBufBusy) {
    // A calculation that needs another row calculated meanwhile.
    TTempBuffer temp(*this);
    calculate(temp.Get());
    return;
  }
  // Called for every row a filter or a sort looks at: one buffer, blanked
  // for each row, instead of a new one.
  FCalcRowBuf.assign(ScratchRowSize(), 0);
  FCalcRowBufBusy = true;
  // Releases the buffer's references and clears the busy flag even when GetCalcFields raises.
  struct TRelease {
    TMemDataSet& DS;
    ~TRelease() {
      DS.ReleaseBuffer(DS.FCalcRowBuf.data());
      DS.FCalcRowBufBusy = false;
    }
  } release{*this};
  calculate(FCalcRowBuf.data());
}

void TMemDataSet::RefreshCachedCalcFields() {
  // Walks every store row from the start, computes its calculated columns and writes the row back,
  // then leaves the cursor before the first row. EOF is tested after each read, so the read that
  // runs past the last row ends the loop, and an empty store writes nothing.
  TMemData& md = CheckedMemData();
  TTempBuffer temp(*this);
  md.SetToBegin();
  for (;;) {
    md.GetNextRecord(temp.Get());
    if (md.GetEOF()) break;
    GetCalcFields(temp.Get());
    md.PutRecord(temp.Get());
  }
  md.SetToBegin();
}

TFieldDesc* TMemDataSet::CalcFieldDesc(const TField& field) const {
  // A linear search over the pairs; null means the field has no store column.
  for (const TCalcMapping& m : FCalcFieldsMapping)
    if (m.Field == &field) return m.Desc;
  return nullptr;
}

// ---- opening and closing ---------------------------------------------------------------------------------

void TMemDataSet::SetBufferLayout() {
  // Window buffer layout: store row, then room for the store's calculated columns when they are
  // not cached, then the framework's calculated area, then TRecInfo, then TRecBookmark. The last
  // two are each aligned to their own type. E.g. RecordSize 37, no store calculated columns and a
  // CalcFieldsSize of 10 put the framework area at 37; with an alignment of 8 the record info
  // starts at AlignUp(47, 8) = 48.
  TData& d = Data();
  std::size_t at = static_cast<std::size_t>(d.RecordSize());
  if (!FCacheCalcFields) at += static_cast<std::size_t>(d.CalcRecordSize());
  FFrameworkCalcOfs = static_cast<int>(at);
  at += static_cast<std::size_t>(CalcFieldsSize());
  at = AlignUp(at, alignof(TRecInfo));
  FRecInfoOfs = static_cast<int>(at);
  at += sizeof(TRecInfo);
  at = AlignUp(at, alignof(TRecBookmark));
  FBookmarkOfs = static_cast<int>(at);
  at += sizeof(TRecBookmark);
  FRecBufSize = at;
  // The bookmark size equals TRecBookmark, the exact number of bytes that GetBookmarkData and
  // SetBookmarkData copy.
  SetBookmarkSize(static_cast<int>(sizeof(TRecBookmark)));
}

void TMemDataSet::InternalOpen() {
  TData& d = Data();
  // The store is opened first, so the definitions below are built from its now-known descriptors.
  d.Open();
  DataSetService().PreInitCursor();
  CreateFieldDefs();
  // With no persistent fields, default fields are created from the definitions. Otherwise
  // persistent string and byte data fields take the definition's size, so values read from the
  // store fit their buffers.
  if (FieldCount() == 0) {
    CreateFields();
  } else {
    for (const auto& f : Fields()) {
      if (f->FieldKind() != fkData || !IsStringFieldType(f->DataType())) continue;
      if (TFieldDef* def = FieldDefs().Find(f->FieldName()); def && def->Size() != f->Size()) f->SetSize(def->Size());
    }
  }
  // With FNumberRange set, every definition's precision becomes its field's value range.
  if (FNumberRange)
    for (const auto& def : FieldDefs()) DataSetService().SetNumberRange(*def);
  BindFields(true);
  // Calculated fields kept in the framework area hold plain values only.
  for (const auto& f : Fields()) {
    if (f->FieldKind() == fkData || CalcFieldDesc(*f)) continue;
    if (f->DataType() == ftVariant || f->IsBlob())
      DatabaseError(Format("Field '%s': data type is not supported", {f->DisplayName()}));
  }
  // The layout comes first: calculating the store's rows (for cached
  // calculated fields or an index on a calculated field) uses it.
  SetBufferLayout();
  // The access table is built after the layout and before any field read, from the store's final
  // descriptor list.
  SetFieldAccess();
  // Buffers take references only when the store has complex fields.
  FNeedAddRef = d.HasComplexFields();
  // GetRecord's forward shortcut is allowed only for a TMemData store whose rows take no
  // references and need no calculation on each read.
  FPlainWalk = FMemData && !FNeedAddRef && (FCacheCalcFields || !HasCalcFields());
  // DoGetCachedFields appends its descriptors after the data columns, so a cached descriptor in
  // last place means the rows need their cached values computed.
  if (d.FieldCount() > 0 && d.Fields()[d.FieldCount() - 1] &&
      d.Fields()[d.FieldCount() - 1]->FieldDescKind() == fdkCached)
    RefreshCachedCalcFields();
  // Rows are sorted before filtering; the event or text filter and the master/detail filter share
  // one FilterUpdated call.
  if (FMemData && FMemData->IndexFields().Count() > 0) FMemData->SortItems();
  bool refilter = false;
  if (Filtered()) {
    ActivateFilters();
    refilter = true;
  }
  // The local master/detail links are computed from the active master before the first filtering.
  if (UseLocalMasterDetailFilter() && MasterSource()->DataSet() && MasterSource()->DataSet()->Active()) {
    MDLinksRefreshed(nullptr);
    refilter = true;
  }
  if (refilter) d.FilterUpdated();
  // The window is filled from before the first row.
  d.SetToBegin();
}

void TMemDataSet::InternalClose() {
  // Turns off the forward shortcut, unbinds the fields and destroys default fields before the
  // store closes. The caches tied to the store's layout are cleared, so a reopen with different
  // columns starts clean.
  FPlainWalk = false;
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  FCalcFieldsMapping.clear();
  FFieldAccess.clear();
  FLocalMDLinks.clear();
  FLocalMasterEmpty = false;
  if (FData) FData->Close();
  // Marks the definitions stale so the next open rebuilds them.
  FieldDefs().SetUpdated(false);
}

bool TMemDataSet::IsCursorOpen() { return FData && FData->Active(); }

void TMemDataSet::OpenCursor(bool infoQuery) {
  TDataSet::OpenCursor(infoQuery);
  // The old-value buffer is sized from FRecBufSize after the base open has run. An info-only open
  // gets no buffer.
  if (!infoQuery) FOldRecBuf.assign(std::max<std::size_t>(FRecBufSize, 1), 0);
}

void TMemDataSet::CloseCursor() {
  // Stops a pending detail refresh. An edit in progress is cancelled in the store, and an insert
  // in progress has its complex values freed. Either way the buffer is then blanked.
  if (FDetailRefreshTimer) FDetailRefreshTimer->Stop();
  if (FData && ActiveBuffer()) {
    // An edit or insert in progress holds its own values.
    if (FInEditing)
      FData->CancelRecord(ActiveBuffer());
    else if (FInInserting)
      FData->FreeComplexFields(ActiveBuffer(), true);
    if (FInEditing || FInInserting) BlankRecord(ActiveBuffer());
  }
  // The edit flags and the deferred-post snapshot are cleared before the base close, so a reopen
  // starts with no edit in progress.
  FInEditing = FInInserting = false;
  EndDeferredPost();
  FOldRecBuf.clear();
  FLastParentPos.clear();
  TDataSet::CloseCursor();
}

void TMemDataSet::DoAfterOpen() {
  TDataSet::DoAfterOpen();
  // Nested data sets that are open get a parent-scroll event, so they follow this data set's
  // current row.
  if (SendDataSetChangeEventAfterOpen) DataEvent(deDataSetChange);
  const std::vector<TDataSet*> nested = NestedDataSets();
  for (TDataSet* ds : nested)
    if (ds->Active()) ds->DataEvent(deParentScroll);
}

// ---- record buffers ------------------------------------------------------------------------------------------

TRecInfo TMemDataSet::GetRecInfo(TRecordBuffer buffer) const noexcept {
  TRecInfo info;
  // Copied out by value with memcpy, so the buffer offset need not suit TRecInfo's alignment;
  // SetRecInfo writes the copy back.
  std::memcpy(&info, buffer + FRecInfoOfs, sizeof info);
  return info;
}

void TMemDataSet::SetRecInfo(TRecordBuffer buffer, const TRecInfo& info) const noexcept {
  std::memcpy(buffer + FRecInfoOfs, &info, sizeof info);
}

void TMemDataSet::AllocRecordBuffer(TRecordBuffer buffer) {
  // Window buffers hold live TRecInfo and TRecBookmark objects at their
  // aligned offsets, so the store writes the bookmark in place.
  new (buffer + FRecInfoOfs) TRecInfo{};
  new (buffer + FBookmarkOfs) TRecBookmark{};
}

// Only the buffer's references are released here.
void TMemDataSet::FreeRecordBuffer(TRecordBuffer buffer) noexcept { ReleaseBuffer(buffer); }

void TMemDataSet::BlankRecord(TRecordBuffer buffer) noexcept {
  // Zeroes the store row and sets the indicator bytes that follow the data part to 1. The
  // indicator count is capped to the space between DataSize and RecordSize; e.g. DataSize 30,
  // RecordSize 34 and 6 indicators set bytes 30 to 33.
  if (!FData) return;
  std::memset(buffer, 0, static_cast<std::size_t>(FData->RecordSize()));
  const int indicators = std::min(FData->GetIndicatorSize(), FData->RecordSize() - FData->DataSize());
  if (indicators > 0) std::memset(buffer + FData->DataSize(), 1, static_cast<std::size_t>(indicators));
}

void TMemDataSet::ReleaseBuffer(TRecordBuffer buffer) noexcept {
  // Buffers hold references only while the open store has complex values.
  if (!FNeedAddRef || !buffer || !FData || FRecBufSize == 0) return;
  TRecInfo info = GetRecInfo(buffer);
  // Only a buffer whose record info says it took references is freed.
  if (!info.RefComplexFields) return;
  try {
    FData->FreeComplexFields(buffer, true);
  } catch (...) {
    // Releasing references does not fail; nothing is left to undo.
  }
  // Blanking the row and clearing the flag make a second call on the same buffer do nothing.
  BlankRecord(buffer);
  info.RefComplexFields = false;
  SetRecInfo(buffer, info);
}

void TMemDataSet::FreeRefBuffers() noexcept {
  // Releases the references in the window buffers, indices 0 to BufferCount, and in the temp
  // buffer, so a resync or store change that follows refills them. A buffer visited twice is
  // released only once, because ReleaseBuffer clears its flag.
  if (FRecBufSize == 0) return;
  for (int i = 0; i <= BufferCount() && i < static_cast<int>(BufferedCount()) + 1; ++i) ReleaseBuffer(Buffer(i));
  for (int i = 0; i <= BufferCount(); ++i) ReleaseBuffer(Buffer(i));
  ReleaseBuffer(TempBuffer());
}

namespace {

// Copies a row image. Rows of up to 64 bytes (the common narrow row) are
// moved as two or four overlapping 16-byte pieces, without a call; the
// pieces never reach outside either range.
inline void CopyRow(std::uint8_t* to, const void* from, std::size_t size) noexcept {
  const auto* src = static_cast<const std::uint8_t*>(from);
  // Sizes under 16 or over 64 bytes go straight to memcpy. E.g. size 40 copies bytes 0-15 and
  // 24-39, then 16-31 and 8-23, covering 0-39 with overlaps; size 20 copies 0-15 and 4-19.
  if (size < 16 || size > 64) {
    std::memcpy(to, src, size);
    return;
  }
  std::memcpy(to, src, 16);
  std::memcpy(to + size - 16, src + size - 16, 16);
  if (size > 32) {
    std::memcpy(to + 16, src + 16, 16);
    std::memcpy(to + size - 32, src + size - 32, 16);
  }
}

}  // namespace

TGetResult TMemDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
  // A forward walk's step over plain rows of the memory store: the row, its
  // bookmark and its status from the store's inline step, then the record
  // info and the row image. Everything else takes the long way.
  if (mode == gmNext && FPlainWalk) {
    // std::launder gives a usable reference to the bookmark object that AllocRecordBuffer built
    // with placement new at this offset.
    TRecBookmark& bookmark = *std::launder(reinterpret_cast<TRecBookmark*>(buffer + FBookmarkOfs));
    // StepRecordNear moves on from this buffer's bookmark and updates it. A null row falls through
    // to the general path, which decides between another step and the end of data.
    if (const TData::TStep step = FMemData->StepRecordNear(bookmark); step.Row) {
      TRecInfo& info = *std::launder(reinterpret_cast<TRecInfo*>(buffer + FRecInfoOfs));
      info.RecordNumber = bookmark.Order;
      // Outside cached updates every row reads as unmodified.
      info.UpdateStatus = FCachedUpdates ? StatusOf(step.Status) : usUnmodified;
      info.BookmarkFlag = bfCurrent;
      info.RefComplexFields = false;
      // Only the store's row part is copied; the framework's area and the record info stay as set
      // just above.
      CopyRow(buffer, step.Row, static_cast<std::size_t>(FMemData->RecordSize()));
      return grOK;
    }
  }
  return StepToRecord(buffer, mode);
}

TGetResult TMemDataSet::StepToRecord(TRecordBuffer buffer, TGetMode mode) {
  // Goes through ReadRecord when the current row is wanted, when buffers take references, or when
  // calculated fields must be computed on each read. Otherwise it steps the store from the
  // buffer's bookmark and copies the raw row, reporting BOF or EOF when the step finds no row.
  if (mode == gmCurrent || FNeedAddRef || (!FCacheCalcFields && HasCalcFields())) return ReadRecord(buffer, mode);
  TRecBookmark& bookmark = *std::launder(reinterpret_cast<TRecBookmark*>(buffer + FBookmarkOfs));
  const TData::TStep step = FData->StepRecord(mode == gmPrior, bookmark);
  if (!step.Row) return mode == gmPrior ? grBOF : grEOF;
  TRecInfo& info = *std::launder(reinterpret_cast<TRecInfo*>(buffer + FRecInfoOfs));
  info.RecordNumber = bookmark.Order;
  info.UpdateStatus = FCachedUpdates ? StatusOf(step.Status) : usUnmodified;
  info.BookmarkFlag = bfCurrent;
  info.RefComplexFields = false;
  std::memcpy(buffer, step.Row, static_cast<std::size_t>(FData->RecordSize()));
  return grOK;
}

TGetResult TMemDataSet::ReadRecord(TRecordBuffer buffer, TGetMode mode) {
  TRecBookmark& bookmark = *std::launder(reinterpret_cast<TRecBookmark*>(buffer + FBookmarkOfs));
  TItemStatus status = isUnmodified;
  TData& d = *FData;
  // Frees the references the buffer held for its previous row before the buffer is overwritten.
  if (FNeedAddRef) ReleaseBuffer(buffer);
  // For the current row, BOF gives grBOF before any read and EOF after the read gives grEOF; the
  // bookmark and status then come from the store's cursor.
  if (mode == gmCurrent) {
    if (d.GetBOF()) return grBOF;
    d.GetRecord(buffer);
    if (d.GetEOF()) return grEOF;
    d.GetBookmark(bookmark);
    status = d.GetUpdateStatus();
  } else if (const TData::TStep step = d.StepRecord(mode == gmPrior, bookmark); step.Row) {
    // A walk's step finds the row, its bookmark and its status at once.
    std::memcpy(buffer, step.Row, static_cast<std::size_t>(d.RecordSize()));
    status = step.Status;
  } else {
    return mode == gmPrior ? grBOF : grEOF;
  }
  TRecInfo& info = *std::launder(reinterpret_cast<TRecInfo*>(buffer + FRecInfoOfs));
  // The bookmark carries the record number of the row just read.
  info.RecordNumber = bookmark.Order;
  // Outside cached updates every row is unmodified.
  info.UpdateStatus = FCachedUpdates ? StatusOf(status) : usUnmodified;
  info.BookmarkFlag = bfCurrent;
  info.RefComplexFields = false;
  // The buffer keeps its own references to complex values for as long as it shows this row;
  // ReleaseBuffer drops them.
  if (FNeedAddRef) {
    d.AddRefComplexFields(buffer);
    info.RefComplexFields = true;
  }
  // Calculated fields that are not cached are computed on every read.
  if (!FCacheCalcFields && HasCalcFields()) GetCalcFields(buffer);
  return grOK;
}

bool TMemDataSet::ReadRecordAt(int recNo, const std::function<void()>& read) {
  // Runs read with the values of row recNo visible through the calc-fields state, without moving
  // the window. It returns false for an empty layout, a record number outside 1 to the record
  // count, or a row that cannot be read. A nested call raises.
  CheckActive();
  if (FReadAtBusy) DatabaseError("ReadRecordAt cannot be nested");
  if (!FData || FRecBufSize == 0 || recNo < 1 || recNo > FData->GetRecordCount()) return false;
  TData& d = *FData;
  // The store's cursor as the framework left it, restored however the read
  // ends, so the window's idea of the cursor stays true.
  const bool atBof = d.GetBOF();
  const bool atEof = d.GetEOF();
  TRecBookmark saved{};
  if (!atBof && !atEof) d.GetBookmark(saved);
  // A dedicated buffer, rebuilt with fresh record info and bookmark objects only when the layout
  // size changes.
  if (FReadAtBuf.size() != FRecBufSize) {
    FReadAtBuf.assign(FRecBufSize, 0);
    AllocRecordBuffer(FReadAtBuf.data());
  }
  TRecordBuffer buffer = FReadAtBuf.data();
  struct TRestore {
    TMemDataSet& DS;
    TData& D;
    TRecordBuffer Buffer;
    TRecordBuffer CalcBuffer;
    bool AtBof, AtEof;
    // Held by reference; restore is declared after saved, so it is destroyed first and saved is
    // still alive when the destructor runs.
    const TRecBookmark& Saved;
    // On every exit this releases the buffer's references, puts back the calc buffer, clears the
    // busy flag, and returns the store's cursor to BOF, EOF or the saved row.
    ~TRestore() {
      DS.ReleaseBuffer(Buffer);
      DS.SetCalcBuffer(CalcBuffer);
      DS.FReadAtBusy = false;
      if (AtBof)
        D.SetToBegin();
      else if (AtEof)
        D.SetToEnd();
      else
        D.SetToBookmark(Saved);
    }
  } restore{*this, d, buffer, CalcBuffer(), atBof, atEof, saved};
  FReadAtBusy = true;
  // Positions the store; ReadRecord with gmCurrent then reads that row and computes its calculated
  // fields.
  d.SetRecordNo(recNo);
  if (ReadRecord(buffer, gmCurrent) != grOK) return false;
  SetCalcBuffer(buffer);
  WithTempState(dsCalcFields, [&] { read(); });
  return true;
}

void TMemDataSet::InternalFirst() { Data().SetToBegin(); }

void TMemDataSet::InternalLast() { Data().SetToEnd(); }

void TMemDataSet::InternalGotoBookmark(const std::uint8_t* bookmark) {
  // The bookmark bytes are copied into an aligned TRecBookmark before use; a bookmark the store
  // cannot find raises.
  TRecBookmark b;
  std::memcpy(&b, bookmark, sizeof b);
  if (!Data().SetToBookmark(b)) DatabaseError("Record not found");
}

void TMemDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  TRecBookmark b;
  std::memcpy(&b, buffer + FBookmarkOfs, sizeof b);
  const bool found = Data().SetToBookmark(b);
  // Acting on another row than the buffer's would change the wrong one.
  if (!found && GetRecInfo(buffer).BookmarkFlag == bfCurrent) DatabaseError("Record not found");
  // Some stores need the row read again after positioning; the buffer's old references are
  // released first.
  if (found && Data().NeedGetRecordAfterGotoBookmark()) {
    ReleaseBuffer(buffer);
    Data().GetRecord(buffer);
  }
}

void TMemDataSet::GetBookmarkData(TRecordBuffer buffer, std::uint8_t* data) {
  // A raw copy of exactly sizeof(TRecBookmark) bytes, in either direction.
  std::memcpy(data, buffer + FBookmarkOfs, sizeof(TRecBookmark));
}

void TMemDataSet::SetBookmarkData(TRecordBuffer buffer, const std::uint8_t* data) {
  std::memcpy(buffer + FBookmarkOfs, data, sizeof(TRecBookmark));
}

TBookmarkFlag TMemDataSet::GetBookmarkFlag(TRecordBuffer buffer) { return GetRecInfo(buffer).BookmarkFlag; }

void TMemDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  TRecInfo info = GetRecInfo(buffer);
  info.BookmarkFlag = value;
  SetRecInfo(buffer, info);
}

bool TMemDataSet::BookmarkValid(const TBookmark& bookmark) {
  // A bookmark of any length other than TRecBookmark's is invalid without asking the store.
  if (!FData || bookmark.size() != sizeof(TRecBookmark)) return false;
  TRecBookmark b;
  std::memcpy(&b, bookmark.data(), sizeof b);
  return FData->BookmarkValid(&b);
}

int TMemDataSet::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
  // A bookmark of the wrong length is passed as null, and the store orders it against the other.
  // With no store every pair compares equal.
  if (!FData) return 0;
  TRecBookmark r1, r2;
  const bool has1 = b1.size() == sizeof(TRecBookmark), has2 = b2.size() == sizeof(TRecBookmark);
  if (has1) std::memcpy(&r1, b1.data(), sizeof r1);
  if (has2) std::memcpy(&r2, b2.data(), sizeof r2);
  return FData->CompareBookmarks(has1 ? &r1 : nullptr, has2 ? &r2 : nullptr);
}

void TMemDataSet::InitRecord(TRecordBuffer buffer) {
  // A new record has no record number (-1) and reads as inserted. Its bookmark flag is bfInserted,
  // so InternalSetToRecord does not raise when the store cannot find it.
  TDataSet::InitRecord(buffer);
  TRecInfo info = GetRecInfo(buffer);
  info.RecordNumber = -1;
  info.UpdateStatus = usInserted;
  info.BookmarkFlag = bfInserted;
  SetRecInfo(buffer, info);
}

void TMemDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // Releases the old references before the store fills the buffer for a new row.
  ReleaseBuffer(buffer);
  Data().InitRecord(buffer);
}

void TMemDataSet::ClearCalcFields(TRecordBuffer buffer) {
  // Sets each store column that holds a calculated field to null, then zeroes the framework's
  // area, where each field's slot begins with its has-value byte.
  for (const TCalcMapping& m : FCalcFieldsMapping) Data().SetNull(m.Desc->FieldNo(), buffer, true);
  if (CalcFieldsSize() > 0 && FRecBufSize > 0)
    std::memset(CalcArea(buffer), 0, static_cast<std::size_t>(CalcFieldsSize()));
}

// ---- field values -------------------------------------------------------------------------------------------------

TRecordBuffer TMemDataSet::GetActiveRecBuf() {
  // Picks the buffer that field access works on in the current state. That is the active buffer
  // when browsing a non-empty set or editing, the calc buffer while calculating, and the row under
  // test while filtering. While a cached-update operation runs it is the cache buffers. Null means
  // there is no value to read.
  switch (State()) {
    case dsBrowse:
      if (FInCacheProcessing) return FNewCacheRecBuf.data();
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsInternalCalc:
      return ActiveBuffer();
    case dsCalcFields:
      return CalcBuffer();
    case dsFilter:
      return FFilterBuffer;
    case dsNewValue:
      return FInCacheProcessing ? FNewCacheRecBuf.data() : ActiveBuffer();
    case dsCurValue:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsOldValue:
      // Old values come first from a deferred post's snapshot, then from the cache buffers, then
      // from the store's old copy of the current row.
      if (FHasOldDeferredPostBuf) return FOldDeferredPostBuf.data();
      if (FInCacheProcessing) return FOldCacheRecBuf.data();
      if (FInInserting || IsEmpty() || FOldRecBuf.empty()) return nullptr;
      // Makes the store's cursor match the active row before asking for that row's old record.
      UpdateCursorPos();
      Data().GetOldRecord(FOldRecBuf.data());
      return FOldRecBuf.data();
    case dsBlockRead:
      return IsEmpty() ? nullptr : ActiveBuffer();
    default:
      return nullptr;
  }
}

TFieldDesc* TMemDataSet::GetFieldDesc(const TField& field) {
  // Data fields index the store's descriptors by FieldNo - 1, and a number past the store's count
  // gives null. Fields numbered below 1 map through the calculated-field pairs.
  if (field.DataSet() != this) DatabaseError("Wrong DataSet");
  if (!FData) return nullptr;
  if (field.FieldNo() >= 1) {
    if (field.FieldNo() > FData->FieldCount()) return nullptr;
    return FData->Fields()[field.FieldNo() - 1];
  }
  return CalcFieldDesc(field);
}

namespace {

// Copies a value kept outside the row into the field's buffer, at most
// the field's size.
void CopyBounded(const Variant& value, const TField& field, void* buffer) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  switch (field.DataType()) {
    case ftWideString:
    case ftFixedWideChar: {
      const std::u16string text = VarToWideStr(value);
      // At most the field's size in UTF-16 units is copied, then a two-byte zero terminator, so
      // the buffer needs 2 * (Size + 1) bytes.
      const std::size_t n = FitWideUnits(text, static_cast<std::size_t>(std::max(field.Size(), 0)));
      std::memcpy(out, text.data(), 2 * n);
      std::memset(out + 2 * n, 0, 2);
      break;
    }
    case ftVarBytes:
    case ftBytes: {
      const std::vector<std::uint8_t> bytes = value.AsBytes();
      const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(field.Size(), 0)));
      // VarBytes writes a two-byte length, then the data. Bytes writes the data, then zero padding
      // to the full size. E.g. Size 8 and 3 bytes: ftVarBytes writes the length 3 as two bytes
      // followed by the 3 bytes; ftBytes writes the 3 bytes and 5 zeros.
      if (field.DataType() == ftVarBytes) {
        const auto len = static_cast<std::uint16_t>(n);
        std::memcpy(out, &len, 2);
        std::memcpy(out + 2, bytes.data(), n);
      } else {
        std::memcpy(out, bytes.data(), n);
        std::memset(out + n, 0, static_cast<std::size_t>(field.Size()) - n);
      }
      break;
    }
    default: {
      const std::string text = VarToStr(value);
      // Text is cut to at most the field's size in bytes and followed by a zero byte.
      const std::size_t n = FitTextBytes(text, static_cast<std::size_t>(std::max(field.Size(), 0)));
      std::memcpy(out, text.data(), n);
      out[n] = 0;
      break;
    }
  }
}

}  // namespace

// Decides once per store column how GetFieldData reads it. akOutside is for values kept outside
// the row, akHandle for blobs and objects, akBounded for inline text, bytes, GUIDs and variants,
// akUnsigned64 for unsigned 64-bit integers shown as decimals, and akFixed for the rest. The table
// index is FieldNo - 1.
void TMemDataSet::SetFieldAccess() {
  TData& d = *FData;
  FFieldAccess.assign(static_cast<std::size_t>(d.FieldCount()), TFieldAccess{});
  for (int i = 0; i < d.FieldCount(); ++i) {
    const TFieldDesc* desc = d.Fields()[i];
    if (!desc) continue;
    TFieldAccess& a = FFieldAccess[static_cast<std::size_t>(i)];
    const std::uint16_t type = desc->DataType();
    a.Size = desc->Size();
    if (type == dtExtString || type == dtExtWideString || type == dtExtVarBytes)
      a.Kind = TFieldAccess::akOutside;
    else if (d.IsBlobFieldType(type) || IsObjectType(type))
      a.Kind = TFieldAccess::akHandle;
    else if (type == dtString || type == dtGuid || type == dtWideString || type == dtBytes || type == dtVarBytes ||
             type == dtVariant)
      a.Kind = TFieldAccess::akBounded;
    else if (type == dtUInt64)
      a.Kind = TFieldAccess::akUnsigned64;
    else
      a.Kind = TFieldAccess::akFixed;
  }
}

bool TMemDataSet::ReadStoreField(int fieldNo, const TField& field, TRecordBuffer record, void* buffer) {
  TData& d = *FData;
  // A null buffer only asks whether the value is present.
  if (!buffer) return !d.GetNull(fieldNo, record);
  const std::size_t index = static_cast<std::size_t>(fieldNo - 1);
  // The table is rebuilt when it is shorter than this column number, e.g. after calculated
  // descriptors were added; at() then raises for a number still out of range.
  if (index >= FFieldAccess.size()) SetFieldAccess();
  const TFieldAccess& access = FFieldAccess.at(index);
  bool blank = false;
  switch (access.Kind) {
    case TFieldAccess::akOutside: {
      // Kept outside the row and of any length: copied up to the field's size.
      std::string_view ansi;
      std::u16string_view wide;
      bool isWide = false;
      const TFieldType ft = field.DataType();
      const bool wideField = ft == ftWideString || ft == ftFixedWideChar;
      const bool textField = ft == ftString || ft == ftFixedChar || ft == ftGuid;
      // The copy-free path needs text whose width, wide or not, matches the field's. Anything else
      // goes through a Variant and CopyBounded.
      if ((wideField || textField) && d.ViewFieldText(fieldNo, record, ansi, wide, isWide) && isWide == wideField) {
        // Text of the field's own width: no conversion, no copy on the way.
        auto* out = static_cast<std::uint8_t*>(buffer);
        const auto max = static_cast<std::size_t>(std::max(field.Size(), 0));
        if (isWide) {
          const std::size_t n = FitWideUnits(wide, max);
          std::memcpy(out, wide.data(), 2 * n);
          std::memset(out + 2 * n, 0, 2);
        } else {
          const std::size_t n = FitTextBytes(ansi, max);
          std::memcpy(out, ansi.data(), n);
          out[n] = 0;
        }
        return true;
      }
      if (d.GetNull(fieldNo, record)) return false;
      CopyBounded(d.GetFieldAsVariant(fieldNo, record), field, buffer);
      return true;
    }
    case TFieldAccess::akHandle:
      // Only a handle-sized buffer can take the handle.
      if (field.DataSize() < static_cast<int>(sizeof(void*))) return !d.GetNull(fieldNo, record);
      break;
    case TFieldAccess::akFixed: {
      // A store value that fits the field's buffer is read directly further down. A wider one is
      // read into scratch with 8 bytes to spare, and the first DataSize bytes are kept. E.g. a
      // store size of 16 read into a field of DataSize 8 needs 24 bytes, so it uses the 32-byte
      // stack array.
      if (access.Size <= field.DataSize()) break;
      // A store value wider than the field's buffer: read whole, keep what fits.
      std::uint8_t small[32];
      std::vector<std::uint8_t> large;
      std::uint8_t* scratch = small;
      const std::size_t need = static_cast<std::size_t>(access.Size) + 8;
      if (need > sizeof small) {
        large.assign(need, 0);
        scratch = large.data();
      } else {
        std::memset(small, 0, sizeof small);
      }
      d.GetField(fieldNo, record, scratch, blank);
      if (!blank) std::memcpy(buffer, scratch, static_cast<std::size_t>(field.DataSize()));
      return !blank;
    }
    case TFieldAccess::akBounded:
      break;
    case TFieldAccess::akUnsigned64: {
      // The unsigned value goes to a BCD through its decimal text, to match the ftFMTBcd field
      // type the map gives it; e.g. 18446744073709551615 becomes that 20-digit BCD. A buffer
      // smaller than a BCD only gets the null answer.
      if (field.DataSize() < SizeOfTBcd) return !d.GetNull(fieldNo, record);
      std::uint64_t value = 0;
      d.GetField(fieldNo, record, &value, blank);
      if (blank) return false;
      const TBcd bcd = StrToBcd(std::to_string(value));
      std::memcpy(buffer, &bcd, SizeOfTBcd);
      return true;
    }
  }
  // Handles, bounded values and fixed values that fit are read straight into the field's buffer.
  d.GetField(fieldNo, record, buffer, blank);
  return !blank;
}

bool TMemDataSet::GetFieldData(const TField& field, void* buffer) {
  // Returns whether the field has a value and, when a buffer is given, copies the value there in
  // the field's own form.
  if (!FData || FRecBufSize == 0) return false;
  // Browsing reads the active buffer; every other state asks which buffer.
  TRecordBuffer record;
  // Browsing outside cache processing skips GetActiveRecBuf's state switch.
  if (State() == dsBrowse && !FInCacheProcessing)
    record = IsEmpty() ? nullptr : ActiveBuffer();
  else
    record = GetActiveRecBuf();
  if (!record) return false;
  const int fieldNo = field.FieldNo();
  if (fieldNo >= 1) {
    // A store value that fits the field's buffer as it is goes straight
    // through; ReadStoreField knows the other cases.
    const auto index = static_cast<std::size_t>(fieldNo - 1);
    // The shortcut needs the access table to cover this column; when it does not, ReadStoreField
    // rebuilds the table.
    if (buffer && index < FFieldAccess.size()) {
      const TFieldAccess access = FFieldAccess[index];
      if (access.Kind == TFieldAccess::akBounded ||
          (access.Kind == TFieldAccess::akFixed && access.Size <= field.DataSize())) {
        bool blank = false;
        FData->GetField(fieldNo, record, buffer, blank);
        return !blank;
      }
    }
    return ReadStoreField(fieldNo, field, record, buffer);
  }
  // Calculated values exist only in these states; in the others, such as the old, new or current
  // value states, calculated fields read as null.
  switch (State()) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
    case dsCalcFields:
    case dsFilter:
    case dsBlockRead:
      break;
    default:
      return false;
  }
  // A calculated field with a store column is read from that column.
  if (TFieldDesc* desc = CalcFieldDesc(field)) return ReadStoreField(desc->FieldNo(), field, record, buffer);
  // The filter buffer is a store row without the framework's area.
  if (State() == dsFilter) return false;
  // Each framework calculated field's slot, at its Offset in the calc area, starts with a
  // has-value byte followed by DataSize bytes of value.
  const std::uint8_t* area = CalcArea(record) + field.Offset();
  if (!area[0]) return false;
  if (buffer) std::memcpy(buffer, area + 1, static_cast<std::size_t>(field.DataSize()));
  return true;
}

void TMemDataSet::WriteStoreField(int fieldNo, TRecordBuffer record, const void* buffer) {
  TData& d = *FData;
  const std::uint16_t type = d.Fields()[fieldNo - 1]->DataType();
  // Object columns cannot be written through a field buffer. A null buffer is passed to PutField
  // unchanged.
  if (IsObjectType(type)) DatabaseError("Data type is not supported");
  if (type == dtUInt64 && buffer) {
    // The field's decimal back to the store's unsigned integer: whole
    // numbers from 0 to 2^64 - 1 only.
    TBcd bcd;
    std::memcpy(&bcd, buffer, SizeOfTBcd);
    const std::string text = BcdToStr(bcd);
    std::uint64_t value = 0;
    // from_chars rejects a sign, a fraction, leftover text and values above 2^64 - 1; e.g. -1 and
    // 1.5 both raise.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
      DatabaseError(Format("'%s' is not a valid unsigned 64-bit integer", {text}));
    d.PutField(fieldNo, record, &value);
    return;
  }
  d.PutField(fieldNo, record, buffer);
}

void TMemDataSet::SetFieldData(TField& field, const void* buffer) {
  // Writes a value into the buffer GetActiveRecBuf chooses. Data fields are checked for state,
  // read-only and validation, then written to their store column. Calculated fields write to their
  // store column when they have one, and otherwise to the framework slot: a flag byte, then the
  // value, zeroed for null.
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      DatabaseError("Dataset not in edit or insert mode");
  }
  TRecordBuffer record = GetActiveRecBuf();
  if (!record || !FData) DatabaseError("Dataset not in edit or insert mode");
  if (field.FieldNo() >= 1) {
    // Calculation may set calculated fields but not data columns.
    if (state == dsCalcFields) DatabaseError("Dataset not in edit or insert mode");
    // Read-only fields still accept values while a key is set, while filtering, and while default
    // expressions are assigned.
    if (field.ReadOnly() && state != dsSetKey && state != dsFilter && !FInSettingDefaultExpressionValues)
      DatabaseError(Format("Field '%s' cannot be modified", {field.DisplayName()}));
    field.Validate(buffer);
    // InternalCalc fields are validated but not written to the store here.
    if (field.FieldKind() != fkInternalCalc) WriteStoreField(field.FieldNo(), record, buffer);
  } else if (TFieldDesc* desc = CalcFieldDesc(field)) {
    WriteStoreField(desc->FieldNo(), record, buffer);
  } else {
    std::uint8_t* area = CalcArea(record) + field.Offset();
    area[0] = buffer ? 1 : 0;
    if (buffer)
      std::memcpy(area + 1, buffer, static_cast<std::size_t>(field.DataSize()));
    else
      std::memset(area + 1, 0, static_cast<std::size_t>(field.DataSize()));
  }
  // A field-change event follows, except while calculating, filtering or setting new values.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue) DataEvent(deFieldChange, &field);
}

// ---- editing ---------------------------------------------------------------------------------------------------------

void TMemDataSet::EndDeferredPost() noexcept {
  // Drops the snapshot a deferred post kept as the old value and frees its references. It never
  // throws, so cancel, close and post paths can all call it.
  if (FHasOldDeferredPostBuf && FData) {
    try {
      FData->FreeComplexFields(FOldDeferredPostBuf.data(), true);
    } catch (...) {
    }
  }
  FOldDeferredPostBuf.clear();
  FHasOldDeferredPostBuf = false;
  FInDeferredPost = false;
}

void TMemDataSet::InternalInsert() {
  // A new insert ends any earlier deferred post.
  EndDeferredPost();
  FInInserting = true;
}

void TMemDataSet::InternalEdit() {
  EndDeferredPost();
  TRecordBuffer buffer = ActiveBuffer();
  // Releases the buffer's references, then lets the store set up the row for editing in that
  // buffer.
  ReleaseBuffer(buffer);
  Data().EditRecord(buffer);
  FInEditing = true;
}

void TMemDataSet::InternalPost() {
  // A post in browse state has nothing to write.
  if (State() == dsBrowse) return;
  TDataSet::InternalPost();
  TData& d = Data();
  TRecordBuffer buffer = ActiveBuffer();
  // Blob fields whose blob can roll back are marked modified, so the post carries them.
  for (const auto& f : Fields()) {
    if (f->FieldKind() != fkData || !f->IsBlob()) continue;
    TBlob* blob = GetBlob(*f);
    if (blob && blob->CanRollback()) static_cast<TBlobField&>(*f).SetModified(true);
  }
  // Cached calculated columns are computed into the buffer before it is written, so the stored row
  // holds current values.
  if (FCacheCalcFields && !FCalcFieldsMapping.empty()) GetCalcFields(buffer);
  if (State() == dsEdit)
    d.PostRecord(buffer);
  else
    d.InsertRecord(buffer);
  EndDeferredPost();
  FInInserting = FInEditing = false;
}

void TMemDataSet::InternalCancel() {
  // An edit is cancelled in the store, and an insert has its complex values freed; either way the
  // buffer is blanked.
  EndDeferredPost();
  TRecordBuffer buffer = ActiveBuffer();
  if (FData && buffer) {
    if (FInEditing)
      FData->CancelRecord(buffer);
    else if (FInInserting)
      FData->FreeComplexFields(buffer, true);
    if (FInEditing || FInInserting) BlankRecord(buffer);
  }
  FInInserting = FInEditing = false;
}

void TMemDataSet::InternalDelete() {
  // Deletes the store's current row; a data set that cannot be modified raises first.
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset");
  Data().DeleteRecord();
}

void TMemDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  // Appending adds the row at the end; otherwise the store inserts it at its current position.
  if (append)
    Data().AppendRecord(buffer);
  else
    Data().InsertRecord(buffer);
}

void TMemDataSet::InternalRefresh() {
  // References are dropped before the store filters and sorts again.
  FreeRefBuffers();
  DataReopen();
}

void TMemDataSet::InternalHandleException() { TDataSet::InternalHandleException(); }

void TMemDataSet::AssignDefaultValues(const std::function<void()>& assign) {
  // The flag is set while assign runs and cleared however it ends; SetFieldData reads it to let
  // defaults into read-only fields.
  struct TFlag {
    bool& Value;
    ~TFlag() { Value = false; }
  } flag{FInSettingDefaultExpressionValues};
  FInSettingDefaultExpressionValues = true;
  assign();
}

void TMemDataSet::SetDefaultExpressionValues() {
  AssignDefaultValues([this] {
    for (const auto& f : Fields()) {
      if (f->DefaultExpression().empty() || f->FieldKind() != fkData) continue;
      std::string value = f->DefaultExpression();
      // A default wrapped in single quotes loses them, and doubled quotes inside become one,
      // unless DefaultExpressionOldBehavior is set. E.g. 'it''s' becomes it's. Any other default
      // is assigned as text unchanged.
      if (!DefaultExpressionOldBehavior && value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        std::string unquoted;
        for (std::size_t i = 1; i + 1 < value.size(); ++i) {
          unquoted.push_back(value[i]);
          if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') ++i;
        }
        value = std::move(unquoted);
      }
      f->SetAsString(value);
    }
  });
}

void TMemDataSet::DoOnNewRecord() {
  // Defaults are set before the new-record handler, which can then overwrite them. If the handler
  // raises, the insert is cancelled here before the error is rethrown.
  SetDefaultExpressionValues();
  try {
    TDataSet::DoOnNewRecord();
  } catch (...) {
    InternalCancel();
    throw;
  }
  // With an active, non-empty master, each writable detail link field takes the master's current
  // value, or null. Largeint fields use the 64-bit path.
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  if (!master || !master->Active() || master->IsEmpty()) return;
  std::vector<TField*> masterFields, detailFields;
  GetDetailLinkFields(masterFields, detailFields);
  for (std::size_t i = 0; i < detailFields.size(); ++i) {
    TField& d = *detailFields[i];
    TField& m = *masterFields[i];
    if (d.ReadOnly()) continue;
    if (m.IsNull())
      d.Clear();
    else if (d.DataType() == ftLargeint)
      d.SetAsLargeInt(m.AsLargeInt());
    else
      d.SetValue(m.Value());
  }
}

void TMemDataSet::InternalDeferredPost() {
  // Edit state goes out as an update; insert state goes through DoPerformAppend.
  TDataSetUpdater& updater = DataSetService().Updater();
  if (State() == dsEdit)
    updater.DoPerformUpdate();
  else
    updater.DoPerformAppend();
}

void TMemDataSet::DeferredPost() {
  // Writes the edited row through the updater without leaving edit mode. Nothing happens with
  // cached updates.
  if (FCachedUpdates) return;
  UpdateRecord();
  if (!IsEditState(State())) return;
  // Data links see deCheckBrowseMode before the required fields are checked.
  DataEvent(deCheckBrowseMode);
  for (const auto& f : Fields()) {
    // A required, writable data field left null moves the focus to itself and raises.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      f->FocusControl();
      DatabaseError(Format("Field '%s' must have a value", {f->DisplayName()}));
    }
  }
  UpdateCursorPos();
  InternalDeferredPost();
  // The row as written becomes the row's old value.
  TData& d = Data();
  // A copy of the written buffer, with its own references, becomes the old value that
  // GetActiveRecBuf and GetOldAndNewRecBuf return. FInDeferredPost makes the later post an update.
  if (FHasOldDeferredPostBuf) d.FreeComplexFields(FOldDeferredPostBuf.data(), true);
  FOldDeferredPostBuf.assign(ActiveBuffer(), ActiveBuffer() + FRecBufSize);
  d.AddRefComplexFields(FOldDeferredPostBuf.data());
  FHasOldDeferredPostBuf = true;
  FInDeferredPost = true;
}

// ---- cached updates ------------------------------------------------------------------------------------------------

void TMemDataSet::CheckCachedUpdates() const {
  if (!FCachedUpdates) DatabaseError("Not in cached update mode");
}

void TMemDataSet::SetCachedUpdates(bool value) {
  // Can change only while inactive; the store follows the new value.
  if (value == FCachedUpdates) return;
  CheckInactive();
  FCachedUpdates = value;
  if (FData) FData->SetCachedUpdates(value);
}

void TMemDataSet::SetLocalUpdate(bool value) {
  // Unlike cached updates, this can change while the data set is active.
  FLocalUpdate = value;
  if (FData) FData->SetLocalUpdate(value);
}

void TMemDataSet::SetSparseArrays(bool value) {
  CheckInactive();
  FSparseArrays = value;
  if (FData) FData->SetSparseArrays(value);
}

bool TMemDataSet::UpdatesPending() { return FData && FData->GetUpdatesPending(); }

TUpdateRecordTypes TMemDataSet::UpdateRecordTypes() const {
  // Reading this raises outside cached-update mode.
  CheckCachedUpdates();
  return FUpdateRecordTypes;
}

void TMemDataSet::SetUpdateRecordTypes(TUpdateRecordTypes value) {
  CheckCachedUpdates();
  // Before the visible item types change, a pending edit is posted if modified and cancelled if
  // not, and a key edit is posted. The window is then refetched.
  if (Active()) {
    if (IsEditState(State())) {
      if (Modified())
        Post();
      else
        Cancel();
    } else if (State() == dsSetKey) {
      Post();
    }
  }
  FUpdateRecordTypes = value;
  if (FData) FData->SetFilterItemTypes(ItemTypesOf(value));
  if (Active()) {
    FreeRefBuffers();
    Resync({});
  }
}

void TMemDataSet::RunCacheOperation(const std::function<void()>& operation) {
  // Gives the store two zeroed row buffers in which cached-update handlers see each record's new
  // and old values. GetActiveRecBuf and GetOldAndNewRecBuf return them while FInCacheProcessing is
  // set.
  UpdateCursorPos();
  FNewCacheRecBuf.assign(FRecBufSize, 0);
  FOldCacheRecBuf.assign(FRecBufSize, 0);
  FInCacheProcessing = true;
  std::exception_ptr error;
  try {
    Data().SetCacheRecBuf(FNewCacheRecBuf.data(), FOldCacheRecBuf.data());
    operation();
  } catch (...) {
    error = std::current_exception();
  }
  // Cleanup and a resync run whether or not the operation raised. The first error, the operation's
  // before the resync's, is rethrown at the end.
  FInCacheProcessing = false;
  if (FData) FData->SetCacheRecBuf(nullptr, nullptr);
  FNewCacheRecBuf.clear();
  FOldCacheRecBuf.clear();
  if (Active()) {
    try {
      Resync({});
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

void TMemDataSet::ApplyUpdates() { ApplyUpdates(TUpdateRecKinds{ukUpdate, ukInsert, ukDelete}); }

void TMemDataSet::ApplyUpdates(TUpdateRecKinds kinds) {
  CheckActive();
  FreeRefBuffers();
  // A pending edit is posted so it is part of the applied changes; outside cached-update mode this
  // then raises.
  if (IsEditState(State())) Post();
  CheckCachedUpdates();
  RunCacheOperation([&] { Data().ApplyUpdates(kinds); });
}

void TMemDataSet::CommitUpdates() {
  CheckActive();
  FreeRefBuffers();
  CheckCachedUpdates();
  RunCacheOperation([&] { Data().CommitUpdates(); });
}

void TMemDataSet::CancelUpdates() {
  // An edit in progress is cancelled first; without a store there is nothing more to do.
  if (Active() && IsEditState(State())) Cancel();
  CheckCachedUpdates();
  if (!FData) return;
  FreeRefBuffers();
  FData->CancelUpdates();
  if (Active()) Resync({});
}

void TMemDataSet::RestoreUpdates() {
  if (Active() && IsEditState(State())) Cancel();
  CheckCachedUpdates();
  if (!FData) return;
  FreeRefBuffers();
  FData->RestoreUpdates();
  if (Active()) Resync({});
}

void TMemDataSet::RevertRecord() {
  // A key edit is cancelled as well as a data edit; only the current row is reverted.
  if (Active() && (IsEditState(State()) || State() == dsSetKey)) Cancel();
  CheckCachedUpdates();
  if (!Active() || IsEmpty()) return;
  UpdateCursorPos();
  FreeRefBuffers();
  Data().RevertRecord();
  Resync({});
}

TUpdateStatus TMemDataSet::UpdateStatus() {
  // Reads the status stored in the buffer's record info, which is the calc buffer while
  // calculating.
  if (!FCachedUpdates || !Active() || IsEmpty()) return usUnmodified;
  TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return buffer ? GetRecInfo(buffer).UpdateStatus : usUnmodified;
}

TUpdateRecAction TMemDataSet::UpdateResult() {
  // A row with no recorded result counts as applied.
  if (!Active() || IsEmpty()) return urNone;
  UpdateCursorPos();
  const TUpdateRecAction r = Data().GetUpdateResult();
  return r == urNone ? urApplied : r;
}

// ---- filtering and sorting ------------------------------------------------------------------------------------------

void TMemDataSet::ActivateFilters() {
  TData& d = Data();
  // Both store filters are reset first. The event filter is then installed when OnFilterRecord is
  // set, and the text filter when Filter is not blank; both can be active at once.
  d.SetFilterFunc(nullptr);
  d.SetFilterText("");
  d.SetFilterCaseInsensitive(FilterOptions().Contains(foCaseInsensitive));
  d.SetFilterNoPartialCompare(FilterOptions().Contains(foNoPartialCompare));
  if (OnFilterRecord()) d.SetFilterFunc([this](void* recBuf) { return RecordFilter(recBuf); });
  if (!Trim(Filter()).empty()) d.SetFilterText(Filter());
}

void TMemDataSet::DeactivateFilters() {
  TData& d = Data();
  d.SetFilterFunc(nullptr);
  d.SetFilterText("");
}

bool TMemDataSet::RecordFilter(void* recBuf) {
  // Runs OnFilterRecord with the store row as the filter buffer, and puts back the previous filter
  // buffer afterwards. A handler exception goes to InternalHandleException, and accept keeps
  // whatever value it had when the handler raised.
  bool accept = true;
  TRecordBuffer saved = FFilterBuffer;
  WithTempState(dsFilter, [&] {
    FFilterBuffer = static_cast<TRecordBuffer>(recBuf);
    try {
      OnFilterRecord()(*this, accept);
    } catch (...) {
      InternalHandleException();
    }
  });
  FFilterBuffer = saved;
  return accept;
}

void TMemDataSet::FilterChanged() {
  // Every filter change refilters the store and moves to the first row.
  if (Filtered())
    ActivateFilters();
  else
    DeactivateFilters();
  FreeRefBuffers();
  Data().FilterUpdated();
  First();
}

void TMemDataSet::SetFiltered(bool value) {
  // Each of these setters takes effect immediately only while the data set is active and filtered.
  if (value == Filtered()) return;
  TDataSet::SetFiltered(value);
  if (Active()) FilterChanged();
}

void TMemDataSet::SetFilterText(const std::string& value) {
  TDataSet::SetFilterText(value);
  if (Active() && Filtered()) FilterChanged();
}

void TMemDataSet::SetFilterOptions(TFilterOptions value) {
  TDataSet::SetFilterOptions(value);
  if (Active() && Filtered()) FilterChanged();
}

void TMemDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  TDataSet::SetOnFilterRecord(std::move(value));
  if (Active() && Filtered()) FilterChanged();
}

bool TMemDataSet::FindRecord(bool restart, bool goForward) {
  // Searches with the filter conditions whether or not Filtered is set. When it is not set, the
  // filters are switched on for the search and off again afterwards, even if the search raises.
  // The store's filtered step finds the next or prior row that passes, counting from the current
  // row, or from the start or end when restart is set.
  CheckBrowseMode();
  SetFound(false);
  UpdateCursorPos();
  CursorPosChanged();
  TData& d = Data();
  const bool temporary = !Filtered();
  if (temporary) {
    ActivateFilters();
    d.FilterUpdated();
  }
  bool found = false;
  TRecBookmark at, saved;
  // The starting row, used when nothing is found.
  d.GetBookmark(saved);
  std::exception_ptr error;
  try {
    if (restart) {
      if (goForward)
        d.SetToBegin();
      else
        d.SetToEnd();
    }
    if (goForward)
      d.GetNextRecord(nullptr);
    else
      d.GetPriorRecord(nullptr);
    found = goForward ? !d.GetEOF() : !d.GetBOF();
    // The found row's bookmark is taken before the temporary filters come off, since switching
    // them off can move the cursor.
    if (found) d.GetBookmark(at);
  } catch (...) {
    error = std::current_exception();
  }
  if (temporary) {
    DeactivateFilters();
    d.FilterUpdated();
  }
  if (error) std::rethrow_exception(error);
  if (found) {
    d.SetToBookmark(at);
    DoBeforeScroll();
    Resync(TResyncMode{rmExact, rmCenter});
    DoAfterScroll();
  } else {
    // Nothing found: stay where the search started.
    if (saved.Item) d.SetToBookmark(saved);
    Resync({});
  }
  SetFound(found);
  return found;
}

void TMemDataSet::SetIndexFieldNames(const std::string& value) {
  if (Active()) CheckBrowseMode();
  // The store checks the list before it is kept, so a bad list leaves the old value. Without a
  // TMemData store the names are kept and passed on when a store is set.
  if (FMemData) FMemData->SetIndexFieldNames(value);  // raises for a bad list
  FIndexFieldNames = value;
  if (!FMemData) return;
  if (Active() && FMemData->IndexFields().Count() > 0) {
    FreeRefBuffers();
    Resync({});
  }
}

void TMemDataSet::SetCacheCalcFields(bool value) {
  // Can change only while inactive, since it decides the buffer layout and store columns at open.
  CheckInactive();
  FCacheCalcFields = value;
}

// ---- record counts and numbers ----------------------------------------------------------------------------------

int TMemDataSet::GetRecordCount() { return Active() && FData ? FData->GetRecordCount() : 0; }

int TMemDataSet::GetRecNo() {
  // Reads the record number stored in the buffer's record info; it is -1 for a new record.
  if (!Active() || IsEmpty()) return 0;
  TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return buffer ? GetRecInfo(buffer).RecordNumber : 0;
}

void TMemDataSet::SetRecNoValue(int value) {
  // Setting the current number again does nothing; otherwise the row is centred in the window.
  CheckBrowseMode();
  if (value == RecNo()) return;
  DoBeforeScroll();
  Data().SetRecordNo(value);
  Resync(TResyncMode{rmCenter});
  DoAfterScroll();
}

// ---- nested data sets -----------------------------------------------------------------------------------------------

void TMemDataSet::DataEvent(TDataEvent event, TField* field, int distance) {
  // On a parent scroll, a nested data set whose parent bookmark is unchanged only refetches its
  // window. A new parent position is remembered, and the data set moves to its first row.
  if (event == deParentScroll && Active()) {
    if (TDataSet* parent = ParentDataSet()) {
      const TBookmark position = parent->GetBookmark();
      if (!position.empty() && position == FLastParentPos) {
        FreeRefBuffers();
        Resync({});
      } else {
        FLastParentPos = position;
        First();
      }
    }
  }
  TDataSet::DataEvent(event, field, distance);
}

// ---- large objects -----------------------------------------------------------------------------------------------------

TBlob* TMemDataSet::GetBlob(const TField& field) {
  // Raises for a field that is not a blob column; returns null when no buffer applies in the
  // current state.
  TFieldDesc* desc = GetFieldDesc(field);
  if (!desc || !Data().IsBlobFieldType(desc->DataType())) DatabaseError("Field is not BLOB");
  TRecordBuffer buffer = GetActiveRecBuf();
  if (!buffer) return nullptr;
  return Data().GetObject(desc->FieldNo(), buffer);
}

TBlob* TMemDataSet::GetBlob(std::string_view fieldName) { return GetBlob(FieldByName(fieldName)); }

std::unique_ptr<TStream> TMemDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // Raises for a field that is not a TBlobField.
  auto* blobField = dynamic_cast<TBlobField*>(&field);
  if (!blobField) DatabaseError("Field is not BLOB");
  return std::make_unique<TBlobStream>(*blobField, mode);
}

TBlob* TMemDSUtils::GetBlob(TMemDataSet& dataSet, const TField& field) { return dataSet.GetBlob(field); }

void TMemDSUtils::GetOldAndNewRecBuf(TMemDataSet& dataSet, const void*& oldRecBuf, const void*& newRecBuf) {
  // Chooses buffers the same way GetActiveRecBuf does for new and old values. Outside cache
  // processing, the new value is null only for an empty set in browse state.
  if (dataSet.FInCacheProcessing) {
    oldRecBuf = dataSet.FOldCacheRecBuf.empty() ? nullptr : dataSet.FOldCacheRecBuf.data();
    newRecBuf = dataSet.FNewCacheRecBuf.empty() ? nullptr : dataSet.FNewCacheRecBuf.data();
    return;
  }
  newRecBuf = dataSet.IsEmpty() && dataSet.State() == dsBrowse ? nullptr : dataSet.ActiveBuffer();
  if (dataSet.FHasOldDeferredPostBuf) {
    oldRecBuf = dataSet.FOldDeferredPostBuf.data();
  } else if (dataSet.FInInserting || dataSet.State() == dsInsert || dataSet.IsEmpty() || dataSet.FOldRecBuf.empty()) {
    oldRecBuf = nullptr;
  } else {
    dataSet.UpdateCursorPos();
    dataSet.Data().GetOldRecord(dataSet.FOldRecBuf.data());
    oldRecBuf = dataSet.FOldRecBuf.data();
  }
}

bool TMemDSUtils::SetBlob(TMemDataSet& dataSet, const TField& field, TBlob* blob) {
  // Takes a reference to the new blob before storing it and releases the old one afterwards, so a
  // blob replaced by itself is not freed in between. Returns whether the old and new blobs are of
  // the same dynamic class.
  TFieldDesc* desc = dataSet.GetFieldDesc(field);
  TData& d = dataSet.Data();
  if (!desc || !d.IsBlobFieldType(desc->DataType())) DatabaseError("Field is not BLOB");
  TRecordBuffer buffer = dataSet.GetActiveRecBuf();
  if (!buffer) DatabaseError("Dataset not in edit or insert mode");
  TBlob* old = d.GetObject(desc->FieldNo(), buffer);
  if (blob) blob->AddRef();
  d.SetObject(desc->FieldNo(), buffer, blob);
  const bool sameClass = old && blob && typeid(*old) == typeid(*blob);
  if (old) old->Release();
  return sameClass;
}

// ---- XML -------------------------------------------------------------------------------------------------------------------

void TMemDataSet::SaveToXML(TStream& stream) { DataSetService().SaveToXML(stream); }

void TMemDataSet::SaveToXML(const std::string& fileName) {
  ReplaceFile(fileName, [this](TStream& stream) { SaveToXML(stream); });
}

// ---- assignments --------------------------------------------------------------------------------------------------------------

void TMemDataSet::AssignTo(TMemDataSet& dest) const {
  // Copies the update, constraint and master/detail settings. Each setter applies its own checks;
  // e.g. SetCachedUpdates raises on an active destination whose value differs.
  dest.SetCachedUpdates(FCachedUpdates);
  dest.SetLocalConstraints(FLocalConstraints);
  dest.SetLocalUpdate(FLocalUpdate);
  dest.SetMasterSource(MasterSource());
  dest.SetMasterFields(FMasterFields);
  dest.SetDetailFields(FDetailFields);
  dest.SetDetailDelay(FDetailDelay);
}

// ---- searching ---------------------------------------------------------------------------------------------------------------

bool TMemDataSet::CopyFieldValue(const Variant& value, TCompareKey& key, const TFieldDesc& desc, bool) {
  // Turns a search value into the compare key for a store column, and a null value stops here. A
  // failed conversion falls back to a text key and returns false, which LocateRecord takes as a
  // reason not to bisect.
  key = TCompareKey{};
  key.IsNull = value.IsNullOrEmpty();
  if (key.IsNull) return true;
  // The key's type code and its bytes in the form CompareFieldValue reads.
  auto put = [&key](std::uint16_t type, const auto& v) {
    key.Type = type;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    key.Bytes.assign(p, p + sizeof v);
  };
  // Integers compare as integers, anything else as a double, so that a
  // fractional key never rounds onto a neighbouring value.
  auto numberKey = [&](bool isUnsigned) {
    // Text that is an optional sign followed by digits becomes a 64-bit integer key; anything
    // else, e.g. 12.5, becomes a double.
    if (value.IsText()) {
      const std::string text = Trim(value.AsString());
      bool isInt = !text.empty();
      for (std::size_t k = 0; k < text.size(); ++k)
        if (!(std::isdigit(static_cast<unsigned char>(text[k])) || (k == 0 && (text[k] == '-' || text[k] == '+'))))
          isInt = false;
      if (isInt)
        put(dtInt64, StrToInt64(text));
      else
        put(dtFloat, StrToFloat(text));
      return;
    }
    const std::uint16_t vt = value.VarType();
    const bool integral = vt == varShortInt || vt == varSmallint || vt == varInteger || vt == varInt64 ||
                          vt == varByte || vt == varWord || vt == varLongWord || vt == varUInt64 || vt == varBoolean;
    // An unsigned 64-bit value keeps its type only for an unsigned column. Other integral values,
    // booleans included, become signed 64-bit, and the rest become doubles.
    if (integral && isUnsigned && vt == varUInt64)
      put(dtUInt64, value.AsUInt64());
    else if (integral)
      put(dtInt64, value.AsInt64());
    else
      put(dtFloat, value.AsDouble());
  };
  try {
    switch (desc.DataType()) {
      case dtInt8:
      case dtInt16:
      case dtInt32:
      case dtInt64:
      case dtUInt8:
      case dtUInt16:
      case dtUInt32:
      case dtUInt64:
        numberKey(desc.DataType() == dtUInt64);
        break;
      case dtBoolean:
        put(dtBoolean, static_cast<std::int16_t>(value.AsBoolean() ? 1 : 0));
        break;
      case dtFloat:
      case dtSingle:
      case dtCurrency:
        put(dtFloat, value.AsDouble());
        break;
      case dtBCD:
        // BCD columns compare against a double key, and FMT BCD columns against a BCD key.
        put(dtBCD, value.AsDouble());
        break;
      case dtFMTBCD:
        put(dtFMTBCD, value.AsBcd());
        break;
      case dtDate:
      case dtTime:
      case dtDateTime:
        // Dates, times and date-times all compare as date-time micros.
        put(dtDateTime, value.AsDateMicros());
        break;
      case dtSQLTimeStamp:
        put(dtSQLTimeStamp, value.AsSQLTimeStamp());
        break;
      case dtString:
      case dtExtString:
      case dtGuid:
      case dtMemo:
        key.Type = dtString;
        key.Text = VarToStr(value);
        break;
      case dtWideString:
      case dtExtWideString:
      case dtWideMemo:
        key.Type = dtWideString;
        key.Wide = VarToWideStr(value);
        break;
      case dtBytes:
      case dtVarBytes:
      case dtExtVarBytes:
      case dtBlob: {
        const std::vector<std::uint8_t> bytes = value.AsBytes();
        // The two-byte length caps byte keys at 65535 bytes; e.g. 3 bytes give a 5-byte key.
        if (bytes.size() > 0xFFFF) DatabaseError("Cannot convert type");
        const auto len = static_cast<std::uint16_t>(bytes.size());
        key.Type = dtVarBytes;
        key.Bytes.resize(2 + bytes.size());
        std::memcpy(key.Bytes.data(), &len, 2);
        std::memcpy(key.Bytes.data() + 2, bytes.data(), bytes.size());
        break;
      }
      case dtVariant:
        key.Type = dtVariant;
        key.Value = value;
        break;
      default:
        DatabaseError("Cannot convert type");
    }
  } catch (const EConvertError&) {
    // The value has no form of the field's type: compare it as text.
    key = TCompareKey{};
    key.Type = dtString;
    try {
      key.Text = VarToStr(value);
    } catch (const EConvertError&) {
      DatabaseError("Cannot convert type");
    }
    return false;
  }
  return true;
}

std::vector<TField*> TMemDataSet::KeyFieldsOf(std::string_view names) const {
  // Names not found are dropped, so the result can be shorter than the list of names.
  std::vector<TField*> fields;
  if (names.find(';') == std::string_view::npos) {
    // One name: no list to split.
    const std::string name = Trim(names);
    if (!name.empty())
      if (TField* f = FindField(name)) fields.push_back(f);
    return fields;
  }
  for (const std::string& name : SplitFieldNames(names))
    if (TField* f = FindField(name)) fields.push_back(f);
  return fields;
}

bool TMemDataSet::LocateRecord(const std::vector<TField*>& keyFields, const Variant& keyValues,
                               TLocateExOptions options) {
  // Moves the store's cursor to the first row, in the search direction, whose key columns match. A
  // miss puts the cursor back where it was. The window is not resynced here.
  CheckBrowseMode();
  TMemData& md = CheckedMemData();
  UpdateCursorPos();
  CursorPosChanged();
  TRecBookmark saved;
  md.GetBookmark(saved);
  const bool savedBOF = md.GetBOF(), savedEOF = md.GetEOF();
  // Returns to the saved row, or to the end or start when there was no row or it is gone.
  auto restore = [&] {
    if (!saved.Item || !md.SetToBookmark(saved)) {
      if (savedEOF && !savedBOF)
        md.SetToEnd();
      else
        md.SetToBegin();
    }
  };

  // One key column: its descriptor, its value (in keyValues, or null) and
  // that value in the store's compare form.
  struct TKeyColumn {
    TFieldDesc* Desc;
    int FieldNo;
    const Variant* Value;
    TCompareKey Key;
    const void* KeyPtr = nullptr;
    TCompareOptions PrefixOptions;
    bool Descending = false;
    bool Binary = false;
  };
  // Missing array entries, and every key after the first when keyValues is not an array, search
  // for null.
  static const Variant nullKey = Variant::Null();
  std::vector<TKeyColumn> keys;
  keys.reserve(keyFields.size());
  const Variant::Array* values = keyValues.IsArray() ? &keyValues.AsArray() : nullptr;
  for (std::size_t i = 0; i < keyFields.size(); ++i) {
    TFieldDesc* desc = keyFields[i] ? GetFieldDesc(*keyFields[i]) : nullptr;
    // Fields with no store column, or with a calculated store column, are left out of the search.
    if (!desc || desc->FieldDescKind() == fdkCalculated) continue;
    const Variant* v = &nullKey;
    if (values) {
      if (i < values->size()) v = &(*values)[i];
    } else if (i == 0) {
      v = &keyValues;
    }
    keys.push_back({desc, desc->FieldNo(), v, {}, nullptr, {}, false, false});
  }
  if (keys.empty()) return false;

  const bool ci = options.Contains(lxCaseInsensitive);
  const bool partialKey = options.Contains(lxPartialKey);
  const bool partialCompare = options.Contains(lxPartialCompare);
  const bool nearest = options.Contains(lxNearest);
  const bool up = options.Contains(lxUp);
  TCompareOptions compare;
  if (ci) compare.Include(coCaseInsensitive);
  if (partialKey) compare.Include(coPartialKey);
  if (partialCompare) compare.Include(coPartialCompare);

  // The key columns that lead the local index can be bisected.
  std::size_t prefix = 0;
  // Only exact searches bisect. Index columns are taken in order while each one is among the keys
  // and its case sensitivity matches the search, and the matching keys move to the front. E.g.
  // index A, B, C with keys C, A: A moves first, B is not a key, so the prefix is 1.
  if (!partialKey && !partialCompare && !nearest) {
    for (const auto& column : md.IndexFields()) {
      if (!column || (column->SortType == stCaseInsensitive) != ci) break;
      std::size_t j = prefix;
      while (j < keys.size() && keys[j].Desc != column->FieldDesc) ++j;
      if (j == keys.size()) break;
      std::swap(keys[j], keys[prefix]);
      keys[prefix].Descending = column->DescendingOrder;
      keys[prefix].Binary = column->SortType == stBinary;
      ++prefix;
    }
  }
  for (TKeyColumn& k : keys) {
    // A key that had to fall back to text cannot follow the index order, so bisection is dropped.
    if (!CopyFieldValue(*k.Value, k.Key, *k.Desc, true)) prefix = 0;
    k.KeyPtr = k.Key.Ptr();
    k.PrefixOptions = compare;
    if (k.Binary) k.PrefixOptions.Include(coOrdinalCompare);
  }

  TRecBuf rowBuf = md.AllocRecBuf(true);
  void* const row = rowBuf.get();
  // The key against the index prefix of the row in `row`.
  auto compareRowPrefix = [&] {
    for (std::size_t i = 0; i < prefix; ++i) {
      const TKeyColumn& k = keys[i];
      const bool rowNull = md.GetNull(k.FieldNo, row);
      int c;
      if (k.Key.IsNull) {
        c = rowNull ? 0 : -1;
      } else if (rowNull) {
        c = 1;
      } else {
        c = md.CompareFieldValue(k.KeyPtr, k.Key.Type, k.PrefixOptions, row, *k.Desc);
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      if (k.Descending) c = -c;
      if (c != 0) return c;
    }
    return 0;
  };
  // Every key column must be equal. With lxNearest a key below the row's value also passes, so the
  // walk stops at the first row the key does not exceed.
  auto matches = [&] {
    for (const TKeyColumn& k : keys) {
      const bool rowNull = md.GetNull(k.FieldNo, row);
      if (k.Key.IsNull || rowNull) {
        if (k.Key.IsNull != rowNull) return false;
        continue;
      }
      const int c = md.CompareFieldValue(k.KeyPtr, k.Key.Type, compare, row, *k.Desc);
      if (c != 0 && !(nearest && c < 0)) return false;
    }
    return true;
  };

  const int count = md.GetRecordCount();
  const int current = md.GetRecordNo();
  int first = 1, last = count;
  // lxNext searches from the row after the current one, or before it with lxUp; e.g. current row 5
  // of 10 gives rows 6 to 10 downwards.
  if (options.Contains(lxNext)) {
    if (up)
      last = current - 1;
    else
      first = current + 1;
  }
  if (count <= 0 || first > last) {
    restore();
    return false;
  }

  bool found = false;
  int start = up ? last : first;
  bool bisected = false;
  if (prefix > 0) {
    // Bisection for the first row in the direction of the search whose
    // index prefix matches: the lowest such record number, or the highest
    // when searching up. Each probe reads one row.
    bisected = true;
    // Each probe positions the store and reads one row. E.g. rows 1 to 8 whose prefix matches at
    // rows 4 to 6, searching down: mid 4 matches and hi becomes 3; mid 2 is below the key and lo
    // becomes 3; mid 3 is below and lo becomes 4; the hit is 4.
    int lo = first, hi = last, hit = 0;
    while (lo <= hi) {
      const int mid = lo + (hi - lo) / 2;
      md.SetRecordNo(mid);
      md.GetRecord(row);
      const int c = compareRowPrefix();
      if (c == 0) {
        hit = mid;
        if (up)
          lo = mid + 1;
        else
          hi = mid - 1;
      } else if (c < 0) {
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    if (hit == 0) {
      restore();
      return false;
    }
    start = hit;
    // When the whole key is the index prefix, the hit is the answer.
    if (prefix == keys.size()) {
      md.SetRecordNo(hit);
      return true;
    }
  }

  // Row by row from the start (or from the bisection hit, while the index
  // prefix still matches).
  md.SetRecordNo(start);
  md.GetRecord(row);
  int at = start;
  // Each row is tested, then the walk stops at the end of the range or when the store's step
  // reaches BOF or EOF. After a bisection hit it also stops once the prefix no longer matches.
  // With lxNearest, running out of rows still counts as found, at the last row looked at or at the
  // range end.
  for (;;) {
    if (bisected && compareRowPrefix() != 0) break;
    if (matches()) {
      found = true;
      break;
    }
    if (up ? at <= first : at >= last) {
      found = nearest;
      break;
    }
    at += up ? -1 : 1;
    if (up)
      md.GetPriorRecord(row);
    else
      md.GetNextRecord(row);
    if (md.GetEOF() || md.GetBOF()) {
      found = nearest;
      if (found) md.SetRecordNo(up ? first : last);
      break;
    }
  }
  if (!found) restore();
  return found;
}

void TMemDataSet::ResyncAfterLocate(bool centre) {
  // Refetches the window around the store's new row, releasing buffer references first.
  DoBeforeScroll();
  FreeRefBuffers();
  Resync(centre ? TResyncMode{rmExact, rmCenter} : TResyncMode{rmExact});
  DoAfterScroll();
}

bool TMemDataSet::Locate(std::string_view keyFields, const Variant& keyValues, TLocateOptions options) {
  // Only case-insensitivity and partial keys carry over from Locate's options; the found row is
  // always centred.
  TLocateExOptions ex;
  if (options.Contains(loCaseInsensitive)) ex.Include(lxCaseInsensitive);
  if (options.Contains(loPartialKey)) ex.Include(lxPartialKey);
  const bool found = LocateRecord(KeyFieldsOf(keyFields), keyValues, ex);
  if (found) ResyncAfterLocate(true);
  return found;
}

bool TMemDataSet::LocateEx(std::string_view keyFields, const Variant& keyValues, TLocateExOptions options) {
  return LocateEx(KeyFieldsOf(keyFields), keyValues, options);
}

bool TMemDataSet::LocateEx(const std::vector<TField*>& keyFields, const Variant& keyValues,
                           TLocateExOptions options) {
  // The found row is centred unless it is the first or last row or LocateExOldBehavior is set.
  const bool found = LocateRecord(keyFields, keyValues, options);
  if (found) {
    const int recNo = Data().GetRecordNo();
    const bool atEnd = recNo <= 1 || recNo >= Data().GetRecordCount();
    ResyncAfterLocate(!(LocateExOldBehavior || atEnd));
  }
  return found;
}

Variant TMemDataSet::Lookup(std::string_view keyFields, const Variant& keyValues, std::string_view resultFields) {
  // Finds the row, copies it into a temporary buffer and puts the store's cursor back. Calculated
  // fields are then computed on the copy before the result fields are read in the calc-fields
  // state. A miss returns null.
  TMemData& md = CheckedMemData();
  TRecBookmark saved;
  UpdateCursorPos();
  md.GetBookmark(saved);
  const bool savedBOF = md.GetBOF(), savedEOF = md.GetEOF();
  if (!LocateRecord(KeyFieldsOf(keyFields), keyValues, {})) return Variant::Null();
  TTempBuffer temp(*this);
  md.GetRecord(temp.Get());
  if (!saved.Item || !md.SetToBookmark(saved)) {
    if (savedEOF && !savedBOF)
      md.SetToEnd();
    else
      md.SetToBegin();
  }
  CursorPosChanged();
  return WithTempState(dsCalcFields, [&] {
    SetCalcBuffer(temp.Get());
    if (HasCalcFields()) {
      ClearCalcFields(temp.Get());
      CalculateFields(temp.Get());
    }
    return FieldValues(resultFields);
  });
}

// ---- local master/detail -----------------------------------------------------------------------------------------------

bool TMemDataSet::UseLocalMasterDetailFilter() {
  // A local link needs a master source and both field lists.
  return MasterSource() && !FMasterFields.empty() && !FDetailFields.empty();
}

void TMemDataSet::InstallMasterDetailFilter() {
  if (!FData) return;
  // The store's master/detail filter is on only while the link is complete.
  if (UseLocalMasterDetailFilter())
    FData->SetFilterMDFunc([this](void* recBuf) { return MasterDetailFilter(recBuf); });
  else
    FData->SetFilterMDFunc(nullptr);
}

bool TMemDataSet::MasterDetailFilter(void* recBuf) {
  // Accepts a row only when every link matches: a null master value needs a null detail value, and
  // otherwise the detail must compare equal to the key. An active but empty master hides every row
  // unless RefreshParamsOnInsert is set. With no links every row passes.
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  if (!RefreshParamsOnInsert && master && master->Active() && FLocalMasterEmpty) return false;
  TMemData& md = CheckedMemData();
  for (const TLocalMDLink& link : FLocalMDLinks) {
    const bool detailNull = md.GetNull(link.FieldNo, recBuf);
    if (link.IsNull) {
      if (!detailNull) return false;
      continue;
    }
    if (detailNull) return false;
    const TFieldDesc& desc = *md.Fields()[link.FieldNo - 1];
    if (md.CompareFieldValue(link.Key.Ptr(), link.Key.Type, {}, recBuf, desc) != 0) return false;
  }
  return true;
}

void TMemDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  // Pairs names by position. Pairs where either field is missing are skipped, and extra names on
  // the longer list are ignored.
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  if (!master) return;
  const std::vector<std::string> m = SplitFieldNames(FMasterFields);
  const std::vector<std::string> d = SplitFieldNames(FDetailFields);
  for (std::size_t i = 0; i < m.size() && i < d.size(); ++i) {
    TField* mf = master->FindField(m[i]);
    TField* df = FindField(d[i]);
    if (!mf || !df) continue;
    masterFields.push_back(mf);
    detailFields.push_back(df);
  }
}

bool TMemDataSet::MDLinksRefreshed(TField*) {
  // Recomputes the link values from the master's current row and reports whether anything the
  // filter uses changed, so callers refilter only on a change. Removing a complete link reports a
  // change only when links or the empty-master flag were set.
  if (!UseLocalMasterDetailFilter()) {
    const bool had = !FLocalMDLinks.empty() || FLocalMasterEmpty;
    FLocalMDLinks.clear();
    FLocalMasterEmpty = false;
    return had;
  }
  TDataSet* masterDataSet = MasterSource()->DataSet();
  auto* master = dynamic_cast<TMemDataSet*>(masterDataSet);
  // An active master must be a TMemDataSet; an inactive one leaves no links.
  if (masterDataSet && masterDataSet->Active() && !master)
    DatabaseError("Master dataset must be inherited from TMemDataSet");
  std::vector<TLocalMDLink> links;
  bool masterEmpty = false;
  if (master && master->Active()) masterEmpty = master->IsEmpty();
  if (master && master->Active() && !masterEmpty) {
    std::vector<TField*> masterFields, detailFields;
    GetDetailLinkFields(masterFields, detailFields);
    for (std::size_t i = 0; i < detailFields.size(); ++i) {
      TFieldDesc* detailDesc = GetFieldDesc(*detailFields[i]);
      if (!detailDesc) DatabaseError(Format("Field %s not found", {detailFields[i]->FieldName()}));
      if (!master->GetFieldDesc(*masterFields[i]))
        DatabaseError(Format("Field %s not found", {masterFields[i]->FieldName()}));
      TLocalMDLink link;
      link.FieldNo = detailDesc->FieldNo();
      link.MasterValue = masterFields[i]->Value();
      link.IsNull = link.MasterValue.IsNullOrEmpty();
      // The key is converted to the detail column's compare form once here, not for every row.
      if (!link.IsNull) CopyFieldValue(link.MasterValue, link.Key, *detailDesc, true);
      links.push_back(std::move(link));
    }
  }
  bool changed = links.size() != FLocalMDLinks.size() || masterEmpty != FLocalMasterEmpty;
  for (std::size_t i = 0; !changed && i < links.size(); ++i) {
    const TLocalMDLink& a = links[i];
    const TLocalMDLink& b = FLocalMDLinks[i];
    changed = a.FieldNo != b.FieldNo || a.IsNull != b.IsNull || !VarStrictEqual(a.MasterValue, b.MasterValue);
  }
  FLocalMDLinks = std::move(links);
  FLocalMasterEmpty = masterEmpty;
  return changed;
}

void TMemDataSet::RefreshDetail() {
  // Cancels a pending delayed refresh, then refilters and moves to the first row.
  if (FDetailRefreshTimer) FDetailRefreshTimer->Stop();
  if (!Active()) return;
  FreeRefBuffers();
  Data().FilterUpdated();
  First();
}

void TMemDataSet::MasterRecordChanged(TField* field) {
  if (!Active()) return;
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  // Ignored while inactive or while the master is setting a key. With a positive delay and a
  // timer, the refresh waits for the timer.
  if (master && master->State() == dsSetKey) return;
  if (!MDLinksRefreshed(field)) return;
  if (FDetailDelay > 0 && FDetailRefreshTimer)
    FDetailRefreshTimer->Start(FDetailDelay);
  else
    RefreshDetail();
}

void TMemDataSet::MDPropertiesChanged() {
  // Refreshes when the link was complete before or is complete now, so removing a link also shows
  // every row again.
  const bool was = FMDWasComplete;
  InstallMasterDetailFilter();
  FMDWasComplete = UseLocalMasterDetailFilter();
  if ((was || FMDWasComplete) && Active()) {
    MDLinksRefreshed(nullptr);
    RefreshDetail();
  }
}

void TMemDataSet::SetMasterSource(TDataSource* value) {
  if (value == MasterSource()) return;
  // A source already linked to this data set would make a loop of master links, so it raises.
  if (value && IsLinkedTo(value)) DatabaseError("Circular datalinks are not allowed");
  FDataLink->SetDataSource(value);
  MDPropertiesChanged();
}

void TMemDataSet::SetMasterFields(const std::string& value) {
  if (value == FMasterFields) return;
  FMasterFields = value;
  MDPropertiesChanged();
}

void TMemDataSet::SetDetailFields(const std::string& value) {
  if (value == FDetailFields) return;
  FDetailFields = value;
  MDPropertiesChanged();
}

void TMemDataSet::SetDetailDelay(int value) {
  // Negative delays count as 0. The timer is created on the first call, and exceptions from its
  // handler go to InternalHandleException instead of escaping the timer callback.
  FDetailDelay = std::max(value, 0);
  if (!FDetailRefreshTimer) {
    FDetailRefreshTimer = CreateKxTimer();
    if (FDetailRefreshTimer)
      FDetailRefreshTimer->OnTimer = [this] {
        try {
          RefreshDetail();
        } catch (...) {
          InternalHandleException();
        }
      };
  }
  // A delay of 0 stops a pending delayed refresh.
  if (FDetailDelay == 0 && FDetailRefreshTimer) FDetailRefreshTimer->Stop();
}

}  // namespace lumo
