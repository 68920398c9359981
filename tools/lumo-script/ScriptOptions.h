// The command line of lumo-script: the connection options every tool takes
// and those of the stock command-line client that a script run needs
// (database, delimiter, --force, batch output switches), and the files to
// run. Parsing never exits: it reports a usage error as EUsageError, which
// main turns into status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace lumo::tool {

struct TScriptOptions : TConnectionOptions {
  std::string Database;
  std::string Delimiter = ";";
  std::optional<std::string> Execute;  // -e: the statements to run
  bool Force = false;
  bool SkipColumnNames = false;
  bool Progress = false;
  bool Join = true;  // statements joined into multi-statement requests
  std::vector<std::string> Files;  // none: standard input
};

// Reads argv[1..argc-1]; raises EUsageError for an unknown option, a missing
// or malformed value.
TScriptOptions ParseScriptOptions(int argc, const char* const* argv);

// The text of --help.
std::string ScriptUsage();

}  // namespace lumo::tool
