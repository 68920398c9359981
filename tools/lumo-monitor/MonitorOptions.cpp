/*
 * Defines lumo-monitor's option table and maps each parsed option onto a TMonitorToolOptions by
 * its long name. The same table drives both ParseCommandLine and the --help text. An option added
 * to the table therefore appears in the usage text, but it only takes effect once the callback
 * handles its name.
 */
#include "MonitorOptions.h"

namespace lumo::tool {

namespace {

using enum TOptionKind;

// A short letter of 0 means the option has only its long form. Value options take an argument;
// Flag options take none.
constexpr TOptionDef Options[] = {
    {'?', "help", Flag, "", "Display this help and exit."},
    {'P', "port", Value, "#",
     "Port to listen on (default 1000, or a free port when that one needs privileges; 0: a free port)."},
    {0, "bind-address", Value, "addr", "Address to listen on (default 127.0.0.1)."},
    {0, "full", Flag, "", "Print whole statements instead of cutting them to the terminal's width."},
    {0, "json", Flag, "", "Print one JSON object per event, with OpenTelemetry database attribute names."},
    {'V', "version", Flag, "", "Output version information and exit."},
};

}  // namespace

TMonitorToolOptions ParseMonitorOptions(int argc, const char* const* argv) {
  TMonitorToolOptions o;
  ParseCommandLine(
      argc, argv, Options,
      [&o](const TOptionDef& def, const std::optional<std::string>& value) {
        const std::string_view n = def.Long;
        // The value is dereferenced only for the options declared Value in the table.
        if (n == "help") o.Help = true;
        else if (n == "port") o.Port = ParsePortNumber(*value);
        else if (n == "bind-address") o.BindAddress = *value;
        else if (n == "full") o.Full = true;
        else if (n == "json") o.Json = true;
        else if (n == "version") o.Version = true;
      },
      [](const std::string& operand) { throw EUsageError("unexpected argument '" + operand + "'"); });
  return o;
}

std::string MonitorUsage() {
  return "Usage: lumo-monitor [OPTIONS]\n"
         "Receives what the SQL monitors of LumoKit programs send (TLumoSQLMonitor with the\n"
         "moVeltra option) and prints every event as it ends: time, duration, process,\n"
         "object, kind, statement, rows and error. Runs until interrupted.\n"
         "Exit status: 0 when interrupted, 1 when it cannot listen, 2 on a usage error.\n\n" +
         OptionsHelp(Options);
}

}  // namespace lumo::tool
