/*
 * Runs the real relay script under PHP's built-in server. It reads the script, replaces its
 * settings block with the test's values, and writes the copy into a temporary folder. It then
 * starts php -S in a child process in its own process group, on a free loopback port, and waits
 * until the port accepts connections. Any failure sets FError and leaves FOk false. The destructor
 * terminates the whole process group and deletes the folder.
 */
#include "support/PhpRelay.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestServer.h"
#include "support/Wait.h"

#ifndef LUMO_RELAY_SCRIPT
#define LUMO_RELAY_SCRIPT "relay/lumo-relay.php"
#endif

namespace lumo::test {

namespace {

// Builds a single-quoted PHP literal, putting a backslash before each quote and backslash: it's
// becomes 'it\'s'.
std::string PhpQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  // Returns 0 when binding fails. The port is freed on return, so php binds it afresh.
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A connect succeeds only once php is listening on the port.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ScriptPath() {
  // LUMO_SOURCE_DIR, when set, takes precedence over the compiled-in path.
  if (const char* src = std::getenv("LUMO_SOURCE_DIR")) return std::string(src) + "/relay/lumo-relay.php";
  return LUMO_RELAY_SCRIPT;
}

}  // namespace

bool PhpRelay::PhpInstalled() { return std::system("php --version >/dev/null 2>&1") == 0; }

PhpRelay::PhpRelay(Settings settings) {
  if (!PhpInstalled()) {
    FError = "php is not installed: run scripts/install-deps";
    return;
  }
  std::ifstream in(ScriptPath());
  std::stringstream text;
  text << in.rdbuf();
  std::string script = text.str();
  const std::string begin = "// ---- settings ----\n", end = "// ---- end of settings ----\n";
  const std::size_t b = script.find(begin), e = script.find(end);
  if (script.empty() || b == std::string::npos || e == std::string::npos) {
    FError = "cannot read the settings block of " + ScriptPath();
    return;
  }
  char tmpl[] = "/tmp/lumo-relay-test-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    FError = "cannot make a temporary folder";
    return;
  }
  FDir = tmpl;
  if (settings.Allow.empty())
    settings.Allow.push_back(TestServer().host + ":" + std::to_string(TestServer().port));
  std::string block = begin + "$LUMO_RELAY_ALLOW = [";
  for (std::size_t i = 0; i < settings.Allow.size(); ++i) block += (i ? ", " : "") + PhpQuote(settings.Allow[i]);
  block += "];\n$LUMO_RELAY_USER = " + PhpQuote(settings.User) + ";\n$LUMO_RELAY_PASSWORD = " +
           PhpQuote(settings.Password) + ";\n$LUMO_RELAY_LEASE = " + std::to_string(settings.LeaseSeconds) +
           ";\n$LUMO_RELAY_DIR = " + PhpQuote(StateDir()) + ";\n";
  // This replaces everything from the start of the begin marker up to the end marker. The end
  // marker line survives, and the block brings the begin marker back.
  script.replace(b, e - b, block);
  std::filesystem::create_directories(FDir + "/www");
  std::ofstream(FDir + "/www/lumo-relay.php") << script;

  FPort = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(FPort);
  const std::string workers = std::to_string(settings.Workers);
  const std::string log = FDir + "/server.log";
  FPid = ::fork();
  // The child gets its own process group and sends stdout and stderr to the log. The worker count
  // reaches php through PHP_CLI_SERVER_WORKERS. Exit code 127 reports a failed exec.
  if (FPid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::setenv("PHP_CLI_SERVER_WORKERS", workers.c_str(), 1);
    const std::string www = FDir + "/www";
    ::execlp("php", "php", "-d", "display_errors=stderr", "-S", listen.c_str(), "-t", www.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (FPid < 0) {
    FError = "cannot start php";
    return;
  }
  ::setpgid(FPid, FPid);
  FOk = WaitUntil([&] { return Accepts(FPort); });
  // The server log goes into the error, since php's own messages explain why it did not start.
  if (!FOk) FError = "php -S did not come up on " + listen + ":\n" + Log();
}

PhpRelay::~PhpRelay() {
  if (FPid > 0) {
    ::kill(-FPid, SIGTERM);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  if (!FDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
}

std::string PhpRelay::Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/lumo-relay.php"; }

std::vector<std::string> PhpRelay::StateFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code overload makes a missing state folder give an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(StateDir(), ec))
    files.push_back(entry.path().filename().string());
  return files;
}

std::string PhpRelay::Log() const {
  std::ifstream in(FDir + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lumo::test
