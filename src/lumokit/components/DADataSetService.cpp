/*
 * Prepares the fields of a SQL data set for updating and works out which columns the generated
 * statements use. On open, PreInitCursor resolves the updating table and the identity field and
 * sets descriptors read-only, and InitCursor then sets up the field objects (origin,
 * auto-increment, hidden fields, key generator). The key and data descriptor lists are built on
 * demand and cached in two slots, one for normal use and one for the all-key-fields case. Any
 * change of updating table clears them. CheckFieldsExt runs PreInitCursor lazily before a list is
 * read. ClearFieldDescRefs resets all of this when the descriptors go away.
 */
#include <lumokit/components/DADataSetService.h>

#include <algorithm>

#include <lumokit/access/KxAccessRecordSet.h>
#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DAMetaData.h>
#include <lumokit/components/DASQLGenerator.h>
#include <lumokit/core/Format.h>

namespace lumo {

// When set, and the data set's SetFieldsReadOnly option is off, SetFieldsReadOnly leaves every
// descriptor as the record set made it.
bool OldFieldsReadOnly = false;

namespace {

// The data fields of the data set (not calculated or lookup).
// Calls `f` with each data field of the data set (walked in place: the
// calls change no field list).
template <class F>
void ForEachDataField(TCustomDADataSet& ds, F&& f) {
  // Only fkData fields are passed, so calculated and lookup fields never get an origin, default or
  // read-only change here.
  for (const auto& field : ds.Fields())
    if (field->FieldKind() == fkData) f(field.get());
}

}  // namespace

TDADataSetService::TDADataSetService(TMemDataSet& owner) : TDataSetService(owner) {}

TDADataSetService::~TDADataSetService() = default;

std::unique_ptr<TDataSetUpdater> TDADataSetService::CreateDataSetUpdater() {
  return std::make_unique<TDADataSetUpdater>(*this);
}

void TDADataSetService::SetDataSetUpdater(std::unique_ptr<TDataSetUpdater> value) {
  TDataSetService::SetDataSetUpdater(std::move(value));
}

// Runs once per set of descriptors. SetFieldsReadOnly needs the updating-table index set first.
// The flag is set last, so a throw on the way leaves it false and the next CheckFieldsExt tries
// again.
void TDADataSetService::PreInitCursor() {
  if (FFieldsExtInited) return;
  InitUpdatingTableIdx();
  FIdentityField = DetectIdentityField();
  SetFieldsReadOnly();
  FFieldsExtInited = true;
}

void TDADataSetService::WriteFieldXMLAttributeType(TField& field, TFieldDesc* desc, XmlTextWriter& writer) {
  TDataSetService::WriteFieldXMLAttributeType(field, desc, writer);
}

// Asserts when the owner is not a TCustomDADataSet, so every caller gets a usable reference. The
// result is kept in FDADataSet.
TCustomDADataSet& TDADataSetService::FindDADataSet() const {
  // The owner never changes: cast once (this runs many times an open).
  FDADataSet = dynamic_cast<TCustomDADataSet*>(FDataSet);
  if (!FDADataSet) AssertionFailure(__FILE__, __LINE__, "The service does not belong to a SQL data set");
  return *FDADataSet;
}

// Asserts when the installed updater (possibly replaced through SetDataSetUpdater) is not a
// TDADataSetUpdater.
TDADataSetUpdater& TDADataSetService::DAUpdater() {
  auto* updater = dynamic_cast<TDADataSetUpdater*>(&Updater());
  if (!updater) AssertionFailure(__FILE__, __LINE__, "The updater of a SQL data set is not a TDADataSetUpdater");
  return *updater;
}

TDASQLGenerator& TDADataSetService::SQLGenerator() {
  // Built on first use by CreateSQLGenerator unless SetSQLGenerator installed one.
  // ClearFieldDescRefs only clears it and does not destroy it.
  if (!FSQLGenerator) FSQLGenerator = CreateSQLGenerator();
  return *FSQLGenerator;
}

std::unique_ptr<TDASQLGenerator> TDADataSetService::CreateSQLGenerator() {
  return std::make_unique<TDASQLGenerator>(*this);
}

void TDADataSetService::SetSQLGenerator(std::unique_ptr<TDASQLGenerator> value) { FSQLGenerator = std::move(value); }

void TDADataSetService::InitCursor() {
  // Runs first: it records whether any field is writable, copies the key fields, and fills default
  // expressions before the per-field setup below.
  InitUpdatingTableFields();
  TCustomDADataSet& ds = DADataSet();
  ForEachDataField(ds, [&](TField* field) {
    auto* desc = KxDescOf(ds.GetFieldDesc(*field));
    if (!desc) return;
    // Origin is set only when the FieldsOrigin option asks for it, in the form built by
    // SetFieldOrigin.
    if (ds.Options().FieldsOrigin()) SetFieldOrigin(*field, *desc);
    if (desc->IsAutoIncrement()) field->SetAutoGenerateValue(arAutoInc);
  });
  // Only default (auto-created) fields are hidden and made read-only. Persistent fields keep the
  // visibility the user gave them.
  if (ds.DefaultFields()) {
    for (TField* field : DetectHiddenFields()) {
      field->SetVisible(false);
      field->SetReadOnly(true);
    }
  }
  FKeyGeneratorField = DetectKeyGeneratorField();
  // The key generator supplies this field's value, so a post that leaves it empty is not rejected
  // as missing.
  if (FKeyGeneratorField) FKeyGeneratorField->SetRequired(false);
}

// Cases: with 2 table entries and an empty UpdatingTable, the index is 0, the first table. With
// "EMP", the name is tried first and then the alias, and an unknown name throws. With no table
// entries and "EMP", an artificial entry is added at index 0. With no entries and no name, the
// index stays -1 and UpdatingTableInfo returns null.
void TDADataSetService::InitUpdatingTableIdx() {
  TCustomDADataSet& ds = DADataSet();
  FUpdatingTableInfoIdx = -1;
  FUpdTableIsArtificial = false;
  TKxTablesInfo* tables = TablesInfo();
  if (!tables) return;
  const std::string name =
      ds.UpdatingTable().empty() ? std::string() : ds.SQLInfo()->NormalizeName(ds.UpdatingTable());
  if (tables->Count() > 0) {
    if (name.empty()) {
      FUpdatingTableInfoIdx = 0;
      return;
    }
    int index = tables->IndexByName(name);
    if (index < 0) index = tables->IndexByAlias(name);
    if (index < 0) throw EDAError(Format("Wrong UpdatingTable value - table %s is unknown", {name}));
    FUpdatingTableInfoIdx = index;
  } else if (!name.empty()) {
    tables->Add().SetTableName(name);
    FUpdatingTableInfoIdx = 0;
    FUpdTableIsArtificial = true;
  }
}

// FIsAnyFieldCanBeModified becomes true as soon as one field object is not read-only, and stays
// false for a data set with no fields.
void TDADataSetService::InitUpdatingTableFields() {
  TCustomDADataSet& ds = DADataSet();
  FIsAnyFieldCanBeModified = false;
  for (const auto& field : ds.Fields())
    if (!field->ReadOnly()) FIsAnyFieldCanBeModified = true;
  TKxTablesInfo* tables = TablesInfo();
  // The framework's key fields are the ones the data set names; working out
  // the server's key here would cost metadata queries on every open.
  if (tables && tables->Count() > 0) ds.SetOldKeyFields(ds.KeyFields());
  if (ds.Options().DefaultValues()) FillFieldsDefaultValues();
}

// Caches are cleared first because both lists depend on the updating-table index recomputed next.
void TDADataSetService::InitUpdatingTable() {
  TCustomDADataSet& ds = DADataSet();
  ClearCachedKeyFieldDescs();
  ClearCachedDataFieldDescs();
  InitUpdatingTableIdx();
  if (!ds.ReadOnly() && ds.Options().SetFieldsReadOnly() && ds.IRecordSet()) {
    // With the option set, every data field is made read-only and every descriptor writable. The
    // data-field list is read only after that, because its filter drops read-only descriptors.
    // Fields in that list, or whose top-level parent is, become writable again.
    ForEachDataField(ds, [](TField* field) { field->SetReadOnly(true); });
    TFieldDescs& descs = ds.IRecordSet()->Fields();
    for (int i = 0; i < descs.Count(); ++i)
      if (TFieldDesc* desc = descs[i]) desc->SetReadOnly(false);
    TFieldDescArray data;
    GetDataFieldDescs(data);
    ForEachDataField(ds, [&](TField* field) {
      TFieldDesc* desc = ds.GetFieldDesc(*field);
      if (!desc) return;
      TFieldDesc* top = desc;
      while (top->ParentField()) top = top->ParentField();
      for (TKxFieldDesc* d : data)
        if (d == desc || d == top) field->SetReadOnly(false);
    });
  }
  InitUpdatingTableFields();
}

// With a table the origin is "table.column", for example table EMP and column NAME give "EMP.NAME"
// with the table name normalized. Without a table it is the bare column name.
void TDADataSetService::SetFieldOrigin(TField& field, TKxFieldDesc& fieldDesc) {
  if (fieldDesc.TableInfo())
    field.SetOrigin(DADataSet().SQLInfo()->NormalizeName(fieldDesc.TableInfo()->TableName(), false, true) + "." +
                    fieldDesc.ActualName());
  else
    field.SetOrigin(fieldDesc.ActualName());
}

void TDADataSetService::FillFieldsDefaultValues() {
  TCustomDADataSet& ds = DADataSet();
  ForEachDataField(ds, [&](TField* field) {
    // Fields without an extended descriptor keep whatever default expression they had.
    if (auto* desc = KxDescOf(ds.GetFieldDesc(*field))) field->SetDefaultExpression(desc->DefaultExpr());
  });
}

void TDADataSetService::SetFieldsReadOnly() {
  TCustomDADataSet& ds = DADataSet();
  const bool setReadOnly = ds.Options().SetFieldsReadOnly();
  // Does nothing without a record set. With the option on, descriptors outside the updating table
  // become read-only. With it off, all become writable and only the updating table's columns keep
  // their required flag.
  if ((OldFieldsReadOnly && !setReadOnly) || !ds.IRecordSet()) return;
  TKxTableInfo* updating = UpdatingTableInfo();
  TFieldDescs& descs = ds.IRecordSet()->Fields();
  for (int i = 0; i < descs.Count(); ++i) {
    auto* desc = KxDescOf(descs[i]);
    if (!desc || desc->FieldDescKind() != fdkData) continue;
    // With no updating table this is false for every column, so with the option on every data
    // descriptor is made read-only.
    const bool own = updating && IsUpdatingTableField(*desc);
    if (setReadOnly) {
      if (!own) desc->SetReadOnly(true);
    } else {
      desc->SetReadOnly(false);
      if (!own) desc->SetRequired(false);
    }
  }
}

// Read-only or unidirectional sets are never modifiable. Otherwise a local store, a cached-update
// handler, or an update object is required.
bool TDADataSetService::DetectCanModify() {
  TCustomDADataSet& ds = DADataSet();
  if (ds.ReadOnly() || ds.UniDirectional()) return false;
  return ds.LocalUpdate() || (ds.CachedUpdates() && ds.OnUpdateRecord) || ds.UpdateObject() != nullptr;
}

// Priority: the data set's KeyFields (an unknown name throws), then the identity field, then the
// server's first unique index (an unknown column gives an empty list). The bool argument is not
// read.
void TDADataSetService::FillKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool) {
  keyFieldDescs.clear();
  TCustomDADataSet& ds = DADataSet();
  if (!ds.KeyFields().empty()) {
    FillKeyFieldDescs(keyFieldDescs, ds.KeyFields(), true);
  } else if (FIdentityField) {
    keyFieldDescs.push_back(FIdentityField);
  } else if (TKxTableInfo* table = UpdatingTableInfo()) {
    FillKeyFieldDescs(keyFieldDescs, GetDBKeyList(table->TableNameFull(), ""), false);
  }
}

// With default fields, every qualifying top-level descriptor is taken. With persistent fields, a
// child column that has a field adds its top-level parent, skipped when it equals the last one
// added. A top-level column is taken when it has a field or is a nested table.
void TDADataSetService::FillDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllKeyFields) {
  dataFieldDescs.clear();
  TCustomDADataSet& ds = DADataSet();
  if (!ds.IRecordSet()) return;
  // Excluded: children, non-data kinds, read-only descriptors, the identity column unless
  // IdentityFieldIsData, and columns of other tables unless all key fields are forced.
  auto qualifies = [&](const TKxFieldDesc& desc) {
    return !desc.HasParent() && desc.FieldDescKind() == fdkData &&
           (&desc != FIdentityField || IdentityFieldIsData()) &&
           (forceUseAllKeyFields || IsUpdatingTableField(desc)) && !desc.ReadOnly();
  };
  TFieldDescs& descs = ds.IRecordSet()->Fields();
  for (int i = 0; i < descs.Count(); ++i) {
    auto* desc = KxDescOf(descs[i]);
    if (!desc) continue;
    if (ds.DefaultFields()) {
      if (qualifies(*desc)) dataFieldDescs.push_back(desc);
    } else if (desc->HasParent()) {
      TFieldDesc* top = desc;
      while (top->ParentField()) top = top->ParentField();
      auto* parent = KxDescOf(top);
      if (parent && ds.FindField(desc->ActualName()) && qualifies(*parent) &&
          (dataFieldDescs.empty() || dataFieldDescs.back() != parent))
        dataFieldDescs.push_back(parent);
    } else if (qualifies(*desc) && (desc->DataType() == dtTable || ds.FindField(desc->Name()))) {
      dataFieldDescs.push_back(desc);
    }
  }
}

// Set back to the state before PreInitCursor, so the next CheckFieldsExt recomputes the table,
// identity field and caches.
void TDADataSetService::ClearFieldDescRefs() {
  FFieldsExtInited = false;
  FUpdatingTableInfoIdx = -1;
  FUpdTableIsArtificial = false;
  FIdentityField = nullptr;
  FKeyGeneratorField = nullptr;
  ClearCachedKeyFieldDescs();
  ClearCachedDataFieldDescs();
  if (FSQLGenerator) FSQLGenerator->Clear();
}

// Returns the semicolon-separated columns of one unique index of the table, for example "ID" or
// "DEPT;NO". Returns empty when there is no connection, a name part holds a line break, or no
// unique index is found. An empty schema takes the current one.
std::string TDADataSetService::GetDBKeyList(const std::string& tableName, const std::string& indexName) {
  TCustomDADataSet& ds = DADataSet();
  TCustomDAConnection* connection = ds.UsedConnection();
  if (!connection) return {};
  TExtTableInfo info;
  ds.SQLInfo()->SplitObjectName(tableName, info);
  const std::string catalog = ds.SQLInfo()->UnQuote(info.Catalog);
  std::string schema = ds.SQLInfo()->UnQuote(info.Schema);
  const std::string table = ds.SQLInfo()->UnQuote(info.Table);
  if (schema.empty()) schema = GetCurrentSchema();
  // A value is one restriction line: a line break in a name would add
  // restrictions of its own.
  for (const std::string* value : {&catalog, static_cast<const std::string*>(&schema), &table, &indexName})
    if (value->find_first_of("\r\n") != std::string::npos) return {};
  const std::string restrictions = "table_catalog=" + catalog + "\r\ntable_schema=" + schema + "\r\ntable_name=" +
                                   table + "\r\nindex_name=" + indexName + "\r\nunique=1";

  TDAMetaData metaData;
  metaData.SetConnection(connection);
  metaData.SetTransaction(ds.UsedTransaction());
  // The unique indexes by name: a provider may list every index's columns
  // whatever the unique restriction says.
  metaData.SetMetaDataKind("indexes");
  metaData.Restrictions().SetText(restrictions);
  metaData.Open();
  // Keeps only rows that report UNIQUE = 1 and, when an index name was given, that match it.
  std::vector<std::string> unique;
  for (; !metaData.Eof(); metaData.Next()) {
    const std::string name = metaData.FieldByName("INDEX_NAME").AsString();
    if (metaData.FieldByName("UNIQUE").AsInteger() == 1 && (indexName.empty() || name == indexName))
      unique.push_back(name);
  }
  metaData.Close();
  if (unique.empty()) return {};

  metaData.SetMetaDataKind("indexcolumns");
  metaData.Restrictions().SetText(restrictions);
  metaData.Open();
  std::string result;
  bool found = false;
  std::string foundName, foundSchema;
  // Takes the columns of the first listed row whose index is unique and stops at the first row of
  // another index name or schema. Rows PK/ID, PK/CODE, IX2/NAME give "ID;CODE".
  for (; !metaData.Eof(); metaData.Next()) {
    const std::string name = metaData.FieldByName("INDEX_NAME").AsString();
    const std::string indexSchema = metaData.FieldByName("INDEX_SCHEMA").AsString();
    if (found && (name != foundName || indexSchema != foundSchema)) break;
    if (!found) {
      if (std::find(unique.begin(), unique.end(), name) == unique.end()) continue;
      found = true;
      foundName = name;
      foundSchema = indexSchema;
    }
    result += (result.empty() ? "" : ";") + metaData.FieldByName("COLUMN_NAME").AsString();
  }
  return result;
}

// Raises an error on every call: this service has no further result sets to open.
bool TDADataSetService::OpenNext() { throw EDAError("Operation is not supported by the database"); }

bool TDADataSetService::UseAllFieldsFlag(bool forceUseAllFields) {
  // The all-fields slot is used only when it is asked for and CanUseAllKeyFields allows it.
  return forceUseAllFields && CanUseAllKeyFields();
}

void TDADataSetService::CheckFieldsExt() {
  if (!FFieldsExtInited && DADataSet().Active() && DADataSet().IRecordSet()) PreInitCursor();
}

void TDADataSetService::CachedFieldDescs(TFieldDescArray (&cache)[2], bool (&cached)[2], bool forceUseAllFields,
                                         TFill fill, TFieldDescArray& result) {
  CheckFieldsExt();
  // Slot 1 holds the all-fields variant and slot 0 the normal one. Each slot is filled once until
  // cleared, and the caller gets a copy.
  const int slot = UseAllFieldsFlag(forceUseAllFields) ? 1 : 0;
  if (!cached[slot]) {
    (this->*fill)(cache[slot], slot == 1);
    cached[slot] = true;
  }
  result = cache[slot];
}

void TDADataSetService::GetKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool forceUseAllFields) {
  CachedFieldDescs(FCachedKeyFieldDescs, FKeyFieldDescsIsCached, forceUseAllFields,
                   &TDADataSetService::FillKeyFieldDescs, keyFieldDescs);
}

void TDADataSetService::GetDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllFields) {
  CachedFieldDescs(FCachedDataFieldDescs, FDataFieldDescsIsCached, forceUseAllFields,
                   &TDADataSetService::FillDataFieldDescs, dataFieldDescs);
}

void TDADataSetService::GetKeyAndDataFields(TKeyAndDataFields& keyAndDataFields, bool forceUseAllFields) {
  GetKeyFieldDescs(keyAndDataFields.KeyFieldDescs, forceUseAllFields);
  GetDataFieldDescs(keyAndDataFields.DataFieldDescs, forceUseAllFields);
}

void TDADataSetService::ClearCachedKeyFieldDescs() noexcept {
  for (int i = 0; i < 2; ++i) {
    FCachedKeyFieldDescs[i].clear();
    FKeyFieldDescsIsCached[i] = false;
  }
}

void TDADataSetService::ClearCachedDataFieldDescs() noexcept {
  for (int i = 0; i < 2; ++i) {
    FCachedDataFieldDescs[i].clear();
    FDataFieldDescsIsCached[i] = false;
  }
}

std::string TDADataSetService::QuoteName(const std::string& name) {
  TSQLInfo& info = *DADataSet().SQLInfo();
  if (DADataSet().Options().QuoteNames() || info.QuotesNeeded(name)) return info.Quote(name);
  return name;
}

// "ID; CODE" gives two descriptors, and empty names after normalizing are skipped. One unknown
// name empties the whole list, and it throws only when checkKeyFields is set.
void TDADataSetService::FillKeyFieldDescs(TFieldDescArray& keyFieldDescs, const std::string& keyFields,
                                          bool checkKeyFields) {
  keyFieldDescs.clear();
  TCustomDADataSet& ds = DADataSet();
  if (keyFields.empty() || !ds.IRecordSet()) return;
  for (const std::string& text : SplitFieldNames(keyFields)) {
    const std::string name = ds.SQLInfo()->NormalizeName(text, false, true);
    if (name.empty()) continue;
    auto* desc = KxDescOf(ds.IRecordSet()->FindField(name));
    if (!desc) {
      keyFieldDescs.clear();
      if (checkKeyFields) throw EDAError(Format("%s: Key field '%s' not found", {ds.Name(), name}));
      return;
    }
    keyFieldDescs.push_back(desc);
  }
}

TKxTableInfo* TDADataSetService::UpdatingTableInfo() const {
  TKxTablesInfo* tables = TablesInfo();
  // Null for -1 and for an index that no longer fits the table list, for example after that list
  // shrank.
  if (FUpdatingTableInfoIdx < 0 || !tables || FUpdatingTableInfoIdx >= tables->Count()) return nullptr;
  return &tables->Items(FUpdatingTableInfoIdx);
}

TKxTablesInfo* TDADataSetService::TablesInfo() const { return DADataSet().TablesInfo(); }

bool TDADataSetService::IsUpdatingTableField(const TKxFieldDesc& desc) const {
  TKxTableInfo* updating = UpdatingTableInfo();
  // No updating table means no column belongs to it.
  if (!updating) return false;
  // An artificial entry stands for the table of columns that name none.
  return desc.TableInfo() == updating || (FUpdTableIsArtificial && !desc.TableInfo());
}

}  // namespace lumo
