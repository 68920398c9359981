// What the tools' tests share: running a command through the shell with its
// output captured, temporary files, and the test server's connection
// options as the tools (and the stock client) take them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TestServer.h"

namespace lumo::tool_test {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A file in the temporary folder, named per process (tests run side by
// side) and removed when the test ends, however it ends.
struct TempFile {
  explicit TempFile(const std::string& name)
      : path(::testing::TempDir() + std::to_string(::getpid()) + "_" + name) {}
  TempFile(const std::string& name, const std::string& text) : TempFile(name) {
    std::ofstream(path, std::ios::binary) << text;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::remove(path.c_str()); }
  const std::string path;
};

// Runs `command` through the shell; stdout and stderr are captured (in
// files of this process, removed afterwards: tests run side by side).
inline Result Shell(const std::string& command) {
  const std::string base = ::testing::TempDir() + "lumo_tool_" + std::to_string(::getpid());
  const std::string out = base + "_out.txt", err = base + "_err.txt";
  const int rc = std::system((command + " >" + out + " 2>" + err).c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// -h, -P, -u and --password of the test server.
inline std::string ServerArgs() {
  const test::TestServerInfo& s = test::TestServer();
  return " -h " + s.host + " -P " + std::to_string(s.port) + " -u " + s.user +
         (s.password.empty() ? std::string() : " --password=" + s.password);
}

// The server's options and -D for the scratch database.
inline std::string ConnectionArgs() { return ServerArgs() + " -D " + test::TestServer().scratchDatabase; }

inline bool HaveStockClient() { return std::system("command -v mariadb >/dev/null 2>&1") == 0; }

}  // namespace lumo::tool_test
