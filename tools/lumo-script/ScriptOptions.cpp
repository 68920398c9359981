// Parsing of lumo-script's command line: the shared connection options and
// the script run's own.
#include "ScriptOptions.h"

#include <vector>

namespace lumo::tool {

namespace {

// lumo-script's own options. They come after the shared connection options in both parsing and the
// help text.
constexpr TOptionDef ScriptDefs[] = {
    {'D', "database", TOptionKind::Value, "name", "Database to use."},
    {0, "delimiter", TOptionKind::Value, "str", "Delimiter to be used (default ;)."},
    {'e', "execute", TOptionKind::Value, "statement", "Execute statement(s) instead of reading files or standard input."},
    {'f', "force", TOptionKind::Flag, "", "Continue even if we get an SQL error (the exit status is still 1)."},
    {'N', "skip-column-names", TOptionKind::Flag, "", "Don't write column names in results."},
    {'B', "batch", TOptionKind::Flag, "", "Print results with a tab as separator, each row on a new line (always on)."},
    {0, "progress", TOptionKind::Flag, "",
     "Show bytes read, statements run and their rate on standard error (only on a terminal)."},
    {0, "skip-join", TOptionKind::Flag, "",
     "Send every statement in a request of its own instead of joining them into multi-statement requests."},
};

// Builds a fresh list on each call. ParseScriptOptions and ScriptUsage both use it, so they see
// the same options in the same order, with the connection options first.
std::vector<TOptionDef> AllDefs() {
  std::vector<TOptionDef> all(ConnectionOptionDefs().begin(), ConnectionOptionDefs().end());
  all.insert(all.end(), std::begin(ScriptDefs), std::end(ScriptDefs));
  return all;
}

}  // namespace

TScriptOptions ParseScriptOptions(int argc, const char* const* argv) {
  TScriptOptions o;
  ParseCommandLine(
      argc, argv, AllDefs(),
      [&](const TOptionDef& def, const std::optional<std::string>& value) {
        // When this returns true, the option was one of the shared connection options and none of
        // the names below are checked.
        if (ApplyConnectionOption(o, def, value)) return;
        const std::string_view n = def.Long;
        if (n == "database") o.Database = *value;
        else if (n == "delimiter") {
          // An empty delimiter is rejected here as a usage error rather than being passed to the
          // splitter.
          if (value->empty()) throw EUsageError("the delimiter must not be empty");
          o.Delimiter = *value;
        } else if (n == "execute") o.Execute = *value;
        else if (n == "force") o.Force = true;
        else if (n == "skip-column-names") o.SkipColumnNames = true;
        else if (n == "progress") o.Progress = true;
        else if (n == "skip-join") o.Join = false;
      },
      [&](std::string file) { o.Files.push_back(std::move(file)); });
  return o;
}

std::string ScriptUsage() {
  return "Usage: lumo-script [OPTIONS] [FILE]...\n"
         "Runs the SQL scripts FILE... (standard input when none is given) on a MySQL or\n"
         "MariaDB server. Rows of statements that return rows are written to standard\n"
         "output tab-separated, as the stock client's batch mode writes them.\n"
         "Exit status: 0 when every statement ran, 1 when one failed, 2 on a usage error.\n\n" +
         OptionsHelp(AllDefs());
}

}  // namespace lumo::tool
