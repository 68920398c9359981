/*
 * Lets a single connection drive whichever registered provider its ProviderName names, looking the
 * provider up lazily and asking it for the connection, command, record-set, metadata, transaction,
 * parser and formatter classes. Provider-specific settings are stored as "Prefix.Name=Value" lines
 * in TSpecificOptionsList. These lines are pushed into the provider objects with SetObjectProps
 * and then marked unmodified, so later calls reapply them only after an edit. User macros, which
 * may carry conditions, are resolved into name and value lists and handed to the provider's
 * formatter to expand SQL. Each change bumps a version that commands compare before they prepare,
 * execute or open. Errors from the lower layer are wrapped in ELumoError, and parameter blobs and
 * cursors are wrappers that share their data with a native object of the provider's class.
 */
#include <lumokit/lumo/Lumo.h>

#include <exception>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/access/KxConnectionPool.h>
#include <lumokit/lumo/LumoSQLMonitor.h>

namespace lumo {

// Default for every TLumoSQL's own FEnableLumoSQL, read at construction; CheckMacrosVersion also
// reads it directly, so turning it off stops macro-version checks for all commands at once.
bool EnableLumoSQL = true;

namespace {

template <class Base>
TClassRef<Base> ToClassRef(const TLumoClassRef<Base>& ref) {
  // An empty provider reference maps to an empty TClassRef instead of dereferencing a missing
  // type.
  if (!ref) return {};
  return TClassRef<Base>(ref.Factory, *ref.Type);
}

// A line's prefix is the text before a "." that comes before the "=".
bool HasPrefix(std::string_view line) {
  // Example: "X.Opt=1" has its dot at 1 and "=" at 5, so it is prefixed. "Opt=1.5" has "=" at 3
  // and dot at 5, so it is not, because the dot belongs to the value. A line with a dot but no "="
  // counts as prefixed.
  const std::size_t eq = line.find('=');
  const std::size_t dot = line.find('.');
  return dot != std::string_view::npos && (eq == std::string_view::npos || dot < eq);
}

// The spelling written into option lines, as SetFetchAllImpl does for FetchAll.
std::string BoolOptionText(bool value) { return value ? "True" : "False"; }

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

ELumoError::ELumoError(std::shared_ptr<const EDAError> inner, TComponent* component)
    : EDAError(inner ? inner->ErrorCode() : 0, inner ? std::string(inner->what()) : std::string(),
               inner && inner->Component() ? inner->Component() : component),
      FInnerError(std::move(inner)) {}

// Without an inner error, both queries answer false.
bool ELumoError::IsFatalError() const { return FInnerError && FInnerError->IsFatalError(); }

bool ELumoError::IsKeyViolation() const { return FInnerError && FInnerError->IsKeyViolation(); }

// Returns the EDAError currently being handled, or null outside a handler or when the current
// exception is of another type.
std::shared_ptr<const EDAError> CurrentDAError() {
  // The thrown object itself is kept (not a slice of it), alive as long as
  // the exception_ptr that the shared pointer carries.
  auto holder = std::make_shared<std::exception_ptr>(std::current_exception());
  if (!*holder) return nullptr;  // not inside a handler
  const EDAError* error = nullptr;
  try {
    // Rethrowing is the only way to learn the dynamic type held by an exception_ptr. The caught
    // reference points at the stored exception object, not at a copy.
    std::rethrow_exception(*holder);
  } catch (const EDAError& e) {
    error = &e;
  } catch (...) {
  }
  if (!error) return nullptr;
  // Aliasing constructor: the result owns the exception_ptr holder but points at the EDAError
  // inside it, so the error lives as long as any copy of the result.
  return std::shared_ptr<const EDAError>(holder, error);
}

// ---- specific options ------------------------------------------------------------------------

int TSpecificOptionsList::IndexOfName(std::string_view name) const {
  // An exact match wins. A bare name such as "FetchAll" is then retried as "X.FetchAll" when the
  // provider is "X". A dotted name, or an empty provider, gets no retry.
  const int i = TStringList::IndexOfName(name);
  if (i >= 0 || name.find('.') != std::string_view::npos) return i;
  const std::string provider = ProviderName();
  if (provider.empty()) return -1;
  return TStringList::IndexOfName(provider + "." + std::string(name));
}

std::string TSpecificOptionsList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  if (i < 0) return {};
  const std::string& line = Get(i);
  const std::size_t eq = line.find('=');
  // Everything after the first "=" is the value; a matched line with no "=" gives an empty value.
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

void TSpecificOptionsList::SetValues(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  if (i >= 0) {
    // Keeps the stored name, prefixed or not, and goes through the overridden Put, so WithPrefix
    // still applies.
    Put(i, Names(i) + "=" + std::string(value));
  } else {
    Add(std::string(name) + "=" + std::string(value));
  }
}

std::string TSpecificOptionsList::WithPrefix(std::string line) const {
  // Lines without "=" or already prefixed pass unchanged. Otherwise "FetchAll=True" becomes
  // "X.FetchAll=True" for provider "X", and with no provider set the insert raises instead.
  if (line.find('=') == std::string::npos || HasPrefix(line)) return line;
  const std::string provider = ProviderName();
  if (provider.empty()) throw EDAError("Provider is not defined");
  return provider + "." + line;
}

// Put, AddObject and InsertObject all route through WithPrefix, so every line entered by index or
// by object is prefixed.
void TSpecificOptionsList::Put(int index, std::string s) { TStringList::Put(index, WithPrefix(std::move(s))); }

int TSpecificOptionsList::AddObject(std::string s, std::any object) {
  return TStringList::AddObject(WithPrefix(std::move(s)), std::move(object));
}

void TSpecificOptionsList::InsertObject(int index, std::string s, std::any object) {
  TStringList::InsertObject(index, WithPrefix(std::move(s)), std::move(object));
}

TSpecificOptionsHolder::TSpecificOptionsHolder(TSpecificOptionsList::TProviderNameFunc providerName,
                                               std::function<void()> changing, std::function<void()> changed)
    : FValues(std::move(providerName)) {
  // The changing callback runs before an edit, where a data set can refuse it; the changed
  // callback runs after FIsModified is set.
  if (changing) FValues.SetOnChanging([changing](TStrings&) { changing(); });
  FValues.SetOnChange([this, changed](TStrings&) {
    // Set on every edit; the consumers clear it once they have pushed the options into a provider
    // object, and CreateIConnection and BeginConnection test it to decide whether to push again.
    FIsModified = true;
    if (changed) changed();
  });
}

// ---- macros ----------------------------------------------------------------------------------

void TLumoMacro::SetName(const std::string& value) {
  // The setters do nothing when the value is unchanged; otherwise they notify the owning list,
  // which holds the notice back during BeginUpdate.
  if (value == FName) return;
  FName = value;
  FOwner.Changed();
}

void TLumoMacro::SetValue(const std::string& value) {
  if (value == FValue) return;
  FValue = value;
  FOwner.Changed();
}

void TLumoMacro::SetCondition(const std::string& value) {
  if (value == FCondition) return;
  FCondition = value;
  FOwner.Changed();
}

TLumoMacro& TLumoMacros::Add() {
  // Items are held through unique_ptr, so the returned reference stays valid as the vector grows
  // and only dies on Delete, Clear or Assign.
  FItems.push_back(std::make_unique<TLumoMacro>(*this));
  Changed();
  return *FItems.back();
}

TLumoMacro& TLumoMacros::Add(const std::string& name, const std::string& value, const std::string& condition) {
  // The update bracket folds the add and the three setter notices into a single OnChanged.
  BeginUpdate();
  TLumoMacro& m = Add();
  m.SetName(name);
  m.SetValue(value);
  m.SetCondition(condition);
  EndUpdate();
  return m;
}

TLumoMacro& TLumoMacros::Items(int index) const {
  if (index < 0 || index >= Count()) throw Exception(Format("List index out of bounds (%d)", {index}));
  return *FItems[static_cast<std::size_t>(index)];
}

TLumoMacro* TLumoMacros::FindMacro(std::string_view name) const {
  // ASCII case-insensitive, first match. Add does not reject duplicate names, so later macros with
  // the same name are found only by index.
  for (const auto& m : FItems)
    if (SameTextAscii(m->Name(), name)) return m.get();
  return nullptr;
}

void TLumoMacros::Delete(int index) {
  // Called only for its bounds check, so a bad index raises before erase.
  Items(index);
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TLumoMacros::Clear() {
  // Clearing an empty list sends no change notice.
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

void TLumoMacros::Assign(const TLumoMacros& source) {
  if (&source == this) return;
  BeginUpdate();
  FItems.clear();
  // Each Add here nests its own BeginUpdate and EndUpdate inside the outer one, so nothing fires
  // until the outer EndUpdate.
  for (const auto& m : source.FItems) Add(m->Name(), m->Value(), m->Condition());
  // Guarantees a pending change even when the source is empty and no Add ran.
  Changed();
  EndUpdate();
}

void TLumoMacros::EndUpdate() {
  // The count never goes below zero, so an unpaired EndUpdate is harmless. A notice held back
  // during updates fires once, when the outermost bracket closes.
  if (FUpdateCount > 0) --FUpdateCount;
  if (FUpdateCount == 0 && FPendingChange) {
    FPendingChange = false;
    if (OnChanged) OnChanged();
  }
}

void TLumoMacros::Changed() {
  // Inside an update the notice is only recorded; EndUpdate delivers it.
  if (FUpdateCount > 0) {
    FPendingChange = true;
    return;
  }
  if (OnChanged) OnChanged();
}

// ---- connection options ----------------------------------------------------------------------

bool TLumoConnectionOptions::ConvertEOL() const { return FOwner && FOwner->ConvertEOL(); }

void TLumoConnectionOptions::SetConvertEOL(bool value) {
  // Without an owner connection the setting is dropped and ConvertEOL reads false.
  if (FOwner) FOwner->SetConvertEOL(value);
}

// ---- connect string --------------------------------------------------------------------------

namespace {

// A connect-string key: the name written by GetConnectString plus the spellings also accepted on
// reading, all compared case-insensitively.
struct TLumoKey {
  const char* Name;
  std::vector<const char*> Alternatives;
};

const TLumoKey ProviderKey{"Provider Name", {"ProviderName"}};
// What Data Source fills depends on the provider: the server when it supports servers or is
// unknown, otherwise the database.
const TLumoKey DataSourceKey{"Data Source", {}};
const TLumoKey ServerKey{"Server", {"Host"}};
const TLumoKey UserKey{"User ID", {"User", "UID", "User Name", "UserName"}};
const TLumoKey PasswordKey{"Password", {"PWD"}};
const TLumoKey DatabaseKey{"Database", {}};
const TLumoKey PortKey{"Port", {}};
// Written like the base pooling keys, after them; only when off.
const TLumoKey ResetSessionKey{"Reset Session", {"ResetSession"}};

bool IsKey(std::string_view name, const TLumoKey& key) {
  if (AnsiSameText(name, key.Name)) return true;
  for (const char* alt : key.Alternatives)
    if (AnsiSameText(name, alt)) return true;
  return false;
}

}  // namespace

TLumoConnectStringBuilder::TLumoConnectStringBuilder(TLumoConnection& owner) : TDAConnectStringBuilder(owner) {}

TLumoConnection& TLumoConnectStringBuilder::Owner() const { return static_cast<TLumoConnection&>(FOwner); }

const TOption* TLumoConnectStringBuilder::ConnectStringOption(const std::string& name) const {
  // Null when no provider is found or the provider's option is not one that belongs in a connect
  // string.
  std::shared_ptr<TLumoProvider> p = Owner().ProviderOrNull();
  if (!p) return nullptr;
  const TOption* option = p->GetConnectionOptions().OptionByName(name);
  return option && option->IsUsedInConnectString() ? option : nullptr;
}

std::string TLumoConnectStringBuilder::GetConnectString() {
  std::string result = TDAConnectStringBuilder::GetConnectString();
  TLumoConnection& c = Owner();
  // Reset Session is written only when off, because InitConnectStringOptions turns it back on when
  // a string is read.
  if (!c.PoolingOptions().ResetSession()) AddPair(result, ResetSessionKey.Name, "False");
  std::shared_ptr<TLumoProvider> p = c.ProviderOrNull();
  // An unknown provider is treated as server-capable. With a provider without servers and Database
  // "a.db", the output holds "Data Source=a.db" and no Database key.
  const bool servers = !p || p->IsServerSupported();
  if (!c.ProviderName().empty()) AddPair(result, ProviderKey.Name, c.ProviderName());
  if (servers) {
    if (!c.Server().empty()) AddPair(result, DataSourceKey.Name, c.Server());
    if (!c.Database().empty()) AddPair(result, DatabaseKey.Name, c.Database());
  } else if (!c.Database().empty()) {
    AddPair(result, DataSourceKey.Name, c.Database());
  }
  if (!c.Username().empty()) AddPair(result, UserKey.Name, c.Username());
  if (!c.Password().empty()) AddPair(result, PasswordKey.Name, c.Password());
  if (c.Port() != 0) AddPair(result, PortKey.Name, std::to_string(c.Port()));
  if (!p) return result;
  const TOptionsList& options = p->GetConnectionOptions();
  const TSpecificOptionsList& lines = c.SpecificOptions();
  for (int i = 0; i < lines.Count(); ++i) {
    std::string prefix, name, value;
    // Only lines whose prefix is this provider's option prefix are considered; lines for other
    // providers stay in the list but are not written.
    if (!ExtractOption(lines[i], prefix, name, value) || !AnsiSameText(prefix, options.Prefix())) continue;
    const TOption* option = options.OptionByName(name);
    if (!option || !option->IsUsedInConnectString()) continue;
    // A value equal to the option's default, after trimming and ignoring case, is left out of the
    // string.
    if (AnsiSameText(Trim(value), option->GetAsString(option->DefaultValue()))) continue;
    AddPair(result, option->OptionName(), value);
  }
  return result;
}

void TLumoConnectStringBuilder::SetConnectString(const std::string& value) {
  // The provider decides which option keys exist, so it is read first.
  FProviderFromString.clear();
  // Parses the whole string once just for the provider key, before the base applies any pair, so
  // option keys are resolved against the right provider. When the key repeats, the last one wins.
  for (const TPair& p : Parse(value))
    if (IsKey(p.Name, ProviderKey)) FProviderFromString = p.Value;
  TDAConnectStringBuilder::SetConnectString(value);
}

void TLumoConnectStringBuilder::InitConnectStringOptions() {
  TDAConnectStringBuilder::InitConnectStringOptions();
  TLumoConnection& c = Owner();
  // Every field the string can set is reset first, so keys missing from the new string do not keep
  // old values.
  c.SetServer("");
  c.SetUsername("");
  c.SetPassword("");
  c.SetDatabase("");
  c.SetPort(0);
  c.PoolingOptions().SetResetSession(true);
  c.SetProviderName("");
  // Clearing first means the second call always acts, even for the same name. It drops the
  // provider connection and formatter and looks the provider up again; both calls raise while
  // connected.
  c.SetProviderName(FProviderFromString);
  std::shared_ptr<TLumoProvider> p = c.ProviderOrNull();
  if (!p) return;
  const TOptionsList& options = p->GetConnectionOptions();
  TSpecificOptionsList& lines = c.SpecificOptions();
  for (int i = 0; i < options.Count(); ++i) {
    const TOption& option = options.Items(i);
    if (!option.IsUsedInConnectString()) continue;
    // Only option lines already present are reset to their defaults; absent options are not added.
    if (lines.IndexOfName(option.OptionName()) >= 0)
      lines.SetValues(option.OptionName(), option.GetAsString(option.DefaultValue()));
  }
}

std::string TLumoConnectStringBuilder::CanonicalName(const std::string& name) {
  // Maps any accepted spelling to its canonical key name; other names fall through to the base.
  for (const TLumoKey* key : {&ProviderKey, &DataSourceKey, &ServerKey, &UserKey, &PasswordKey, &DatabaseKey,
                              &PortKey, &ResetSessionKey})
    if (IsKey(name, *key)) return key->Name;
  return TDAConnectStringBuilder::CanonicalName(name);
}

void TLumoConnectStringBuilder::ProcessConnectStringParam(const std::string& name, const std::string& value,
                                                          bool quoted) {
  TLumoConnection& c = Owner();
  if (IsKey(name, ProviderKey)) {
    c.SetProviderName(value);
  } else if (IsKey(name, DataSourceKey)) {
    std::shared_ptr<TLumoProvider> p = c.ProviderOrNull();
    if (!p || p->IsServerSupported())
      c.SetServer(value);
    else
      c.SetDatabase(value);
  } else if (IsKey(name, ServerKey)) {
    c.SetServer(value);
  } else if (IsKey(name, UserKey)) {
    c.SetUsername(value);
  } else if (IsKey(name, PasswordKey)) {
    c.SetPassword(value);
  } else if (IsKey(name, DatabaseKey)) {
    c.SetDatabase(value);
  } else if (IsKey(name, PortKey)) {
    // The port must lie in 0 to 65535; ParseInt receives the key name for its error.
    c.SetPort(ParseInt(name, value, 0, 65535));
  } else if (IsKey(name, ResetSessionKey)) {
    c.PoolingOptions().SetResetSession(ParseBool(name, value));
  } else if (const TOption* option = ConnectStringOption(name)) {
    // Checked here, so that a bad value fails while the string is read.
    option->Validate(value);
    c.SpecificOptions().SetValues(option->OptionName(), value);
  } else {
    TDAConnectStringBuilder::ProcessConnectStringParam(name, value, quoted);
  }
}

// ---- the connection --------------------------------------------------------------------------

TLumoConnection::TLumoConnection()
    : FSpecificOptions([this] { return FProviderName; }, nullptr, [this] { SpecificOptionsChanged(); }) {
  // Any macro edit marks the resolved lists stale and bumps the version that commands compare.
  FMacros.OnChanged = [this] { MacrosChanged(); };
  SetSQLMonitorClass(TLumoSQLMonitor::Class());
}

TLumoConnection::~TLumoConnection() {
  // Destroying runs before Disconnect. Disconnect errors are swallowed because a destructor must
  // not throw; the macro callback is then cut so it cannot reach a half-destroyed connection.
  Destroying();
  try {
    Disconnect();
  } catch (...) {
  }
  FMacros.OnChanged = nullptr;
}

void TLumoConnection::SetProviderName(const std::string& value) {
  // Names are trimmed and compared case-insensitively, so " x " and "X" count as the same
  // provider.
  const std::string name = Trim(value);
  if (AnsiSameText(name, FProviderName)) return;
  if (Connected()) throw EDAError("This operation is not allowed on active connection");
  // The provider connection, the formatter and the lexer were the old
  // provider's.
  SetIConnection(nullptr);
  FSQLFormatter.reset();
  // An empty name clears the provider without a lookup.
  FProvider = name.empty() ? nullptr : LumoProviders().GetProvider(name);
  FProviderName = name;
  // The formatter's predefined macros came from the old provider, so conditions must be
  // re-resolved.
  MacrosChanged();
}

std::shared_ptr<TLumoProvider> TLumoConnection::ProviderOrNull() {
  // The lookup is cached only once it succeeds, so a provider registered later is still found on a
  // later call.
  if (!FProvider && !FProviderName.empty()) FProvider = LumoProviders().GetProvider(FProviderName);
  return FProvider;
}

TLumoProvider& TLumoConnection::Provider() {
  if (FProviderName.empty()) throw EDAError("Provider is not defined");
  // When the name is set but no provider is found, the provider's description supplies the unit
  // and component names for the error. A failure to describe the provider is itself rethrown as
  // EDAError.
  if (std::shared_ptr<TLumoProvider> p = ProviderOrNull()) return *p;
  TLumoProviderDesc desc;
  try {
    desc = LumoProviders().GetProviderDesc(FProviderName);
  } catch (const Exception& e) {
    throw EDAError(e.what());
  }
  throw EDAError(Format(
      "%s provider is not registered. You should add the %s unit to the uses clause of any unit in your project "
      "or place the %s component on the form.",
      {desc.ProviderName, desc.ProviderUnitName(), desc.ProviderComponentName()}));
}

void TLumoConnection::SetPort(std::int32_t value) {
  if (value == FPort) return;
  // A changed port always disconnects; an existing provider connection then gets the new port.
  Disconnect();
  FPort = value;
  if (IConnection()) IConnection()->SetProp(prPort, value);
}

void TLumoConnection::SetDatabase(const std::string& value) {
  const std::string name = Trim(value);
  if (name == FDatabase) return;
  // Disconnects only when the provider connection cannot switch databases live; otherwise the new
  // name is set on it in place.
  if (Connected() && IConnection() && !IConnection()->CanChangeDatabase()) Disconnect();
  FDatabase = name;
  if (IConnection()) WithLumoErrors(this, [&] { IConnection()->SetProp(prDatabase, name); });
}

TLumoConnectionOptions& TLumoConnection::Options() const {
  return static_cast<TLumoConnectionOptions&>(TCustomDAConnection::Options());
}

std::string TLumoConnection::ServerVersion() {
  // These version queries raise unless connected, since they ask the live provider connection.
  if (!Connected()) throw EDAError("Connection is not connected");
  return IConnection()->GetServerVersion();
}

std::string TLumoConnection::ServerVersionFull() {
  if (!Connected()) throw EDAError("Connection is not connected");
  return IConnection()->GetServerVersionFull();
}

std::string TLumoConnection::ClientVersion() {
  if (!Connected()) throw EDAError("Connection is not connected");
  return IConnection()->GetClientVersion();
}

// Read committed and read-write by default.
void TLumoConnection::StartTransaction() { StartTransaction(ilReadCommitted, false); }

void TLumoConnection::StartTransaction(TKxIsolationLevel isolationLevel, bool readOnly) {
  TDATransaction& tr = DefaultTransactionOrInternal();
  // Isolation and read-only are applied only to a transaction not yet started; an active one keeps
  // its settings.
  if (!tr.Active()) {
    tr.SetIsolationLevel(isolationLevel);
    tr.SetReadOnly(readOnly);
  }
  WithLumoErrors(this, [&] { TCustomDAConnection::StartTransaction(); });
}

bool TLumoConnection::IsMultipleTransactionsSupported() {
  std::shared_ptr<TLumoProvider> p = ProviderOrNull();
  // False without a provider.
  return p && p->IsDataSetNeedTransaction();
}

TDATransaction* TLumoConnection::UsedTransaction() {
  // When the provider needs a transaction per data set and the default one is idle, work runs in
  // the internal transaction instead.
  if (!IsMultipleTransactionsSupported() || DefaultTransactionOrInternal().Active())
    return TCustomDAConnection::UsedTransaction();
  return &InternalTransaction();
}

std::unique_ptr<TDATransaction> TLumoConnection::CreateTransaction() {
  // Each factory binds its new object to this connection before handing over ownership.
  auto tr = std::make_unique<TLumoTransaction>();
  tr->SetDefaultConnection(this);
  return tr;
}

std::unique_ptr<TCustomDADataSet> TLumoConnection::CreateDataSet() {
  auto ds = std::make_unique<TCustomLumoDataSet>();
  ds->SetConnection(this);
  return ds;
}

std::unique_ptr<TCustomDASQL> TLumoConnection::CreateSQL() {
  auto sql = std::make_unique<TLumoSQL>();
  sql->SetConnection(this);
  return sql;
}

std::unique_ptr<TDAMetaData> TLumoConnection::CreateMetaData() {
  auto md = std::make_unique<TLumoMetaData>();
  md->SetConnection(this);
  return md;
}

std::string TLumoConnection::DefaultTableSchema() { return Provider().DefaultTableSchema(); }

TClassRef<TKxConnection> TLumoConnection::GetIConnectionClass() {
  // These class lookups go through Provider(), so they raise when no provider is set or
  // registered.
  return ToClassRef(Provider().GetConnectionClass());
}
TClassRef<TKxCommand> TLumoConnection::GetICommandClass() { return ToClassRef(Provider().GetCommandClass()); }
TClassRef<TKxRecordSet> TLumoConnection::GetIRecordSetClass() { return ToClassRef(Provider().GetRecordSetClass()); }
TClassRef<TKxMetaData> TLumoConnection::GetIMetaDataClass() { return ToClassRef(Provider().GetMetaDataClass()); }

TSQLParserClass TLumoConnection::ParserClass() {
  std::shared_ptr<TLumoProvider> p = ProviderOrNull();
  // Without a provider, an empty parser class is returned rather than raising.
  return p ? p->GetParserClass() : TSQLParserClass();
}

void TLumoPoolingOptions::Assign(const TPoolingOptions& source) {
  TPoolingOptions::Assign(source);
  // ResetSession is copied only from another TLumoPoolingOptions; base options keep the current
  // value.
  if (const auto* src = dynamic_cast<const TLumoPoolingOptions*>(&source)) FResetSession = src->FResetSession;
}

std::unique_ptr<TPoolingOptions> TLumoConnection::CreatePoolingOptions() {
  return std::make_unique<TLumoPoolingOptions>(this);
}

std::unique_ptr<TKxConnection> TLumoConnection::TProviderPoolRequest::GetConnection(
    TCustomDAConnection&, const TDAPoolParameters& parameters) {
  // Builds pool parameters from the base pool settings, then adds ResetSession, the database and
  // port where the provider supports them, and the connection-group specific options.
  TLumoProvider& p = FOwner.Provider();
  std::unique_ptr<TKxConnectionParameters> params = p.GetConnectionParametersClass().Create();
  params->Username = parameters.Username;
  params->Password = parameters.Password;
  params->Server = parameters.Server;
  params->MinPoolSize = parameters.MinPoolSize;
  params->MaxPoolSize = parameters.MaxPoolSize;
  params->ConnectionLifeTime = parameters.ConnectionLifetime;
  params->Validate = parameters.Validate;
  params->ResetSession = FOwner.PoolingOptions().ResetSession();
  params->IOHandler = parameters.IOHandler;
  params->OnError = parameters.OnError;
  if (p.IsDatabaseSupported()) params->SetProp(prDatabase, FOwner.FDatabase);
  if (p.IsPortSupported()) params->SetProp(prPort, FOwner.FPort);
  p.SetObjectProps(*params, TOptionGroup::ogConnection, FOwner.SpecificOptions());
  // An explicitly set pool manager wins over the provider's; with neither, pooling raises.
  TKxConnectionPoolManager* manager =
      FOwner.FConnectionPoolManager ? FOwner.FConnectionPoolManager : p.GetConnectionPoolingManagerClass();
  if (!manager) throw EDAError("Connection pooling is not available");
  TDASQLMonitorClass& monitor = TLumoSQLMonitor::Class();
  manager->SetReportOnce(PoolReportTo(monitor));
  return manager->GetConnection(*params);
}

void TLumoConnection::CreateIConnection() {
  TLumoProvider& p = Provider();
  if (IConnection()) {
    // An existing provider connection gets the options again only after an edit, so reconnecting
    // does not re-push unchanged settings.
    if (FSpecificOptions.IsModified()) {
      p.SetObjectProps(*IConnection(), SpecificOptions());
      FSpecificOptions.SetIsModified(false);
    }
    return;
  }
  // The pool is used only when pooling is on, the provider supports it, has a parameters class and
  // a manager is available; otherwise the base connects directly.
  if (Pooling() && p.IsPoolingSupported() && p.GetConnectionParametersClass() &&
      (FConnectionPoolManager || p.GetConnectionPoolingManagerClass()))
    SetPoolManager(&FPoolRequest);
  TCustomDAConnection::CreateIConnection();
  TKxConnection& c = *IConnection();
  // Database and port are set before the specific options, so an option can still override them.
  if (p.IsDatabaseSupported()) c.SetProp(prDatabase, FDatabase);
  if (p.IsPortSupported()) c.SetProp(prPort, FPort);
  p.SetObjectProps(c, SpecificOptions());
  FSpecificOptions.SetIsModified(false);
}

void TLumoConnection::DoConnect() {
  WithLumoErrors(this, [&] { TCustomDAConnection::DoConnect(); });
  std::shared_ptr<TLumoProvider> p = ProviderOrNull();
  // When no database was named, the provider connection reports the one the server chose, so
  // Database reflects it afterwards.
  if (p && p->IsDatabaseSupported() && FDatabase.empty() && IConnection()) {
    Variant v;
    if (IConnection()->GetProp(prDatabase, v) && !v.IsNull() && !v.IsEmpty()) FDatabase = v.AsString();
  }
}

void TLumoConnection::DoError(const Exception& e, bool& fail, bool& reconnect, bool& reexecute,
                              int reconnectAttempt, TConnLostCause& connLostCause) {
  const auto* error = dynamic_cast<const EDAError*>(&e);
  // Errors that are not EDAError, or are already wrapped, pass through unchanged, so an error is
  // never wrapped twice.
  if (!error || dynamic_cast<const ELumoError*>(error)) {
    TCustomDAConnection::DoError(e, fail, reconnect, reexecute, reconnectAttempt, connLostCause);
    return;
  }
  // The wrapper lives for this call. It owns the error when that is the
  // exception being handled; otherwise it only refers to it (the caller
  // keeps it alive for the call).
  std::shared_ptr<const EDAError> inner = CurrentDAError();
  // When the error is not the one being handled, an empty owner gives a non-owning pointer that is
  // valid only during this call.
  if (inner.get() != error) inner = std::shared_ptr<const EDAError>(std::shared_ptr<const EDAError>(), error);
  const ELumoError wrapper(std::move(inner), this);
  TCustomDAConnection::DoError(wrapper, fail, reconnect, reexecute, reconnectAttempt, connLostCause);
}

void TLumoConnection::DoDisconnect() {
  WithLumoErrors(this, [&] { TCustomDAConnection::DoDisconnect(); });
}

std::unique_ptr<TDAConnectionOptions> TLumoConnection::CreateOptions() {
  return std::make_unique<TLumoConnectionOptions>(this);
}

std::unique_ptr<TDAConnectStringBuilder> TLumoConnection::CreateConnectStringBuilder() {
  return std::make_unique<TLumoConnectStringBuilder>(*this);
}

void TLumoConnection::AssignConnectOptions(TCustomDAConnection& source) {
  TCustomDAConnection::AssignConnectOptions(source);
  auto* src = dynamic_cast<TLumoConnection*>(&source);
  if (!src) return;
  // The provider name is copied first, because option prefixing and the database and port setters
  // depend on the provider.
  SetProviderName(src->ProviderName());
  SetDatabase(src->Database());
  SetPort(src->Port());
  FMacros.Assign(src->Macros());
  SpecificOptions().Assign(src->SpecificOptions());
}

void TLumoConnection::SpecificOptionsChanged() {
  // Any option edit drops an active connection, so CreateIConnection pushes the new options on the
  // next connect.
  if (Connected()) Disconnect();
}

void TLumoConnection::MacrosChanged() {
  // The flag drives DetectActiveMacros; the counter lets each command notice the change without a
  // callback.
  FMacrosChanged = true;
  ++FMacrosVersion;
}

TLumoMacro& TLumoConnection::MacroByName(const std::string& name) {
  // A missing name gets a new macro with an empty value and no condition, so the call never fails.
  if (TLumoMacro* m = FMacros.FindMacro(name)) return *m;
  TLumoMacro& m = FMacros.Add();
  m.SetName(name);
  return m;
}

Variant TLumoConnection::ActiveMacroValueByName(const std::string& name) {
  if (FMacrosChanged) DetectActiveMacros();
  // Names are stored in upper case, so the lookup is case-insensitive; an unknown or inactive
  // macro gives a default Variant.
  const int i = FMacroNames.IndexOf(AsciiUpperCase(name));
  if (i < 0) return Variant();
  return Variant(FMacroValues[i]);
}

TLumoSqlFormatter& TLumoConnection::Formatter() {
  TLumoProvider& p = Provider();
  const TSqlFormatterClass cls = p.GetSqlFormatterClass();
  // The formatter is rebuilt only when the provider's formatter class changes. A new one has no
  // user lists yet, so the lists must be re-resolved.
  if (!FSQLFormatter || !cls.IsClassOf(*FSQLFormatter)) {
    FSQLFormatter = cls.Create();
    FMacrosChanged = true;
  }
  FSQLFormatter->SetParserClass(p.GetParserClass());
  return *FSQLFormatter;
}

bool TLumoConnection::IsConditionActive(const std::string& condition, const TLumoMacro* checking, int depth) {
  // Depth is capped at the macro count. With A conditioned on B and B on A among two macros, the
  // check recurses with depths 0, 1, 2 and 3, and 3 > 2 raises "Cyclic macros conditions".
  if (depth > FMacros.Count()) throw EDAError("Cyclic macros conditions");
  // An empty condition is always true.
  const std::string name = AsciiUpperCase(Trim(condition));
  if (name.empty()) return true;
  // A macro the formatter knows (a predefined one of the provider).
  if (FSQLFormatter && FSQLFormatter->CheckIfCondition(name)) return true;
  for (int i = 0; i < FMacros.Count(); ++i) {
    const TLumoMacro& m = FMacros.Items(i);
    // The macro being tested is skipped, so a macro conditioned on its own name needs another
    // macro of that name to be active.
    if (&m == checking || AsciiUpperCase(Trim(m.Name())) != name) continue;
    if (Trim(m.Condition()).empty() || IsConditionActive(m.Condition(), &m, depth + 1)) return true;
  }
  return false;
}

void TLumoConnection::DetectActiveMacros() {
  // Conditions may name the provider's predefined macros, which the
  // formatter knows. It must not see the lists while they are rebuilt.
  if (ProviderOrNull()) Formatter();
  if (FSQLFormatter) FSQLFormatter->SetUserMacros(nullptr, nullptr);
  FMacroNames.Clear();
  FMacroValues.Clear();
  std::vector<std::string> unconditional;  // names whose listed value came without condition
  for (int i = 0; i < FMacros.Count(); ++i) {
    const TLumoMacro& m = FMacros.Items(i);
    const bool conditioned = !Trim(m.Condition()).empty();
    // Macros whose condition fails are left out entirely.
    if (conditioned && !IsConditionActive(m.Condition(), &m, 0)) continue;
    const std::string name = AsciiUpperCase(Trim(m.Name()));
    const int listed = FMacroNames.IndexOf(name);
    if (listed < 0) {
      FMacroNames.Add(name);
      FMacroValues.Add(m.Value());
      if (!conditioned) unconditional.push_back(name);
      continue;
    }
    // An active conditioned macro replaces only an earlier unconditioned value of the same name.
    // With X=1 plain, X=2 active and X=3 active, the result is 2; when the first active X is
    // conditioned, later ones are ignored.
    if (!conditioned) continue;
    // A conditioned value overrides an unconditioned one, once.
    for (auto it = unconditional.begin(); it != unconditional.end(); ++it)
      if (*it == name) {
        FMacroValues.Put(listed, m.Value());
        unconditional.erase(it);
        break;
      }
  }
  FMacrosChanged = false;
}

void TLumoConnection::ExpandMacros(std::string& sql) {
  // Without a provider the SQL is left unchanged.
  if (!ProviderOrNull()) return;
  TLumoSqlFormatter& f = Formatter();
  if (FMacrosChanged) DetectActiveMacros();
  // The lists are handed over on each call, because DetectActiveMacros detaches them while
  // rebuilding.
  f.SetUserMacros(&FMacroNames, &FMacroValues);
  f.Expand(sql);
}

// ---- transaction -----------------------------------------------------------------------------

TLumoTransaction::TLumoTransaction()
    : FSpecificOptions([this] {
        // The option prefix follows the connection's provider, or is empty when there is no Lumo
        // connection.
        TLumoConnection* c = LumoConnection();
        return c ? c->ProviderName() : std::string();
      }) {
  SetSQLMonitorClass(TLumoSQLMonitor::Class());
}

TLumoConnection* TLumoTransaction::LumoConnection() const { return dynamic_cast<TLumoConnection*>(UsedConnection()); }

TClassRef<TKxTransaction> TLumoTransaction::GetITransactionClass() {
  // MTS transactions use the base class and bypass the provider.
  if (TransactionType() == ttMTS) return TDATransaction::GetITransactionClass();
  TLumoConnection* c = LumoConnection();
  if (!c) throw EDAError("Connection is not defined");
  return ToClassRef(c->Provider().GetTransactionClass());
}

void TLumoTransaction::GainITransaction() {
  TDATransaction::GainITransaction();
  TLumoConnection* c = LumoConnection();
  // Options are applied only when there are lines, the provider transaction exists and it is not
  // shared with another component.
  if (!c || !ITransaction() || SpecificOptions().Count() == 0 || ShareTransaction()) return;
  if (std::shared_ptr<TLumoProvider> p = c->ProviderOrNull()) {
    p->SetObjectProps(*ITransaction(), TOptionGroup::ogTransaction, SpecificOptions());
    FSpecificOptions.SetIsModified(false);
  }
}

// ---- parameter objects -----------------------------------------------------------------------

TSharedRef<TBlob> TLumoBlob::CreateClone() const {
  // A clone shares the data object, so it must be of a class that keeps
  // that kind of data.
  if (FNativeBlob) return FNativeBlob->CreateClone();
  return TBlob::CreateClone();
}

TSharedRef<TKxBlobData> TLumoBlob::CreateBlobData() const {
  if (FNativeBlob) return FNativeBlob->CreateBlobData();
  return TBlob::CreateBlobData();
}

void TLumoBlob::ShareWithNative() {
  // Wrapper and native blob must hold one data object. When its class differs from the native
  // kind, the bytes are copied into a fresh object of that kind, which then becomes the shared
  // one.
  const TSharedRef<TKxBlobData> kind = FNativeBlob->CreateBlobData();
  const TKxBlobData& nativeKind = *kind;
  const TKxBlobData& ownKind = *FData;
  if (typeid(nativeKind) != typeid(ownKind)) {
    // The bytes are kept as they are; only the data object's kind changes.
    const std::string content = ReadAll();
    kind->Write(0, static_cast<std::int64_t>(content.size()), content.data());
    FData = kind;
  }
  if (FNativeBlob->Data() != FData.Get()) FNativeBlob->SetData(FData);
}

TBlob& TLumoBlob::GetNativeBlob(const TLumoProvider& provider, TFieldType dataType) {
  CheckAlive();
  // A native blob is created once per provider class and type, and replaced when another provider
  // or type needs a different class; the Unicode flag carries over.
  if (!FNativeBlob || !provider.GetParamObjectClass(dataType).IsClassOf(*FNativeBlob)) {
    TSharedRef<TBlob> native = provider.CreateParamObject(dataType);
    native->SetIsUnicode(FIsUnicode);
    FNativeBlob = std::move(native);
  }
  ShareWithNative();
  return *FNativeBlob;
}

void TLumoBlob::SetNativeBlob(TSharedRef<TBlob> native) {
  CheckAlive();
  // A null blob, or the wrapper itself, is ignored.
  if (!native || native.Get() == this) return;
  FNativeBlob = std::move(native);
  // The wrapper takes the native blob's Unicode flag and data object, so both see the same bytes.
  FIsUnicode = FNativeBlob->IsUnicode();
  TKxBlobData* data = FNativeBlob->Data();
  if (!data) AssertionFailure(__FILE__, __LINE__, "A blob has no data object");
  FData = TSharedRef<TKxBlobData>::Share(data);
}

// False until a native cursor is attached.
bool TLumoCursor::CanFetch() { return FNativeCursor && FNativeCursor->CanFetch(); }

TSharedRef<TSharedObject> TLumoParam::CreateObject() {
  switch (DataType()) {
    case ftCursor:
      return NewShared<TLumoCursor>();
    case ftBlob:
    case ftMemo:
    case ftWideMemo:
      // Only ftWideMemo gives a Unicode blob; ftBlob and ftMemo do not.
      return NewShared<TLumoBlob>(DataType() == ftWideMemo);
    default:
      return TDAParam::CreateObject();
  }
}

TSharedObject* TLumoParam::NativeObject(const TLumoProvider& provider) const {
  // A blob parameter yields its native blob, created and shared on demand; a cursor yields
  // whatever native cursor is attached; anything else yields the plain object.
  if (TLumoBlob* blob = LumoBlob()) return &blob->GetNativeBlob(provider, DataType());
  if (TLumoCursor* cursor = LumoCursor()) return cursor->NativeCursor();
  return ParamObject();
}

// ---- SQL command -----------------------------------------------------------------------------

TLumoSQL::TLumoSQL()
    : FSpecificOptions([this] {
        TLumoConnection* c = LumoConnection();
        return c ? c->ProviderName() : std::string();
      }),
      FEnableLumoSQL(lumo::EnableLumoSQL) {
  // The base made its list before this class's factory was in place.
  RecreateParamsObject();
}

std::unique_ptr<TDAParams> TLumoSQL::CreateParamsObject() { return std::make_unique<TLumoParams>(this); }

TSharedObject* TLumoSQL::ParamObjectToSend(const TDAParam& param) {
  const auto* front = dynamic_cast<const TLumoParam*>(&param);
  TLumoConnection* c = LumoConnection();
  std::shared_ptr<TLumoProvider> provider = c ? c->ProviderOrNull() : nullptr;
  // A parameter of another class, or a command with no provider, sends the base object.
  if (!front || !provider) return TCustomDASQL::ParamObjectToSend(param);
  return front->NativeObject(*provider);
}

void TLumoSQL::AssignParamDescValue(TDAParam& param, const TParamDesc& desc) {
  auto* front = dynamic_cast<TLumoParam*>(&param);
  const Variant value = desc.GetNull() ? Variant() : desc.GetValue();
  // An output blob or cursor from the provider is adopted into the existing wrapper instead of
  // replacing it, so references to the wrapper stay valid.
  if (front && value.VarType() == varSharedObject) {
    TSharedRef<TSharedObject> object = value.AsSharedObject();
    TLumoBlob* wrapper = front->LumoBlob();
    if (auto* blob = dynamic_cast<TBlob*>(object.Get()); wrapper && blob && blob != wrapper) {
      wrapper->SetNativeBlob(TSharedRef<TBlob>::Share(blob));
      return;
    }
    TLumoCursor* cursor = front->LumoCursor();
    if (auto* native = dynamic_cast<TKxCursor*>(object.Get()); cursor && native && native != cursor) {
      cursor->SetNativeCursor(TSharedRef<TKxCursor>::Share(native));
      return;
    }
  }
  TCustomDASQL::AssignParamDescValue(param, desc);
}

TLumoConnection* TLumoSQL::LumoConnection() { return dynamic_cast<TLumoConnection*>(UsedConnection()); }

void TLumoSQL::SetEnableLumoSQL(bool value) {
  if (value == FEnableLumoSQL) return;
  FEnableLumoSQL = value;
  // The final SQL depends on macro expansion, so it must be rebuilt.
  InvalidateFinalSQL();
}

void TLumoSQL::ApplySpecificOptions(TKxCommand& command) {
  TLumoConnection* c = LumoConnection();
  if (!c) return;
  std::shared_ptr<TLumoProvider> p = c->ProviderOrNull();
  if (!p) return;
  // Only commands on a connection with a provider get options; the modified flag is cleared
  // afterwards.
  p->SetObjectProps(command, SpecificOptions());
  FSpecificOptions.SetIsModified(false);
}

void TLumoSQL::SetICommand(TKxCommand* value) {
  TCustomDASQL::SetICommand(value);
  // A command inside a data set gets no options here, since the data set applies its own options
  // to its record set.
  if (value && !DataSet()) ApplySpecificOptions(*value);
}

void TLumoSQL::BeginConnection(bool noConnectCheck) {
  TCustomDASQL::BeginConnection(noConnectCheck);
  if (!DataSet() && FSpecificOptions.IsModified() && ICommand()) ApplySpecificOptions(*ICommand());
}

void TLumoSQL::CheckMacrosVersion() {
  // With either the global switch or the command's own switch off, macros are not expanded, so
  // their version does not matter.
  if (!lumo::EnableLumoSQL || !FEnableLumoSQL) return;
  TLumoConnection* c = LumoConnection();
  if (!c || c->MacrosVersion() == FMacrosVersion) return;
  // Example: connection version 5 against a stored 4 records 5, invalidates the SQL and
  // reassembles it at once when the command is standalone.
  FMacrosVersion = c->MacrosVersion();
  InvalidateFinalSQL();
  if (!DataSet()) AssembleSQL();
}

void TLumoSQL::InternalPrepare() {
  WithLumoErrors(this, [&] {
    // The version is checked before the base prepares, so stale macro text is never prepared.
    CheckMacrosVersion();
    TCustomDASQL::InternalPrepare();
  });
}

void TLumoSQL::InternalUnPrepare() {
  WithLumoErrors(this, [&] { TCustomDASQL::InternalUnPrepare(); });
}

void TLumoSQL::InternalExecute(int iters) {
  WithLumoErrors(this, [&] {
    CheckMacrosVersion();
    TCustomDASQL::InternalExecute(iters);
  });
}

void TLumoSQL::InternalCreateProcCall(const std::string& name, bool needDescribe, bool isQuery) {
  // A generated call is server syntax already.
  FEnableLumoSQL = false;
  TCustomDASQL::InternalCreateProcCall(name, needDescribe, isQuery);
}

void TLumoSQL::ExpandEscapes(std::string& sql) {
  if (!FEnableLumoSQL) return;
  if (TLumoConnection* c = LumoConnection()) {
    // Records the macro version the text was expanded with, which CheckMacrosVersion compares
    // later.
    FMacrosVersion = c->MacrosVersion();
    c->ExpandMacros(sql);
  }
}

// ---- data sets -------------------------------------------------------------------------------

TCustomLumoDataSet::TCustomLumoDataSet()
    : FSpecificOptions(
          [this] {
            // The option prefix follows the connection's provider.
            TLumoConnection* c = LumoConnection();
            return c ? c->ProviderName() : std::string();
          },
          [this] {
            // Editing options on an open data set raises, except while SetFetchAllImpl writes its
            // line.
            if (!FSettingFetchAll) CheckInactive();
          }) {
  // The command is replaced with a TLumoSQL, which LumoCommand casts to.
  ReplaceCommand(CreateCommand());
}

TCustomLumoDataSet::~TCustomLumoDataSet() = default;

TLumoSQL& TCustomLumoDataSet::LumoCommand() const { return static_cast<TLumoSQL&>(Command()); }

TLumoConnection* TCustomLumoDataSet::LumoConnection() {
  return dynamic_cast<TLumoConnection*>(UsedConnection());
}

std::unique_ptr<TCustomDASQL> TCustomLumoDataSet::CreateCommand() { return std::make_unique<TLumoSQL>(); }

std::unique_ptr<TDADataSetOptions> TCustomLumoDataSet::CreateOptions() {
  return std::make_unique<TLumoDataSetOptions>(this);
}

std::unique_ptr<TDAEncryption> TCustomLumoDataSet::CreateEncryption() {
  return std::make_unique<TLumoEncryption>(this);
}

void TCustomLumoDataSet::ApplySpecificOptions(TKxRecordSet& rs) {
  TLumoConnection* c = LumoConnection();
  if (!c) return;
  std::shared_ptr<TLumoProvider> p = c->ProviderOrNull();
  if (!p) return;
  // The fetch-all lock is lifted before options are applied, so a FetchAll line can take effect.
  rs.SetProp(prLockFetchAll, false);
  p->SetObjectProps(rs, SpecificOptions());
  FSpecificOptions.SetIsModified(false);
  // The component layer keeps its own copy of FetchAll.
  Variant fetchAll;
  // When the record set reports FetchAll, the base's copy is updated to match.
  if (rs.GetProp(prFetchAll, fetchAll)) TCustomDADataSet::SetFetchAllImpl(fetchAll.AsBoolean());
}

void TCustomLumoDataSet::SetIRecordSet(std::unique_ptr<TData> data) {
  TCustomDADataSet::SetIRecordSet(std::move(data));
  // A fresh record set gets options at once, whether or not they were edited.
  if (IRecordSet()) ApplySpecificOptions(*IRecordSet());
}

std::unique_ptr<TDataSetService> TCustomLumoDataSet::GetDataSetServiceClass() {
  TLumoConnection* c = LumoConnection();
  std::shared_ptr<TLumoProvider> p = c ? c->ProviderOrNull() : nullptr;
  // Without a provider or provider service class, the base service is used; otherwise the service
  // receives the data-set group options.
  if (!p || !p->GetDataSetServiceClass()) return TCustomDADataSet::GetDataSetServiceClass();
  std::unique_ptr<TDataSetService> service = p->GetDataSetServiceClass().Create(*this);
  p->SetObjectProps(*service, TOptionGroup::ogDataSet, SpecificOptions());
  return service;
}

void TCustomLumoDataSet::BeginConnection(bool noConnectCheck) {
  TCustomDADataSet::BeginConnection(noConnectCheck);
  if (FSpecificOptions.IsModified() && IRecordSet()) {
    try {
      ApplySpecificOptions(*IRecordSet());
    } catch (...) {
      // Undoes BeginConnection before rethrowing, so a failed option push leaves no connection
      // held.
      EndConnection();
      throw;
    }
  }
}

void TCustomLumoDataSet::OpenCursor(bool infoQuery) {
  WithLumoErrors(this, [&] {
    // The command's macro version is checked before the cursor opens or the statement executes.
    LumoCommand().CheckMacrosVersion();
    TCustomDADataSet::OpenCursor(infoQuery);
  });
}

void TCustomLumoDataSet::CloseCursor() {
  WithLumoErrors(this, [&] { TCustomDADataSet::CloseCursor(); });
}

void TCustomLumoDataSet::InternalExecute() {
  WithLumoErrors(this, [&] {
    LumoCommand().CheckMacrosVersion();
    TCustomDADataSet::InternalExecute();
  });
}

void TCustomLumoDataSet::Prepare() {
  WithLumoErrors(this, [&] { TCustomDADataSet::Prepare(); });
}

void TCustomLumoDataSet::UnPrepare() {
  WithLumoErrors(this, [&] { TCustomDADataSet::UnPrepare(); });
}

bool TCustomLumoDataSet::GetFetchAll() {
  if (TKxRecordSet* rs = IRecordSet()) {
    Variant v;
    // The record set's own value wins over the component's copy.
    if (rs->GetProp(prFetchAll, v)) return v.AsBoolean();
  }
  return TCustomDADataSet::GetFetchAll();
}

void TCustomLumoDataSet::SetFetchAllImpl(bool value) {
  TLumoConnection* c = LumoConnection();
  if (c && c->ProviderOrNull()) {
    // The scoped flag lets the option line be written even while the data set is active.
    TFlagScope setting(FSettingFetchAll);
    SpecificOptions().SetValues("FetchAll", BoolOptionText(value));
    // Cleared so that BeginConnection does not push options again just for this line.
    FSpecificOptions.SetIsModified(false);
  }
  TCustomDADataSet::SetFetchAllImpl(value);
  // The record set takes the new value only while the data set is closed.
  if (TKxRecordSet* rs = IRecordSet(); rs && !Active()) rs->SetProp(prFetchAll, value);
}

// ---- update statements ---------------------------------------------------------------------

bool TLumoUpdateSQL::IsDataSetClass(const TComponent& component) const {
  // Update statements accept only Lumo data sets and Lumo commands.
  return dynamic_cast<const TCustomLumoDataSet*>(&component) != nullptr;
}

bool TLumoUpdateSQL::IsSQLClass(const TComponent& component) const {
  return dynamic_cast<const TLumoSQL*>(&component) != nullptr;
}

// ---- metadata --------------------------------------------------------------------------------

void TLumoMetaData::OpenCursor(bool infoQuery) {
  // Metadata cursor errors are wrapped like those of the other components.
  WithLumoErrors(this, [&] { TDAMetaData::OpenCursor(infoQuery); });
}

}  // namespace lumo
