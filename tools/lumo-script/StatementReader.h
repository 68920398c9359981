// Splits a script into statements in a thread of its own, ahead of the
// statements that run: while the server executes one statement, the next
// ones are being split, so the lexer's time does not add to the server's.
// The statements (with their types and spans, DELIMITER commands already
// applied and left out) are handed over in batches through a queue of
// bounded size, so memory stays small whatever the script's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumokit/script/DAScript.h>

namespace lumo {
class TStream;
}

namespace lumo::tool {

class TStatementReader {
 public:
  struct TItem {
    std::string SQL;
    int StatementType = 0;
    TScriptSpan Span;
  };

  // Starts splitting `stream` (which must outlive the reader) with the MySQL
  // rules, `delimiter` in force at the start.
  TStatementReader(TStream& stream, const std::string& delimiter);
  // Stops the splitting and waits for the thread.
  ~TStatementReader();
  TStatementReader(const TStatementReader&) = delete;
  TStatementReader& operator=(const TStatementReader&) = delete;

  // The statements split since the last call (waits for 64 KiB of them or
  // the script's end); none at the end. An error of the splitting is raised
  // here, after the statements before it were handed over.
  std::vector<TItem> NextBatch();
  // Where the splitting was when it failed (valid after NextBatch raised).
  const TScriptSpan& ErrorSpan() const noexcept { return FErrorSpan; }

  // Called by the splitting thread for each statement; false when the
  // reader is being stopped.
  bool Push(TItem item);

 private:
  void Run();

  static constexpr std::size_t MinBatchBytes = 64u << 10;
  static constexpr std::size_t MaxQueuedBytes = 8u << 20;

  TStream& FStream;
  std::string FDelimiter;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TItem> FQueue;
  std::size_t FQueuedBytes = 0;
  bool FDone = false;
  bool FStop = false;
  std::exception_ptr FError;
  TScriptSpan FErrorSpan;
  std::thread FThread;
};

}  // namespace lumo::tool
