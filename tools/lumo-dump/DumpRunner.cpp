// lumo-dump's run: connection, dump options, output and progress.
#include "DumpRunner.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <lumokit/core/Streams.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoDump.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include <lumokit/mysql/provider/MyDumpProcessor.h>

#include "ToolConnection.h"

namespace lumo::tool {

namespace {

using TClock = std::chrono::steady_clock;

// Writes to a file descriptor (standard output); it cannot be read or
// positioned.
class TDescriptorStream : public TStream {
 public:
  // The descriptor is only written to, never closed, so the caller keeps ownership.
  explicit TDescriptorStream(int fd) : FFd(fd) {}
  // The stream is write-only: a read always reports zero bytes.
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  // Loops until every byte is written, retrying a write interrupted by a signal (EINTR). On an
  // error or a zero-byte write it stops and returns the short count.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const auto* p = static_cast<const char*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(FFd, p + done, static_cast<std::size_t>(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    // Counts only the bytes the descriptor accepted; Seek reports this total as the position.
    FWritten += done;
    return done;
  }
  // The only seek supported is asking for the current position. Any other seek, and any SetSize,
  // throws EStreamError.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (offset == 0 && origin == TSeekOrigin::soCurrent) return FWritten;
    throw EStreamError("Stream seek error");
  }
  void SetSize(std::int64_t) override { throw EStreamError("Stream seek error"); }

 private:
  int FFd;
  std::int64_t FWritten = 0;
};

// Renders the current UTC time as "YYYY-MM-DD HH:MM:SS", which fits the 32-byte buffer. Run writes
// this line after the backup, so a dump that stops early lacks it.
std::string CompletionLine() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  return "-- Dump completed on " + std::string(when) + " UTC\r\n";
}

}  // namespace

// Created by Run. Configure and ShowProgress dereference FState, so they work only after Run has
// begun. Object is the name on the current progress line, and LastShown is when that line was last
// redrawn.
struct TDumpRunner::TState {
  TLumoConnection Connection;
  TLumoDump Dump;
  bool ShowProgress = false;
  std::string Object;
  TClock::time_point LastShown;
};

TDumpRunner::TDumpRunner(TDumpOptions options, int outFd, std::FILE* err)
    : FOptions(std::move(options)), FOutFd(outFd), FErr(err) {}

TDumpRunner::~TDumpRunner() = default;

// Dump switches go to the dump as "MySQL.<name>=True" or "=False" strings. --no-create-info turns
// off structure for both tables and views.
void TDumpRunner::Configure() {
  TState& s = *FState;
  TLumoDump& d = s.Dump;
  d.SetConnection(&s.Connection);
  TSpecificOptionsList& o = d.SpecificOptions();
  auto flag = [&](const char* name, bool value) { o.Add(std::string("MySQL.") + name + (value ? "=True" : "=False")); };
  flag("BackupTables", !FOptions.NoCreateInfo);
  flag("BackupViews", !FOptions.NoCreateInfo);
  flag("UseExtSyntax", FOptions.ExtendedInsert);
  flag("HexBlob", FOptions.HexBlob);
  flag("AddLock", FOptions.AddLocks);
  flag("DisableKeys", FOptions.DisableKeys);
  flag("BackupRoutines", FOptions.Routines);
  flag("BackupTriggers", FOptions.Triggers);
  flag("BackupEvents", FOptions.Events);
  flag("SingleTransaction", FOptions.SingleTransaction);
  // The ternary picks REPLACE first, then INSERT IGNORE, else plain INSERT.
  o.Add(std::string("MySQL.InsertType=") +
        (FOptions.Replace ? "itReplaceInto" : FOptions.InsertIgnore ? "itInsertIgnore" : "itInsert"));
  // Without CREATE statements nothing is dropped: a data-only dump adds its
  // rows to the tables it is restored into (the dump would otherwise empty
  // them first with TRUNCATE TABLE).
  d.Options().SetAddDrop(FOptions.AddDropTable && !FOptions.NoCreateInfo);
  d.Options().SetCompleteInsert(FOptions.CompleteInsert);
  d.Options().SetGenerateHeader(FOptions.Comments);
  TDADumpProcessor& p = d.Processor();
  // A --where condition is set only when given. The statement-size limit is always passed on, at
  // its default of 1046528 when not given.
  p.SetProp(prBackupData, !FOptions.NoData);
  if (!FOptions.Where.empty()) p.SetProp(prDataCondition, FOptions.Where);
  p.SetProp(prExtStatementSize, FOptions.NetBufferLength);
  std::string names;
  // Each table name is quoted and joined with ';'. For example, orders and items become their two
  // quoted forms separated by one ';'. No tables gives an empty string.
  for (const std::string& t : FOptions.Tables) names += (names.empty() ? "" : ";") + TMySQLInfo::QuoteIdentifier(t);
  d.SetTableNames(names);
  // Progress is shown only when requested and standard error is a terminal, so redirected errors
  // never receive carriage-return lines.
  s.ShowProgress = FOptions.Progress && isatty(fileno(FErr));
  if (s.ShowProgress)
    d.OnBackupProgress = [this](TDADump&, const std::string& name, int num, int count, int percent) {
      ShowProgress(name, num, count, percent);
    };
}

// Redraws one line in place with '\r'. A new object first ends the previous line with a newline.
// For the same object, redraws are throttled to one per 100 ms unless the percent has reached 100.
// Example: num 0, count 5, percent 40 prints "orders (1 of 5): 40%". The trailing blanks cover
// leftovers of a longer earlier line.
void TDumpRunner::ShowProgress(const std::string& name, int num, int count, int percent) {
  TState& s = *FState;
  const auto now = TClock::now();
  const bool next = name != s.Object;
  if (!next && percent < 100 && now - s.LastShown < std::chrono::milliseconds(100)) return;
  if (next && !s.Object.empty()) std::fputs("\n", FErr);
  s.Object = name;
  s.LastShown = now;
  std::fprintf(FErr, "\r%s (%d of %d): %d%%   ", name.c_str(), num + 1, count, percent);
  std::fflush(FErr);
}

// SetUpConnection is outside the try, so its exceptions reach main's handler, which also returns
// 1.
int TDumpRunner::Run() {
  FState = std::make_unique<TState>();
  TState& s = *FState;
  SetUpConnection(s.Connection, FOptions, FOptions.Database);
  try {
    s.Connection.Connect();
    Configure();
    const std::string done = FOptions.Comments ? CompletionLine() : std::string();
    if (FOptions.ResultFile.empty()) {
      // Standard output receives the dump as it is made, so a failure leaves partial text without
      // the completion line.
      TDescriptorStream out(FOutFd);
      s.Dump.BackupToStream(out);
      out.WriteBuffer(done);
    } else {
      // The file is replaced only by a complete dump.
      TSafeFileWriter file(FOptions.ResultFile, 0644);
      // Commit runs only after both the backup and the completion line are written. An exception
      // skips it.
      s.Dump.BackupToStream(file);
      file.WriteBuffer(done);
      file.Commit();
    }
  } catch (const std::exception& e) {
    // Ends an open progress line so the error message starts on a line of its own.
    if (s.ShowProgress && !s.Object.empty()) std::fputs("\n", FErr);
    std::fprintf(FErr, "lumo-dump: %s\n", e.what());
    return 1;
  }
  // The same on success, so the shell prompt does not follow the last progress line.
  if (s.ShowProgress && !s.Object.empty()) std::fputs("\n", FErr);
  return 0;
}

}  // namespace lumo::tool
