/*
 * Implements the MySQL provider of the front. It maps each front role (connection, transaction,
 * command, record set, loader, metadata, parser, formatter, and dump and script processors) to its
 * MySQL class. It also builds the option lists that users set by name, each option tied to the
 * class ids of the objects that accept it. ApplyObjectProps forces a few properties before the
 * generic options are applied. The connect dialog service keeps the Embedded flag itself.
 * RegisterMySQLProvider registers the direct API and the type map, then adds the provider to
 * LumoProviders().
 */
#include <lumokit/lumo/MySQLLumoProvider.h>

#include <lumokit/core/Ascii.h>
#include <lumokit/lumo/MySqlFormatter.h>
#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/provider/MyClassesLoader.h>
#include <lumokit/mysql/provider/MyClassesMetaData.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include <lumokit/mysql/provider/MyConnectionPoolLumo.h>
#include <lumokit/mysql/provider/MyDataTypeMap.h>
#include <lumokit/mysql/provider/MyDumpProcessor.h>
#include <lumokit/mysql/provider/MyScriptProcessor.h>
#include <lumokit/mysql/provider/MyServices.h>
#include <lumokit/mysql/wire/MyParser.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>

namespace lumo {

namespace {

// The enum descriptions are function-local statics, so each is built once on first use and stays
// alive for every option list that refers to it.
const TEnumTypeInfo& ProtocolType() {
  static const TEnumTypeInfo info{
      "TMyProtocol", {"mpDefault", "mpTCP", "mpSocket", "mpPipe", "mpMemory", "mpSSL", "mpHttp"}, 0};
  return info;
}

const TEnumTypeInfo& DuplicateKeysType() {
  static const TEnumTypeInfo info{"_TMyDuplicateKeys", {"_dkNone", "_dkIgnore", "_dkReplace"}, 0};
  return info;
}

const TEnumTypeInfo& InsertTypeType() {
  static const TEnumTypeInfo info{"_TMyInsertType", {"_itInsert", "_itInsertIgnore", "_itReplaceInto"}, 0};
  return info;
}

// A character-set name: [A-Za-z0-9_]+ or nothing, blanks around it trimmed.
class TMyCharsetOption : public TStringOption {
 public:
  using TStringOption::TStringOption;
  // Invalid text is reported through InvalidOptionValue before any value is produced; valid text
  // is returned trimmed, so " utf8 " becomes "utf8".
  Variant GetAsNative(const std::string& text) const override {
    if (!CheckValue(text)) InvalidOptionValue(text, OptionName());
    return std::string(TrimView(text));
  }
  bool CheckValue(const std::string& text) const override {
    const std::string_view name = TrimView(text);
    // Empty or all-blank text is accepted, so Charset can be left unset.
    return name.empty() || TMySQLConnection::IsValidCharsetName(name);
  }
};

// Options given this list reach only the connection object, not the connection parameters.
std::vector<TClassId> ConnectionClasses() { return {ClassIdOf<TMySQLConnection>("TMySQLConnection")}; }
// Options that also choose the pool a pooled connection comes from.
std::vector<TClassId> PooledConnectionClasses() {
  // Adding the parameters class lets these options take part in choosing the pool.
  return {ClassIdOf<TMySQLConnection>("TMySQLConnection"),
          ClassIdOf<TMyConnectionParameters>("TMyConnectionParameters")};
}

}  // namespace

// ---- TMyConnectDialogService -----------------------------------------------------------------

bool TMyConnectDialogService::SetProp(int prop, const Variant& value) {
  // Only prEmbedded is stored here. Returning true marks it as handled, and every other property
  // goes to the base service.
  if (prop != prEmbedded) return TConnectDialogService::SetProp(prop, value);
  FEmbedded = value.AsBoolean();
  return true;
}

bool TMyConnectDialogService::GetProp(int prop, Variant& value) {
  if (prop != prEmbedded) return TConnectDialogService::GetProp(prop, value);
  // The value is answered from the local field, not from the base.
  value = FEmbedded;
  return true;
}

// ---- classes ----------------------------------------------------------------------------------

TConnectionParametersClass TMySQLLumoProvider::GetConnectionParametersClass() const {
  // Each role is given as the interface type and the MySQL type, together with the class name used
  // to identify it.
  return LumoClassOf<TKxConnectionParameters, TMyConnectionParameters>("TMyConnectionParameters");
}

TKxConnectionPoolManager* TMySQLLumoProvider::GetConnectionPoolingManagerClass() const {
  // The address of the shared manager is returned, not a class object.
  return &ConnectionPoolManager();
}

TConnectionClass TMySQLLumoProvider::GetConnectionClass() const {
  return LumoClassOf<TKxConnection, TMySQLConnection>("TMySQLConnection");
}

TTransactionClass TMySQLLumoProvider::GetTransactionClass() const {
  return LumoClassOf<TKxTransaction, TMySQLTransaction>("TMySQLTransaction");
}

TSQLParserClass TMySQLLumoProvider::GetParserClass() const { return ParserClassOf<TMyLumoParser>(); }
TScriptProcessorClass TMySQLLumoProvider::GetScriptProcessorClass() const { return MyScriptProcessorClass(); }
TDumpProcessorClass TMySQLLumoProvider::GetDumpProcessorClass() const { return MyDumpProcessorClass(); }

TCommandClass TMySQLLumoProvider::GetCommandClass() const {
  return LumoClassOf<TKxCommand, TMySQLCommand>("TMySQLCommand");
}

TRecordSetClass TMySQLLumoProvider::GetRecordSetClass() const {
  return LumoClassOf<TKxRecordSet, TMySQLRecordset>("TMySQLRecordset");
}

TDataSetServiceClass TMySQLLumoProvider::GetDataSetServiceClass() const {
  return LumoClassOf<TDataSetService, TCustomMyDataSetService, TMemDataSet&>("TCustomMyDataSetService");
}

TLoaderClass TMySQLLumoProvider::GetLoaderClass() const {
  return LumoClassOf<TKxLoader, TMySQLLoader>("TMySQLLoader");
}

const TFieldTypeMap& TMySQLLumoProvider::GetFieldTypeMapClass() const {
  // A single static map is shared by every provider instance.
  static const TCustomMyFieldTypeMap map;
  return map;
}

TMetaDataClass TMySQLLumoProvider::GetMetaDataClass() const {
  return LumoClassOf<TKxMetaData, TMySQLMetaData>("TMySQLMetaData");
}

TConnectDialogServiceClass TMySQLLumoProvider::GetConnectDialogServiceClass() const {
  return LumoClassOf<TConnectDialogService, TMyConnectDialogService>("TMyConnectDialogService");
}

TSqlFormatterClass TMySQLLumoProvider::GetSqlFormatterClass() const {
  return LumoClassOf<TLumoSqlFormatter, TMySqlFormatter>("TMySqlFormatter");
}

const TConverterManager& TMySQLLumoProvider::GetConverterManagerClass() const { return MyConverterManager(); }

// ---- options ----------------------------------------------------------------------------------

void TMySQLLumoProvider::ApplyObjectProps(const TOptionTarget& target, TOptionGroup group,
                                          const TStrings& options) {
  // Every MySQL connection gets CheckPrecision set to true, whatever options were given; this
  // happens before the generic options are applied.
  if (group == TOptionGroup::ogConnection && target.Class() == typeid(TMySQLConnection))
    target.SetProp(prCheckPrecision, true);
  // Auto-increment columns stay writable in a data set of the provider.
  if (group == TOptionGroup::ogDataSet && target.Class() == typeid(TCustomMyDataSetService))
    target.SetProp(prAutoIncrementReadOnly, false);
  // The generic options are applied after the forced properties above.
  TLumoProvider::ApplyObjectProps(target, group, options);
}

std::unique_ptr<TOptionsList> TMySQLLumoProvider::CreateConnectionOptions() const {
  // There are three audiences: connectionOnly for options that must not affect pooling, connection
  // for options that also choose the pool, and embedded, which adds the connect dialog service.
  const std::vector<TClassId> connectionOnly = ConnectionClasses();
  const std::vector<TClassId> connection = PooledConnectionClasses();
  // This is a copy, so pushing the dialog class leaves the pooled list unchanged for the other
  // options.
  std::vector<TClassId> embedded = connection;
  embedded.push_back(ClassIdOf<TMyConnectDialogService>("TMyConnectDialogService"));
  auto list = std::make_unique<TOptionsList>(GetProviderName());
  auto text = [&](const char* name, int prop) { list->AddNew<TStringOption>(name, prop, connection, "", true); };
  auto flag = [&](const char* name, int prop, bool value, bool cs) {
    list->AddNew<TBooleanOption>(name, prop, connection, value, cs);
  };
  // ConnectionTimeout defaults to 15.
  list->AddNew<TIntegerOption>("ConnectionTimeout", prConnectionTimeout, connection, 15, true);
  list->AddNew<TMyCharsetOption>("Charset", prCharset, connection, "", true);
  flag("UseUnicode", prUseUnicode, false, true);
  // OptimizedBigint and NullForZeroOrvoDate target only the connection class, so they do not take
  // part in choosing a pool.
  list->AddNew<TBooleanOption>("OptimizedBigint", prOptimizedBigInt, connectionOnly, false, false);
  list->AddNew<TBooleanOption>("NullForZeroOrvoDate", prNullForZeroOrvoDate, connectionOnly, false, false);
  flag("Compress", prCompress, false, true);
  list->AddNew<TEnumeratorOption>("Protocol", prProtocol, connection, static_cast<std::int32_t>(mpDefault),
                                  ProtocolType(), true);
  // Embedded also targets the dialog service, whose SetProp stores the value in FEmbedded.
  list->AddNew<TBooleanOption>("Embedded", prEmbedded, embedded, false, true);
  // Direct is the only connection flag here that defaults to true.
  flag("Direct", prDirect, true, true);
  text("EmbeddedParams", prEmbParams);
  flag("Interactive", prInteractive, false, true);
  text("SSLChipherList", prSSL_Cipher);
  text("SSLCACert", prSSL_CA);
  text("SSLKey", prSSL_Key);
  text("SSLCert", prSSL_Cert);
  text("HttpUrl", prHttpUrl);
  text("HttpUsername", prHttpUsername);
  text("HttpPassword", prHttpPassword);
  text("ProxyHostname", prProxyHostname);
  // ProxyPort defaults to 0.
  list->AddNew<TIntegerOption>("ProxyPort", prProxyPort, connection, 0, true);
  text("ProxyUsername", prProxyUsername);
  text("ProxyPassword", prProxyPassword);
  return list;
}

std::unique_ptr<TOptionsList> TMySQLLumoProvider::CreateSQLOptions() const {
  auto list = std::make_unique<TOptionsList>(GetProviderName());
  // The same name, CommandTimeout, appears in the data set options, where it targets record sets
  // instead of commands.
  list->AddNew<TIntegerOption>("CommandTimeout", prCommandTimeout,
                               std::vector{ClassIdOf<TMySQLCommand>("TMySQLCommand")}, 0);
  return list;
}

std::unique_ptr<TOptionsList> TMySQLLumoProvider::CreateDataSetOptions() const {
  const std::vector<TClassId> recordSet{ClassIdOf<TMySQLRecordset>("TMySQLRecordset")};
  auto list = std::make_unique<TOptionsList>(GetProviderName());
  auto flag = [&](const char* name, int prop, bool value) {
    list->AddNew<TBooleanOption>(name, prop, recordSet, value);
  };
  // The record-set flags FetchAll, NullForZeroDate, EnableBoolean, CreateConnection and
  // BinaryAsString default to true; FieldsAsString defaults to false.
  flag("FetchAll", prFetchAll, true);
  list->AddNew<TIntegerOption>("CommandTimeout", prCommandTimeout, recordSet, 0);
  flag("FieldsAsString", prMySQLFieldsAsString, false);
  flag("NullForZeroDate", prNullForZeroDate, true);
  // CheckRowVersion targets the data set service rather than the record set.
  list->AddNew<TBooleanOption>("CheckRowVersion", prCheckRowVersion,
                               std::vector{ClassIdOf<TCustomMyDataSetService>("TCustomMyDataSetService")}, false);
  flag("EnableBoolean", prEnableBoolean, true);
  flag("CreateConnection", prCreateConnection, true);
  flag("BinaryAsString", prBinaryAsString, true);
  return list;
}

std::unique_ptr<TOptionsList> TMySQLLumoProvider::CreateLoaderOptions() const {
  const std::vector<TClassId> loader{ClassIdOf<TMySQLLoader>("TMySQLLoader")};
  auto list = std::make_unique<TOptionsList>(GetProviderName());
  list->AddNew<TBooleanOption>("LockTable", prLock, loader, false);
  list->AddNew<TBooleanOption>("Delayed", prDelayed, loader, false);
  list->AddNew<TIntegerOption>("RowsPerQuery", prRowsPerQuery, loader, 0);
  // DuplicateKeys defaults to the dkNone ordinal; its names come from DuplicateKeysType.
  list->AddNew<TEnumeratorOption>("DuplicateKeys", prDuplicateKeys, loader, static_cast<std::int32_t>(dkNone),
                                  DuplicateKeysType());
  return list;
}

std::unique_ptr<TOptionsList> TMySQLLumoProvider::CreateDumpOptions() const {
  // The dump options target TCustomMyDumpProcessor, the processor TLumoDump passes to
  // SetObjectProps under ogDump.
  const std::vector<TClassId> dump{ClassIdOf<TCustomMyDumpProcessor>("TCustomMyDumpProcessor")};
  auto list = std::make_unique<TOptionsList>(GetProviderName());
  auto flag = [&](const char* name, int prop, bool value) { list->AddNew<TBooleanOption>(name, prop, dump, value); };
  flag("AddLock", prAddLock, false);
  flag("DisableKeys", prDisableKeys, false);
  flag("HexBlob", prHexBlob, false);
  // UseExtSyntax is the only dump flag that defaults to true.
  flag("UseExtSyntax", prUseExtSyntax, true);
  flag("UseDelayedIns", prUseDelayedIns, false);
  // CommitBatchSize defaults to 0.
  list->AddNew<TIntegerOption>("CommitBatchSize", prCommitBatchSize, dump, 0);
  // InsertType defaults to ordinal 0, the first name in InsertTypeType.
  list->AddNew<TEnumeratorOption>("InsertType", prInsertType, dump, 0, InsertTypeType());
  flag("BackupTables", prBackupTables, false);
  flag("BackupViews", prBackupViews, false);
  flag("BackupRoutines", prBackupRoutines, false);
  flag("BackupTriggers", prBackupTriggers, false);
  flag("BackupEvents", prBackupEvents, false);
  flag("SingleTransaction", prSingleTransaction, false);
  return list;
}

// ---- registration -------------------------------------------------------------------------------

namespace {
const TLumoProviderClass& ProviderClass() {
  // The class object is static, so registering and unregistering pass the very same object.
  static const TLumoProviderClass cls = LumoClassOf<TLumoProvider, TMySQLLumoProvider>("TMySQLLumoProvider");
  return cls;
}
}  // namespace

void RegisterMySQLProvider() {
  // The direct API and the data type map are registered before the provider is added.
  RegisterMySqlApiDirect();
  RegisterMyDataTypeMap();
  LumoProviders().RegisterProvider(ProviderClass());
}

// Only the provider is removed; the direct API and the type map stay registered.
void UnRegisterMySQLProvider() { LumoProviders().UnRegisterProvider(ProviderClass()); }

}  // namespace lumo
