// The run of lumo-dump: connects a front connection from the options, sets
// up a TLumoDump with the processor's options, writes the backup to
// standard output or to the result file (a temporary file renamed over it
// when complete) and ends it with a completion line, so a dump cut short
// never looks complete. On a terminal it shows per-table progress on
// standard error.
#pragma once

#include <cstdio>
#include <memory>

#include "DumpOptions.h"

namespace lumo::tool {

class TDumpRunner {
 public:
  TDumpRunner(TDumpOptions options, int outFd, std::FILE* err);
  ~TDumpRunner();
  TDumpRunner(const TDumpRunner&) = delete;
  TDumpRunner& operator=(const TDumpRunner&) = delete;

  // Runs the dump; returns the exit status: 0, or 1 when it failed.
  int Run();

 private:
  struct TState;
  void Configure();
  void ShowProgress(const std::string& name, int num, int count, int percent);

  TDumpOptions FOptions;
  int FOutFd;
  std::FILE* FErr;
  std::unique_ptr<TState> FState;
};

}  // namespace lumo::tool
