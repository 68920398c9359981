// lumo-script: runs SQL scripts on a MySQL or MariaDB server from the shell.
// Exit status 0 when every statement ran, 1 when one failed, 2 on a usage
// error; --help lists the options.
#include <cstdio>
#include <string>

#include <lumokit/core/LumoKitVersion.h>

#include "ScriptOptions.h"
#include "ScriptRunner.h"

int main(int argc, char** argv) {
  using namespace lumo::tool;
  TScriptOptions options;
  try {
    options = ParseScriptOptions(argc, argv);
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "lumo-script: %s\nTry 'lumo-script --help' for more information.\n", e.what());
    return 2;
  }
  if (options.Help) {
    std::fputs(ScriptUsage().c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("lumo-script %s\n", std::string(lumo::LumoKitVersion()).c_str());
    return 0;
  }
  if (options.PromptPassword) options.Password = AskPassword();
  try {
    TScriptRunner runner(std::move(options), stdout, stderr);
    return runner.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumo-script: %s\n", e.what());
    return 1;
  }
}
