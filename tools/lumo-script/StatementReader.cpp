// The splitting thread of lumo-script: a script whose processor hands each
// statement over instead of running it.
#include "StatementReader.h"

#include <lumokit/mysql/provider/MyScriptProcessor.h>

namespace lumo::tool {

namespace {

// A script that knows the reader it splits for.
class TReaderScript : public TDAScript {
 public:
  explicit TReaderScript(TStatementReader& reader) : Reader(reader) {}
  TStatementReader& Reader;
};

// The MySQL rules; a statement found goes to the reader.
class TCaptureProcessor : public TMyScriptProcessor {
 public:
  using TMyScriptProcessor::TMyScriptProcessor;
  void ExecuteStatement(const std::string& sql, int statementType, bool& omit, bool& breakExec,
                        TDAParams* /*params*/) override {
    breakExec = false;
    if (omit || sql.empty()) return;
    TStatementReader& reader = static_cast<TReaderScript&>(Owner()).Reader;
    if (!reader.Push({sql, statementType, Owner().Span()})) breakExec = true;
  }
};

}  // namespace

TStatementReader::TStatementReader(TStream& stream, const std::string& delimiter)
    : FStream(stream), FDelimiter(delimiter), FThread([this] { Run(); }) {}

TStatementReader::~TStatementReader() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
  }
  FChanged.notify_all();
  FThread.join();
}

bool TStatementReader::Push(TItem item) {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FStop || FQueuedBytes < MaxQueuedBytes; });
  if (FStop) return false;
  FQueuedBytes += item.SQL.size();
  FQueue.push_back(std::move(item));
  lock.unlock();
  FChanged.notify_all();
  return true;
}

void TStatementReader::Run() {
  TReaderScript script(*this);
  script.SetProcessorClass(LumoClassOf<TDAScriptProcessor, TCaptureProcessor, TDAScript&>("TCaptureProcessor"));
  script.SetDelimiter(FDelimiter);
  try {
    script.Open(FStream);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (FStop) break;
      }
      if (!script.ExecuteNext()) break;
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(FLock);
    FError = std::current_exception();
    FErrorSpan = script.Span();
  }
  script.Close();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDone = true;
  }
  FChanged.notify_all();
}

std::vector<TStatementReader::TItem> TStatementReader::NextBatch() {
  std::unique_lock<std::mutex> lock(FLock);
  // A batch large enough to fill joined requests, unless the script ends.
  FChanged.wait(lock, [this] { return FQueuedBytes >= MinBatchBytes || FDone; });
  std::vector<TItem> batch;
  batch.reserve(FQueue.size());
  for (TItem& item : FQueue) batch.push_back(std::move(item));
  FQueue.clear();
  FQueuedBytes = 0;
  const bool failed = batch.empty() && FError;
  lock.unlock();
  FChanged.notify_all();
  if (failed) std::rethrow_exception(FError);
  return batch;
}

}  // namespace lumo::tool
