/*
 * Builds the MySQL side of the connection pool. TMyConnectionParameters copies, compares and sets
 * the MySQL settings by property id. TMyLocalConnectionPool turns the pool's parameters into a
 * connected TMySQLConnection and splits reuse into two steps: PrepareForReuse starts the session
 * reset and CompleteReuse finishes it. TMyConnectionPoolManager creates these pools and marks a
 * returned connection invalid once its transport is gone. One manager serves the whole process:
 * ConnectionPoolManager creates it lazily under a mutex, and ShutdownPoolManager detaches it under
 * that mutex and shuts it down outside it.
 */
#include <lumokit/mysql/provider/MyConnectionPoolLumo.h>

#include <mutex>

#include <lumokit/components/DASQLMonitorClass.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include <lumokit/mysql/wire/MySqlSession.h>

namespace lumo {

namespace {

// Case-insensitive through AnsiLowerCase of both sides. Equals uses it only for Database, so
// "Shop" and "shop" name the same database.
bool SameText(const std::string& a, const std::string& b) { return AnsiLowerCase(a) == AnsiLowerCase(b); }

// Guards only the creation and detaching of GConnectionPoolManager; calls made through the
// reference it hands out are not under this lock.
std::mutex LockPoolManagerCreate;
std::unique_ptr<TMyConnectionPoolManager> GConnectionPoolManager;  // under LockPoolManagerCreate

}  // namespace

// ---- TMyConnectionParameters ------------------------------------------------------------------

std::unique_ptr<TKxConnectionParameters> TMyConnectionParameters::Clone() const {
  // Goes through AssignTo, so base fields and MySQL fields are copied along one path and a new
  // field needs adding only there.
  auto copy = std::make_unique<TMyConnectionParameters>();
  AssignTo(*copy);
  return copy;
}

void TMyConnectionParameters::AssignTo(TKxConnectionParameters& dest) const {
  TKxConnectionParameters::AssignTo(dest);
  // When dest is only a base TKxConnectionParameters, just the base fields are copied and the
  // MySQL fields are dropped without an error.
  auto* d = dynamic_cast<TMyConnectionParameters*>(&dest);
  if (!d) return;
  d->FEmbParams.Assign(FEmbParams);
  d->Database = Database;
  d->Port = Port;
  d->ConnectionTimeout = ConnectionTimeout;
  d->Compress = Compress;
  d->UseUnicode = UseUnicode;
  d->Charset = Charset;
  d->Protocol = Protocol;
  d->Embedded = Embedded;
  d->Direct = Direct;
  d->Interactive = Interactive;
  d->SSL_Cipher = SSL_Cipher;
  d->SSL_CA = SSL_CA;
  d->SSL_Key = SSL_Key;
  d->SSL_Cert = SSL_Cert;
}

std::string TMyConnectionParameters::ConnectParamsToString() const {
  // Example: Port 3306 and Database "shop" append "Port=3306\rDatabase=shop\r" to the base text.
  return TKxConnectionParameters::ConnectParamsToString() + Format("Port=%d\rDatabase=%s\r", {Port, Database});
}

bool TMyConnectionParameters::Equals(const TKxConnectionParameters* other) const {
  if (!TKxConnectionParameters::Equals(other)) return false;
  const auto* o = dynamic_cast<const TMyConnectionParameters*>(other);
  // Another parameter type that passes the base comparison counts as equal, because no MySQL
  // fields are left to compare.
  if (!o) return true;
  // Database is compared case-insensitively, but Charset and the rest are compared exactly.
  // FEmbParams and the HTTP options are not compared, so they do not keep two connections apart.
  if (!SameText(Database, o->Database) || Port != o->Port || ConnectionTimeout != o->ConnectionTimeout ||
      Compress != o->Compress || UseUnicode != o->UseUnicode || Charset != o->Charset || Protocol != o->Protocol ||
      Embedded != o->Embedded || Interactive != o->Interactive || Direct != o->Direct)
    return false;
  // The SSL fields count only under mpSSL; with any other protocol, differing SSL settings still
  // match.
  if (Protocol == mpSSL)
    return SSL_Cipher == o->SSL_Cipher && SSL_CA == o->SSL_CA && SSL_Key == o->SSL_Key && SSL_Cert == o->SSL_Cert;
  return true;
}

bool TMyConnectionParameters::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prEmbParams:
      // The embedded-server parameters are stored as trimmed text, one entry per line of the
      // string list.
      FEmbParams.SetText(Trim(value.AsString()));
      return true;
    case prDatabase:
      Database = value.AsString();
      return true;
    case prPort:
      Port = value.AsInt32();
      return true;
    case prConnectionTimeout:
      ConnectionTimeout = value.AsInt32();
      return true;
    case prCompress:
      Compress = value.AsBoolean();
      return true;
    case prUseUnicode:
      UseUnicode = value.AsBoolean();
      return true;
    case prCharset:
      Charset = value.AsString();
      return true;
    case prProtocol:
      // The integer is cast to TMyProtocol without a range check.
      Protocol = static_cast<TMyProtocol>(value.AsInt32());
      return true;
    case prEmbedded:
      Embedded = value.AsBoolean();
      return true;
    case prDirect:
      Direct = value.AsBoolean();
      return true;
    case prInteractive:
      Interactive = value.AsBoolean();
      return true;
    case prSSL_Cipher:
      SSL_Cipher = value.AsString();
      return true;
    case prSSL_CA:
      SSL_CA = value.AsString();
      return true;
    case prSSL_Key:
      SSL_Key = value.AsString();
      return true;
    case prSSL_Cert:
      SSL_Cert = value.AsString();
      return true;
    default:
      // HTTP and proxy properties are tried first, then the base class. The result is false only
      // when neither knows the id.
      return SetHttpOptionProp(FHttpOptions, prop, value) || TKxConnectionParameters::SetProp(prop, value);
  }
}

// ---- TMyLocalConnectionPool -------------------------------------------------------------------

std::unique_ptr<TKxConnection> TMyLocalConnectionPool::CreateNewConnector(const TErrorProc& onError) {
  // The static_cast relies on every TMyLocalConnectionPool being built from
  // TMyConnectionParameters, which is what the manager's CreateKxConnectionPool passes in.
  const auto& p = static_cast<const TMyConnectionParameters&>(ConnectionParameters());
  auto c = std::make_unique<TMySQLConnection>();
  // Every setting is copied onto the connection before Connect, so the pooled connection opens
  // with exactly the pool's parameters.
  c->SetClock(Clock());
  c->SetProp(prDatabase, p.Database);
  c->SetProp(prConnectionTimeout, p.ConnectionTimeout);
  c->SetProp(prPort, p.Port);
  c->SetProp(prEmbedded, p.Embedded);
  c->SetProp(prDirect, p.Direct);
  c->SetProp(prCompress, p.Compress);
  c->SetProp(prUseUnicode, p.UseUnicode);
  c->SetProp(prCharset, p.Charset);
  c->SetProp(prProtocol, static_cast<std::int32_t>(p.Protocol));
  c->SetProp(prInteractive, p.Interactive);
  c->SetIOHandler(p.IOHandler);
  c->SetProp(prSSL_Cipher, p.SSL_Cipher);
  c->SetProp(prSSL_CA, p.SSL_CA);
  c->SetProp(prSSL_Key, p.SSL_Key);
  c->SetProp(prSSL_Cert, p.SSL_Cert);
  c->SetProp(prHttpUrl, p.FHttpOptions.Url());
  c->SetProp(prHttpUsername, p.FHttpOptions.Username());
  c->SetProp(prHttpPassword, p.FHttpOptions.Password());
  c->SetProp(prProxyHostname, p.FHttpOptions.ProxyOptions().Hostname());
  c->SetProp(prProxyPort, p.FHttpOptions.ProxyOptions().Port());
  c->SetProp(prProxyUsername, p.FHttpOptions.ProxyOptions().Username());
  c->SetProp(prProxyPassword, p.FHttpOptions.ProxyOptions().Password());
  c->SetProp(prEmbParams, p.FEmbParams.Text());
  // The hook is in place only around Connect, so connect errors reach this caller's handler.
  c->SetOnError(onError);
  c->SetUsername(p.Username);
  c->SetPassword(p.Password);
  c->SetServer(p.Server);
  c->Connect("");
  // The caller's error hook belongs to the caller of this connect only.
  c->SetOnError(nullptr);
  return c;
}

bool TMyLocalConnectionPool::PrepareForReuse(TKxConnection& connection) {
  // A connection of another type is refused (false) instead of being reset.
  auto* c = dynamic_cast<TMySQLConnection*>(&connection);
  if (!c) return false;
  // The pool parameters' ResetSession flag chooses between a full session reset and only a
  // rollback; the answer is read later in CompleteReuse.
  c->ResetSession(ConnectionParameters().ResetSession);
  return true;
}

bool TMyLocalConnectionPool::CompleteReuse(TKxConnection& connection) {
  auto* c = dynamic_cast<TMySQLConnection*>(&connection);
  if (!c) return false;
  // Finishes the reset that PrepareForReuse started, before the taker receives the connection.
  c->FinishResetSession();
  return true;
}

// ---- TMyConnectionPoolManager ------------------------------------------------------------------

TMyConnectionPoolManager::TMyConnectionPoolManager(TKxPoolSettings settings)
    : TKxConnectionPoolManager(settings) {
  // The validation thread runs from construction on; the destructor's Shutdown stops it.
  StartValidateThread();
}

TMyConnectionPoolManager::~TMyConnectionPoolManager() { Shutdown(); }

std::shared_ptr<TKxConnectionPool> TMyConnectionPoolManager::CreateKxConnectionPool(
    const TKxConnectionParameters& parameters, TKxPoolMessageProc report) {
  // Each distinct parameter set gets its own pool with the manager's settings, and the pool
  // reports through the same message proc.
  return std::make_shared<TMyLocalConnectionPool>(parameters, Settings(), std::move(report));
}

void TMyConnectionPoolManager::InternalCheckConnection(TKxConnection& connection) {
  auto* c = dynamic_cast<TMySQLConnection*>(&connection);
  // A connection of another type, or one with no client handle, is marked invalid.
  PMYSQL_CON h = c ? c->MySQL() : nullptr;
  if (!h) {
    connection.SetIsValid(false);
    return;
  }
  // Only the direct-API session is checked more deeply: a missing or closed session, or one
  // without a transport (vio), counts as lost. Other APIs with a handle keep their current
  // validity.
  if (c->MySQLAPI() == MyAPIDirect) {
    TMySqlSession* session = TMySQLAPIDirect::Session(h);
    if (!session || session->IsClosed() || !session->Net().vio())
      connection.SetIsValid(false);
  }
}

void TMyConnectionPoolManager::SetMonitorClassOnce(TDASQLMonitorClass& monitorClass) {
  // SetReportOnce keeps the first report target, so later monitor classes are ignored.
  SetReportOnce(PoolReportTo(monitorClass));
}

std::unique_ptr<TKxConnection> TMyConnectionPoolManager::GetConnection(const TKxConnectionParameters& parameters,
                                                                       TDASQLMonitorClass& monitorClass) {
  // Static: the call is served by the process-wide manager, not by any instance it might be called
  // through.
  TMyConnectionPoolManager& manager = ConnectionPoolManager();
  manager.SetMonitorClassOnce(monitorClass);
  // The explicit base qualification calls the inherited one-argument GetConnection rather than
  // this static overload.
  return manager.TKxConnectionPoolManager::GetConnection(parameters);
}

TMyConnectionPoolManager& ConnectionPoolManager() {
  std::lock_guard<std::mutex> lock(LockPoolManagerCreate);
  // Created with default TKxPoolSettings on first use, or again after ShutdownPoolManager has
  // cleared it.
  if (!GConnectionPoolManager) GConnectionPoolManager = std::make_unique<TMyConnectionPoolManager>();
  return *GConnectionPoolManager;
}

void ShutdownPoolManager() {
  std::unique_ptr<TMyConnectionPoolManager> manager;
  {
    std::lock_guard<std::mutex> lock(LockPoolManagerCreate);
    // Moving the manager out under the lock lets a concurrent ConnectionPoolManager call create a
    // fresh manager at once. Shutdown then runs without holding the lock, and the destructor at
    // scope end calls Shutdown again.
    manager = std::move(GConnectionPoolManager);
  }
  if (manager) manager->Shutdown();
}

}  // namespace lumo
