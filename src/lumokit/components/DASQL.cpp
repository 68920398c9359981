/*
 * Runs one SQL statement through a provider command. Changes to the SQL list reach SQLChanged,
 * which rescans the macros and rebuilds the final text: trailing blanks trimmed, macros expanded,
 * escapes expanded. That text goes to the command, and the parameter list can be rebuilt from the
 * descriptors the command finds. WriteParams copies the TDAParams into the command's descriptors
 * before Prepare or Execute, and DoAfterExecute reads output values back and may auto-commit
 * through the used transaction. With a data set attached, the command, connection, transaction and
 * final text come from the data set. With no connection, a scan command stands in that refuses to
 * execute.
 */
#include <lumokit/components/DASQL.h>

#include <algorithm>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DATransaction.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/Format.h>

namespace lumo {

namespace {

// Converts by number alone: each TParamType value maps to the TParamDirection with the same
// underlying value, and back.
TParamDirection DirectionOf(TParamType type) noexcept { return static_cast<TParamDirection>(type); }
TParamType ParamTypeOf(TParamDirection direction) noexcept { return static_cast<TParamType>(direction); }

// Types whose zero size AssignParam replaces, first from the value and then from the connection's
// maximum string size.
bool IsSizedTextType(TFieldType type) noexcept {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftBytes:
    case ftVarBytes:
      return true;
    default:
      return false;
  }
}

// The text large-object types whose CR characters AssignParamValue may strip; binary blobs are
// never touched.
bool IsMemoType(TFieldType type) noexcept {
  return type == ftMemo || type == ftFmtMemo || type == ftOraClob || type == ftWideMemo;
}

// Drops every trailing byte at or below space, which covers blanks, tabs, line breaks and control
// characters. The unsigned cast keeps bytes above 127, so "SELECT 1\r\n" becomes "SELECT 1".
std::string TrimTrailing(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

}  // namespace

// Scans a text for parameter markers while no provider is known.
class TCustomDASQL::TScanCommand : public TKxCommand {
 public:
  // Never prepared, so Prepared() stays false and UnPrepare does nothing while this command is
  // current.
  bool GetPrepared() override { return false; }
  void Execute(int) override { throw EDAError("Connection is not defined"); }
  TCursorState GetCursorState() override { return FState; }
  void SetCursorState(TCursorState value) override { FState = value; }
  std::string CreateProcCall(const std::string&, bool, bool) override { throw EDAError("Connection is not defined"); }
  // Reports zero rows processed, so TakeRowsAffected reads 0 instead of falling back to the base
  // lookup.
  bool GetProp(int prop, Variant& value) override {
    if (prop == prRowsProcessed) {
      value = std::int64_t{0};
      return true;
    }
    return TKxCommand::GetProp(prop, value);
  }

 private:
  TCursorState FState = csInactive;
};

// Makes the scan command once and makes it current; CheckICommand drops it as soon as a provider
// record set takes over.
TKxCommand& TCustomDASQL::UseScanCommand() {
  if (!FScanCommand) {
    FScanCommand = std::make_unique<TScanCommand>();
    SetICommand(FScanCommand.get());
  }
  return *FScanCommand;
}

// ---- construction -----------------------------------------------------------------------

TCustomDASQL::TCustomDASQL() : FParams(CreateParamsObject()), FMacros(this) {
  // Every edit of the SQL list passes through SQLChanged, which ignores edits that leave the whole
  // text the same.
  FSQL.SetOnChange([this](TStrings&) { SQLChanged(); });
}

TCustomDASQL::~TCustomDASQL() {
  Destroying();
  // Failures while unpreparing or reporting to the monitor are swallowed, so destruction still
  // unregisters from the connection.
  try {
    if (!FDataSet) UnPrepare();
    // A data set's own command is not an object of its own to the monitor.
    if (!FDataSet) (FConnection ? FConnection->SQLMonitorClass() : DASQLMonitorClass()).ObjectDestroyed(this);
  } catch (...) {
  }
  if (FConnection) {
    FConnection->UnRegisterClient(this);
    FConnection = nullptr;
  }
  // FICommand only points into FIRecordSet, FScanCommand or the data set, and none of them is
  // freed through it.
  FICommand = nullptr;
}

std::unique_ptr<TDAParams> TCustomDASQL::CreateParamsObject() { return std::make_unique<TDAParams>(this); }

const TFieldTypeMap& TCustomDASQL::GetFieldTypeMapClass() { return TFieldTypeMap::Default(); }

// Returns nullptr without a connection. The record set reads every returned row at once, because
// ExecuteRecordSet opens and closes it straight away.
std::unique_ptr<TKxRecordSet> TCustomDASQL::CreateIRecordSet() {
  TCustomDAConnection* c = UsedConnection();
  if (!c) return nullptr;
  std::unique_ptr<TKxRecordSet> rs = c->GetIRecordSetClass().Create();
  // Rows a statement hands back are read at once and dropped.
  rs->SetProp(prFetchAll, true);
  return rs;
}

// SetICommand applies these props only to this component's own command, never to a data set's. In
// design state the parameters are always scanned so the designer can list them.
void TCustomDASQL::SetProviderCommandProps(TKxCommand& command) {
  command.SetComponent(this);
  command.SetProp(prAutoCommit, FAutoCommit);
  command.SetProp(prScanParams, FParamCheck || HasState(csDesigning));
  // A failure ends the execution at once; success is finished by Execute
  // after the record set read what the statement handed back.
  command.SetAfterExecute([this](bool result) {
    // Success does nothing here: Execute calls DoAfterExecute(true) itself once InternalExecute
    // has returned.
    if (!result) DoAfterExecute(false);
  });
}

void TCustomDASQL::SetICommand(TKxCommand* value) {
  FICommand = value;
  if (!value) return;
  if (!FDataSet) SetProviderCommandProps(*value);
}

// With a connection, the record set is rebuilt when there is none yet or when it is not of the
// connection's record set class. The old one is closed first, with failures ignored. The new
// record set's command replaces the scan command, and the provider connection is bound at once.
TKxCommand& TCustomDASQL::CheckICommand() {
  if (FDataSet) return FDataSet->CheckICommand();
  TCustomDAConnection* c = UsedConnection();
  if (c) {
    const TClassRef<TKxRecordSet> cls = c->GetIRecordSetClass();
    if (!FIRecordSet || !cls.IsClassOf(FIRecordSet.get())) {
      try {
        if (FIRecordSet) FIRecordSet->Close();
      } catch (...) {
      }
      FIRecordSet = CreateIRecordSet();
      FScanCommand.reset();
      SetICommand(&FIRecordSet->GetCommand());
      FIRecordSet->SetConnection(c->IConnection());
      FBoundIConnection = c->IConnection();
    }
  } else if (!FICommand) {
    UseScanCommand();
  }
  return *FICommand;
}

// ---- properties -------------------------------------------------------------------------

void TCustomDASQL::SetConnection(TCustomDAConnection* value) {
  // Assigning the current connection again does nothing at all.
  if (value == FConnection) return;
  if (FConnection) {
    try {
      // The old statement is unprepared under the old connection before unregistering; errors
      // there must not stop the switch.
      if (!FDataSet) UnPrepare();
    } catch (...) {
    }
    FConnection->UnRegisterClient(this);
  }
  FConnection = value;
  // FreeNotification makes Notification clear FConnection if the connection is destroyed first.
  if (value) FreeNotification(*value);
  // A data set owns its command, so nothing below applies when one is attached.
  if (FDataSet) return;
  FIRecordSet.reset();
  FICommand = nullptr;
  if (value) {
    RegisterWithConnection();
    // Re-assembling creates the new connection's command through CheckICommand and hands the
    // current text to it.
    AssembleSQL();
  }
}

void TCustomDASQL::RegisterWithConnection() {
  // Registers at most once per connection, so ConnectChange(false) runs and unprepares when that
  // connection disconnects.
  if (FConnection && RegisterAsClient() && !FConnection->IsClientRegistered(this))
    FConnection->RegisterClient(this, [this](bool connecting) { ConnectChange(connecting); });
}

void TCustomDASQL::SetTransaction(TDATransaction* value) {
  SetReference(FTransaction, value);
}

void TCustomDASQL::Notification(TComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    if (&component == static_cast<TComponent*>(FConnection)) {
      FConnection = nullptr;
      if (!FDataSet) {
        FIRecordSet.reset();
        FICommand = nullptr;
      }
    }
    if (&component == static_cast<TComponent*>(FTransaction)) FTransaction = nullptr;
  }
  TComponent::Notification(component, operation);
}

// Turning the check on rebuilds the parameter list at once; turning it off leaves the current list
// as it is.
void TCustomDASQL::SetParamCheck(bool value) {
  FParamCheck = value;
  if (FICommand) FICommand->SetProp(prScanParams, value || HasState(csDesigning));
  if (value) AssembleSQL();
}

void TCustomDASQL::SetAutoCommit(bool value) {
  FAutoCommit = value;
  // A data set's command takes its auto-commit from the data set, so only this component's own
  // command is changed.
  if (FICommand && !FDataSet) FICommand->SetProp(prAutoCommit, value);
}

bool TCustomDASQL::Prepared() const { return FICommand && FICommand->GetPrepared(); }

void TCustomDASQL::SetPrepared(bool value) {
  if (value)
    Prepare();
  else
    UnPrepare();
}

bool TCustomDASQL::Executing() const { return FICommand && FICommand->Executing(); }

// Stops both the statement and the record set's fetch of anything the statement returned.
void TCustomDASQL::BreakExec() {
  if (FICommand) FICommand->BreakExec();
  if (FIRecordSet) FIRecordSet->BreakFetch();
}

// ---- the text -------------------------------------------------------------------------------

void TCustomDASQL::SQLChanged() {
  std::string text = FSQL.Text();
  if (text == FLastSQLText) return;
  FLastSQLText = std::move(text);
  // The cached final text is invalidated even while assembling is locked, so the next FinalSQL
  // call reads the new lines.
  FFinalSQLValid = false;
  if (FLockAssembleSQL) return;
  if (FDataSet) {
    FDataSet->CommandSQLChanged();
  } else {
    // A prepared statement belongs to the old text, so it is dropped before the new text is sent.
    UnPrepare();
  }
  if (!FLockMacros) ScanMacros();
  AssembleSQL();
}

// Rebuilds the macro list from the text; a changed list invalidates the cached final text.
bool TCustomDASQL::ScanMacros() {
  std::string text = FSQL.Text();
  if (FDataSet) FDataSet->AddUpdateSQLText(text);
  const bool changed = FMacros.Scan(text);
  if (changed) FFinalSQLValid = false;
  return changed;
}

void TCustomDASQL::MacroChanged(TMacro& macro) {
  FFinalSQLValid = false;
  if (FDataSet) {
    FDataSet->MacroChanged(macro);
    return;
  }
  // The list stays as it is; only the text sent changes.
  AssembleSQL();
}

// Returns nullptr when there is neither a connection nor a command, so no scan command is made
// just to quote a literal. Any Exception from CheckICommand also yields nullptr, which makes
// TMacros fall back to standard quoting.
const TSQLInfo* TCustomDASQL::MacroSQLInfo() {
  TCustomDAConnection* c = UsedConnection();
  if (!c && !FICommand) return nullptr;
  try {
    return &CheckICommand().GetSQLInfo();
  } catch (const Exception&) {
    return nullptr;
  }
}

std::string TCustomDASQL::ExpandedSQL() {
  std::string sql = TrimTrailing(FSQL.Text());
  // With an empty list, references are left as written; Expand would drop them, because
  // KeepsUnknown is false by default.
  if (FMacros.Count() > 0) FMacros.Expand(sql);
  ExpandEscapes(sql);
  return sql;
}

std::string TCustomDASQL::GetFinalSQL() {
  if (FDataSet) return FDataSet->GetFinalSQL();
  return ExpandedSQL();
}

// The text is rebuilt only after SQLChanged, a macro change, ScanMacros or AssembleSQL has
// invalidated it.
const std::string& TCustomDASQL::FinalSQL() {
  if (!FFinalSQLValid) {
    FFinalSQL = GetFinalSQL();
    FFinalSQLValid = true;
  }
  return FFinalSQL;
}

// CheckICommand runs first, so a command exists even without a connection. An empty SQL list sends
// empty text rather than the final text.
void TCustomDASQL::AssembleSQL() {
  if (FLockAssembleSQL) return;
  TKxCommand& cmd = CheckICommand();
  FFinalSQLValid = false;
  const std::string sql = FSQL.Count() == 0 ? std::string() : FinalSQL();
  // While FLockScanParams is set, the provider does not scan the text for parameters and
  // CreateParams is skipped, so the current list stays. The scan is re-enabled even when SetSQL
  // throws.
  if (FLockScanParams) {
    cmd.SetProp(prDisableParamScan, true);
    try {
      cmd.SetSQL(sql);
    } catch (...) {
      cmd.SetProp(prDisableParamScan, false);
      throw;
    }
    cmd.SetProp(prDisableParamScan, false);
  } else {
    cmd.SetSQL(sql);
  }
  if ((FParamCheck || HasState(csDesigning)) && !FLockScanParams) CreateParams();
}

// ---- parameters ---------------------------------------------------------------------------------

void TCustomDASQL::CreateParams() {
  if (!FICommand) return;
  CreateParams(*FParams, FICommand->Params());
}

// Rebuilds the list in descriptor order; a descriptor whose name is already listed is skipped.
// Each parameter of the old list with a matching name keeps its value and settings, and its blob
// stays shared. The name, and a known direction, come from the descriptor, and so does the type
// when the old one was ftUnknown. For example, old "id" (ftInteger, 5) and descriptor "ID" (input,
// no type) give "ID", input, ftInteger, 5.
void TCustomDASQL::CreateParams(TDAParams& params, const TParamDescs& descs) {
  TDAParams saved;
  saved.Assign(params);
  {
    // The guard stops Clear and Add from marking the list as the user's; the list is marked as
    // generated once the rebuild ends.
    TDAParamsRebuild rebuild(params);
    params.Clear();
    for (int i = 0; i < descs.Count(); ++i) {
      const TParamDesc& d = *descs.Items(i);
      if (params.FindParam(d.Name())) continue;
      TDAParam& p = static_cast<TDAParam&>(params.Add());
      AssignParamDesc(p, d);
      if (const TDAParam* old = saved.FindParam(d.Name())) {
        const std::string name = p.Name();
        const TParamType direction = p.ParamType();
        const TFieldType type = p.DataType();
        p.Assign(*old);
        p.SetName(name);
        if (direction != ptUnknown) p.SetParamType(direction);
        if (old->DataType() == ftUnknown && type != ftUnknown) p.SetDataType(type);
      }
    }
  }
  params.SetParamsChangeType(ctGenerated);
}

void TCustomDASQL::AssignParamDesc(TDAParam& param, const TParamDesc& desc) {
  param.SetName(desc.Name());
  param.SetParamType(ParamTypeOf(desc.ParamType()));
  // A descriptor of unknown type or zero size leaves the parameter's own type or size.
  if (desc.DataType() != dtUnknown) {
    const TFieldType type = GetFieldTypeMapClass().GetFieldType(desc.DataType());
    param.SetDataType(type);
  }
  param.SetSubDataType(desc.SubDataType());
  if (desc.Size() > 0) param.SetSize(desc.Size());
  param.SetNational(desc.GetNational());
}

// The value's length in bytes: a byte array counts its bytes, and 16-bit text counts its UTF-8
// form. So u"é" gives 2, and a null value gives 0.
std::int32_t TCustomDASQL::ParamTextSize(const TDAParam& param, TParamDesc&) {
  if (param.IsNull()) return 0;
  const Variant value = param.Value();
  if (value.IsByteArray()) return static_cast<std::int32_t>(value.AsBytes().size());
  if (const std::string* s = value.StringPtr()) return static_cast<std::int32_t>(s->size());
  if (const std::u16string* w = value.WideStringPtr()) return static_cast<std::int32_t>(Utf16ToUtf8(*w).size());
  return static_cast<std::int32_t>(value.AsString().size());
}

void TCustomDASQL::AssignParam(TParamDesc& desc, const TDAParam& param) {
  desc.SetName(param.Name());
  desc.SetDataType(GetFieldTypeMapClass().GetDataType(param.DataType()));
  std::uint16_t subType = param.SubDataType();
  if (param.DataType() == ftSingle && subType == 0) subType = dtSingle;
  desc.SetSubDataType(subType);
  desc.SetNational(param.National());
  desc.SetEncryptor(param.Encryptor());
  desc.SetParamType(DirectionOf(param.ParamType()));
  desc.SetIsBound(param.Bound());
  std::int32_t size = param.Size();
  // A zero size on a sized type is filled in. An input parameter takes its value's length, and so
  // does an unknown one when in/out parameters are not supported. If that still gives 0, the
  // connection's prMaxStringSize is used. For example, input ftString "abc" gets 3, while output
  // ftString gets the maximum.
  if (size == 0 && IsSizedTextType(param.DataType())) {
    const bool sizeFromValue =
        param.ParamType() == ptInput || (param.ParamType() == ptUnknown && !IsInOutParamSupported());
    if (sizeFromValue) size = ParamTextSize(param, desc);
    if (size == 0) {
      if (TKxConnection* c = FICommand ? FICommand->Connection() : nullptr) {
        Variant max;
        c->GetProp(prMaxStringSize, max);
        size = max.AsInt32();
      }
    }
  }
  desc.SetSize(size);
}

void TCustomDASQL::AssignParamValue(TParamDesc& desc, const TDAParam& param) {
  TCustomDAConnection* c = UsedConnection();
  const bool convertEOL = c && c->ConvertEOL();
  const TFieldType type = param.DataType();
  // An output or result parameter has its blob cleared to receive the result. An input one whose
  // blob is missing or empty is sent as null.
  if (param.IsBlobDataType()) {
    TBlob* blob = dynamic_cast<TBlob*>(ParamObjectToSend(param));
    const bool output = param.ParamType() == ptOutput || param.ParamType() == ptResult;
    if (output && blob) blob->Clear();
    if (!blob || (!output && blob->Size() == 0)) {
      desc.SetObject(nullptr);
      desc.SetNull(true);
      return;
    }
    // CR characters are stripped only from text blobs, and only on a clone, so the parameter's own
    // blob keeps them.
    if (!output && convertEOL && NeedConvertEOLForBlob() && IsMemoType(type)) {
      // The program's blob may be shared: the line breaks change on a copy.
      TSharedRef<TBlob> copy = blob->Clone();
      copy->RemoveCR();
      desc.SetObject(copy.Get());
    } else {
      desc.SetObject(blob);
    }
    desc.SetNull(false);
    return;
  }
  if (param.IsObjectDataType() && param.ParamObject()) {
    desc.SetObject(ParamObjectToSend(param));
    return;
  }
  desc.SetConvertEOL(convertEOL);
  if (param.IsNull()) {
    desc.SetNull(true);
    return;
  }
  Variant value = param.Value();
  if (type == ftDate) {
    // Only the day part of an ftDate value is sent.
    value = Variant::FromDate(DateOf(value.AsDate()));
  } else if ((type == ftBytes || type == ftVarBytes) && !value.IsByteArray()) {
    // Text for a byte type is sent as its 8-bit bytes, and 16-bit text is first converted by
    // UnicodeToAnsi.
    const std::string text = value.WideStringPtr() ? UnicodeToAnsi(*value.WideStringPtr()) : value.AsString();
    value = Variant::FromBytes(text.data(), text.size());
  }
  desc.SetValue(value);
}

void TCustomDASQL::WriteParams(bool writeValue) {
  TKxCommand& cmd = CheckICommand();
  TParamDescs& descs = cmd.Params();
  const bool userList = FParams->ParamsChangeType() == ctUsers;
  std::vector<TParamDesc*> descOf(static_cast<std::size_t>(FParams->Count()), nullptr);
  // Walking backwards lets Delete(i) remove a descriptor without moving the ones not yet visited.
  for (int i = descs.Count() - 1; i >= 0; --i) {
    TParamDesc& d = *descs.Items(i);
    TDAParam* p = FParams->FindParam(d.Name());
    if (!p) {
      // A descriptor without a parameter: only the user's list keeps it.
      if (!userList) descs.Delete(i);
      continue;
    }
    // descOf maps each parameter's index to its descriptor; parameters still without one get a new
    // descriptor in the next loop.
    descOf[static_cast<std::size_t>(p->Index())] = &d;
    AssignParam(d, *p);
    if (writeValue) AssignParamValue(d, *p);
  }
  for (int i = 0; i < FParams->Count(); ++i) {
    if (descOf[static_cast<std::size_t>(i)]) continue;
    TDAParam& p = FParams->Items(i);
    TParamDesc& d = cmd.AddParam();
    descOf[static_cast<std::size_t>(i)] = &d;
    AssignParam(d, p);
    if (writeValue) AssignParamValue(d, p);
  }
  // A list built from the text is in the text's order, which providers
  // fill their positional placeholders in: the descriptors follow it (a
  // descriptor added at the end for a parameter in the middle shifted every
  // later value onto the wrong placeholder). A user's list keeps the
  // descriptors' own order, matched by name.
  if (!userList)
    for (int i = 0; i < FParams->Count(); ++i) {
      // Every entry of descOf is set by now, so IndexOf finds each one. For example, with
      // parameters A, B, C and descriptors A, C, B, i = 1 moves B from 2 to 1, giving A, B, C.
      const int at = descs.IndexOf(descOf[static_cast<std::size_t>(i)]);
      if (at != i) descs.Move(at, i);
    }
  FParams->SetParamsChangeType(ctGenerated);
}

// A null descriptor clears the parameter. A blob is shared, and a parameter of a non-blob type
// first becomes ftWideMemo (Unicode) or ftBlob. Any other object is shared as it is.
void TCustomDASQL::AssignParamDescValue(TDAParam& param, const TParamDesc& desc) {
  if (desc.GetNull()) {
    param.Clear();
    return;
  }
  const Variant value = desc.GetValue();
  if (value.VarType() == varSharedObject) {
    TSharedRef<TSharedObject> obj = value.AsSharedObject();
    if (auto* blob = dynamic_cast<TBlob*>(obj.Get())) {
      if (!param.IsBlobDataType()) param.SetDataType(blob->IsUnicode() ? ftWideMemo : ftBlob);
      param.SetParamObject(blob);
      return;
    }
    param.SetParamObject(obj.Get());
    return;
  }
  const TFieldType type = param.DataType();
  param.SetValue(value);
  // SetValue may change the type, so the earlier type is restored unless it was unknown or a blob
  // type.
  if (type != ftUnknown && !param.IsBlobDataType()) param.SetDataType(type);
}

void TCustomDASQL::ReadParams() {
  if (!FICommand) return;
  Variant canRead;
  FICommand->GetProp(prCanReadParams, canRead);
  // Values are read back only when the command reports they can be; the flag is reset afterwards,
  // so a second call reads nothing.
  if (!canRead.AsBoolean()) return;
  const bool inOut = IsInOutParamSupported();
  for (int i = 0; i < FParams->Count(); ++i) {
    TDAParam& p = FParams->Items(i);
    // Input parameters are skipped, and so are unknown ones when in/out parameters are supported;
    // descriptors are matched by name.
    if (p.ParamType() == ptInput || (p.ParamType() == ptUnknown && inOut)) continue;
    if (const TParamDesc* d = FICommand->FindParam(p.Name())) AssignParamDescValue(p, *d);
  }
  FICommand->SetProp(prCanReadParams, false);
}

TDAParam* TCustomDASQL::FindResultParam() const {
  // Searches from the end, so with several result parameters the last one is returned.
  for (int i = FParams->Count() - 1; i >= 0; --i)
    if (FParams->Items(i).ParamType() == ptResult) return &FParams->Items(i);
  return nullptr;
}

// ---- connection use -----------------------------------------------------------------------

TKxTransaction* BeginUsedTransaction(TCustomDAConnection& connection, TDATransaction* used, bool noConnectCheck) {
  // Without multiple-transaction support, the transaction is neither required nor started, only
  // handed on if there is one. GainTransaction takes the transaction without the Active check that
  // leads to StartTransaction.
  if (connection.IsMultipleTransactionsSupported()) {
    if (!used) throw EDAError("Transaction not assigned");
    if (noConnectCheck)
      used->GainTransaction();
    else if (!used->Active())
      used->StartTransaction();
  }
  return used ? used->ITransaction() : nullptr;
}

void EndUsedConnection(TCustomDAConnection& connection, TDATransaction* used) {
  // InternalDisconnect runs in every case, however BeginConnection connected.
  if (connection.IsMultipleTransactionsSupported() && used) used->ReleaseTransaction();
  connection.InternalDisconnect();
}

TCustomDAConnection* TCustomDASQL::UsedConnection() {
  if (FDataSet) return FDataSet->UsedConnection();
  return FConnection;
}

void TCustomDASQL::CheckConnection() {
  if (!UsedConnection()) throw EDAError("Connection is not defined");
}

TDATransaction* TCustomDASQL::UsedTransaction() {
  if (FDataSet) return FDataSet->UsedTransaction();
  TCustomDAConnection* c = UsedConnection();
  if (!c) return nullptr;
  // With multiple transactions, the component's own transaction comes before the connection's.
  if (c->IsMultipleTransactionsSupported()) return GetTransaction() ? GetTransaction() : c->UsedTransaction();
  return c->UsedTransaction();
}

void TCustomDASQL::BeginConnection(bool noConnectCheck) {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  if (noConnectCheck)
    c.InternalConnect();
  else if (!c.Connected())
    c.Connect();
  try {
    TKxCommand& cmd = CheckICommand();
    // The command is rebound only when the provider connection changed or the command has none
    // yet, through the record set when there is one.
    if (FBoundIConnection != c.IConnection() || cmd.Connection() == nullptr) {
      if (FIRecordSet)
        FIRecordSet->SetConnection(c.IConnection());
      else
        cmd.SetConnection(c.IConnection());
      FBoundIConnection = c.IConnection();
    }
    cmd.SetTransaction(BeginUsedTransaction(c, UsedTransaction(), noConnectCheck));
    RegisterWithConnection();
  } catch (...) {
    // On failure only the internal connect made here is undone; a full Connect stays open.
    if (noConnectCheck) c.InternalDisconnect();
    throw;
  }
}

void TCustomDASQL::EndConnection() {
  if (TCustomDAConnection* c = UsedConnection()) EndUsedConnection(*c, UsedTransaction());
}

void TCustomDASQL::Disconnect() {
  try {
    UnPrepare();
  } catch (const EDAError& e) {
    // A fatal error is swallowed, since the connection is gone anyway; any other error is rethrown
    // before the parameters drop their server references.
    if (!e.IsFatalError()) throw;
  }
  FParams->Disconnect();
}

void TCustomDASQL::ConnectChange(bool connecting) {
  if (!connecting) Disconnect();
}

void TCustomDASQL::SetIConnection(TKxConnection* value) {
  if (FDataSet) return;
  // The scan command is never bound to a provider connection.
  if (FIRecordSet)
    FIRecordSet->SetConnection(value);
  else if (FICommand && FICommand != FScanCommand.get())
    FICommand->SetConnection(value);
  FBoundIConnection = value;
}

void TCustomDASQL::ClearConnection() {
  // Unlike SetConnection, this neither unprepares nor unregisters from the connection.
  if (FConnection) RemoveFreeNotification(*FConnection);
  FConnection = nullptr;
  if (!FDataSet) {
    FIRecordSet.reset();
    FICommand = nullptr;
  }
}

bool TCustomDASQL::PreventsReconnect(TComponent*, TConnLostCause) { return Prepared(); }

void TCustomDASQL::TransactionEnds(TDATransaction& transaction) {
  // The end of the used transaction unprepares the statement through Disconnect.
  if (UsedTransaction() == &transaction) ConnectChange(false);
}

void TCustomDASQL::ResetProviderObjects() {
  try {
    // Both steps run inside one try, and failures are ignored, so a failed Disconnect skips
    // Unprepare silently.
    if (FIRecordSet) FIRecordSet->Disconnect();
    if (FICommand) FICommand->Unprepare();
  } catch (...) {
  }
}

// ---- prepare and execute -------------------------------------------------------------------

void TCustomDASQL::InternalPrepare() { CheckICommand().Prepare(); }

void TCustomDASQL::InternalUnPrepare() {
  if (FICommand) FICommand->Unprepare();
}

TDASQLMonitorClass& TCustomDASQL::MonitorClass() {
  TCustomDAConnection* c = UsedConnection();
  return c ? c->SQLMonitorClass() : DASQLMonitorClass();
}

void TCustomDASQL::Prepare() {
  if (Prepared()) return;
  TDAUseGuard<TCustomDASQL> use(*this);
  TDASQLMonitorClass& monitor = MonitorClass();
  // The monitor is told before and after preparing, with the same monitorID.
  const bool monitored = !FLockDebug && monitor.Reports(FDebug);
  std::uint32_t monitorID = 0;
  if (monitored) monitor.SQLPrepare(this, FinalSQL(), FParams.get(), monitorID, true);
  // Descriptors are written without values, so the provider prepares with the current names, types
  // and sizes.
  WriteParams(false);
  InternalPrepare();
  Variant described;
  FICommand->GetProp(prUseDescribeParams, described);
  // When the provider described the parameters itself, the list is rebuilt from its descriptors.
  if (described.AsBoolean()) CreateParams();
  if (monitored) monitor.SQLPrepare(this, FinalSQL(), FParams.get(), monitorID, false);
  // A prepared statement holds its use until it is unprepared.
  use.Keep();
}

void TCustomDASQL::UnPrepare() {
  if (!Prepared()) return;
  InternalUnPrepare();
  // Ends the connection use that Prepare kept.
  EndConnection();
}

void TCustomDASQL::CheckSQL(int) {
  // The text is sent again when the command has lost it, while the SQL list has non-blank text and
  // no stored procedure is set.
  if (FICommand && FICommand->SQL().empty() && FStoredProcName.empty() && FSQL.Count() > 0 &&
      !TrimTrailing(FSQL.Text()).empty())
    AssembleSQL();
}

void TCustomDASQL::DoBeforeExecute() {
  if (BeforeExecute) BeforeExecute(*this);
}

// A data set's command, or the scan command, executes itself with no record set.
void TCustomDASQL::ExecuteRecordSet(int iters) {
  if (!FIRecordSet) {
    FICommand->Execute(iters);
    return;
  }
  FIRecordSet->Close();
  FIRecordSet->ExecCommand();
  // The record set is opened only when the statement returns rows.
  if (FIRecordSet->RowsReturn()) {
    // Reads what the statement handed back (a stored procedure's output
    // values) and drops it.
    FIRecordSet->Open();
    FIRecordSet->Close();
  }
}

void TCustomDASQL::InternalExecute(int iters) {
  TCustomDAConnection& c = *UsedConnection();
  TDAOperationScope operation(c, clExecute, true);
  // RunWithFailover may call the body again after a lost connection, which re-runs
  // ExecuteRecordSet with the same iters.
  c.RunWithFailover(clExecute, [&] { ExecuteRecordSet(iters); });
}

void TCustomDASQL::ReleaseExecuteUse() {
  // exchange ensures the use is released at most once per execution, whether by DoAfterExecute or
  // not at all.
  if (TDAUseGuard<TCustomDASQL>* use = std::exchange(FExecuteUse, nullptr)) use->Release();
}

void TCustomDASQL::Execute(int iters) {
  // A call made while the statement is executing returns without doing anything.
  if (Executing()) return;
  TDAUseGuard<TCustomDASQL> use(*this);
  // FExecuteUse lets DoAfterExecute end the connection use before the AfterExecute handler runs.
  FExecuteUse = &use;
  FAfterExecuteDone = false;
  // Clears the use pointer and the busy cursor on every exit, including exceptions.
  struct TForget {
    TCustomDASQL& Self;
    ~TForget() {
      Self.FExecuteUse = nullptr;
      Self.FBusy.reset();
    }
  } forget{*this};
  TDASQLMonitorClass& monitor = MonitorClass();
  const bool monitored = !FLockDebug && monitor.Reports(FDebug);
  std::uint32_t monitorID = 0;
  if (monitored) monitor.SQLExecute(this, FinalSQL(), FParams.get(), {}, monitorID, true);
  FBusy = std::make_unique<TDABusyCursor>(FChangeCursor);
  try {
    DoBeforeExecute();
    WriteParams(true);
    CheckSQL(iters);
    InternalExecute(iters);
    if (monitored) {
      // Rows are taken before the second monitor report, so the monitor sees them.
      TakeRowsAffected();
      monitor.SQLExecute(this, FinalSQL(), FParams.get(), {}, monitorID, false);
    }
  } catch (...) {
    // The provider's after-execute callback may already have reported the failure. Errors from the
    // report are swallowed so the original exception is rethrown.
    if (!FAfterExecuteDone) {
      try {
        DoAfterExecute(false);
      } catch (...) {
      }
    }
    throw;
  }
  if (!FAfterExecuteDone) DoAfterExecute(true);
}

void TCustomDASQL::TakeRowsAffected() {
  if (!FICommand) return;
  Variant rows;
  FICommand->GetProp(prRowsProcessed, rows);
  FRowsAffected = rows.AsInt64();
}

void TCustomDASQL::DoAfterExecute(bool result) {
  // Runs once per Execute: FAfterExecuteDone is reset only at the start of Execute.
  if (FAfterExecuteDone) return;
  FAfterExecuteDone = true;
  TCustomDAConnection* c = UsedConnection();
  if (result) {
    ReadParams();
    if (c && c->IConnection()) {
      Variant id;
      c->IConnection()->GetProp(prLastInsertId, id);
      FLastInsertId = id.AsInt64();
    }
    TakeRowsAffected();
  }
  if (FBusy) FBusy->Stop();
  if (result && c) {
    // Commits only when both this component and its connection auto-commit; in disconnected mode
    // the connection first checks whether a transaction is open.
    const bool needCommit = FAutoCommit && c->AutoCommit();
    if (needCommit && c->Options().DisconnectedMode()) c->DetectInTransaction();
    if (c->IsMultipleTransactionsSupported())
      if (TDATransaction* tr = UsedTransaction()) tr->AutoCommitTransaction(needCommit);
  }
  // The use ends before AfterExecute, so the handler runs without this execution's hold on the
  // connection.
  ReleaseExecuteUse();
  if (AfterExecute) AfterExecute(*this, result);
}

void TCustomDASQL::InternalCreateProcCall(const std::string& name, bool needDescribe, bool isQuery) {
  if (name.empty()) throw EDAError("StoredProcName must be defined");
  TDAUseGuard<TCustomDASQL> use(*this);
  TKxCommand& cmd = CheckICommand();
  // Without describing, the provider builds the call from descriptors written from the current
  // list. Describing clears them, so the provider fills them in.
  if (!needDescribe) {
    WriteParams(false);
  } else {
    cmd.ClearParams();
  }
  const std::string text = cmd.CreateProcCall(name, needDescribe, isQuery);
  cmd.SetProp(prIsStoredProc, true);
  {
    // Under the lock, SQLChanged neither unprepares, rescans macros nor assembles the generated
    // call text.
    TFlagScope lock(FLockAssembleSQL);
    FSQL.SetText(text);
  }
  FLastSQLText = FSQL.Text();
  FFinalSQLValid = false;
  // The list is rebuilt from the descriptors the provider described.
  if (needDescribe) CreateParams();
  FStoredProcName = name;
  FStoredProcIsQuery = isQuery;
  FIsSPInit = true;
  // Ends the use on success; on an exception the guard's destructor handles it instead.
  use.Release();
}

}  // namespace lumo
