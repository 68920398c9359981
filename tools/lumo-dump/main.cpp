// lumo-dump: writes tables and views of a MySQL or MariaDB database as an
// SQL script. Exit status 0 when the dump is complete, 1 when it failed, 2
// on a usage error; --help lists the options.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <lumokit/core/LumoKitVersion.h>

#include "DumpOptions.h"
#include "DumpRunner.h"

int main(int argc, char** argv) {
  using namespace lumo::tool;
  TDumpOptions options;
  try {
    options = ParseDumpOptions(argc, argv);
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "lumo-dump: %s\nTry 'lumo-dump --help' for more information.\n", e.what());
    return 2;
  }
  if (options.Help) {
    std::fputs(DumpUsage().c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("lumo-dump %s\n", std::string(lumo::LumoKitVersion()).c_str());
    return 0;
  }
  if (options.PromptPassword) options.Password = AskPassword();
  try {
    TDumpRunner runner(std::move(options), STDOUT_FILENO, stderr);
    return runner.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumo-dump: %s\n", e.what());
    return 1;
  }
}
