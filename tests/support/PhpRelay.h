// The project's relay script (relay/lumo-relay.php) served by PHP's
// built-in web server for tests: a copy of the script with the test's
// settings in its settings block, in a temporary folder that also holds the
// relays' state, served by "php -S" on a free port of 127.0.0.1 with enough
// workers for connect requests and the requests of their tunnels at once.
// The server and its workers are a process group of their own, stopped by
// its id with the object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace lumo::test {

class PhpRelay {
 public:
  struct Settings {
    std::vector<std::string> Allow;  // "host:port"; empty: the test server's
    std::string User, Password;
    int LeaseSeconds = 60;
    int Workers = 8;
  };
  explicit PhpRelay(Settings settings);
  PhpRelay() : PhpRelay(Settings()) {}
  PhpRelay(const PhpRelay&) = delete;
  PhpRelay& operator=(const PhpRelay&) = delete;
  ~PhpRelay();

  // False (and Error() says why) when PHP is missing or the server did not
  // come up.
  bool Ok() const { return FOk; }
  const std::string& Error() const { return FError; }
  std::string Url() const;
  int Port() const { return FPort; }
  // The relays' sockets and state files.
  std::string StateDir() const { return FDir + "/state"; }
  // Files left in StateDir().
  std::vector<std::string> StateFiles() const;
  // The server's log (what PHP printed).
  std::string Log() const;

  static bool PhpInstalled();

 private:
  std::string FDir;
  int FPort = 0;
  pid_t FPid = -1;
  bool FOk = false;
  std::string FError;
};

}  // namespace lumo::test

// Skips (or, with CI=true, fails) a test when PHP cannot serve the relay.
#define LUMO_REQUIRE_RELAY(relay)                                                          \
  do {                                                                                     \
    if (!(relay).Ok()) {                                                                   \
      if (::lumo::test::RunningInCI()) {                                                   \
        FAIL() << "the PHP relay cannot run (CI=true): " << (relay).Error();               \
      } else {                                                                             \
        GTEST_SKIP() << "the PHP relay cannot run: " << (relay).Error();                   \
      }                                                                                    \
    }                                                                                      \
  } while (0)
