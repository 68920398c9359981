// The command line of lumo-dump: the connection options every tool takes,
// the options of the stock dump tool for what the dump offers (structure,
// data, drops, verbs, multi-row statements, hexadecimal binary values,
// locks, key switching, column lists, a row condition, the result file) and
// beyond them routines, triggers, events and a consistent snapshot; then
// the database and the tables. Parsing never exits: a usage error is an
// EUsageError (also for a missing database), which main turns into status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ToolOptions.h"

namespace lumo::tool {

struct TDumpOptions : TConnectionOptions {
  std::string Database;
  std::vector<std::string> Tables;  // none: every table and view
  bool NoData = false;
  bool NoCreateInfo = false;
  bool AddDropTable = true;
  bool ExtendedInsert = true;
  bool HexBlob = false;
  bool InsertIgnore = false;
  bool Replace = false;
  bool AddLocks = false;
  bool DisableKeys = false;
  bool CompleteInsert = false;
  bool Comments = true;
  std::string Where;
  std::string ResultFile;  // empty: standard output
  int NetBufferLength = 1046528;  // the multi-row statement limit, as the stock tool's
  bool Routines = false;
  bool Triggers = false;
  bool Events = false;
  bool SingleTransaction = false;
  bool Progress = false;
};

TDumpOptions ParseDumpOptions(int argc, const char* const* argv);

// The text of --help.
std::string DumpUsage();

}  // namespace lumo::tool
