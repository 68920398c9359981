// The command lines of the tools: one option table per tool read in the
// stock client tools' forms (--name=value, --name value, -xvalue, -x value,
// grouped short flags, "--" ending the options), the connection options
// that every tool takes, and the --help text. Parsing never exits: a usage
// error is an EUsageError, which a tool's main turns into status 2.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::tool {

class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TOptionKind { Flag, Value, OptionalValue };

struct TOptionDef {
  char Short;  // 0: none
  std::string_view Long;
  TOptionKind Kind;
  std::string_view Arg;
  std::string_view Help;
};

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

using TApplyOption = std::function<void(const TOptionDef& def, const std::optional<std::string>& value)>;
// Reads argv[1..argc-1] against `defs`: `apply` gets each option with its
// value, `positional` each other argument. Raises EUsageError for an
// unknown option, a missing value or a value given to a flag.
void ParseCommandLine(int argc, const char* const* argv, std::span<const TOptionDef> defs, const TApplyOption& apply,
                      const std::function<void(std::string)>& positional);

// A whole number in [low, high]; else EUsageError "invalid <what> '<text>'".
int ParseNumber(const std::string& text, int low, int high, const std::string& what);

// The option lines of --help for `defs`.
std::string OptionsHelp(std::span<const TOptionDef> defs);

// The password asked on the terminal without echo.
std::string AskPassword();

}  // namespace lumo::tool
