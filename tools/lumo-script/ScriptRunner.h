// The run of lumo-script: connects a front connection from the options,
// runs each input (files, the -e text or standard input) through a
// TLumoScript whose attached query reads the rows of row-returning
// statements, writes them in batch form, reports errors with their line and
// stops at the first one unless --force. The input is split into statements
// in a thread of its own while the server runs the ones before
// (TStatementReader). On a terminal it can show a progress line on standard
// error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ScriptOptions.h"

namespace lumo {
class TStream;
}

namespace lumo::tool {

class TScriptRunner {
 public:
  TScriptRunner(TScriptOptions options, std::FILE* out, std::FILE* err);
  ~TScriptRunner();
  TScriptRunner(const TScriptRunner&) = delete;
  TScriptRunner& operator=(const TScriptRunner&) = delete;

  // Runs everything; returns the exit status: 0, or 1 when the connection
  // or a statement failed.
  int Run();

 private:
  struct TState;
  // Runs one input; false when it should stop the run.
  bool RunStream(TStream& stream, std::int64_t size);
  bool RunText(const std::string& text);
  bool RunStandardInput();
  bool RunFile(const std::string& name);

  TScriptOptions FOptions;
  std::FILE* FOut;
  std::FILE* FErr;
  std::unique_ptr<TState> FState;
};

}  // namespace lumo::tool
