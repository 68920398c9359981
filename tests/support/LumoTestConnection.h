// A front connection set up for the test server: provider MySQL, the
// server's address and root account from the LUMO_TEST_* variables, no
// login prompt (the caller connects, and names a database when it needs
// one).
#pragma once

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include "support/TestServer.h"

namespace lumo::test {

inline void UseTestServer(TLumoConnection& conn) {
  RegisterMySQLProvider();
  conn.SetProviderName("MySQL");
  conn.SetServer(TestServer().host);
  conn.SetPort(TestServer().port);
  conn.SetUsername(TestServer().user);
  conn.SetPassword(TestServer().password);
  conn.SetLoginPrompt(false);
}

}  // namespace lumo::test
