// The connection options that every tool takes (read with the shared
// command-line conventions of CommandLine.h), bounded numbers and the
// password prompt. A usage error is an EUsageError, which a tool's main
// turns into status 2.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "CommandLine.h"

namespace lumo::tool {

// Where and how to connect (the options every tool shares).
struct TConnectionOptions {
  std::string Host;  // empty: localhost
  int Port = 0;      // 0: the default port
  std::string User;
  std::optional<std::string> Password;  // unset: none given
  bool PromptPassword = false;          // -p / --password without a value
  std::string Socket;
  std::string SslCa;
  std::string CharacterSet = "utf8mb4";
  bool Help = false;
  bool Version = false;
};

// --help, --host, --port, --user, --password, --socket, --ssl-ca,
// --default-character-set and --version.
std::span<const TOptionDef> ConnectionOptionDefs();
// Applies one of those; false when `def` is not a connection option.
bool ApplyConnectionOption(TConnectionOptions& o, const TOptionDef& def, const std::optional<std::string>& value);

// A whole number in [low, high]; else EUsageError "invalid <what> '<text>'".
int ParseNumber(const std::string& text, int low, int high, const std::string& what);

// The password asked on the terminal without echo.
std::string AskPassword();

}  // namespace lumo::tool
