// Shared pieces of the hand-run benchmarks against a server: where the test
// server is (from the LUMO_TEST_* variables), wall and CPU time of one
// workload or of a child process, and the median of per-round figures.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace lumo::bench {

struct Server {
  std::string host = "127.0.0.1", user = "root", password, db = "lumo_test";
  int port = 3306;
};

inline Server FromEnv() {
  Server s;
  auto env = [](const char* n, std::string& v) {
    if (const char* e = std::getenv(n)) v = e;
  };
  env("LUMO_TEST_HOST", s.host);
  env("LUMO_TEST_USER", s.user);
  env("LUMO_TEST_PASSWORD", s.password);
  env("LUMO_TEST_SCRATCH_DATABASE", s.db);
  if (const char* p = std::getenv("LUMO_TEST_PORT")) s.port = std::atoi(p);
  return s;
}

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0, cpu = 0;
  long peakKb = 0;  // of a child process (its maximum resident set)
};

// Runs f once; `check` receives its result so that the work cannot be
// optimised away and the two peers can be compared.
inline Sample Measure(const std::function<std::uint64_t()>& f, std::uint64_t& check) {
  const double c0 = CpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  check = f();
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  s.cpu = CpuSeconds() - c0;
  return s;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs argv with stdin from `input` and stdout to `output` (both files;
// "/dev/null" for none): wall time, the child's CPU time (user + system)
// and its peak memory. Dies when the child fails.
inline Sample RunProcess(const std::vector<std::string>& args, const std::string& input,
                         const std::string& output = "/dev/null") {
  const auto w0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  s.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  s.peakKb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed: " + args[0]);
  return s;
}

}  // namespace lumo::bench
