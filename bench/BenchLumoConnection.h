// The front connection of the front benchmarks: provider MySQL on the test
// server (from the LUMO_TEST_* variables), text as UTF-16, connected.
#pragma once

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>

#include "BenchSupport.h"

namespace lumo::bench {

// Sets the connection up without connecting.
inline void SetUpFront(TLumoConnection& conn, const Server& server) {
  RegisterMySQLProvider();
  conn.SetProviderName("MySQL");
  conn.SetServer(server.host);
  conn.SetPort(server.port);
  conn.SetUsername(server.user);
  conn.SetPassword(server.password);
  conn.SetDatabase(server.db);
  conn.SetLoginPrompt(false);
  conn.SpecificOptions().Add("MySQL.UseUnicode=True");
}

inline void ConnectFront(TLumoConnection& conn, const Server& server) {
  SetUpFront(conn, server);
  conn.Connect();
}

}  // namespace lumo::bench
