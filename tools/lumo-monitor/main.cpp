// lumo-monitor: a receiver of the SQL monitor's events. LumoKit programs
// whose TLumoSQLMonitor has the moVeltra option send every event here;
// lumo-monitor prints one line (or one JSON object) per event. Exit status
// 0 when interrupted, 1 when it cannot listen, 2 on a usage error.
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <lumokit/core/LumoKitVersion.h>

#include "EventPrinter.h"
#include "MonitorListener.h"
#include "MonitorOptions.h"

namespace {

lumo::tool::TMonitorListener* GListener = nullptr;

extern "C" void OnStopSignal(int) {
  if (GListener) GListener->Stop();
}

std::size_t TerminalWidth() {
  if (!::isatty(STDOUT_FILENO)) return 0;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumo::tool;
  TMonitorToolOptions options;
  try {
    options = ParseMonitorOptions(argc, argv);
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "lumo-monitor: %s\nTry 'lumo-monitor --help' for more information.\n", e.what());
    return 2;
  }
  if (options.Help) {
    std::fputs(MonitorUsage().c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("lumo-monitor %s\n", std::string(lumo::LumoKitVersion()).c_str());
    return 0;
  }
  try {
    TMonitorListener listener(options.BindAddress, options.Port);
    GListener = &listener;
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "lumo-monitor: listening on %s:%d\n", options.BindAddress.c_str(), listener.Port());
    std::fflush(stderr);
    TEventPrinter printer(options.Json, options.Full || options.Json ? 0 : TerminalWidth());
    const int status = listener.Run(printer, stdout, stderr);
    GListener = nullptr;
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumo-monitor: %s\n", e.what());
    return 1;
  }
}
