// lumo-script's run: connection, inputs, rows, errors and progress.
#include "ScriptRunner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <lumokit/core/Streams.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/LumoScript.h>

#include "BatchOutput.h"
#include "StatementReader.h"
#include "ToolConnection.h"

namespace lumo::tool {

namespace {

using TClock = std::chrono::steady_clock;

// Below 1 MiB the value is shown in KB, from 1 MiB on in MB, with one decimal. Example: 1536 gives
// "1.5 KB"; 3145728 gives "3.0 MB".
std::string HumanBytes(std::int64_t n) {
  char buf[32];
  if (n >= (1 << 20))
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1 << 20));
  else
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024);
  return buf;
}

}  // namespace

// Everything one run shares, reached by the callbacks through FState. Size, Started and LastShown
// are reset for each input; Statements and Failed accumulate over all inputs.
struct TScriptRunner::TState {
  TLumoConnection Connection;
  TLumoQuery Query;
  TLumoScript Script;
  TBatchOutput Output;
  bool Failed = false;
  bool ShowProgress = false;
  std::int64_t Size = 0;  // of the input being run; 0 when unknown
  std::int64_t Statements = 0;
  TClock::time_point Started;
  TClock::time_point LastShown;

  TState(std::FILE* out, bool columnNames) : Output(out, columnNames) {}
};

TScriptRunner::TScriptRunner(TScriptOptions options, std::FILE* out, std::FILE* err)
    : FOptions(std::move(options)), FOut(out), FErr(err) {}

TScriptRunner::~TScriptRunner() = default;

int TScriptRunner::Run() {
  // Must exist before the callbacks are installed, because they dereference FState.
  FState = std::make_unique<TState>(FOut, !FOptions.SkipColumnNames);
  TState& s = *FState;
  TLumoConnection& c = s.Connection;
  SetUpConnection(c, FOptions, FOptions.Database);
  try {
    c.Connect();
  } catch (const std::exception& e) {
    std::fprintf(FErr, "%s\n", ErrorLine(e, 0).c_str());
    return 1;
  }

  s.Query.SetConnection(&c);
  s.Query.SpecificOptions().Add("MySQL.FieldsAsString=True");
  // Statements run as they stand: no escapes expanded (as the script's own
  // command does).
  s.Query.LumoCommand().SetEnableLumoSQL(false);
  TLumoScript& script = s.Script;
  script.SetConnection(&c);
  script.SetDataSet(&s.Query);
  script.SetDelimiter(FOptions.Delimiter);
  script.SetUseOptimization(FOptions.Join);
  script.SetAutoCommit(true);
  // Progress lines start with "\r" to overwrite one another, so they are shown only when standard
  // error is a terminal.
  s.ShowProgress = FOptions.Progress && isatty(fileno(FErr));
  script.AfterExecute = [this](TDAScript& sc, const std::string&) {
    TState& st = *FState;
    ++st.Statements;
    // Rows are written and the query closed right after each statement, before the next statement
    // reuses the query.
    if (st.Query.Active()) {
      st.Output.WriteDataSet(st.Query);
      st.Query.Close();
    }
    if (!st.ShowProgress) return;
    const auto now = TClock::now();
    // The progress line is redrawn at most every 100 ms.
    if (now - st.LastShown < std::chrono::milliseconds(100)) return;
    st.LastShown = now;
    const double secs = std::chrono::duration<double>(now - st.Started).count();
    const std::int64_t done = sc.EndPos();
    std::string line = "\r" + HumanBytes(done);
    // Example: 512 KiB done of 2 MiB gives "512.0 KB of 2.0 MB (25%)". The percentage uses integer
    // division.
    if (st.Size > 0) line += " of " + HumanBytes(st.Size) + " (" + std::to_string(done * 100 / st.Size) + "%)";
    char rate[64];
    // The trailing spaces blank out characters left over from a longer previous line.
    std::snprintf(rate, sizeof rate, ", %lld statements, %.0f/s   ", static_cast<long long>(st.Statements),
                  secs > 0 ? static_cast<double>(st.Statements) / secs : 0.0);
    line += rate;
    std::fputs(line.c_str(), FErr);
  };
  script.OnError = [this](TDAScript& sc, const std::exception& e, const std::string&, TErrorAction& action) {
    TState& st = *FState;
    st.Failed = true;
    // Ends the progress line first, so the error line is not overwritten by the next progress
    // line.
    if (st.ShowProgress) std::fputs("\n", FErr);
    std::fprintf(FErr, "%s\n", ErrorLine(e, sc.StartLine() + 1).c_str());
    std::fflush(FErr);
    // With --force the run continues, but Failed stays set, so the exit status is still 1.
    action = FOptions.Force ? eaContinue : eaAbort;
  };

  bool goOn = true;
  // -e takes precedence over files and standard input.
  if (FOptions.Execute) {
    goOn = RunText(*FOptions.Execute);
  } else if (FOptions.Files.empty()) {
    goOn = RunStandardInput();
  } else {
    for (const std::string& f : FOptions.Files) {
      goOn = RunFile(f);
      if (!goOn) break;
    }
  }
  if (s.ShowProgress && s.Statements > 0) std::fputs("\n", FErr);
  s.Output.Flush();
  // 1 whenever any statement failed, even under --force.
  return s.Failed || !goOn ? 1 : 0;
}

bool TScriptRunner::RunStream(TStream& stream, std::int64_t size) {
  TState& s = *FState;
  s.Size = size;
  // Started and LastShown reset per input, so the rate and percentage refer to the current input
  // while Statements counts across all inputs.
  s.Started = s.LastShown = TClock::now();
  TLumoScript& script = s.Script;
  // The statements are split ahead in a thread of their own and run here
  // batch by batch as a statement list.
  TStatementReader reader(stream, FOptions.Delimiter);
  for (;;) {
    std::vector<TStatementReader::TItem> batch;
    try {
      batch = reader.NextBatch();
    } catch (const std::exception& e) {
      s.Failed = true;
      std::fprintf(FErr, "%s\n", ErrorLine(e, reader.ErrorSpan().StartLine + 1).c_str());
      return false;
    }
    // An empty batch means the end of the input; a splitting error is raised by NextBatch instead.
    if (batch.empty()) break;
    TDAScriptProcessor& processor = script.Processor();
    for (const TStatementReader::TItem& item : batch)
      processor.CreateStatement(item.StatementType, false, item.Span, item.SQL);
    try {
      script.Execute();
    } catch (const std::exception& e) {
      s.Failed = true;
      std::fprintf(FErr, "%s\n", ErrorLine(e, script.StartLine() + 1).c_str());
      // The statement list is cleared here too, so a failed batch cannot run again.
      script.SetSQLText({});
      return false;
    }
    script.SetSQLText({});  // the list goes
    // Without --force, OnError has already aborted the script; this check stops the remaining
    // batches as well.
    if (s.Failed && !FOptions.Force) return false;
  }
  return FOptions.Force || !s.Failed;
}

bool TScriptRunner::RunText(const std::string& text) {
  TStringStream stream(text);
  return RunStream(stream, static_cast<std::int64_t>(text.size()));
}

bool TScriptRunner::RunFile(const std::string& name) {
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(name, fmOpenRead);
  } catch (const std::exception& e) {
    std::fprintf(FErr, "lumo-script: %s\n", e.what());
    FState->Failed = true;
    return false;
  }
  return RunStream(*file, file->Size());
}

bool TScriptRunner::RunStandardInput() {
  struct stat st {};
  // A regular file redirected to standard input is opened by name, so its size is known for the
  // percentage. A pipe or terminal has no size, so it is read whole.
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return RunFile("/dev/stdin");
  // A pipe or a terminal: read to its end first.
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      std::fprintf(FErr, "lumo-script: cannot read standard input\n");
      FState->Failed = true;
      return false;
    }
  }
  return RunText(text);
}

}  // namespace lumo::tool
