/*
 * Parses argv against a table of option definitions: each argument is classed as an operand, the
 * "--" end marker, a long option or a group of short options. The matching definition and its
 * value go to the caller's apply callback in argument order, and the first bad argument throws
 * EUsageError before later ones are looked at. ParsePortNumber checks a port's text, and
 * OptionsHelp lays the same table out as aligned help lines.
 */
#include "CommandLine.h"

#include <charconv>

namespace lumo::tool {

namespace {

// The first match wins, so a duplicate long name hides any later entry with that name.
const TOptionDef* FindLong(std::span<const TOptionDef> defs, std::string_view name) {
  for (const TOptionDef& o : defs)
    if (o.Long == name) return &o;
  return nullptr;
}

// Entries with Short 0 have no short form and are never matched.
const TOptionDef* FindShort(std::span<const TOptionDef> defs, char c) {
  for (const TOptionDef& o : defs)
    if (o.Short && o.Short == c) return &o;
  return nullptr;
}

}  // namespace

void ParseCommandLine(int argc, const char* const* argv, std::span<const TOptionDef> defs, const TApplyOption& apply,
                      const TOperand& operand) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are operands, and so is every argument after "--".
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      operand(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      // For "--port=3306", eq is 6, so name is "port" and value is "3306". "--password=" gives an
      // empty value, not nullopt.
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionDef* def = FindLong(defs, name);
      if (!def) throw EUsageError("unknown option '--" + name + "'");
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        if (def->Kind == TOptionKind::Flag) throw EUsageError("option '--" + name + "' takes no value");
        value = arg.substr(eq + 1);
      } else if (def->Kind == TOptionKind::Value) {
        if (i + 1 >= argc) throw EUsageError("option '--" + name + "' requires a value");
        value = argv[++i];
      }
      apply(*def, value);
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const TOptionDef* def = FindShort(defs, arg[k]);
      if (!def) throw EUsageError(std::string("unknown option '-") + arg[k] + "'");
      if (def->Kind == TOptionKind::Flag) {
        apply(*def, std::nullopt);
        continue;
      }
      std::optional<std::string> value;
      // "-uroot" yields "root". "-?p" applies the help flag, then applies p with nullopt because
      // nothing follows it. The break ends the group once an option has taken or passed on a
      // value.
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (def->Kind == TOptionKind::Value) {
        if (i + 1 >= argc) throw EUsageError(std::string("option '-") + arg[k] + "' requires a value");
        value = argv[++i];
      }
      apply(*def, value);
      break;
    }
  }
}

int ParsePortNumber(const std::string& text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  // from_chars rejects an empty text, a leading "+" and leading space, and p != end rejects
  // trailing characters, as in "3306x".
  if (ec != std::errc() || p != end || port < 0 || port > 65535)
    throw EUsageError("invalid port number '" + text + "'");
  return port;
}

std::string OptionsHelp(std::span<const TOptionDef> defs) {
  std::string out;
  for (const TOptionDef& o : defs) {
    std::string left = o.Short ? std::string("  -") + o.Short + ", " : std::string("      ");
    left += "--" + std::string(o.Long);
    if (o.Kind == TOptionKind::Value) left += "=" + std::string(o.Arg);
    if (o.Kind == TOptionKind::OptionalValue) left += "[=" + std::string(o.Arg) + "]";
    // "--default-character-set=name" with its six-character lead is exactly 34 characters long. It
    // therefore gets no padding, and its help starts on the next line, indented by 34.
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    out += left + std::string(o.Help) + "\n";
  }
  return out;
}

}  // namespace lumo::tool
