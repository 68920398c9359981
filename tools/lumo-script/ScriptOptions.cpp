// Parsing of lumo-script's command line: long options as --name=value or
// --name value, short ones as -xvalue or -x value, -p only with an attached
// value (alone it asks for the password).
#include "ScriptOptions.h"

#include <charconv>
#include <string_view>

namespace lumo::tool {

namespace {

enum class TKind { Flag, Value, OptionalValue };

struct TOptionDef {
  char Short;
  std::string_view Long;
  TKind Kind;
  std::string_view Arg;
  std::string_view Help;
};

constexpr TOptionDef Options[] = {
    {'?', "help", TKind::Flag, "", "Display this help and exit."},
    {'h', "host", TKind::Value, "name", "Connect to host."},
    {'P', "port", TKind::Value, "#", "Port number to use for connection."},
    {'u', "user", TKind::Value, "name", "User for login."},
    {'p', "password", TKind::OptionalValue, "password",
     "Password to use when connecting to server. If password is not given it's asked from the tty."},
    {'D', "database", TKind::Value, "name", "Database to use."},
    {'S', "socket", TKind::Value, "name", "The socket file to use for connection."},
    {0, "ssl-ca", TKind::Value, "name", "CA file in PEM format (check the server's certificate; implies TLS)."},
    {0, "default-character-set", TKind::Value, "name", "Set the default character set (default utf8mb4)."},
    {0, "delimiter", TKind::Value, "str", "Delimiter to be used (default ;)."},
    {'e', "execute", TKind::Value, "statement", "Execute statement(s) instead of reading files or standard input."},
    {'f', "force", TKind::Flag, "", "Continue even if we get an SQL error (the exit status is still 1)."},
    {'N', "skip-column-names", TKind::Flag, "", "Don't write column names in results."},
    {'B', "batch", TKind::Flag, "", "Print results with a tab as separator, each row on a new line (always on)."},
    {0, "progress", TKind::Flag, "",
     "Show bytes read, statements run and their rate on standard error (only on a terminal)."},
    {0, "skip-join", TKind::Flag, "",
     "Send every statement in a request of its own instead of joining them into multi-statement requests."},
    {'V', "version", TKind::Flag, "", "Output version information and exit."},
};

const TOptionDef* FindLong(std::string_view name) {
  for (const TOptionDef& o : Options)
    if (o.Long == name) return &o;
  return nullptr;
}

const TOptionDef* FindShort(char c) {
  for (const TOptionDef& o : Options)
    if (o.Short && o.Short == c) return &o;
  return nullptr;
}

int ParsePort(const std::string& text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || p != end || port < 0 || port > 65535)
    throw EUsageError("invalid port number '" + text + "'");
  return port;
}

void Apply(TScriptOptions& o, const TOptionDef& def, const std::optional<std::string>& value) {
  const std::string_view n = def.Long;
  if (n == "help") o.Help = true;
  else if (n == "host") o.Host = *value;
  else if (n == "port") o.Port = ParsePort(*value);
  else if (n == "user") o.User = *value;
  else if (n == "password") {
    o.Password = value;
    o.PromptPassword = !value;
  } else if (n == "database") o.Database = *value;
  else if (n == "socket") o.Socket = *value;
  else if (n == "ssl-ca") o.SslCa = *value;
  else if (n == "default-character-set") o.CharacterSet = *value;
  else if (n == "delimiter") {
    if (value->empty()) throw EUsageError("the delimiter must not be empty");
    o.Delimiter = *value;
  } else if (n == "execute") o.Execute = *value;
  else if (n == "force") o.Force = true;
  else if (n == "skip-column-names") o.SkipColumnNames = true;
  else if (n == "batch") {
  } else if (n == "progress") o.Progress = true;
  else if (n == "skip-join") o.Join = false;
  else if (n == "version") o.Version = true;
}

}  // namespace

TScriptOptions ParseScriptOptions(int argc, const char* const* argv) {
  TScriptOptions o;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      o.Files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionDef* def = FindLong(name);
      if (!def) throw EUsageError("unknown option '--" + name + "'");
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        if (def->Kind == TKind::Flag) throw EUsageError("option '--" + name + "' takes no value");
        value = arg.substr(eq + 1);
      } else if (def->Kind == TKind::Value) {
        if (i + 1 >= argc) throw EUsageError("option '--" + name + "' requires a value");
        value = argv[++i];
      }
      Apply(o, *def, value);
      continue;
    }
    // Short options; flags may be grouped (-fN), a value ends the group.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const TOptionDef* def = FindShort(arg[k]);
      if (!def) throw EUsageError(std::string("unknown option '-") + arg[k] + "'");
      if (def->Kind == TKind::Flag) {
        Apply(o, *def, std::nullopt);
        continue;
      }
      std::optional<std::string> value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (def->Kind == TKind::Value) {
        if (i + 1 >= argc) throw EUsageError(std::string("option '-") + arg[k] + "' requires a value");
        value = argv[++i];
      }
      Apply(o, *def, value);
      break;
    }
  }
  return o;
}

std::string ScriptUsage() {
  std::string out =
      "Usage: lumo-script [OPTIONS] [FILE]...\n"
      "Runs the SQL scripts FILE... (standard input when none is given) on a MySQL or\n"
      "MariaDB server. Rows of statements that return rows are written to standard\n"
      "output tab-separated, as the stock client's batch mode writes them.\n"
      "Exit status: 0 when every statement ran, 1 when one failed, 2 on a usage error.\n\n";
  for (const TOptionDef& o : Options) {
    std::string left = o.Short ? std::string("  -") + o.Short + ", " : std::string("      ");
    left += "--" + std::string(o.Long);
    if (o.Kind == TKind::Value) left += "=" + std::string(o.Arg);
    if (o.Kind == TKind::OptionalValue) left += "[=" + std::string(o.Arg) + "]";
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    out += left + std::string(o.Help) + "\n";
  }
  return out;
}

}  // namespace lumo::tool
