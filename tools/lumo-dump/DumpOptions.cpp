// Parsing of lumo-dump's command line.
#include "DumpOptions.h"

#include <vector>

namespace lumo::tool {

namespace {

// The options lumo-dump adds to the connection ones. ParseDumpOptions matches each entry by its
// long name, so the short letter only decides which entry the parser reports. The flag pairs
// add-drop-table/skip-add-drop-table and extended-insert/skip-extended-insert write the same
// field, so whichever of a pair is reported last decides it.
constexpr TOptionDef DumpDefs[] = {
    {'d', "no-data", TOptionKind::Flag, "", "No row information."},
    {'t', "no-create-info", TOptionKind::Flag, "", "Don't write CREATE TABLE and CREATE VIEW statements."},
    {0, "add-drop-table", TOptionKind::Flag, "", "Add a DROP TABLE (or DROP VIEW) before each CREATE (default on)."},
    {0, "skip-add-drop-table", TOptionKind::Flag, "", "Don't add DROP statements."},
    {'e', "extended-insert", TOptionKind::Flag, "",
     "Write multi-row INSERT statements of up to --net-buffer-length bytes (default on)."},
    {0, "skip-extended-insert", TOptionKind::Flag, "", "Write one INSERT statement per row."},
    {0, "net-buffer-length", TOptionKind::Value, "#",
     "The size limit of a multi-row INSERT statement in bytes (default 1046528)."},
    {0, "hex-blob", TOptionKind::Flag, "", "Write binary strings and BLOB values in hexadecimal notation."},
    {0, "insert-ignore", TOptionKind::Flag, "", "Write INSERT IGNORE rather than INSERT statements."},
    {0, "replace", TOptionKind::Flag, "", "Write REPLACE rather than INSERT statements."},
    {0, "add-locks", TOptionKind::Flag, "", "Surround each table's rows with LOCK TABLES and UNLOCK TABLES."},
    {'K', "disable-keys", TOptionKind::Flag, "",
     "Surround each table's rows with ALTER TABLE ... DISABLE KEYS and ENABLE KEYS."},
    {'c', "complete-insert", TOptionKind::Flag, "", "Write INSERT statements with the column names."},
    {'w', "where", TOptionKind::Value, "name", "Dump only the rows selected by the given WHERE condition."},
    {'r', "result-file", TOptionKind::Value, "name",
     "Write the dump to this file (replaced only when the dump is complete) instead of standard output."},
    {0, "skip-comments", TOptionKind::Flag, "", "Don't write the header and section comments."},
    {'R', "routines", TOptionKind::Flag, "", "Dump stored functions and procedures."},
    {0, "triggers", TOptionKind::Flag, "", "Dump the triggers of each dumped table."},
    {'E', "events", TOptionKind::Flag, "", "Dump the events of the database."},
    {0, "single-transaction", TOptionKind::Flag, "",
     "Dump all tables in one consistent snapshot (REPEATABLE READ and START TRANSACTION WITH CONSISTENT SNAPSHOT)."},
    {0, "progress", TOptionKind::Flag, "", "Show per-table progress on standard error (only on a terminal)."},
};

// Connection definitions come first, then DumpDefs. The same list feeds both the parser and the
// --help text. A new DumpDefs entry is therefore accepted and listed at once, but it does nothing
// until the callback in ParseDumpOptions gets a branch for its long name.
std::vector<TOptionDef> AllDefs() {
  std::vector<TOptionDef> all(ConnectionOptionDefs().begin(), ConnectionOptionDefs().end());
  all.insert(all.end(), std::begin(DumpDefs), std::end(DumpDefs));
  return all;
}

}  // namespace

// Each reported option sets its field through the callback, and each positional name is collected
// in order. The cross-option checks run only after the whole command line is read.
TDumpOptions ParseDumpOptions(int argc, const char* const* argv) {
  TDumpOptions o;
  std::vector<std::string> names;
  ParseCommandLine(
      argc, argv, AllDefs(),
      [&](const TOptionDef& def, const std::optional<std::string>& value) {
        // ApplyConnectionOption returns true when it consumed the option, so the chain below sees
        // only dump options. A name the chain does not list is silently ignored.
        if (ApplyConnectionOption(o, def, value)) return;
        const std::string_view n = def.Long;
        // Only the Value options (net-buffer-length, where, result-file) read *value.
        // net-buffer-length must lie in [1024, 1 << 30], so "--net-buffer-length=512" raises the
        // usage error "invalid buffer length '512'".
        if (n == "no-data") o.NoData = true;
        else if (n == "no-create-info") o.NoCreateInfo = true;
        else if (n == "add-drop-table") o.AddDropTable = true;
        else if (n == "skip-add-drop-table") o.AddDropTable = false;
        else if (n == "extended-insert") o.ExtendedInsert = true;
        else if (n == "skip-extended-insert") o.ExtendedInsert = false;
        else if (n == "net-buffer-length") o.NetBufferLength = ParseNumber(*value, 1024, 1 << 30, "buffer length");
        else if (n == "hex-blob") o.HexBlob = true;
        else if (n == "insert-ignore") o.InsertIgnore = true;
        else if (n == "replace") o.Replace = true;
        else if (n == "add-locks") o.AddLocks = true;
        else if (n == "disable-keys") o.DisableKeys = true;
        else if (n == "complete-insert") o.CompleteInsert = true;
        else if (n == "where") o.Where = *value;
        else if (n == "result-file") o.ResultFile = *value;
        else if (n == "skip-comments") o.Comments = false;
        else if (n == "routines") o.Routines = true;
        else if (n == "triggers") o.Triggers = true;
        else if (n == "events") o.Events = true;
        else if (n == "single-transaction") o.SingleTransaction = true;
        else if (n == "progress") o.Progress = true;
      },
      [&](std::string name) { names.push_back(std::move(name)); });
  // --help and --version skip the database checks, so "lumo-dump --help" succeeds with no database
  // given.
  if (o.Help || o.Version) return o;
  if (names.empty()) throw EUsageError("no database given");
  // Configure would give --replace precedence, but both together are refused here as a usage
  // error.
  if (o.InsertIgnore && o.Replace) throw EUsageError("--insert-ignore and --replace exclude each other");
  // The first name is the database and the rest are tables. For example, "lumo-dump shop orders
  // items" gives Database "shop" and Tables {"orders", "items"}.
  o.Database = names.front();
  o.Tables.assign(names.begin() + 1, names.end());
  return o;
}

// The fixed usage text is followed by OptionsHelp over AllDefs, so the connection options are
// listed before the dump's own.
std::string DumpUsage() {
  return "Usage: lumo-dump [OPTIONS] DATABASE [TABLE]...\n"
         "Writes the tables TABLE... of DATABASE (every table and view when none is given)\n"
         "as an SQL script that lumo-script or the stock client runs to restore them.\n"
         "Exit status: 0 when the dump is complete, 1 when it failed (a --result-file is\n"
         "then left as it was), 2 on a usage error.\n\n" +
         OptionsHelp(AllDefs());
}

}  // namespace lumo::tool
