/*
 * Binds a data set component to a provider record set and drives it: options, the connection and
 * its transactions, the SQL text with its filter and master/detail condition, prepare, open,
 * fetch, execute, refresh, editing and key lookups. CheckIRecordSet makes a record set of the
 * connection's class, and ApplyRecordSetProps pushes every setting into it, so setters change the
 * record set only when one exists. Each active use of the connection is opened by BeginConnection
 * and closed once by EndConnection; the flags FFetchUse, FPrepareUse and FPreconnected each mark
 * one such held use. ConnectChange clears those flags without ending them, because the disconnect
 * already dropped them.
 */
#include <lumokit/components/DADataSet.h>

#include <algorithm>
#include <climits>

#include <lumokit/components/DASQLText.h>
#include <lumokit/components/DATransaction.h>
#include <lumokit/components/DAUpdateSQL.h>
#include <lumokit/core/Ascii.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/dataset/FieldTypes.h>
#include <lumokit/dataset/DataSource.h>

namespace lumo {

// When true, the record set's OnDataChanged hook makes an active data set resync its buffers (see
// ApplyRecordSetProps).
bool ResyncBeforeFetch = false;
// When true, any change of the command text clears the saved base text, even a change made through
// SaveModifiedSQL.
bool BaseSQLOldBehavior = false;

namespace {

// A number as SQL writes it: [+|-]digits[.digits][e[+|-]digits].
bool IsSqlNumber(const std::string& text) {
  // `i` is the cursor shared with the `digits` lambda, which advances it and answers how many
  // digits it passed. Example: "-1.5e3" reads the sign, one digit, the point, one digit, then "e"
  // and one digit, and ends with i == n.
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  // One optional leading sign.
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits before and after the point are added together, so "5." and ".5" pass, while "." or "+"
  // alone reach count 0 and fail.
  std::size_t count = digits();
  if (i < n && text[i] == '.') {
    ++i;
    count += digits();
  }
  if (count == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e" and "1e+" fail here.
    if (digits() == 0) return false;
  }
  // Any trailing text fails: "12abc" stops at "a" with i < n.
  return i == n;
}

// The text of a single-quoted SQL string (doubled quotes undone); false
// when `text` is not one whole string literal.
bool UnquoteSqlString(const std::string& text, std::string& value) {
  // Both ends must be quotes, so "''" is accepted and gives an empty value.
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  value.clear();
  // Only the characters between the outer quotes are read.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\'') {
      // An inner quote must be doubled, and the pair must not use the closing quote: "'it''s'"
      // gives it's, while "'a'b'" fails at the lone quote before "b".
      if (i + 2 >= text.size() || text[i + 1] != '\'') return false;  // a quote that ends the string early
      ++i;
    }
    value.push_back(text[i]);
  }
  return true;
}

// Assigns a default expression that is a simple literal; false for any
// other expression (left to the updater or the server).
bool AssignLiteralDefault(TField& field, std::string expression) {
  // Enclosing parentheses are peeled off repeatedly, so "((0))" is read as "0".
  expression = Trim(expression);
  while (expression.size() >= 2 && expression.front() == '(' && expression.back() == ')')
    expression = Trim(expression.substr(1, expression.size() - 2));
  // Numeric fields get their number text with the decimal separator of the format settings.
  const bool numeric = dynamic_cast<TNumericField*>(&field) != nullptr;
  auto number = [&](std::string text) {
    // SQL writes a point. For a numeric field the point is swapped for
    // FormatSettings().DecimalSeparator before the text is set, so "1.5" becomes "1,5" where the
    // separator is a comma.
    if (numeric) std::replace(text.begin(), text.end(), '.', FormatSettings().DecimalSeparator);
    field.SetAsString(text);
  };
  std::string text;
  // A quoted literal is taken as its text. If the field is numeric and the text is a number, the
  // separator swap is applied first.
  if (UnquoteSqlString(expression, text)) {
    if (numeric && IsSqlNumber(Trim(text)))
      number(Trim(text));
    else
      field.SetAsString(text);
    return true;
  }
  // A bare number such as "-2.5e1".
  if (IsSqlNumber(expression)) {
    number(expression);
    return true;
  }
  const std::string upper = AsciiUpperCase(expression);
  // TRUE and FALSE in any letter case become a boolean value, not text.
  if (upper == "TRUE" || upper == "FALSE") {
    field.SetValue(Variant(upper == "TRUE"));
    return true;
  }
  // Any other expression, such as a function call, is left to the caller:
  // SetDefaultExpressionValues asks the updater or the server.
  return false;
}

// The first word of a statement, upper-cased (comments and parentheses
// skipped).
std::string FirstWord(const std::string& sql, const TSQLParserClass& parserClass) {
  // The provider's parser class, so the provider's quoting and comment rules apply; blanks and
  // comments are not returned as tokens.
  std::unique_ptr<TSQLParser> parser = parserClass.Create(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  for (;;) {
    int code;
    try {
      // A token the parser rejects raises EParserError, which is passed over, and the loop asks
      // for the next token.
      code = parser->GetNextToken();
    } catch (const EParserError&) {
      continue;
    }
    // End of text gives an empty word, which matches no word in GetIsQuery.
    if (code == lcEnd) return {};
    const std::string text = AsciiUpperCase(parser->LexemView());
    // Opening parentheses are skipped, so "(SELECT ...)" answers "SELECT".
    if (text == "(") continue;
    return text;
  }
}

}  // namespace

// ---- TDADataSetOptions ---------------------------------------------------------------------

void TDADataSetOptions::Assign(const TDADataSetOptions& source) {
  // Plain flags are copied. The rest go through their setters, so the owner and its record set
  // follow; a setter of a closed-only option raises through CheckInactive when its value changes
  // on an open owner.
  if (&source == this) return;
  FSetFieldsReadOnly = source.FSetFieldsReadOnly;
  SetRequiredFields(source.FRequiredFields);
  FStrictUpdate = source.FStrictUpdate;
  SetNumberRange(source.FNumberRange);
  FQueryRecCount = source.FQueryRecCount;
  FAutoPrepare = source.FAutoPrepare;
  FReturnParams = source.FReturnParams;
  SetTrimFixedChar(source.FTrimFixedChar);
  SetTrimVarChar(source.FTrimVarChar);
  SetSetEmptyStrToNull(source.FSetEmptyStrToNull);
  SetLongStrings(source.FLongStrings);
  FRemoveOnRefresh = source.FRemoveOnRefresh;
  SetFlatBuffers(source.FFlatBuffers);
  SetQuoteNames(source.FQuoteNames);
  SetCompressBlobMode(source.FCompressBlobMode);
  FFullRefresh = source.FFullRefresh;
  SetLocalMasterDetail(source.FLocalMasterDetail);
  SetFieldsOrigin(source.FFieldsOrigin);
  SetDefaultValues(source.FDefaultValues);
  SetExtendedFieldsInfo(source.FExtendedFieldsInfo);
  FUpdateBatchSize = source.FUpdateBatchSize;
  FUpdateAllFields = source.FUpdateAllFields;
  FPrepareUpdateSQL = source.FPrepareUpdateSQL;
  SetEnableBCD(source.FEnableBCD);
  SetEnableFMTBCD(source.FEnableFMTBCD);
}

// Options without an owner can always change.
void TDADataSetOptions::CheckInactive() const {
  if (FOwner) FOwner->CheckInactive();
}

// Quote names and the BCD settings belong to the record set's command, the rest to the record set
// itself. Without a record set nothing is sent; ApplyRecordSetProps passes the stored value later.
void TDADataSetOptions::ToRecordSet(int prop, const Variant& value) {
  if (!FOwner || !FOwner->IRecordSet()) return;
  TKxRecordSet& rs = *FOwner->IRecordSet();
  switch (prop) {
    case prQuoteNames:
    case prEnableBCD:
    case prEnableFmtBCD:
      rs.GetCommand().SetProp(prop, value);
      break;
    default:
      rs.SetProp(prop, value);
  }
}

// An unchanged value skips the check, so assigning equal options to an open data set does not
// raise; a change needs a closed owner.
void TDADataSetOptions::SetClosedOption(bool& option, bool value, int prop) {
  if (value == option) return;
  CheckInactive();
  option = value;
  ToRecordSet(prop, value);
}

// Stored and passed on even when unchanged. While closed, the field definitions are marked stale,
// so they are rebuilt with the new constraint setting.
void TDADataSetOptions::SetRequiredFields(bool value) {
  FRequiredFields = value;
  if (!FOwner) return;
  FOwner->SetLocalConstraints(value);
  if (!FOwner->Active()) FOwner->FieldDefs().SetUpdated(false);
}

void TDADataSetOptions::SetNumberRange(bool value) {
  FNumberRange = value;
  if (FOwner) FOwner->TMemDataSet::SetNumberRange(value);
}

// The statement is unprepared before the flag changes, so a prepared statement does not outlive
// the setting that made it.
void TDADataSetOptions::SetAutoPrepare(bool value) {
  if (value == FAutoPrepare) return;
  if (FOwner) FOwner->UnPrepare();
  FAutoPrepare = value;
}

// The trim and empty-string options may change while open; they take effect in the live record set
// at once.
void TDADataSetOptions::SetTrimFixedChar(bool value) {
  FTrimFixedChar = value;
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetTrimFixedChar(value);
}

void TDADataSetOptions::SetTrimVarChar(bool value) {
  FTrimVarChar = value;
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetTrimVarChar(value);
}

void TDADataSetOptions::SetSetEmptyStrToNull(bool value) {
  FSetEmptyStrToNull = value;
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetSetEmptyStrToNull(value);
}

void TDADataSetOptions::SetLongStrings(bool value) { SetClosedOption(FLongStrings, value, prLongStrings); }

void TDADataSetOptions::SetFlatBuffers(bool value) { SetClosedOption(FFlatBuffers, value, prFlatBuffers); }

// The enumeration travels to the record set as a 32-bit integer property.
void TDADataSetOptions::SetCompressBlobMode(TCompressBlobMode value) {
  if (value == FCompressBlobMode) return;
  CheckInactive();
  FCompressBlobMode = value;
  ToRecordSet(prCompressBlobMode, static_cast<std::int32_t>(value));
}

void TDADataSetOptions::SetFieldsOrigin(bool value) { SetClosedOption(FFieldsOrigin, value, prFieldsOrigin); }

void TDADataSetOptions::SetDefaultValues(bool value) { SetClosedOption(FDefaultValues, value, prDefaultValues); }

void TDADataSetOptions::SetExtendedFieldsInfo(bool value) { SetClosedOption(FExtendedFieldsInfo, value, prExtendedFieldsInfo); }

void TDADataSetOptions::SetEnableBCD(bool value) { SetClosedOption(FEnableBCD, value, prEnableBCD); }

void TDADataSetOptions::SetEnableFMTBCD(bool value) { SetClosedOption(FEnableFMTBCD, value, prEnableFmtBCD); }

// No inactive check is made. Quoting changes the generated text, so the final SQL is invalidated
// and assembled again.
void TDADataSetOptions::SetQuoteNames(bool value) {
  if (value == FQuoteNames) return;
  FQuoteNames = value;
  ToRecordSet(prQuoteNames, value);
  if (FOwner) {
    FOwner->Command().InvalidateFinalSQL();
    FOwner->Command().AssembleSQL();
  }
}

// Switches between filtering details locally and passing master values as parameters, so the owner
// rebuilds its master/detail state.
void TDADataSetOptions::SetLocalMasterDetail(bool value) {
  if (value == FLocalMasterDetail) return;
  CheckInactive();
  FLocalMasterDetail = value;
  if (FOwner) FOwner->MDPropertiesChanged();
}

// ---- construction -----------------------------------------------------------------------

TCustomDADataSet::TCustomDADataSet() : FCommand(CreateCommand()) {
  // The command keeps a back pointer to this data set.
  FCommand->SetDataSet(this);
  // The five update statement lists (insert, update, delete, lock, refresh); editing any of them
  // rescans the macros, since macros in update SQL count too.
  for (auto& list : FUpdateSQL) {
    list = std::make_unique<TStringList>();
    list->SetOnChange([this](TStrings&) { ScanMacros(); });
  }
}

// Destroying is signalled before teardown. Close and UnPrepare errors are swallowed because a
// destructor must not throw, and held uses are released before the connection is let go.
TCustomDADataSet::~TCustomDADataSet() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  try {
    UnPrepare();
  } catch (...) {
  }
  EndFetchUse();
  try {
    MonitorClass().ObjectDestroyed(this);
  } catch (...) {
  }
  if (FConnection) FConnection->UnRegisterClient(this);
  FConnection = nullptr;
}

// The connection's monitor class, or the default one when there is no connection.
TDASQLMonitorClass& TCustomDADataSet::MonitorClass() {
  TCustomDAConnection* c = UsedConnection();
  return c ? c->SQLMonitorClass() : DASQLMonitorClass();
}

std::unique_ptr<TCustomDASQL> TCustomDADataSet::CreateCommand() { return std::make_unique<TCustomDASQL>(); }

// The command may be replaced only on a data set that is neither open nor bound to a record set;
// anything else fails the assertion.
void TCustomDADataSet::ReplaceCommand(std::unique_ptr<TCustomDASQL> command) {
  if (!command || Active() || FIRecordSet) AssertionFailure(__FILE__, __LINE__, "ReplaceCommand on a used data set");
  FCommand = std::move(command);
  FCommand->SetDataSet(this);
}

std::unique_ptr<TDAMapRules> TCustomDADataSet::CreateDataTypeMap() { return std::make_unique<TDAMapRules>(); }

std::unique_ptr<TDAEncryption> TCustomDADataSet::CreateEncryption() { return std::make_unique<TDAEncryption>(this); }

TDAEncryption& TCustomDADataSet::Encryption() const {
  // Made on first use; the accessor is const, so the const_cast lets it cache the object.
  if (!FEncryption) FEncryption = const_cast<TCustomDADataSet*>(this)->CreateEncryption();
  return *FEncryption;
}

std::unique_ptr<TDADataSetOptions> TCustomDADataSet::CreateOptions() {
  return std::make_unique<TDADataSetOptions>(this);
}

// Each call makes a new options object in place of the previous one.
TDADataSetOptions& TCustomDADataSet::MakeOptions() const {
  FOptions = const_cast<TCustomDADataSet*>(this)->CreateOptions();
  return *FOptions;
}

TDAMapRules& TCustomDADataSet::DataTypeMap() const {
  if (!FDataTypeMap) FDataTypeMap = const_cast<TCustomDADataSet*>(this)->CreateDataTypeMap();
  return *FDataTypeMap;
}

// The five statement types map to list indexes 0 to 4 in the order insert, update, delete, lock,
// refresh; any other type raises EDAError.
TStringList& TCustomDADataSet::UpdateSQL(TStatementType type) {
  switch (type) {
    case stInsert:
      return *FUpdateSQL[0];
    case stUpdate:
      return *FUpdateSQL[1];
    case stDelete:
      return *FUpdateSQL[2];
    case stLock:
      return *FUpdateSQL[3];
    case stRefresh:
      return *FUpdateSQL[4];
    default:
      throw EDAError("Bad statement type");
  }
}

// Same object: nothing to do. A TCustomDAUpdateSQL has each of its statement objects checked
// against this data set first.
void TCustomDADataSet::SetUpdateObject(TComponent* value) {
  if (value == FUpdateObject) return;
  auto* updateSQL = dynamic_cast<TCustomDAUpdateSQL*>(value);
  if (updateSQL)
    for (TStatementType t : {stInsert, stUpdate, stDelete, stLock, stRefresh})
      updateSQL->CheckObject(updateSQL->UpdateObjectOf(t), this);
  // An update object serves one data set at a time.
  if (auto* old = dynamic_cast<TCustomDAUpdateSQL*>(FUpdateObject); old && old->DataSet() == this)
    old->SetDataSet(nullptr);
  // The new update object is taken from the data set it served before, since one update object
  // serves one data set.
  if (updateSQL && updateSQL->DataSet() && updateSQL->DataSet() != this)
    updateSQL->DataSet()->SetUpdateObject(nullptr);
  // FreeNotification makes its removal reach Notification, which clears FUpdateObject.
  FUpdateObject = value;
  if (value) FreeNotification(*value);
  if (updateSQL) updateSQL->SetDataSet(this);
}

std::unique_ptr<TDataSetService> TCustomDADataSet::GetDataSetServiceClass() {
  return std::make_unique<TDADataSetService>(*this);
}

// FDAService is filled only by SetDataSetService. When it is still null, DataSetService() is
// called to install the service; if the service in place is no TDADataSetService, the cast left
// null and the assertion fires.
TDADataSetService& TCustomDADataSet::DADataSetService() {
  // The cast is made once, when the service is set (this runs many times an open).
  if (!FDAService) DataSetService();
  if (!FDAService) AssertionFailure(__FILE__, __LINE__, "The data set's service is not a TDADataSetService");
  return *FDAService;
}

void TCustomDADataSet::SetDataSetService(std::unique_ptr<TDataSetService> service) {
  // The cast is taken before the move, because the moved-from pointer is empty afterwards.
  FDAService = dynamic_cast<TDADataSetService*>(service.get());
  TMemDataSet::SetDataSetService(std::move(service));
}

// ---- connection and record set ----------------------------------------------------------------

void TCustomDADataSet::SetConnection(TCustomDAConnection* value) {
  // Leaving a connection, the data set closes, unprepares and ends its fetch use while still
  // registered, so EndConnection reaches the old connection.
  if (value == FConnection) return;
  if (FConnection) {
    Close();
    UnPrepare();
    EndFetchUse();
    FConnection->UnRegisterClient(this);
  }
  FConnection = value;
  if (value) {
    FreeNotification(*value);
    // ConnectChange is the callback the connection calls on connect and disconnect.
    value->RegisterClient(this, [this](bool connecting) { ConnectChange(connecting); });
    // The text is scanned again with the provider's rules.
    if (FIRecordSet && !value->GetIRecordSetClass().IsClassOf(FIRecordSet)) FCommand->SetICommand(nullptr);
    CheckIRecordSet();
    FCommand->InvalidateFinalSQL();
  }
}

void TCustomDADataSet::SetTransactionImpl(TDATransaction* value) {
  SetReference(FTransaction, value);
}

void TCustomDADataSet::SetUpdateTransaction(TDATransaction* value) {
  SetReference(FUpdateTransaction, value);
}

// The removed connection can no longer end uses, so the fetch use flag is only cleared, and the
// record set is unbound.
void TCustomDADataSet::Notification(TComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    if (&component == static_cast<TComponent*>(FConnection)) {
      FConnection = nullptr;
      if (FIRecordSet) FIRecordSet->SetConnection(nullptr);
      FBoundIConnection = nullptr;
      FFetchUse = false;
    }
    if (&component == static_cast<TComponent*>(FTransaction)) FTransaction = nullptr;
    if (&component == static_cast<TComponent*>(FUpdateTransaction)) FUpdateTransaction = nullptr;
    if (&component == FUpdateObject) FUpdateObject = nullptr;
    if (FEncryption && &component == static_cast<TComponent*>(FEncryption->Encryptor())) FEncryption->EncryptorRemoved();
  }
  TMemDataSet::Notification(component, operation);
}

TCustomDAConnection* TCustomDADataSet::UsedConnection() { return FConnection; }

void TCustomDADataSet::CheckConnection() {
  if (!UsedConnection()) throw EDAError("Connection is not defined");
}

// An own transaction counts only when the connection supports several transactions, or when there
// is no connection; otherwise the connection's transaction is used.
TDATransaction* TCustomDADataSet::UsedTransaction() {
  TCustomDAConnection* c = UsedConnection();
  if (!c) return FTransaction;
  if (c->IsMultipleTransactionsSupported() && FTransaction) return FTransaction;
  return c->UsedTransaction();
}

// The update transaction is preferred only with several transactions supported; otherwise updates
// run in UsedTransaction.
TDATransaction* TCustomDADataSet::UsedUpdateTransaction() {
  TCustomDAConnection* c = UsedConnection();
  if (c && c->IsMultipleTransactionsSupported() && FUpdateTransaction) return FUpdateTransaction;
  return UsedTransaction();
}

// Without a connection the base store is made, which holds no provider data; with one, the
// provider's record set.
void TCustomDADataSet::CreateIRecordSet() {
  if (!UsedConnection()) {
    // A store without a provider holds nothing; opening needs a connection.
    TMemDataSet::CreateIRecordSet();
    return;
  }
  CheckIRecordSet();
}

// The record set is made again when missing or of another class than the connection's. An open
// data set is closed first, because its buffers belong to the old record set.
TKxRecordSet& TCustomDADataSet::CheckIRecordSet() {
  CheckConnection();
  const TClassRef<TKxRecordSet> cls = UsedConnection()->GetIRecordSetClass();
  if (!FIRecordSet || !cls.IsClassOf(FIRecordSet)) {
    if (Active()) Close();
    std::unique_ptr<TKxRecordSet> rs = cls.Create();
    SetIRecordSet(std::move(rs));
  }
  return *FIRecordSet;
}

// Three sources in order: the connection's record set, an existing record set without a
// connection, or the command's scan command for parsing only.
TKxCommand& TCustomDADataSet::CheckICommand() {
  if (UsedConnection()) return CheckIRecordSet().GetCommand();
  if (FIRecordSet) return FIRecordSet->GetCommand();
  return FCommand->UseScanCommand();
}

// FIRecordSet is a non-owning view of the data the base class owns; it is null when that data is
// no TKxRecordSet, and then no provider settings apply.
void TCustomDADataSet::SetIRecordSet(std::unique_ptr<TData> data) {
  FIRecordSet = dynamic_cast<TKxRecordSet*>(data.get());
  TMemDataSet::SetIRecordSet(std::move(data));
  if (!FIRecordSet) return;
  ApplyRecordSetProps(*FIRecordSet);
  FCommand->SetICommand(&FIRecordSet->GetCommand());
  // A record set now exists, so the scan command is dropped and the text is assembled with the
  // provider's rules.
  FCommand->FScanCommand.reset();
  FCommand->AssembleSQL();
}

// Every setting the data set holds is pushed into a fresh record set. The connection handed over
// is remembered in FBoundIConnection, which BeginConnection compares against later.
void TCustomDADataSet::ApplyRecordSetProps(TKxRecordSet& rs) {
  if (TCustomDAConnection* c = UsedConnection()) {
    rs.SetConnection(c->IConnection());
    FBoundIConnection = c->IConnection();
    TDATransaction* tr = UsedTransaction();
    rs.SetTransaction(tr ? tr->ITransaction() : nullptr);
  }
  TDADataSetOptions& o = Options();
  rs.SetProp(prUniDirectional, FUniDirectional);
  rs.SetProp(prFetchRows, FFetchRows);
  rs.SetProp(prFetchAll, FFetchAll);
  rs.SetProp(prReadOnly, FReadOnly);
  // Only the roAfterUpdate member of the refresh options reaches the record set.
  rs.SetProp(prRoAfterUpdate, FRefreshOptions.Contains(roAfterUpdate));
  rs.SetProp(prLongStrings, o.LongStrings());
  rs.SetProp(prFlatBuffers, o.FlatBuffers());
  rs.SetTrimFixedChar(o.TrimFixedChar());
  rs.SetTrimVarChar(o.TrimVarChar());
  rs.SetSetEmptyStrToNull(o.SetEmptyStrToNull());
  rs.SetProp(prCompressBlobMode, static_cast<std::int32_t>(o.CompressBlobMode()));
  rs.SetProp(prDefaultValues, o.DefaultValues());
  rs.SetProp(prFieldsOrigin, o.FieldsOrigin());
  rs.SetProp(prExtendedFieldsInfo, o.ExtendedFieldsInfo());
  rs.SetProp(prEncryptedFields, FEncryption ? FEncryption->Fields() : std::string());
  rs.SetEncryptor(FEncryption ? FEncryption->FieldEncryptor() : TFieldEncryptor{});
  TKxCommand& cmd = rs.GetCommand();
  cmd.SetComponent(this);
  cmd.SetProp(prQuoteNames, o.QuoteNames());
  cmd.SetProp(prEnableBCD, o.EnableBCD());
  cmd.SetProp(prEnableFmtBCD, o.EnableFMTBCD());
  cmd.SetProp(prAutoCommit, FAutoCommit);
  // Parameters are scanned when ParamCheck is on, and always at design time.
  cmd.SetProp(prScanParams, FCommand->ParamCheck() || HasState(csDesigning));
  // The record set's events call back into this data set; the lambdas capture `this`, so the
  // record set must not outlive it.
  cmd.SetAfterExecute([this](bool result) { DoAfterExecute(result); });
  rs.OnBeforeFetch = [this](bool& cancel) { DoOnBeforeFetch(cancel); };
  rs.OnAfterFetch = [this] { DoOnAfterFetch(); };
  rs.OnDataChanged = [this] {
    if (ResyncBeforeFetch && Active()) Resync({});
  };
  rs.OnFieldsChanged = [this] {
    // Changed fields mark the definitions stale while closed and drop cached field descriptor
    // references.
    if (!Active()) FieldDefs().SetUpdated(false);
    DADataSetService().ClearFieldDescRefs();
  };
}

// With noConnectCheck the connection takes a use through InternalConnect, which InternalDisconnect
// balances on failure; otherwise it is connected only when it is not already.
void TCustomDADataSet::BeginConnection(bool noConnectCheck) {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  if (noConnectCheck)
    c.InternalConnect();
  else if (!c.Connected())
    c.Connect();
  try {
    TKxRecordSet& rs = CheckIRecordSet();
    // Compared with what was handed over, not with the record set's current
    // connection: a provider may run a result on a session of its own.
    if (FBoundIConnection != c.IConnection()) {
      rs.SetConnection(c.IConnection());
      FBoundIConnection = c.IConnection();
    }
    // The transaction is begun through the connection, and its provider transaction is given to
    // the record set.
    rs.SetTransaction(BeginUsedTransaction(c, UsedTransaction(), noConnectCheck));
    // A registration dropped earlier is restored, so disconnects reach ConnectChange again.
    if (!c.IsClientRegistered(this)) c.RegisterClient(this, [this](bool connecting) { ConnectChange(connecting); });
  } catch (...) {
    // Only the use taken by InternalConnect is undone; a plain Connect stays.
    if (noConnectCheck) c.InternalDisconnect();
    throw;
  }
}

// Balances one BeginConnection through the connection and the used transaction.
void TCustomDADataSet::EndConnection() {
  if (TCustomDAConnection* c = UsedConnection()) EndUsedConnection(*c, UsedTransaction());
}

// The flag is cleared before EndConnection, so a second call does nothing even after a failure;
// errors are swallowed to keep the method noexcept.
void TCustomDADataSet::EndFetchUse() noexcept {
  if (!FFetchUse) return;
  FFetchUse = false;
  try {
    EndConnection();
  } catch (...) {
  }
}

// "Open" means the record set is active with rows still pending (it cannot disconnect). A use is
// taken when rows start pending and ended when they no longer are.
void TCustomDADataSet::CheckFetchUse() {
  if (!FIRecordSet) return;
  const bool open = FIRecordSet->Active() && !FIRecordSet->CanDisconnect();
  if (open && !FFetchUse) {
    BeginConnection(true);
    FFetchUse = true;
  } else if (!open && FFetchUse) {
    EndFetchUse();
  }
}

// needClose closes and unprepares; otherwise only the record set lets go of the server, keeping
// its data.
void TCustomDADataSet::Disconnect(bool needClose) {
  if (needClose) {
    Close();
    UnPrepare();
  } else if (FIRecordSet) {
    FIRecordSet->Disconnect();
  }
}

// Connecting needs nothing. On disconnect, the use flags are cleared without EndConnection, since
// the disconnect already ended them.
void TCustomDADataSet::ConnectChange(bool connecting) {
  if (connecting) return;
  TCustomDAConnection* c = UsedConnection();
  // The disconnect dropped every use, the one for fetching included.
  FFetchUse = false;
  FPrepareUse = false;
  // In disconnected mode, or when the data set is marked disconnected, the data stays open and
  // only the record set disconnects.
  const bool keepOpen = (c && c->Options().DisconnectedMode()) || FDisconnected;
  try {
    Disconnect(!keepOpen);
  } catch (const EDAError& e) {
    // A fatal error means the server link is gone, so the data set keeps going; other errors reach
    // the caller.
    if (!e.IsFatalError()) throw;
  }
  FCommand->Params().Disconnect();
}

void TCustomDADataSet::SetIConnection(TKxConnection* value) {
  if (FIRecordSet) FIRecordSet->SetConnection(value);
  FBoundIConnection = value;
}

void TCustomDADataSet::ClearConnection() {
  if (FConnection) RemoveFreeNotification(*FConnection);
  FConnection = nullptr;
  FFetchUse = false;
  if (FIRecordSet) FIRecordSet->SetConnection(nullptr);
  FBoundIConnection = nullptr;
}

// A prepared statement or an open cursor with pending rows depends on the session, so either
// blocks a reconnect.
bool TCustomDADataSet::PreventsReconnect(TComponent*, TConnLostCause) {
  if (Prepared()) return true;
  return Active() && FIRecordSet && !FIRecordSet->CanDisconnect();
}

// Only the end of its own used transaction is treated like a disconnect.
void TCustomDADataSet::TransactionEnds(TDATransaction& transaction) {
  if (UsedTransaction() == &transaction) ConnectChange(false);
}

void TCustomDADataSet::ResetProviderObjects() {
  try {
    if (FIRecordSet) FIRecordSet->Disconnect();
  } catch (...) {
  }
}

// Null when no command can be had, such as with no connection and no record set.
TSQLInfo* TCustomDADataSet::SQLInfo() {
  try {
    return &CheckICommand().GetSQLInfo();
  } catch (const Exception&) {
    return nullptr;
  }
}

// Falls back to the base parser class on the same failure.
TSQLParserClass TCustomDADataSet::ParserClass() {
  try {
    return CheckICommand().GetParserClass();
  } catch (const Exception&) {
    return ParserClassOf<TSQLParser>();
  }
}

// ---- properties ----------------------------------------------------------------------------

void TCustomDADataSet::SetFetchRows(std::int32_t value) {
  if (value == FFetchRows) return;
  // Accepted range is 1 to 65535; checked before the inactive check, so a bad value raises even on
  // an open data set.
  if (value < 1 || value > 65535) throw EDAError("FetchRows must be 1..65535");
  CheckInactive();
  FFetchRows = value;
  if (FIRecordSet) FIRecordSet->SetProp(prFetchRows, value);
}

// FetchAll and UniDirectional exclude each other, so turning FetchAll on clears UniDirectional.
void TCustomDADataSet::SetFetchAllImpl(bool value) {
  if (value == FFetchAll) return;
  FFetchAll = value;
  if (value) FUniDirectional = false;
  if (FIRecordSet) {
    if (value) FIRecordSet->SetProp(prUniDirectional, false);
    FIRecordSet->SetProp(prFetchAll, value);
  }
  // Turned on while open with rows pending, the rest is read now; CheckFetchUse then usually ends
  // the fetch use, and the buffers resync.
  if (value && Active() && !IsFetched() && FIRecordSet) {
    FIRecordSet->FetchAll();
    CheckFetchUse();
    Resync({});
  }
}

// Needs a closed data set, and turning it on clears FetchAll.
void TCustomDADataSet::SetUniDirectional(bool value) {
  if (value == FUniDirectional) return;
  CheckInactive();
  FUniDirectional = value;
  if (value) FFetchAll = false;
  if (FIRecordSet) {
    FIRecordSet->SetProp(prUniDirectional, value);
    FIRecordSet->SetProp(prFetchAll, FFetchAll);
  }
}

void TCustomDADataSet::SetReadOnlyImpl(bool value) {
  FReadOnly = value;
  if (FIRecordSet) FIRecordSet->SetProp(prReadOnly, value);
}

void TCustomDADataSet::SetAutoCommit(bool value) {
  FAutoCommit = value;
  if (FIRecordSet) FIRecordSet->GetCommand().SetProp(prAutoCommit, value);
}

void TCustomDADataSet::SetRefreshOptionsImpl(TRefreshOptions value) {
  FRefreshOptions = value;
  if (FIRecordSet) FIRecordSet->SetProp(prRoAfterUpdate, value.Contains(roAfterUpdate));
}

void TCustomDADataSet::SetKeyFieldsImpl(const std::string& value) {
  FKeyFields = value;
  DADataSetService().ClearCachedKeyFieldDescs();
}

void TCustomDADataSet::SetUpdatingTableImpl(const std::string& value) {
  FUpdatingTable = value;
  if (Active()) DADataSetService().InitUpdatingTable();
}

bool TCustomDADataSet::Executing() { return FIRecordSet && FIRecordSet->GetCommand().Executing(); }

bool TCustomDADataSet::Fetching() {
  if (!FIRecordSet) return false;
  const TCursorState s = FIRecordSet->GetCommand().GetCursorState();
  return s == csFetching || s == csFetchingAll;
}

bool TCustomDADataSet::FetchingAll() {
  return FIRecordSet && FIRecordSet->GetCommand().GetCursorState() == csFetchingAll;
}

// Fetched means the cursor reached csFetched, or the data set is open while the cursor is already
// inactive.
bool TCustomDADataSet::IsFetched() {
  if (!FIRecordSet) return false;
  const TCursorState s = FIRecordSet->GetCommand().GetCursorState();
  return s == csFetched || (Active() && s == csInactive);
}

// Both the running statement and a fetch in progress are asked to stop.
void TCustomDADataSet::BreakExec() {
  if (FIRecordSet) {
    FIRecordSet->GetCommand().BreakExec();
    FIRecordSet->BreakFetch();
  }
}

// ---- the text --------------------------------------------------------------------------------

void TCustomDADataSet::CommandSQLChanged() {
  // A change made through SaveModifiedSQL keeps the saved base text, unless BaseSQLOldBehavior is
  // set. Outside loading, the data set closes and unprepares.
  if (!FCommand->FSavingModifiedSQL || BaseSQLOldBehavior) FBaseSQL.clear();
  if (!HasState(csLoading)) {
    Close();
    UnPrepare();
  }
  FieldDefs().SetUpdated(false);
  // The old cursor belongs to the old text and is dropped; cached key fields, table name and query
  // kind are forgotten.
  if (FIRecordSet && FIRecordSet->GetCommand().GetCursor()) FIRecordSet->GetCommand().SetCursor(nullptr);
  FOldKeyFields.clear();
  FOldTableName.clear();
  FIsQueryKnown = false;
}

// Final SQL is always invalidated, but an open data set is closed only when its text references
// the changed macro.
void TCustomDADataSet::MacroChanged(TMacro& macro) {
  FCommand->InvalidateFinalSQL();
  if (Active() && !FCommand->Macros().IsReferenced(SQLText(), macro.Name())) return;
  if (!HasState(csLoading)) {
    Close();
    UnPrepare();
  }
  FieldDefs().SetUpdated(false);
  FIsQueryKnown = false;
  FCommand->AssembleSQL();
}

// Appends the text of every non-empty update statement list to `text`.
void TCustomDADataSet::AddUpdateSQLText(std::string& text) {
  for (const auto& list : FUpdateSQL)
    if (list && list->Count() > 0) text += list->Text();
}

void TCustomDADataSet::ScanMacros() {
  if (FCommand->ScanMacros()) FCommand->AssembleSQL();
}

// Expanded text, then the filter, then the master/detail condition unless details are filtered
// locally. Example: DetailFields "DEPT_ID" and MasterFields "ID" add "DEPT_ID = :ID"; several
// pairs are joined with " and ", up to the shorter list.
std::string TCustomDADataSet::GetFinalSQL() {
  std::string sql = FCommand->ExpandedSQL();
  if (!FFilterSQL.empty()) sql = SQLAddWhere(sql, FFilterSQL);
  if (MasterSource() && !MasterFields().empty() && !DetailFields().empty() && !Options().LocalMasterDetail()) {
    const std::vector<std::string> master = SplitFieldNames(MasterFields());
    const std::vector<std::string> detail = SplitFieldNames(DetailFields());
    const TSQLInfo* info = SQLInfo();
    // A default SQL info serves when no provider command is available.
    static const TSQLInfo standard;
    if (!info) info = &standard;
    std::string condition;
    for (std::size_t i = 0; i < master.size() && i < detail.size(); ++i) {
      if (!condition.empty()) condition += " and ";
      condition += info->NormalizeName(detail[i], Options().QuoteNames()) + " = :" +
                   info->NormalizeName(master[i], Options().QuoteNames());
    }
    if (!condition.empty()) sql = SQLAddWhere(sql, condition);
  }
  return sql;
}

// The text before the first modification if one was saved, else the current text, with macros
// expanded.
std::string TCustomDADataSet::BaseSQL() {
  std::string text = Trim(FBaseSQL.empty() ? SQLText() : FBaseSQL);
  FCommand->Macros().Expand(text);
  return text;
}

std::string TCustomDADataSet::SQLAddWhere(const std::string& sql, const std::string& condition) {
  return TDASQLText::AddWhere(sql, condition, ParserClass());
}

std::string TCustomDADataSet::SQLDeleteWhere(const std::string& sql) {
  return TDASQLText::DeleteWhere(sql, ParserClass());
}

std::string TCustomDADataSet::SQLGetWhere(const std::string& sql) { return TDASQLText::GetWhere(sql, ParserClass()); }

std::string TCustomDADataSet::SQLGetFrom(const std::string& sql) { return TDASQLText::GetFrom(sql, ParserClass()); }

std::string TCustomDADataSet::SQLSetOrderBy(const std::string& sql, const std::string& fields) {
  return TDASQLText::SetOrderBy(sql, fields, ParserClass());
}

std::string TCustomDADataSet::SQLGetOrderBy(const std::string& sql) {
  return TDASQLText::GetOrderBy(sql, ParserClass());
}

// An equal text changes nothing. The first modification saves the original text, and the flag
// scope keeps CommandSQLChanged from clearing it. Example: two AddWhere calls still keep the text
// from before the first one, which RestoreSQL brings back.
void TCustomDADataSet::SaveModifiedSQL(const std::string& text) {
  const std::string current = Trim(SQLText());
  if (text == current) return;
  if (FBaseSQL.empty()) FBaseSQL = SQLText();
  TFlagScope saving(FCommand->FSavingModifiedSQL);
  SetSQLText(text);
}

void TCustomDADataSet::AddWhere(const std::string& condition) {
  SaveModifiedSQL(SQLAddWhere(Trim(SQLText()), condition));
}

void TCustomDADataSet::DeleteWhere() { SaveModifiedSQL(SQLDeleteWhere(Trim(SQLText()))); }

void TCustomDADataSet::SetOrderBy(const std::string& fields) {
  SaveModifiedSQL(SQLSetOrderBy(Trim(SQLText()), fields));
}

std::string TCustomDADataSet::GetOrderBy() { return SQLGetOrderBy(SQLText()); }

void TCustomDADataSet::SaveSQL() { FBaseSQL = SQLText(); }

// The saved text is copied first, because SetSQLText runs CommandSQLChanged, which clears
// FBaseSQL.
void TCustomDADataSet::RestoreSQL() {
  if (FBaseSQL.empty()) return;
  const std::string text = FBaseSQL;
  SetSQLText(text);
  FBaseSQL.clear();
}

// On any failure the previous filter and its final SQL come back and the error is raised again; a
// data set closed for the change stays closed.
void TCustomDADataSet::SetFilterSQLImpl(const std::string& value) {
  const std::string filter = Trim(value);
  if (filter == FFilterSQL) return;
  const std::string old = FFilterSQL;
  const bool wasActive = Active();
  try {
    if (!HasState(csLoading)) {
      Close();
      UnPrepare();
    }
    FFilterSQL = filter;
    FCommand->InvalidateFinalSQL();
    FCommand->AssembleSQL();
    if (wasActive) Open();
  } catch (...) {
    FFilterSQL = old;
    FCommand->InvalidateFinalSQL();
    try {
      FCommand->AssembleSQL();
    } catch (...) {
    }
    throw;
  }
}

// The text is assembled again when the final SQL is stale, or when the provider command has no
// text although the command holds lines.
void TCustomDADataSet::CheckSQL() {
  TKxCommand& cmd = CheckICommand();
  const bool stale = !FCommand->FFinalSQLValid;
  if (stale || (cmd.UserSQL().empty() && FCommand->SQL().Count() > 0)) FCommand->AssembleSQL();
}

// DoAfterExecute caches the kind from the server; until then it is guessed from the first word,
// which is not cached. Example: "WITH x AS (...) SELECT" counts as a query.
bool TCustomDADataSet::GetIsQuery() {
  if (FIsQueryKnown) return FIsQueryValue;
  static constexpr std::string_view words[] = {"SELECT", "WITH", "SHOW", "DESC", "DESCRIBE", "EXPLAIN", "VALUES",
                                               "TABLE"};
  const std::string first = FirstWord(FCommand->FinalSQL(), ParserClass());
  return std::find(std::begin(words), std::end(words), first) != std::end(words);
}

// ---- master/detail ------------------------------------------------------------------------------

bool TCustomDADataSet::NeedDetailRefresh(TDAParam& param, TBlob* masterBlob) {
  // A blob parameter needs a refresh only when it refers to another blob object than the master's.
  return param.AsBlobRef() != masterBlob;
}

// Each parameter whose unquoted name is a master field takes that field's value. It answers
// whether any parameter changed, so the caller knows to refresh.
bool TCustomDADataSet::SetMasterParams(TDAParams& params) {
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  if (!master || !master->Active()) return false;
  const TSQLInfo* info = SQLInfo();
  bool changed = false;
  for (int i = 0; i < params.Count(); ++i) {
    TDAParam& p = params[i];
    const std::string name = info ? info->UnQuote(p.Name()) : p.Name();
    TField* field = master->FindField(name);
    if (!field) continue;
    auto* masterMem = dynamic_cast<TMemDataSet*>(master);
    // Blob fields are passed by reference to the master's blob object, not copied.
    if (field->IsBlob() && masterMem) {
      TBlob* blob = masterMem->GetBlob(*field);
      if (NeedDetailRefresh(p, blob)) changed = true;
      if (!p.IsBlobDataType()) p.SetDataType(field->DataType());
      p.SetParamObject(blob);
    } else {
      const Variant value = field->Value();
      // Values are compared only while open, so a closed data set always counts as changed. Two
      // nulls count as equal.
      const bool same = Active() && ((p.IsNull() && value.IsNullOrEmpty()) ||
                                     (!p.IsNull() && !value.IsNullOrEmpty() && VarSameValue(p.Value(), value)));
      if (!same) {
        p.AssignFieldValue(*field, value);
        changed = true;
      }
    }
    p.SetParamType(ptInput);
  }
  return changed;
}

bool TCustomDADataSet::UseLocalMasterDetailFilter() {
  return Options().LocalMasterDetail() && TMemDataSet::UseLocalMasterDetailFilter();
}

// With parameter links it answers whether the master values changed, which is the signal to
// refresh.
bool TCustomDADataSet::MDLinksRefreshed(TField* field) {
  if (Options().LocalMasterDetail()) return TMemDataSet::MDLinksRefreshed(field);
  if (!MasterSource() || MasterFields().empty() || DetailFields().empty()) return false;
  return SetMasterParams(Params());
}

// Local master/detail filters in memory. Otherwise the open data set re-executes its statement
// under failover, with monitor calls before and after.
void TCustomDADataSet::RefreshDetail() {
  if (Options().LocalMasterDetail()) {
    TMemDataSet::RefreshDetail();
    return;
  }
  if (!Active()) return;
  CheckBrowseMode();
  if (BeforeRefresh) BeforeRefresh(*this);
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  TDAOperationScope operation(c, clRefresh, c.IsFailOverAllowed());
  TDAUseGuard<TCustomDADataSet> use(*this);
  DisableControls();
  // Re-enables the controls however the refresh ends.
  struct TEnable {
    TDataSet& DS;
    ~TEnable() { DS.EnableControls(); }
  } enable{*this};
  c.RunWithFailover(clRefresh, [&] {
    TDABusyCursor busy;
    DoBeforeExecute();
    CheckSQL();
    FCommand->WriteParams();
    const bool monitored = MonitorReports();
    std::uint32_t monitorID = 0;
    if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, true);
    FreeRefBuffers();
    DataReopen();
    if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, false);
    First();
  });
  // The record count and the affected rows are reset only after a successful reopen.
  ComputeRecordCount();
  FRowsAffected = -1;
  if (AfterRefresh) AfterRefresh(*this);
}

void TCustomDADataSet::MasterDetailInvalidated() {
  FCommand->InvalidateFinalSQL();
  FIsQueryKnown = false;
}

// Only parameter-linked details change their SQL. An open data set is closed and reopened with the
// new condition, except while loading or being destroyed.
void TCustomDADataSet::MDPropertiesChanged() {
  TMemDataSet::MDPropertiesChanged();
  if (Options().LocalMasterDetail()) return;
  MasterDetailInvalidated();
  if (HasState(csLoading) || HasState(csDestroying)) return;
  const bool wasActive = Active();
  if (wasActive) Close();
  UnPrepare();
  FCommand->AssembleSQL();
  if (wasActive) Open();
}

// ---- prepare, open and close ---------------------------------------------------------------------

void TCustomDADataSet::SetActive(bool value) {
  // While streaming, the wanted state is only remembered; Loaded opens once all properties are
  // read.
  if (HasState(csReading)) {
    FStreamedOpen = value;
    return;
  }
  TMemDataSet::SetActive(value);
}

void TCustomDADataSet::Loaded() {
  TMemDataSet::Loaded();
  if (!std::exchange(FStreamedOpen, false)) return;
  // After loading, the data set opens at design time, without a connection, or when the connection
  // keeps design connections.
  if (HasState(csDesigning) || !FConnection || FConnection->Options().KeepDesignConnected()) Open();
}

// The server is asked for a count only with QueryRecCount and rows that are not read at once (not
// FetchAll, or non-blocking).
void TCustomDADataSet::ComputeRecordCount() {
  FRecordCount = 0;
  if (Options().QueryRecCount() && (!FFetchAll || FNonBlocking)) FRecordCount = DADataSetService().GetRecCount();
}

// No-op when already prepared or open. Master values are set first, so the statement is prepared
// with them.
void TCustomDADataSet::Prepare() {
  if (Prepared() || Active()) return;
  TDAUseGuard<TCustomDADataSet> use(*this);
  CheckSQL();
  if (!Options().LocalMasterDetail()) SetMasterParams(Params());
  const bool monitored = MonitorReports();
  std::uint32_t monitorID = 0;
  if (monitored) MonitorClass().SQLPrepare(this, FinalSQL(), &Params(), monitorID, true);
  // Parameter values are written only when the service says the provider needs them at prepare
  // time.
  FCommand->WriteParams(DADataSetService().NeedParamValuesOnPrepare());
  TMemDataSet::Prepare();
  Variant described;
  FIRecordSet->GetCommand().GetProp(prUseDescribeParams, described);
  // When the provider described the parameters, they are built again from its description.
  if (described.AsBoolean()) FCommand->CreateParams();
  if (monitored) MonitorClass().SQLPrepare(this, FinalSQL(), &Params(), monitorID, false);
  // A prepared statement keeps the session in use; the guard's use is kept and marked for
  // UnPrepare.
  if (Prepared()) {
    use.Keep();
    FPrepareUse = true;
  }
}

// Monitor calls are made only when something was prepared. The prepare use is ended afterwards,
// and its errors are swallowed.
void TCustomDADataSet::UnPrepare() {
  const bool monitored = Prepared() && MonitorReports();
  std::uint32_t monitorID = 0;
  if (monitored) MonitorClass().SQLUnprepare(this, FinalSQL(), &Params(), monitorID, true);
  TMemDataSet::UnPrepare();
  if (monitored) MonitorClass().SQLUnprepare(this, FinalSQL(), &Params(), monitorID, false);
  if (FPrepareUse) {
    FPrepareUse = false;
    try {
      EndConnection();
    } catch (...) {
    }
  }
  // Table information belongs to a prepared statement and goes with it.
  if (FIRecordSet && !FIRecordSet->Prepared()) FIRecordSet->TablesInfo().Clear();
}

// The whole open runs under failover, so a lost connection can retry all steps in order: hook,
// text, master values, parameters, type map, open, affected rows.
void TCustomDADataSet::OpenCursor(bool infoQuery) {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  TDAOperationScope operation(c, clOpen, c.IsFailOverAllowed());
  FOldKeyFields.clear();
  TDAUseGuard<TCustomDADataSet> use(*this);
  c.RunWithFailover(clOpen, [&] {
    BeforeOpenCursor(infoQuery);
    CheckSQL();
    if (!Options().LocalMasterDetail()) {
      TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
      if (master && master->Active())
        SetMasterParams(Params());
      else if (MasterSource())
        DADataSetService().InitMasterParams(Params());
    }
    ComputeRecordCount();
    FFetchedRows = 0;
    TDABusyCursor busy(!FNonBlocking);
    DoBeforeExecute();
    FCommand->WriteParams();
    if (FDataTypeMap) FDataTypeMap->WriteTo(FIRecordSet->DataTypeMap());
    {
      // FInExecute is set during the base open, so DoOnAfterFetch leaves the fetch use decision to
      // this method.
      TFlagScope opening(FInExecute);
      TMemDataSet::OpenCursor(infoQuery);
    }
    Variant selectParams;
    FIRecordSet->GetCommand().GetProp(prIsSelectParams, selectParams);
    // Only statements whose parameters are selected report rows processed; others report -1.
    if (selectParams.AsBoolean()) {
      Variant rows;
      FIRecordSet->GetCommand().GetProp(prRowsProcessed, rows);
      FRowsAffected = rows.AsInt64();
    } else {
      FRowsAffected = -1;
    }
    AfterOpenCursor(infoQuery);
  });
  // Rows still to come keep the connection in use until they are read.
  if (!infoQuery && FIRecordSet->Active() && !FIRecordSet->CanDisconnect() && !FFetchUse) {
    use.Keep();
    FFetchUse = true;
  }
}

// AutoPrepare prepares first, so the open uses the prepared statement.
void TCustomDADataSet::InternalOpen() {
  if (Options().AutoPrepare()) Prepare();
  const bool monitored = MonitorReports();
  std::uint32_t monitorID = 0;
  if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, true);
  TDAUseGuard<TCustomDADataSet> use(*this);
  TMemDataSet::InternalOpen();
  DADataSetService().InitCursor();
  // The open's own use ends here; a fetch use kept by OpenCursor stays.
  use.Release();
  if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, false);
}

// Fields are marked stale unless the statement stays prepared with a field list that does not
// depend on parameters.
void TCustomDADataSet::CloseCursor() {
  TMemDataSet::CloseCursor();
  EndFetchUse();
  if (!Prepared() || (FIRecordSet && FIRecordSet->FieldListDependsOnParams())) FieldDefs().SetUpdated(false);
}

// Fatal errors mean the session is gone; the close still completes locally.
void TCustomDADataSet::InternalClose() {
  try {
    TMemDataSet::InternalClose();
  } catch (const EDAError& e) {
    if (!e.IsFatalError()) throw;
  }
  if (!Prepared() && FIRecordSet) FIRecordSet->TablesInfo().Clear();
  DADataSetService().CloseCursor();
}

// Remembers the updating table the data set opened with.
void TCustomDADataSet::DoAfterOpen() {
  FOldTableName = FUpdatingTable;
  TMemDataSet::DoAfterOpen();
}

// A reopen that changes the record size cannot reuse the buffers, so a full close and open
// follows.
void TCustomDADataSet::DataReopen() {
  TKxRecordSet& rs = CheckIRecordSet();
  const int recordSize = rs.RecordSize();
  rs.Reopen();
  if (rs.RecordSize() != recordSize) {
    // The row layout changed: the buffers must be laid out again.
    Close();
    Open();
    return;
  }
  CheckFetchUse();
}

// ---- fetching -----------------------------------------------------------------------------------

void TCustomDADataSet::InternalLast() {
  // Rows not read yet are fetched before moving to the last row, so "last" is the true last row.
  if (FIRecordSet && FIRecordSet->Active() && !IsFetched()) FIRecordSet->FetchAll();
  TMemDataSet::InternalLast();
}

// The row count before the fetch lets DoOnAfterFetch count the block. The handler may cancel,
// which is remembered.
void TCustomDADataSet::DoOnBeforeFetch(bool& cancel) {
  FRowsBeforeFetch = FIRecordSet ? FIRecordSet->GetRecordCount() : 0;
  if (BeforeFetch) BeforeFetch(*this, cancel);
  FFetchCanceled = cancel;
}

// Adds the rows gained; when the count fell (rows dropped between blocks), the whole current count
// is added. Example: 25 before, 50 after adds 25; 25 before, 10 after adds 10.
void TCustomDADataSet::DoOnAfterFetch() {
  if (FIRecordSet) {
    const int now = FIRecordSet->GetRecordCount();
    FFetchedRows += now >= FRowsBeforeFetch ? now - FRowsBeforeFetch : now;
  }
  // With FetchAll, AfterFetch fires only after the last block.
  if (AfterFetch && (!FFetchAll || IsFetched())) AfterFetch(*this);
  // Outside an open (which decides itself) the last block ends the use.
  if (!FInExecute && FFetchUse && FIRecordSet && FIRecordSet->CanDisconnect()) EndFetchUse();
}

// With a server count and rows pending, the count is the server total less the rows read plus the
// rows held. Example: 1000 counted, 100 read, 25 held gives 925; never below the rows held, and
// capped at INT_MAX.
int TCustomDADataSet::GetRecordCount() {
  const int held = TMemDataSet::GetRecordCount();
  if (Options().QueryRecCount() && Active() && !IsFetched() && FRecordCount > 0) {
    const std::int64_t counted = FRecordCount - FFetchedRows + held;
    return static_cast<int>(std::clamp<std::int64_t>(std::max<std::int64_t>(counted, held), 0, INT_MAX));
  }
  return std::max(held, 0);
}

// ---- executing ----------------------------------------------------------------------------------

void TCustomDADataSet::DoBeforeExecute() {
  if (BeforeExecute) BeforeExecute(*this);
}

// FExecuteUse points at the guard on ExecuteImpl's stack; the exchange makes the release happen
// once.
void TCustomDADataSet::ReleaseExecuteUse() {
  if (TDAUseGuard<TCustomDADataSet>* use = std::exchange(FExecuteUse, nullptr)) use->Release();
}

// On success the server's answer settles the query kind and refreshes parameters, affected rows
// and the insert id.
void TCustomDADataSet::DoAfterExecute(bool result) {
  TCustomDAConnection* c = UsedConnection();
  bool query = false;
  if (result && FIRecordSet) {
    query = FIRecordSet->RowsReturn();
    FIsQueryKnown = true;
    FIsQueryValue = query;
    if (FCommand->ParamCount() > 0) FCommand->ReadParams();
    Variant rows;
    FIRecordSet->GetCommand().GetProp(prRowsProcessed, rows);
    FRowsAffected = rows.AsInt64();
    // The session the statement ran on knows its insert id.
    TKxConnection* ran = FIRecordSet->GetCommand().Connection();
    if (!ran && c) ran = c->IConnection();
    if (!query && ran) {
      Variant id;
      ran->GetProp(prLastInsertId, id);
      FLastInsertId = id.AsInt64();
    }
  }
  // After a statement without rows, disconnected mode checks for an open transaction, and with
  // several transactions the used transaction commits by the auto-commit rule.
  if (result && !query && c) {
    const bool needCommit = FAutoCommit && c->AutoCommit();
    if (needCommit && c->Options().DisconnectedMode()) c->DetectInTransaction();
    if (c->IsMultipleTransactionsSupported())
      if (TDATransaction* tr = UsedTransaction()) tr->AutoCommitTransaction(needCommit);
  }
  // The execute's use ends before the AfterExecute handler runs.
  ReleaseExecuteUse();
  if (AfterExecute) AfterExecute(*this, result);
}

void TCustomDADataSet::InternalExecute() {
  // A statement without rows runs on the connection's own session (with
  // FetchAll a provider reads a result at once instead of streaming it over
  // a session of its own), in the connection's transaction.
  Variant fetchAll;
  // The record set's FetchAll is forced on for the run and restored afterwards, also when the run
  // raises.
  FIRecordSet->GetProp(prFetchAll, fetchAll);
  FIRecordSet->SetProp(prFetchAll, true);
  try {
    FIRecordSet->ExecCommand();
  } catch (...) {
    FIRecordSet->SetProp(prFetchAll, fetchAll);
    throw;
  }
  FIRecordSet->SetProp(prFetchAll, fetchAll);
}

// The operation scope is entered before the Executing check, so it also ends when Execute returns
// early.
void TCustomDADataSet::ExecuteImpl() {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  // Popped however Execute ends, also when it does nothing.
  TDAOperationScope operation(c, clExecute, true);
  if (Executing()) return;
  TDAUseGuard<TCustomDADataSet> use(*this);
  if (Active()) Close();
  c.RunWithFailover(clExecute, [&] {
    TDABusyCursor busy;
    if (Options().AutoPrepare()) Prepare();
    // A statement known or guessed to return rows is opened instead of executed.
    if (GetIsQuery()) {
      Open();
      return;
    }
    DoBeforeExecute();
    CheckSQL();
    if (!Options().LocalMasterDetail()) SetMasterParams(Params());
    FCommand->WriteParams();
    // DoAfterExecute releases this use when the command reports its end; TForget clears the
    // pointer when the lambda ends, so it never outlives the guard.
    FExecuteUse = &use;
    struct TForget {
      TCustomDADataSet& Self;
      ~TForget() { Self.FExecuteUse = nullptr; }
    } forget{*this};
    const bool monitored = MonitorReports();
    std::uint32_t monitorID = 0;
    if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, true);
    InternalExecute();
    if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), {}, monitorID, false);
    // A statement that turned out to return rows is opened after all.
    if (FIRecordSet->RowsReturn()) {
      FIsQueryKnown = FIsQueryValue = true;
      Open();
    }
  });
}

// ---- refresh ---------------------------------------------------------------------------------------

bool TCustomDADataSet::CurrentKey(std::vector<TField*>& fields, Variant& values) {
  // Answers false when closed, empty, or no key field exists. One key field gives a plain value,
  // several an array in key order.
  fields.clear();
  if (!Active() || IsEmpty()) return false;
  TFieldDescArray descs;
  DADataSetService().GetKeyFieldDescs(descs);
  for (TKxFieldDesc* d : descs) {
    if (TField* f = FindField(d->Name())) fields.push_back(f);
  }
  if (fields.empty()) return false;
  if (fields.size() == 1) {
    values = fields[0]->Value();
  } else {
    Variant::Array items;
    for (TField* f : fields) items.push_back(f->Value());
    values = Variant::FromArray(std::move(items));
  }
  return true;
}

// The current key is captured before the refresh, so the cursor can come back to the same row.
void TCustomDADataSet::InternalRefresh() {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  TDAOperationScope operation(c, clRefresh, c.IsFailOverAllowed());
  std::vector<TField*> keyFields;
  Variant keyValues;
  const bool haveKey = CurrentKey(keyFields, keyValues);
  c.RunWithFailover(clRefresh, [&] {
    TDAUseGuard<TCustomDADataSet> use(*this);
    ComputeRecordCount();
    FFetchedRows = 0;
    TDABusyCursor busy;
    DoBeforeExecute();
    CheckSQL();
    FCommand->WriteParams();
    const bool monitored = MonitorReports();
    std::uint32_t monitorID = 0;
    if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), "Refresh", monitorID, true);
    try {
      TMemDataSet::InternalRefresh();
      if (monitored) MonitorClass().SQLExecute(this, FinalSQL(), &Params(), "Refresh", monitorID, false);
    } catch (const EFailOver&) {
      throw;
    } catch (...) {
      try {
        Close();
      } catch (...) {
      }
      throw;
    }
  });
  FRowsAffected = -1;
  if (!Active()) return;
  // Without a key, or when the row is gone, the cursor goes to the first row.
  if (!haveKey || !LocateKey(keyFields, keyValues, {})) InternalFirst();
}

// The first search covers the rows read. If they are not all read, the rest are fetched (which may
// end the fetch use) and the search runs again.
bool TCustomDADataSet::LocateKey(const std::vector<TField*>& fields, const Variant& values, TLocateExOptions options) {
  if (LocateEx(fields, values, options)) return true;
  if (!FIRecordSet || IsFetched()) return false;
  // The row may be among those not read yet.
  FIRecordSet->FetchAll();
  CheckFetchUse();
  return LocateEx(fields, values, options);
}

// OnDelete is detached so the row leaves only the local data, not the server, and is restored even
// when deleting fails.
void TCustomDADataSet::RemoveRecordLocally() {
  TData& d = Data();
  auto onDelete = std::move(d.OnDelete);
  d.OnDelete = nullptr;
  try {
    InternalSetToRecord(ActiveBuffer());
    d.DeleteRecord();
  } catch (...) {
    d.OnDelete = std::move(onDelete);
    throw;
  }
  d.OnDelete = std::move(onDelete);
}

// An inserted row has nothing to refresh and is only cancelled. An edit is cancelled before the
// refresh, and a key being set is posted.
void TCustomDADataSet::RefreshRecord() {
  if (State() == dsInsert) {
    Cancel();
    return;
  }
  if (State() == dsEdit) Cancel();
  if (State() == dsSetKey) Post();
  if (IsEmpty()) return;
  const bool found = DADataSetService().DAUpdater().PerformRefreshRecord();
  // A row the server no longer has is removed locally when RemoveOnRefresh is set.
  if (!found && Options().RemoveOnRefresh()) RemoveRecordLocally();
  Resync({});
}

void TCustomDADataSet::Lock() { DADataSetService().DAUpdater().PerformLock(); }

void TCustomDADataSet::UnLock() { DADataSetService().DAUpdater().PerformUnLock(); }

// ---- editing --------------------------------------------------------------------------------------

bool TCustomDADataSet::GetCanModify() { return DADataSetService().DetectCanModify(); }

// When the updater wants a preconnection, one use is taken and marked FPreconnected.
// InternalCancel or InternalPost ends it, and it is ended at once when preparing or the step
// raises.
void TCustomDADataSet::BeginEditStep(bool preconnect, void (TDADataSetUpdater::*prepare)(),
                                     void (TCustomDADataSet::*step)()) {
  TDADataSetUpdater& updater = DADataSetService().DAUpdater();
  if (preconnect && !FPreconnected) {
    BeginConnection(true);
    FPreconnected = true;
  }
  try {
    (updater.*prepare)();
    (this->*step)();
  } catch (...) {
    EndPreconnect();
    throw;
  }
}

// The exchange makes it end once; errors are swallowed to keep the method noexcept.
void TCustomDADataSet::EndPreconnect() noexcept {
  if (!std::exchange(FPreconnected, false)) return;
  try {
    EndConnection();
  } catch (...) {
  }
}

void TCustomDADataSet::InternalInsert() {
  BeginEditStep(DADataSetService().DAUpdater().IsNeedInsertPreconnect(), &TDADataSetUpdater::PrepareAppend,
                &TCustomDADataSet::MemInternalInsert);
}

void TCustomDADataSet::InternalEdit() {
  BeginEditStep(DADataSetService().DAUpdater().IsNeedEditPreconnect(), &TDADataSetUpdater::PrepareUpdate,
                &TCustomDADataSet::MemInternalEdit);
}

void TCustomDADataSet::InternalDelete() {
  DADataSetService().DAUpdater().PrepareDelete();
  TMemDataSet::InternalDelete();
}

// The preconnect use ends however cancelling ends.
void TCustomDADataSet::InternalCancel() {
  struct TEnd {
    TCustomDADataSet& Self;
    ~TEnd() { Self.EndPreconnect(); }
  } end{*this};
  DADataSetService().DAUpdater().UnPrepareAppendUpdate();
  TMemDataSet::InternalCancel();
}

void TCustomDADataSet::InternalPost() {
  struct TEnd {
    TCustomDADataSet& Self;
    ~TEnd() { Self.EndPreconnect(); }
  } end{*this};
  // A pessimistic lock of the edit stays: the written row is part of the
  // lock's transaction (committed with it, or by the caller's Commit).
  TMemDataSet::InternalPost();
  // Only parameter-linked details check a posted row against the open master.
  TDataSet* master = MasterSource() ? MasterSource()->DataSet() : nullptr;
  if (Options().LocalMasterDetail() || !master || !master->Active()) return;
  std::vector<TField*> masterFields, detailFields;
  GetDetailLinkFields(masterFields, detailFields);
  // Without a record set, text compares case-sensitively. Nulls match only nulls.
  const bool caseSensitive = !FIRecordSet || FIRecordSet->IsCaseSensitive();
  bool matches = true;
  for (std::size_t i = 0; matches && i < masterFields.size(); ++i) {
    const Variant m = masterFields[i]->Value();
    const Variant d = detailFields[i]->Value();
    if (m.IsNullOrEmpty() || d.IsNullOrEmpty())
      matches = m.IsNullOrEmpty() && d.IsNullOrEmpty();
    else if (!caseSensitive && m.IsText() && d.IsText())
      matches = AnsiSameText(m.AsString(), d.AsString());
    else
      matches = VarSameValue(m, d);
  }
  if (matches) return;
  // Removing the row would conflict with cached updates, so it raises instead.
  if (CachedUpdates()) throw EDAError("Can not use Master/Detail with CachedUpdates");
  // The row now belongs to another master: it leaves this detail.
  RemoveRecordLocally();
}

// Three stages: literal defaults are set locally, then the updater's known values, and the
// remaining expressions are selected in one statement from the server.
void TCustomDADataSet::SetDefaultExpressionValues() {
  if (DefaultExpressionOldBehavior) {
    TMemDataSet::SetDefaultExpressionValues();
    return;
  }
  AssignDefaultValues([this] {
    TDADataSetUpdater& updater = DADataSetService().DAUpdater();
    std::vector<TField*> remaining;
    std::string list;
    for (const auto& f : Fields()) {
      if (f->FieldKind() != fkData || Trim(f->DefaultExpression()).empty()) continue;
      const std::string expression = Trim(f->DefaultExpression());
      if (AssignLiteralDefault(*f, expression)) continue;
      Variant value;
      if (updater.GetDefaultExpressionValue(expression, value)) {
        f->SetValue(value);
        continue;
      }
      remaining.push_back(f.get());
      // Remaining expressions are joined with ", " in field order, so the answered values are
      // assigned back in the same order; a null answer clears the field.
      list += (list.empty() ? "" : ", ") + expression;
    }
    if (remaining.empty()) return;
    const std::string sql = DADataSetService().SQLGenerator().GenerateSelectValues(list);
    const std::vector<Variant> values = updater.SelectDbValues("Select default values", sql);
    for (std::size_t i = 0; i < remaining.size() && i < values.size(); ++i) {
      if (values[i].IsNullOrEmpty())
        remaining[i]->Clear();
      else
        remaining[i]->SetValue(values[i]);
    }
  });
}

// Failover is allowed only when the work is not auto-committed piecemeal, or several transactions
// are supported.
void TCustomDADataSet::ApplyUpdates(TUpdateRecKinds kinds) {
  CheckConnection();
  TCustomDAConnection& c = *UsedConnection();
  const bool multiple = c.IsMultipleTransactionsSupported();
  TDAOperationScope operation(c, clApply, c.IsFailOverAllowed() && (!FAutoCommit || multiple));
  c.RunWithFailover(clApply, [&] {
    TDATransaction* tr = UsedUpdateTransaction();
    bool startedHere = false;
    const bool autoCommit = FAutoCommit;
    // Auto-commit is restored however applying ends.
    struct TRestore {
      bool& Flag;
      bool Value;
      ~TRestore() { Flag = Value; }
    } restore{FAutoCommit, autoCommit};
    // With several transactions, or disconnected mode without auto-commit, the updates run in one
    // transaction started here if needed, with auto-commit off.
    if (multiple || (c.Options().DisconnectedMode() && !FAutoCommit)) {
      if (tr && !tr->Active()) {
        tr->StartTransaction();
        startedHere = true;
      }
      FAutoCommit = false;
    }
    TMemDataSet::ApplyUpdates(kinds);
    FAutoCommit = autoCommit;
    // A transaction started here is committed; one already running commits retaining, so it stays
    // open for its owner.
    if (multiple && autoCommit && tr && tr->Active()) {
      if (startedHere)
        tr->Commit();
      else
        tr->CommitRetaining();
    }
  });
}

// ---- keys and navigation ---------------------------------------------------------------------------

namespace {

// Tries the conversion the field's type needs; a conversion error means the value does not fit.
// Nulls always fit, and other types are not checked.
bool ValueFits(const TField& field, const Variant& value) {
  if (value.IsNullOrEmpty()) return true;
  try {
    switch (field.DataType()) {
      case ftSmallint:
      case ftInteger:
      case ftWord:
      case ftAutoInc:
      case ftLargeint:
      case ftLongWord:
      case ftShortint:
      case ftByte:
        value.AsInt64();
        break;
      case ftFloat:
      case ftCurrency:
      case ftBCD:
      case ftFMTBcd:
      case ftSingle:
      case ftExtended:
        value.AsDouble();
        break;
      case ftDate:
      case ftTime:
      case ftDateTime:
      case ftTimeStamp:
        value.AsDate();
        break;
      case ftBoolean:
        value.AsBoolean();
        break;
      default:
        break;
    }
  } catch (const Exception&) {
    return false;
  }
  return true;
}

}  // namespace

// Values pair with key fields by position. Extra values are ignored, and missing ones stay empty
// in the array. It raises rather than answering false.
bool TCustomDADataSet::KeyFor(const std::vector<Variant>& keyValues, std::vector<TField*>& fields, Variant& values) {
  CheckBrowseMode();
  TFieldDescArray descs;
  DADataSetService().GetKeyFieldDescs(descs);
  fields.clear();
  for (TKxFieldDesc* d : descs)
    if (TField* f = FindField(d->Name())) fields.push_back(f);
  if (fields.empty()) throw EDAError("Key fields required to call FindKey or FindNearest");
  for (std::size_t i = 0; i < fields.size() && i < keyValues.size(); ++i)
    if (!ValueFits(*fields[i], keyValues[i]))
      throw EDAError(Format("Invalid value for field '%s'", {fields[i]->FieldName()}));
  if (fields.size() == 1) {
    // A single key with no value searches for an empty value.
    values = keyValues.empty() ? Variant() : keyValues[0];
  } else {
    Variant::Array items(fields.size());
    for (std::size_t i = 0; i < fields.size() && i < keyValues.size(); ++i) items[i] = keyValues[i];
    values = Variant::FromArray(std::move(items));
  }
  return true;
}

bool TCustomDADataSet::FindKey(const std::vector<Variant>& keyValues) {
  std::vector<TField*> fields;
  Variant values;
  KeyFor(keyValues, fields, values);
  return LocateKey(fields, values, {});
}

// The same key search, but it stops at the nearest row when no exact match exists.
void TCustomDADataSet::FindNearest(const std::vector<Variant>& keyValues) {
  std::vector<TField*> fields;
  Variant values;
  KeyFor(keyValues, fields, values);
  LocateKey(fields, values, {lxNearest});
}

// Moves to the other data set's current row by its key, only when every key field also exists
// here; otherwise it goes to the first row.
void TCustomDADataSet::GotoCurrent(TCustomDADataSet& dataSet) {
  std::vector<TField*> otherFields;
  Variant values;
  if (dataSet.CurrentKey(otherFields, values)) {
    std::vector<TField*> fields;
    for (TField* f : otherFields)
      if (TField* mine = FindField(f->FieldName())) fields.push_back(mine);
    if (fields.size() == otherFields.size() && LocateKey(fields, values, {})) return;
  }
  First();
}

// The position is kept across the filter change by locating the same key again.
void TCustomDADataSet::SetFiltered(bool value) {
  std::vector<TField*> fields;
  Variant values;
  const bool haveKey = Active() && CurrentKey(fields, values);
  TMemDataSet::SetFiltered(value);
  if (haveKey && Active()) LocateKey(fields, values, {});
}

// ---- fields and the update flow ---------------------------------------------------------------------

TFieldDesc* TCustomDADataSet::GetFieldDesc(std::string_view fieldName) {
  // Descriptors come from the record set, so there are none before one exists.
  if (!FIRecordSet) return nullptr;
  return FIRecordSet->FindField(fieldName);
}

std::uint16_t TCustomDADataSet::GetDataType(std::string_view fieldName) {
  TFieldDesc* d = GetFieldDesc(fieldName);
  if (!d) throw EDAError(Format("Field '%s' not found", {fieldName}));
  return d->DataType();
}

int TCustomDADataSet::GetFieldPrecision(std::string_view fieldName) {
  TFieldDesc* d = GetFieldDesc(fieldName);
  if (!d) throw EDAError(Format("Field '%s' not found", {fieldName}));
  // The descriptor's length serves as the precision.
  return d->Length();
}

int TCustomDADataSet::GetFieldScale(std::string_view fieldName) {
  TFieldDesc* d = GetFieldDesc(fieldName);
  if (!d) throw EDAError(Format("Field '%s' not found", {fieldName}));
  return d->Scale();
}

// Old values come from the old-value state.
void TCustomDADataSet::AssignFieldValue(TDAParam& param, TField& field, bool old) {
  param.AssignFieldValue(field, old ? GetStateFieldValue(dsOldValue, field) : field.Value());
  // The value of an encrypted field is sent encrypted.
  auto* desc = FIRecordSet ? KxDescOf(FIRecordSet->FindField(field.FieldName())) : nullptr;
  // Without a descriptor the encryptor is reset to none.
  param.SetEncryptor(desc ? desc->Encryptor() : TEncryptionMethod());
}

// A descriptor with a field object goes through the field. Otherwise the value is read straight
// from the row's old or new record buffer; no buffer gives null.
void TCustomDADataSet::AssignFieldValue(TDAParam& param, TFieldDesc& desc, bool old) {
  if (TField* f = FindField(desc.Name())) {
    AssignFieldValue(param, *f, old);
    return;
  }
  auto* kxDesc = KxDescOf(&desc);
  param.SetEncryptor(kxDesc ? kxDesc->Encryptor() : TEncryptionMethod());
  // No field object: the value as the row's old or new record buffer holds it.
  const void* oldRecBuf = nullptr;
  const void* newRecBuf = nullptr;
  TMemDSUtils::GetOldAndNewRecBuf(*this, oldRecBuf, newRecBuf);
  const void* buffer = old ? oldRecBuf : newRecBuf;
  // The parameter takes the field type the descriptor's data type maps to.
  param.SetDataType(GetFieldType(desc.DataType()));
  const Variant value =
      buffer ? Data().GetFieldAsVariant(desc.FieldNo(), const_cast<void*>(buffer)) : Variant::Null();
  if (value.IsNullOrEmpty())
    param.Clear();
  else
    param.SetValue(value);
}

// Any data field may be refreshed; fields of other kinds only when they are not read-only.
bool TCustomDADataSet::CanRefreshField(TField& field) { return !field.ReadOnly() || field.FieldKind() == fkData; }

void TCustomDADataSet::DoBeforeUpdateExecute(TStatementTypes types, TDAParams& params) {
  if (BeforeUpdateExecute) BeforeUpdateExecute(*this, types, params);
}

void TCustomDADataSet::DoAfterUpdateExecute(TStatementTypes types, TDAParams& params) {
  if (AfterUpdateExecute) AfterUpdateExecute(*this, types, params);
}

}  // namespace lumo
