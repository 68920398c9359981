/*
 * Runs a database record set on top of the in-memory store TMemData, handing preparing, executing
 * and fetching to a TKxCommand that it creates on demand. TKxFieldDesc adds the server type, a map
 * rule and an on-demand converter to a field description, and InitFields attaches these so that
 * field reads and writes can convert values. Fetching moves the command's cursor state between
 * executed, fetching, fetching-all and fetched. After each block is fetched, the values of
 * encrypted fields are decrypted in place, and a bit per field is set in state bytes that follow
 * each record's data and indicators. InitEncryption fills the list of fields to decrypt, so
 * decryption does nothing until it has run.
 */
#include <lumokit/access/KxAccessRecordSet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/StringList.h>
#include <lumokit/core/Utf16Length.h>
#include <lumokit/data/KxBlob.h>

namespace lumo {

// ---- TKxFieldDesc ---------------------------------------------------------------------------

void TKxFieldDesc::Assign(const TFieldDesc& source) {
  // The source must also be a Kx description, as the assert requires. The base fields are copied
  // first and the Kx-specific type, mapping and converter fields after them.
  auto* kx = KxDescOf(&source);
  LUMO_ASSERT(kx != nullptr);
  TFieldDesc::Assign(source);
  FDBType = kx->FDBType;
  FDBLength = kx->FDBLength;
  FDBScale = kx->FDBScale;
  FMapRule = kx->FMapRule;
  FMapLength = kx->FMapLength;
  FMapScale = kx->FMapScale;
  FOnDemandConverter = kx->FOnDemandConverter;
}

std::uint16_t TKxFieldDesc::MappedDataType() const noexcept {
  // The rule's type is reported only when both a converter and a rule are set. InitFields can set
  // a rule without a converter, and such a field keeps its own FDataType.
  return FOnDemandConverter && FMapRule ? FMapRule->DataType() : FDataType;
}

const std::string& TKxFieldDesc::ActualNameQuoted(const TSQLInfo& info, bool quoteNames) const {
  // There is one cache slot for each quoteNames value, so alternating quoted and unquoted calls do
  // not keep renormalizing. A slot is rebuilt when FActualName has changed since it was filled,
  // which replaces the string a caller's reference points at.
  TQuotedCache& cache = FActualNameQuoted[quoteNames ? 1 : 0];
  if (!cache.Valid || cache.Source != FActualName) {
    cache.Quoted = info.NormalizeName(FActualName, quoteNames, false);
    cache.Source = FActualName;
    cache.Valid = true;
  }
  return cache.Quoted;
}

// ---- TKxRecordSet: set-up -------------------------------------------------------------------

TKxRecordSet::TKxRecordSet()
    : FTablesInfo([this](TKxTablesInfo& owner) { return GetCommand().CreateTableInfo(owner); }) {}

TKxRecordSet::~TKxRecordSet() = default;

// Takes ownership of the command and destroys any previous one.
void TKxRecordSet::SetCommand(std::unique_ptr<TKxCommand> value) { FCommand = std::move(value); }

// Replaces any existing command with a new one from CreateCommand, so references to the old
// command become invalid.
TKxCommand& TKxRecordSet::MakeCommand() {
  FCommand = CreateCommand();
  LUMO_ASSERT(FCommand != nullptr);
  return *FCommand;
}

// Built lazily by the command on first use, so a command must exist by then.
TKxMapRules& TKxRecordSet::DataTypeMap() {
  if (!FDataTypeMap) FDataTypeMap = GetCommand().CreateMapRules();
  return *FDataTypeMap;
}

void TKxRecordSet::SetConnection(TKxConnection* value) { GetCommand().SetConnection(value); }

void TKxRecordSet::SetTransaction(TKxTransaction* value) { GetCommand().SetTransaction(value); }

void TKxRecordSet::SetSQL(const std::string& value) { GetCommand().SetSQL(value); }

// Settings interact: turning UniDirectional on forces FetchAll off, and FetchAll can only become
// true while not unidirectional and not locked. Turning UniDirectional off later does not bring
// FetchAll back. ReadOnly and RoAfterUpdate are accepted and ignored, CompressBlobMode returns the
// command's own answer, and unknown properties go to UnknownPropError.
bool TKxRecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prUniDirectional:
      FUniDirectional = value.AsBoolean();
      if (FUniDirectional) FFetchAll = false;
      return true;
    case prFetchRows:
      // Clamped to 1..65535: for example 0 becomes 1 and 100000 becomes 65535.
      FFetchRows = std::clamp<std::int32_t>(value.AsInt32(), 1, 65535);
      return true;
    case prFetchAll:
      if (!FLockFetchAll) FFetchAll = value.AsBoolean() && !FUniDirectional;
      return true;
    case prLongStrings:
      FLongStrings = value.AsBoolean();
      return true;
    case prFlatBuffers:
      FFlatBuffers = value.AsBoolean();
      return true;
    case prIndexFieldNames:
      SetIndexFieldNames(value.AsString());
      return true;
    case prCompressBlobMode:
      return GetCommand().SetProp(prCompressBlobMode, value);
    case prReadOnly:
    case prRoAfterUpdate:
      return true;
    case prLockFetchAll:
      FLockFetchAll = value.AsBoolean();
      return true;
    case prExtendedFieldsInfo:
      FExtendedFieldsInfo = value.AsBoolean();
      return true;
    case prDefaultValues:
      FDefaultValues = value.AsBoolean();
      return true;
    case prFieldsOrigin:
      FFieldsOrigin = value.AsBoolean();
      return true;
    case prEncryptedFields:
      FEncryptedFields = value.AsString();
      return true;
    default:
      UnknownPropError(prop);
  }
}

// Only these four properties can be read here; any other goes to UnknownPropError.
bool TKxRecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prFetchAll:
      value = FFetchAll;
      return true;
    case prExtendedFieldsInfo:
      value = FExtendedFieldsInfo;
      return true;
    case prDefaultValues:
      value = FDefaultValues;
      return true;
    case prFieldsOrigin:
      value = FFieldsOrigin;
      return true;
    default:
      UnknownPropError(prop);
  }
}

// ---- TKxRecordSet: prepare, open, close -------------------------------------------------------

void TKxRecordSet::InternalPrepare() { GetCommand().Prepare(); }

void TKxRecordSet::InternalUnPrepare() { GetCommand().Unprepare(); }

// If field initialization fails, the prepare is undone before rethrowing, so no half-prepared
// state is left.
void TKxRecordSet::Prepare() {
  TMemData::Prepare();
  if (!NeedInitFieldsOnPrepare()) return;
  try {
    InitFields();
  } catch (...) {
    UnPrepare();
    throw;
  }
}

void TKxRecordSet::UnPrepare() {
  TMemData::UnPrepare();
  // Table info is dropped so that it is rebuilt from the next command's metadata.
  FTablesInfo.Clear();
}

// The no-data and EOF flags are reset before executing. On failure, a command prepared only for
// this open is unprepared, and an executed cursor goes back to inactive so the next open starts
// fresh.
void TKxRecordSet::InternalOpen(bool disableInitFields) {
  FNoData = false;
  FEOF = false;
  try {
    ExecFetch(disableInitFields);
  } catch (...) {
    TKxCommand& cmd = GetCommand();
    if (!Prepared()) cmd.Unprepare();
    if (cmd.GetCursorState() == csExecuted) cmd.SetCursorState(csInactive);
    throw;
  }
}

// A record set that is prepared keeps its command prepared and only rewinds the cursor state;
// otherwise the command is unprepared.
void TKxRecordSet::InternalClose() {
  TKxCommand& cmd = GetCommand();
  if (Prepared())
    cmd.SetCursorState(csPrepared);
  else
    cmd.Unprepare();
}

// Unprepares the command and clears the flag directly, without TMemData::UnPrepare, so table info
// is kept.
void TKxRecordSet::Disconnect() {
  InternalUnPrepare();
  FPrepared = false;
}

// Only an inactive or a fully fetched cursor allows a disconnect. The prepared, executed and
// fetching states refuse.
bool TKxRecordSet::CanDisconnect() {
  const TCursorState s = GetCommand().GetCursorState();
  return s == csInactive || s == csFetched;
}

// ---- TKxRecordSet: executing and fetching ------------------------------------------------------

void TKxRecordSet::ExecCommand() {
  GetCommand().Execute();
  // Clears any break requested during an earlier run so it cannot stop this fetch. The flag is
  // atomic so that BreakFetch may set it from another thread.
  FWaitForFetchBreak.store(false, std::memory_order_release);
}

void TKxRecordSet::ExecFetch(bool disableInitFields) {
  ExecCommand();
  // Fields are initialized unless disabled, and only when the set is unprepared, has no fields
  // yet, or the subclass asks for it on each fetch.
  if (!disableInitFields && (!Prepared() || FieldCount() == 0 || NeedInitFieldsOnFetch())) InitFields();
  if (FFetchAll)
    FetchAll();
  else
    Fetch(false);
  if (AfterExecFetch) AfterExecFetch(true);
}

void TKxRecordSet::FetchAll() {
  TKxCommand& cmd = GetCommand();
  const TCursorState state = cmd.GetCursorState();
  // Switches to fetching-all only from the states between executed and fetched, which relies on
  // the enum's order.
  if (state >= csExecuted && state < csFetched) cmd.SetCursorState(csFetchingAll);
  while (!FetchBreakRequested() && Fetch(false)) {
  }
  // If the state is still fetching-all, for example because no fetch cancelled it, it falls back
  // to plain fetching.
  if (cmd.GetCursorState() == csFetchingAll) cmd.SetCursorState(csFetching);
  if (AfterFetchAll) AfterFetchAll();
}

// The FetchAll loop checks this only between Fetch calls, so the fetch in progress completes
// first.
void TKxRecordSet::BreakFetch() { FWaitForFetchBreak.store(true, std::memory_order_release); }

void TKxRecordSet::DoBeforeFetch(bool& cancel) {
  if (OnBeforeFetch) OnBeforeFetch(cancel);
  // A cancel during fetch-all also ends the fetch-all state, so later fetches are single blocks.
  if (cancel && GetCommand().GetCursorState() == csFetchingAll) GetCommand().SetCursorState(csFetching);
}

void TKxRecordSet::DoAfterFetch() {
  if (OnAfterFetch) OnAfterFetch();
}

void TKxRecordSet::InitFetchedBlock(TBlockHeader* block, int rowsFetched, bool fetchBack) {
  // A negative row count is treated as zero.
  LinkFetchedItems(block, static_cast<std::uint32_t>(std::max(rowsFetched, 0)), fetchBack);
}

void TKxRecordSet::CreateBlockStruct(TBlockHeader* block, int rowsFetched, bool fetchBack) {
  const std::uint32_t capacity = block->ItemCount;
  // The first row is taken before linking so decryption can walk exactly the rows of this block.
  TItemHeader* first = rowsFetched > 0 ? BlockMan().BlockItem(block, 0) : nullptr;
  InitFetchedBlock(block, rowsFetched, fetchBack);
  // A forward block with fewer rows than its capacity means the end was reached: for example 10
  // rows in a 25-item block sets FNoData.
  if (!fetchBack && static_cast<std::uint32_t>(rowsFetched) < capacity) FNoData = true;
  // Without encrypted fields there is nothing to decrypt (asked once per
  // block, not once per record).
  if (GetEncryptStateSize() == 0) return;
  TItemHeader* item = first;
  // The walk follows Next when fetching forward and Prev when fetching back, for rowsFetched
  // items.
  for (int i = 0; i < rowsFetched && item; ++i, item = fetchBack ? item->Prev : item->Next) DecryptBuffer(item);
}

namespace {

// Reads the 2-byte length prefix of a variable-length value in native byte order; memcpy allows an
// unaligned pointer.
std::uint16_t ReadLength(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Keeps only the low 16 bits of the length; callers pass sizes already clamped to the old length.
void WriteLength(std::uint8_t* p, std::int64_t v) noexcept {
  const auto n = static_cast<std::uint16_t>(v);
  std::memcpy(p, &n, 2);
}

// Characters of `unit` bytes that a text slot of `size` bytes holds before
// its terminator (the terminator written after decryption stays inside).
std::size_t SlotChars(int size, int unit) noexcept {
  // For example, size 21 with unit 1 gives 20 chars, size 10 with unit 2 gives 4, and size 1 with
  // unit 2 gives 0.
  return size >= unit ? static_cast<std::size_t>(size / unit - 1) : 0;
}

}  // namespace

// Each listed non-null value is decrypted in place. The decryptor receives the byte size and may
// change it, and the new size is clamped to [0, original] so the value never grows past its
// buffer.
void TKxRecordSet::DecryptBuffer(TItemHeader* item) {
  if (FDecryptFields.empty()) return;
  std::uint8_t* rec = TBlockManager::GetRecordPtr(item);
  // The state bits are zeroed first so that each one reflects only this pass.
  std::memset(rec + FDataSize + FIndicatorSize, 0, static_cast<std::size_t>(GetEncryptStateSize()));
  for (const auto& [fieldNo, field] : FDecryptFields) {
    if (IsNullIndicator(fieldNo, rec)) continue;
    const TDecryptionMethod& decrypt = field->Decryptor();
    std::uint8_t* slot = Slot(rec, *field);
    std::int64_t size = 0;
    bool result = true;
    switch (GetDecryptDataType(field->DataType())) {
      case dtString:
      case dtExtString: {
        auto* text = field->DataType() == dtString ? reinterpret_cast<char*>(slot)
                                                   : static_cast<char*>(ReadHandle(slot));
        if (!text) break;
        size = static_cast<std::int64_t>(
            field->DataType() == dtString ? strnlen(text, SlotChars(field->Size(), 1)) : std::strlen(text));
        if (size == 0) break;
        const std::int64_t before = size;
        result = decrypt(text, dtString, size);
        // For example, 16 cipher bytes decrypted to 11 write a terminator at text[11].
        size = std::clamp<std::int64_t>(size, 0, before);
        text[size] = 0;
        break;
      }
      case dtWideString:
      case dtExtWideString: {
        auto* text = field->DataType() == dtWideString ? slot : static_cast<std::uint8_t*>(ReadHandle(slot));
        if (!text) break;
        // An external wide string has no slot bound, so its length runs to its terminator.
        const std::size_t maxUnits = field->DataType() == dtWideString ? SlotChars(field->Size(), 2) : SIZE_MAX / 2;
        size = static_cast<std::int64_t>(2 * Utf16LengthLE(text, maxUnits));
        if (size == 0) break;
        const std::int64_t before = size;
        result = decrypt(text, dtWideString, size);
        // Rounded down to even so the terminator falls on a character boundary: a result of 7
        // becomes 6, and bytes 6 and 7 are zeroed. In a fixed slot, SlotChars reserves room for
        // these two bytes.
        size = std::clamp<std::int64_t>(size, 0, before) & ~std::int64_t(1);
        text[size] = text[size + 1] = 0;
        break;
      }
      case dtBytes: {
        // A fixed-length value: what the plaintext does not fill is zeros,
        // as the server pads it, not what is left of the ciphertext.
        const std::int64_t length = field->Length();
        // The whole fixed length is decrypted, trailing zeros included; a zero length skips
        // decryption and leaves result true.
        size = length;
        if (size > 0) result = decrypt(slot, dtBytes, size);
        size = std::clamp<std::int64_t>(size, 0, length);
        std::memset(slot + size, 0, static_cast<std::size_t>(length - size));
        break;
      }
      case dtVarBytes:
      case dtExtVarBytes: {
        auto* p = field->DataType() == dtVarBytes ? slot : static_cast<std::uint8_t*>(ReadHandle(slot));
        if (!p) break;
        // The data follows the 2-byte prefix, and the decrypted length is written back into it.
        size = ReadLength(p);
        if (size == 0) break;
        const std::int64_t before = size;
        result = decrypt(p + 2, dtBytes, size);
        size = std::clamp<std::int64_t>(size, 0, before);
        WriteLength(p, size);
        break;
      }
      case dtBlob:
        if (TBlob* blob = GetObject(fieldNo, rec)) {
          size = blob->Size();
          if (size == 0) break;
          result = decrypt(blob, dtBlob, size);
          // A blob that decrypts to nothing is emptied.
          if (size == 0) blob->Clear();
        }
        break;
      case dtMemo:
      case dtWideMemo:
        if (TBlob* blob = GetObject(fieldNo, rec)) {
          if (blob->IsUnicode()) {
            std::u16string text = blob->AsWideString();
            size = static_cast<std::int64_t>(2 * text.size());
            if (size == 0) break;
            // The copy gets a terminator for the decryptor, then is cut to the clamped size in
            // characters: for example, 10 bytes before and 7 after keep 3 characters.
            text.push_back(0);
            const std::int64_t before = size;
            result = decrypt(text.data(), dtWideString, size);
            text.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, before) / 2));
            blob->SetAsWideString(text);
          } else {
            std::string text = blob->AsAnsiString();
            size = static_cast<std::int64_t>(text.size());
            if (size == 0) break;
            const std::int64_t before = size;
            result = decrypt(text.data(), dtString, size);
            text.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, before)));
            blob->SetAsAnsiString(text);
          }
          // The rewritten text is committed to the blob after either branch.
          blob->Commit();
        }
        break;
      default:
        throw Exception(Format("Data type cannot be encrypted: %s", {std::to_string(field->DataType())}));
    }
    // An empty value that was skipped keeps result true, so its bit is set. A failed result with a
    // non-zero size keeps the value with its bit cleared.
    if (size < 0) size = 0;
    if (result || size != 0) {
      SetEncryptBit(fieldNo, rec, result);
    } else {
      // A value the decryptor refused (a bad hash): no value at all.
      SetNullIndicator(fieldNo, rec, true);
      SetEncryptBit(fieldNo, rec, false);
    }
  }
}

void TKxRecordSet::ReleaseFetchedRows() {
  // BOF and EOF are saved and restored around ReleaseAll. The flag tells FetchForWalk that the
  // rows it held are gone.
  const bool bof = FBOF, eof = FEOF;
  ReleaseAll();
  FRecordCount = 0;
  FRecordNoOffset = 0;
  FBOF = bof;
  FEOF = eof;
  FRowsReleased = true;
}

// The edge item is recorded before fetching so the walk can continue just past it. On false
// nothing was fetched and item is unchanged.
bool TKxRecordSet::FetchForWalk(bool fetchBack, TItemHeader*& item) {
  TItemHeader* edge = fetchBack ? FFirstItem : FLastItem;
  FRowsReleased = false;
  if (!Fetch(fetchBack)) return false;
  // Rows released by the fetch took the edge item with them: start again
  // at the new end.
  if (FRowsReleased || !edge)
    item = fetchBack ? FLastItem : FFirstItem;
  else
    item = fetchBack ? edge->Prev : edge->Next;
  return true;
}

void TKxRecordSet::SortItems() {
  // Sorting on index fields needs every row, so the rest is fetched first, unless the set is
  // inactive, has reached no data, or the cursor is already fetched.
  if (IndexFields().Count() > 0 && Active() && !FNoData && GetCommand().GetCursorState() != csFetched) FetchAll();
  TMemData::SortItems();
}

void TKxRecordSet::SetSortDefaults(TSortColumn& column) {
  TMemData::SetSortDefaults(column);
  // With a connection, its default sort type replaces the base default.
  if (TKxConnection* c = GetCommand().Connection()) column.SortType = c->DefaultSortType();
}

// False when no connection is set.
bool TKxRecordSet::NeedConvertEOL() {
  TKxConnection* c = GetCommand().Connection();
  return c && c->ConvertEOL();
}

// ---- TKxRecordSet: fields, mapping and encryption ----------------------------------------------

const TKxMapRule* TKxRecordSet::GetMapRule(const TKxFieldDesc& field) {
  // Both the record set's own map and, if connected, the connection's map go to FindMapRule with
  // the field's server type, length and scale.
  TKxConnection* c = GetCommand().Connection();
  return FindMapRule(&DataTypeMap(), c ? &c->DataTypeMap() : nullptr, field.Name(), field.DBType(),
                     field.DBLength(), field.DBScale());
}

const TOnDemandConverter* TKxRecordSet::GetMapOnDemandConverter(const TKxFieldDesc& field,
                                                                const TKxMapRule*& mapRule) {
  mapRule = GetMapRule(field);
  return FindMapOnDemandConverter(mapRule, field.DataType(), field.DBLength(), field.DBScale());
}

// Each top-level Kx field has its mapping reset and then resolved again. When the record set's map
// is disabled, the method returns before this, and fields keep their earlier mapping.
void TKxRecordSet::InitFields() {
  TMemData::InitFields();
  TKxConnection* c = GetCommand().Connection();
  if (c) FTablesInfo.SetCaseSensitive(c->GetSQLInfo().TableNamesCaseSensitive());
  if (!DataTypeMap().Enabled()) return;
  // Without a rule anywhere no field is mapped (the usual case).
  const bool anyRule = DataTypeMap().Count() > 0 || (c && c->DataTypeMap().Count() > 0);
  for (int i = 0; i < FieldCount(); ++i) {
    auto* field = KxDescOf(Fields()[i]);
    if (!field || field->HasParent()) continue;
    field->SetMapRule(nullptr);
    field->SetOnDemandConverter(nullptr);
    field->SetMapLength(-1);
    field->SetMapScale(-1);
    if (!anyRule) continue;
    const TKxMapRule* rule = nullptr;
    const TOnDemandConverter* converter = GetMapOnDemandConverter(*field, rule);
    // A rule whose type already equals the field's type, length and scale maps nothing.
    if (!rule || IsEqualDataTypes(field->DataType(), field->Length(), field->Scale(), *rule)) continue;
    field->SetMapRule(rule);
    if (!converter) continue;  // reported by the data-set layer
    field->SetOnDemandConverter(converter);
    // The length is chosen in this order: the rule's explicit length, then the converter's
    // CalcLength applied to the field length, then 20 for a sized target type, else the field
    // length. The scale follows the same order, without the fixed 20.
    if (rule->FieldLength() >= 0)
      field->SetMapLength(rule->FieldLength());
    else if (converter->CalcLength())
      field->SetMapLength(converter->CalcLength()(field->Length()));
    else
      field->SetMapLength(IsSizedFieldType(rule->DataType()) ? 20 : field->Length());
    if (rule->FieldScale() >= 0)
      field->SetMapScale(rule->FieldScale());
    else if (converter->CalcScale())
      field->SetMapScale(converter->CalcScale()(field->Scale()));
    else
      field->SetMapScale(field->Scale());
  }
}

// Values are converted only when the caller asks and a converter is set; otherwise the base class
// copies the stored value.
void TKxRecordSet::GetFieldData(const TFieldDesc& field, const void* recBuf, void* dest, bool needConvert) {
  auto* kx = KxDescOf(&field);
  if (!needConvert || !kx || !kx->OnDemandConverter()) {
    TMemData::GetFieldData(field, recBuf, dest, needConvert);
    return;
  }
  GetMappedFieldData(kx->Mapping(), &StringHeap(), field.DataType(), field.Length(), field.Scale(),
                     Slot(recBuf, field), dest, field.Name());
}

void TKxRecordSet::PutFieldData(const TFieldDesc& field, void* recBuf, const void* source, std::int64_t length,
                                bool isDatabaseValue) {
  // The converter applies when PutMappedField is active, or for a value that is not from the
  // database while PutFieldAsVariant has not asked for the stored form.
  const bool presented = FPutConverted || (!isDatabaseValue && !FPutStoredForm);
  auto* kx = presented ? KxDescOf(&field) : nullptr;
  if (!kx || !kx->OnDemandConverter()) {
    TMemData::PutFieldData(field, recBuf, source, length, isDatabaseValue);
    return;
  }
  PutMappedFieldData(kx->Mapping(), &StringHeap(), field.DataType(), field.Length(), field.Scale(), source,
                     Slot(recBuf, field), field.Name());
}

void TKxRecordSet::PutMappedField(int fieldNo, void* recBuf, const void* source) {
  FPutConverted = true;
  // The guard resets the flag to false even if PutField throws.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FPutConverted};
  PutField(fieldNo, recBuf, source, false);
}

// The previous value is restored rather than cleared, so nested calls keep the outer setting.
void TKxRecordSet::PutFieldAsVariant(int fieldNo, void* recBuf, const Variant& value, bool isDatabaseValue) {
  const bool was = FPutStoredForm;
  FPutStoredForm = true;
  struct TRestore {
    bool& Flag;
    bool Value;
    ~TRestore() { Flag = Value; }
  } restore{FPutStoredForm, was};
  TMemData::PutFieldAsVariant(fieldNo, recBuf, value, isDatabaseValue);
}

bool TKxRecordSet::IsEncryptableDataType(std::uint16_t dataType) {
  switch (dataType) {
    // A fixed-length binary value too: the decryption knows its padding,
    // and flat buffers (update data sets use them) make BINARY(n) one.
    case dtBytes:
    case dtString:
    case dtBlob:
    case dtMemo:
    case dtExtString:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtWideString:
    case dtExtWideString:
    case dtWideMemo:
      return true;
    default:
      return false;
  }
}

// The list is parsed on each call, and each unquoted name is compared with SameFieldName.
bool TKxRecordSet::FieldIsEncrypted(const std::string& name) {
  if (FEncryptedFields.empty()) return false;
  TStringList names;
  TSQLInfo& info = GetCommand().GetSQLInfo();
  info.NamesToList(FEncryptedFields, names);
  for (int i = 0; i < names.Count(); ++i)
    if (SameFieldName(info.UnQuote(names[i]), name)) return true;
  return false;
}

// Every Kx field loses its encryption settings first, then fields listed by Name or ActualName are
// checked and given methods. Calculated, child or non-encryptable fields throw. info is non-null
// wherever it is used, because names is empty without it.
void TKxRecordSet::InitEncryption() {
  std::vector<std::string> names;
  // Names are listed only with an encryptor and encrypted fields (both
  // rare): then the SQL dialect unquotes them.
  TSQLInfo* info = nullptr;
  if (FEncryptor && !FEncryptedFields.empty()) {
    info = &GetCommand().GetSQLInfo();
    TStringList list;
    info->NamesToList(FEncryptedFields, list);
    for (int i = 0; i < list.Count(); ++i) names.push_back(info->UnQuote(list[i]));
  }
  auto listed = [&](const std::string& name) {
    return !name.empty() &&
           std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameFieldName(n, name); });
  };
  int k = 0;
  FDecryptFields.clear();
  for (int i = 0; i < FieldCount(); ++i) {
    auto* field = KxDescOf(Fields()[i]);
    if (!field) continue;
    field->SetEncryptor(nullptr);
    field->SetDecryptor(nullptr);
    field->SetEncryptState(-1);
    if (names.empty() || (!listed(field->Name()) && !listed(field->ActualName()))) continue;
    if (field->FieldDescKind() == fdkCalculated || field->HasParent() || !IsEncryptableDataType(field->DataType()))
      throw Exception(Format("Data type cannot be encrypted: %s", {std::to_string(field->DataType())}));
    // Field numbers are stored 1-based, matching GetEncryptState and the indicator calls in
    // DecryptBuffer.
    FDecryptFields.emplace_back(i + 1, field);
    // With ForColumn each column gets its own methods, chosen by its unquoted table name and its
    // actual name, or its Name if that is empty; otherwise all columns share one pair.
    if (FEncryptor.ForColumn) {
      TEncryptionMethod encrypt;
      TDecryptionMethod decrypt;
      const std::string table = field->TableInfo() ? info->UnQuote(field->TableInfo()->TableName()) : std::string();
      FEncryptor.ForColumn(table, field->ActualName().empty() ? field->Name() : field->ActualName(), encrypt,
                           decrypt);
      field->SetEncryptor(std::move(encrypt));
      field->SetDecryptor(std::move(decrypt));
    } else {
      field->SetEncryptor(FEncryptor.Encrypt);
      field->SetDecryptor(FEncryptor.Decrypt);
    }
    // The byte index times 256 plus the bit mask, for example k = 10 gives 1*256 + 4 = 260.
    field->SetEncryptState((k / 8) * 256 + (1 << (k % 8)));
    ++k;
  }
}

// One state byte per eight decrypted fields, rounded up: 9 fields need 2 bytes.
int TKxRecordSet::GetEncryptStateSize() { return static_cast<int>((FDecryptFields.size() + 7) / 8); }

void TKxRecordSet::ClearFields() {
  // The list's field pointers are dropped before the base class clears the fields.
  FDecryptFields.clear();
  TMemData::ClearFields();
}

int TKxRecordSet::GetEncryptState(int fieldNo) {
  // fieldNo is 1-based, and -1 is returned when it is out of range or the field is not a Kx
  // description.
  if (fieldNo < 1 || fieldNo > FieldCount()) return -1;
  auto* field = KxDescOf(Fields()[fieldNo - 1]);
  return field ? field->EncryptState() : -1;
}

}  // namespace lumo
