// Parsing of lumo-script's command line (the tools' shared conventions,
// CommandLine.h); -p takes only an attached value (alone it asks for the
// password).
#include "ScriptOptions.h"

namespace lumo::tool {

namespace {

using enum TOptionKind;

constexpr TOptionDef Options[] = {
    {'?', "help", Flag, "", "Display this help and exit."},
    {'h', "host", Value, "name", "Connect to host."},
    {'P', "port", Value, "#", "Port number to use for connection."},
    {'u', "user", Value, "name", "User for login."},
    {'p', "password", OptionalValue, "password",
     "Password to use when connecting to server. If password is not given it's asked from the tty."},
    {'D', "database", Value, "name", "Database to use."},
    {'S', "socket", Value, "name", "The socket file to use for connection."},
    {0, "ssl-ca", Value, "name", "CA file in PEM format (check the server's certificate; implies TLS)."},
    {0, "default-character-set", Value, "name", "Set the default character set (default utf8mb4)."},
    {0, "delimiter", Value, "str", "Delimiter to be used (default ;)."},
    {'e', "execute", Value, "statement", "Execute statement(s) instead of reading files or standard input."},
    {'f', "force", Flag, "", "Continue even if we get an SQL error (the exit status is still 1)."},
    {'N', "skip-column-names", Flag, "", "Don't write column names in results."},
    {'B', "batch", Flag, "", "Print results with a tab as separator, each row on a new line (always on)."},
    {0, "progress", Flag, "",
     "Show bytes read, statements run and their rate on standard error (only on a terminal)."},
    {0, "skip-join", Flag, "",
     "Send every statement in a request of its own instead of joining them into multi-statement requests."},
    {'V', "version", Flag, "", "Output version information and exit."},
};

void Apply(TScriptOptions& o, const TOptionDef& def, const std::optional<std::string>& value) {
  const std::string_view n = def.Long;
  if (n == "help") o.Help = true;
  else if (n == "host") o.Host = *value;
  else if (n == "port") o.Port = ParsePortNumber(*value);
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
  ParseCommandLine(
      argc, argv, Options, [&o](const TOptionDef& def, const std::optional<std::string>& value) { Apply(o, def, value); },
      [&o](const std::string& file) { o.Files.push_back(file); });
  return o;
}

std::string ScriptUsage() {
  std::string out =
      "Usage: lumo-script [OPTIONS] [FILE]...\n"
      "Runs the SQL scripts FILE... (standard input when none is given) on a MySQL or\n"
      "MariaDB server. Rows of statements that return rows are written to standard\n"
      "output tab-separated, as the stock client's batch mode writes them.\n"
      "Exit status: 0 when every statement ran, 1 when one failed, 2 on a usage error.\n\n";
  out += OptionsHelp(Options);
  return out;
}

}  // namespace lumo::tool
