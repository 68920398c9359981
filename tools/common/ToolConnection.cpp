// A tool's connection from its options.
#include "ToolConnection.h"

#include <unistd.h>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>

namespace lumo::tool {

void SetUpConnection(TLumoConnection& c, const TConnectionOptions& o, const std::string& database) {
  RegisterMySQLProvider();
  c.SetProviderName("MySQL");
  c.SetLoginPrompt(false);
  std::string host = o.Host.empty() ? "localhost" : o.Host;
  // A socket path overrides any host: the server becomes "localhost,<path>" and the socket
  // protocol is used.
  if (!o.Socket.empty()) {
    host = "localhost," + o.Socket;
    c.SpecificOptions().Add("MySQL.Protocol=mpSocket");
  }
  c.SetServer(host);
  if (o.Port) c.SetPort(o.Port);
  const char* login = getlogin();
  // When no user is given, the login name of the controlling terminal is used, or "root" when
  // getlogin finds none.
  c.SetUsername(o.User.empty() ? std::string(login ? login : "root") : o.User);
  // An empty password from "--password=" is still set.
  if (o.Password) c.SetPassword(*o.Password);
  c.SetDatabase(database);
  c.SpecificOptions().Add("MySQL.Charset=" + o.CharacterSet);
  if (!o.SslCa.empty()) c.SpecificOptions().Add("MySQL.SSLCACert=" + o.SslCa);
}

}  // namespace lumo::tool
