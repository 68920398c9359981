// A front connection to the test server: the MySQL provider, the server's
// address and root account, the given database, no login prompt. The
// caller adds its specific options and connects.
#pragma once

#include <string>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>

#include "support/TestServer.h"

namespace lumo::test {

inline void SetUpTestConnection(TLumoConnection& c, const std::string& database) {
  RegisterMySQLProvider();
  c.SetProviderName("MySQL");
  c.SetServer(TestServer().host);
  c.SetPort(TestServer().port);
  c.SetUsername(TestServer().user);
  c.SetPassword(TestServer().password);
  c.SetDatabase(database);
  c.SetLoginPrompt(false);
}

}  // namespace lumo::test
