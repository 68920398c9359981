// The MySQL connection pool: TMyConnectionParameters adds the MySQL
// settings that make two connections interchangeable, TMyLocalConnectionPool
// makes connected TMySQLConnection objects and makes returned ones fit for
// the next user, and TMyConnectionPoolManager is the process-wide manager,
// made on first use and ended by ShutdownPoolManager().
//
// Decisions:
// - The manager's pool messages go to the SQL monitor class of its first
//   caller (TDASQLMonitorClass::PoolMessage, with the pool's object).
// - ShutdownPoolManager() must be called by the program before it exits
//   (the desktop client does so); it stops the validation thread and
//   closes every idle connection. A later pooled connect makes a new
//   manager.
// - A returned connection is reset (or, with ResetSession off, only rolled
//   back) before anyone else can take it. The reset is sent by the
//   returning thread without waiting for the answer; the answer is read
//   (and the connection's database and character set applied again) when
//   the connection is next taken, so a return costs no round trip. A
//   failed reset discards the connection, and the taker gets a fresh one.
// - The manager's InternalCheckConnection marks a returning connection
//   invalid when its server connection is already lost (no transport
//   left), so it is destroyed without a reset being tried on it.
#pragma once

#include <memory>
#include <string>

#include <lumokit/access/KxConnectionPool.h>
#include <lumokit/core/StringList.h>
#include <lumokit/mysql/provider/MyClasses.h>

namespace lumo {

class TDASQLMonitorClass;

class TMyConnectionParameters : public TKxConnectionParameters {
 public:
  std::unique_ptr<TKxConnectionParameters> Clone() const override;
  void AssignTo(TKxConnectionParameters& dest) const override;
  std::string ConnectParamsToString() const override;
  bool Equals(const TKxConnectionParameters* other) const override;
  bool SetProp(int prop, const Variant& value) override;

  TStringList FEmbParams;
  std::string Database;
  std::int32_t Port = 0;
  std::int32_t ConnectionTimeout = 15;
  bool Compress = false;
  bool UseUnicode = false;
  std::string Charset;
  TMyProtocol Protocol = mpDefault;
  bool Embedded = false;
  bool Direct = true;
  bool Interactive = false;
  std::string SSL_Cipher;
  std::string SSL_CA;
  std::string SSL_Key;
  std::string SSL_Cert;
};

class TMyLocalConnectionPool : public TKxLocalConnectionPool {
 public:
  using TKxLocalConnectionPool::TKxLocalConnectionPool;
  std::string ClassName() const override { return "TMyLocalConnectionPool"; }

 protected:
  std::unique_ptr<TKxConnection> CreateNewConnector(const TErrorProc& onError) override;
  bool PrepareForReuse(TKxConnection& connection) override;
  bool CompleteReuse(TKxConnection& connection) override;
};

class TMyConnectionPoolManager : public TKxConnectionPoolManager {
 public:
  explicit TMyConnectionPoolManager(TKxPoolSettings settings = {});
  ~TMyConnectionPoolManager() override;

  using TKxConnectionPoolManager::GetConnection;
  std::string ClassName() const override { return "TMyConnectionPoolManager"; }
  // A connection from the process-wide manager (made on first use; the
  // monitor class of the first call hears the pool messages).
  static std::unique_ptr<TKxConnection> GetConnection(const TKxConnectionParameters& parameters,
                                                      TDASQLMonitorClass& monitorClass);
  // Reports to `monitorClass` unless a report target is set already.
  void SetMonitorClassOnce(TDASQLMonitorClass& monitorClass);

 protected:
  std::shared_ptr<TKxConnectionPool> CreateKxConnectionPool(const TKxConnectionParameters& parameters,
                                                            TKxPoolMessageProc report) override;
  void InternalCheckConnection(TKxConnection& connection) override;
};

// The process-wide manager, made on first use.
TMyConnectionPoolManager& ConnectionPoolManager();
// Stops the process-wide manager's thread and closes its idle connections;
// call it before the program exits. Does nothing when there is none.
void ShutdownPoolManager();

}  // namespace lumo
