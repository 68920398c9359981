// The front connection of a tool, made from its connection options: host
// or local socket, port, account, database, character set and TLS CA, on
// the MySQL provider, without a login prompt.
#pragma once

#include <string>

#include "ToolOptions.h"

namespace lumo {
class TLumoConnection;
}

namespace lumo::tool {

// Sets up `c` from `o` for `database` (empty: none); does not connect.
void SetUpConnection(TLumoConnection& c, const TConnectionOptions& o, const std::string& database);

}  // namespace lumo::tool
