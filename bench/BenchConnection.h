// The connection component of the data-set benchmarks: the MySQL provider
// over the wire client, with the test server's port, database and UTF-8;
// and a plain provider connection to the test server.
#pragma once

#include <memory>

#include <lumokit/components/DBAccess.h>
#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include "BenchSupport.h"

namespace lumo::bench {

class BenchConnection : public TCustomDAConnection {
 public:
  explicit BenchConnection(const bench::Server& s) : FTarget(s) {
    SetLoginPrompt(false);
    SetServer(s.host);
    SetUsername(s.user);
    SetPassword(s.password);
  }
  TClassRef<TKxConnection> GetIConnectionClass() override { return ClassOf<TKxConnection, TMySQLConnection>(); }
  TClassRef<TKxCommand> GetICommandClass() override { return ClassOf<TKxCommand, TMySQLCommand>(); }
  TClassRef<TKxRecordSet> GetIRecordSetClass() override { return ClassOf<TKxRecordSet, TMySQLRecordset>(); }

 protected:
  void CreateIConnection() override {
    if (IConnection()) return;
    TCustomDAConnection::CreateIConnection();
    IConnection()->SetProp(prPort, FTarget.port);
    IConnection()->SetProp(prDatabase, FTarget.db);
    IConnection()->SetProp(prConnectionTimeout, 600);
    IConnection()->SetProp(prUseUnicode, true);
  }

 private:
  bench::Server FTarget;
};

// A provider connection to the server's database (a time-out of 600 s, also
// for the set-up statements).
inline std::unique_ptr<TMySQLConnection> MySQLConnect(const Server& s) {
  auto c = std::make_unique<TMySQLConnection>();
  c->SetServer(s.host);
  c->SetProp(prPort, s.port);
  c->SetUsername(s.user);
  c->SetPassword(s.password);
  c->SetProp(prDatabase, s.db);
  c->SetProp(prConnectionTimeout, 600);
  c->Connect("");
  return c;
}

}  // namespace lumo::bench
