// The command-line conventions shared by the tools: long options as
// --name=value or --name value, short ones as -xvalue or -x value (flags may
// be grouped, a value ends the group), "--" ending the options. Parsing
// never exits: a usage error is an EUsageError, which main turns into exit
// status 2.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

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
  std::string_view Arg;  // the value's name in the help
  std::string_view Help;
};

using TApplyOption = std::function<void(const TOptionDef& def, const std::optional<std::string>& value)>;
using TOperand = std::function<void(const std::string& operand)>;

// Walks argv[1..argc-1]: `apply` for every option (an optional value left
// out is nullopt), `operand` for every other argument.
void ParseCommandLine(int argc, const char* const* argv, std::span<const TOptionDef> defs, const TApplyOption& apply,
                      const TOperand& operand);

// 0..65535, else EUsageError "invalid port number '<text>'".
int ParsePortNumber(const std::string& text);

// One line per option, its help text in a column of its own.
std::string OptionsHelp(std::span<const TOptionDef> defs);

}  // namespace lumo::tool
