// The command line of lumo-monitor: where to listen (--port, --bind-address)
// and how to print (--full, --json).
#pragma once

#include <string>

#include "CommandLine.h"

namespace lumo::tool {

struct TMonitorToolOptions {
  int Port = -1;  // -1: the monitor client's default port, or a free one when that needs privileges
  std::string BindAddress = "127.0.0.1";
  bool Full = false;
  bool Json = false;
  bool Help = false;
  bool Version = false;
};

// Reads argv[1..argc-1]; EUsageError for an unknown option, a malformed
// value or an operand.
TMonitorToolOptions ParseMonitorOptions(int argc, const char* const* argv);

// The text of --help.
std::string MonitorUsage();

}  // namespace lumo::tool
