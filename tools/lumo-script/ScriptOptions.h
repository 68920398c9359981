// The command line of lumo-script: the options of the stock command-line
// client that a script run needs (connection, TLS, character set, delimiter,
// --force, batch output switches) and the files to run. Parsing never exits:
// it reports a usage error as EUsageError, which main turns into status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace lumo::tool {

struct TScriptOptions {
  std::string Host;  // empty: localhost
  int Port = 0;      // 0: the default port
  std::string User;
  std::optional<std::string> Password;  // unset: none given
  bool PromptPassword = false;          // -p / --password without a value
  std::string Database;
  std::string Socket;
  std::string SslCa;
  std::string CharacterSet = "utf8mb4";
  std::string Delimiter = ";";
  std::optional<std::string> Execute;  // -e: the statements to run
  bool Force = false;
  bool SkipColumnNames = false;
  bool Progress = false;
  bool Join = true;  // statements joined into multi-statement requests
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Files;  // none: standard input
};

// Reads argv[1..argc-1]; raises EUsageError for an unknown option, a missing
// or malformed value.
TScriptOptions ParseScriptOptions(int argc, const char* const* argv);

// The text of --help.
std::string ScriptUsage();

}  // namespace lumo::tool
