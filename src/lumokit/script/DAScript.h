// TDAScript: runs a SQL script, a text of many statements separated by a
// delimiter, from its SQL list, a stream or a file. The text is split by the
// lexer alone (nothing is executed to find a boundary) through a processor
// that knows the server's dialect (TDAScriptProcessor, one subclass per
// server); each statement then runs through a SQL command component (or an
// attached data set), with events that may change or skip it and an error
// action per failing statement. Statements can also be listed without
// running them (Statements), run one by one (ExecuteNext) or joined into
// multi-statement requests (UseOptimization).
//
// Decisions:
// - Positions are 0-based byte offsets into the text (into the decoded text
//   for a stream), 64-bit; lines and columns are 0-based.
// - DELIMITER is a command only as the first significant lexeme of a
//   statement; its value is the text up to the next blank (or up to the
//   delimiter in force where blanks do not end it). A delimiter matches the
//   text of adjacent lexemes outside strings and comments, so "END$$" ends at
//   "$$" while "$ $" is not "$$".
// - A statement of blanks and comments only is not sent (the server answers
//   such a text with an error), unless the processor calls one of its
//   comments executable (a MySQL conditional comment).
// - BreakExec (from a handler or another thread) only sets flags; the running
//   step frees the lexer when it sees them, an idle script frees it at once.
//   The statement that is running is not cancelled. A break lasts until the
//   run it stops (Execute, or an ExecuteNext outside Execute) has ended.
// - With UseOptimization statements are collected (below 65,535 bytes per
//   request) and sent together; the buffer is empty at the start of every
//   Execute. When a joined request fails, the processor tells how many of its
//   statements ran; OnError gets the failing statement's own text, span and
//   offset, and the statements after it are sent again (as the action says),
//   so none runs twice and none is lost. AfterExecute fires for a buffered
//   statement once it has run.
// - A macro reference (&name) is replaced only when the script has a macro of
//   that name; any other is left as it stands. The command that runs the
//   statements neither expands macros nor scans parameters again.
// - The command gets each statement as one exact text, and a text given
//   with SetSQLText is split as given: line breaks inside string literals
//   reach the server unchanged (the SQL list alone would join its lines
//   with CR LF).
// - Events are given the script (BeforeExecute, AfterExecute and OnError
//   alike). eaException hands the error to the process's exception hook
//   (SetHandleExceptionHook) and goes on; without a hook it propagates.
// - A stream that is not valid in its encoding (a UTF-8 or UTF-16 stream
//   with a malformed sequence) fails with EDAError "Invalid text in the
//   script at byte offset N" before the statement holding it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <lumokit/access/KxParser.h>
#include <lumokit/components/DAParams.h>
#include <lumokit/components/DASQL.h>
#include <lumokit/core/ClassRef.h>
#include <lumokit/core/Component.h>
#include <lumokit/core/StringList.h>
#include <lumokit/core/Variant.h>

namespace lumo {

class TCustomDAConnection;
class TCustomDADataSet;
class TDATransaction;
class TDAScript;
class TDAStatements;
class TStream;

enum TErrorAction { eaAbort, eaFail, eaException, eaContinue };
enum TDelimiterState { dsNone, dsDelimiter, dsBlank, dsValue, dsSet };

// Statement types of the processors.
inline constexpr int stScriptOrdinary = 0;
inline constexpr int stScriptDelimiter = 1;
inline constexpr int stScriptComments = 2;
inline constexpr int stScriptRoutine = 0x8000;

// Where a statement lies in the script.
struct TScriptSpan {
  std::int64_t StartPos = 0;
  std::int64_t EndPos = 0;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;
  std::int64_t StartOffset = 0;
  std::int64_t EndOffset = 0;
};

// One statement found in the script.
class TDAStatement {
 public:
  TDAStatement(TDAStatements& owner, int statementType, bool omit, const TScriptSpan& span, std::string sql);
  TDAStatement(const TDAStatement&) = delete;
  TDAStatement& operator=(const TDAStatement&) = delete;

  TDAScript& Script() const noexcept;
  const std::string& SQL() const noexcept { return FSQL; }
  int StatementType() const noexcept { return FStatementType; }
  bool Omit() const noexcept { return FOmit; }
  void SetOmit(bool value) noexcept { FOmit = value; }
  const TScriptSpan& Span() const noexcept { return FSpan; }
  std::int64_t StartPos() const noexcept { return FSpan.StartPos; }
  std::int64_t EndPos() const noexcept { return FSpan.EndPos; }
  std::int64_t StartLine() const noexcept { return FSpan.StartLine; }
  std::int64_t EndLine() const noexcept { return FSpan.EndLine; }
  std::int64_t StartOffset() const noexcept { return FSpan.StartOffset; }
  std::int64_t EndOffset() const noexcept { return FSpan.EndOffset; }
  // The parameter markers of the text (scanned on first request with the
  // rules of the script's command).
  TDAParams& Params();
  bool HasParams() const noexcept { return FParams != nullptr; }
  // Runs this statement alone.
  void Execute();

 private:
  TDAStatements& FOwner;
  int FStatementType;
  bool FOmit;
  TScriptSpan FSpan;
  std::string FSQL;
  std::unique_ptr<TDAParams> FParams;
};

class TDAStatements {
 public:
  explicit TDAStatements(TDAScript& script) : FScript(script) {}
  TDAStatements(const TDAStatements&) = delete;
  TDAStatements& operator=(const TDAStatements&) = delete;

  TDAScript& Script() const noexcept { return FScript; }
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  // "List index out of bounds (%d)" outside the list.
  TDAStatement& Items(int index) const;
  TDAStatement& operator[](int index) const { return Items(index); }
  TDAStatement& CreateStatement(int statementType, bool omit, const TScriptSpan& span, std::string sql);

 private:
  TDAScript& FScript;
  std::vector<std::unique_ptr<TDAStatement>> FItems;
};

// The splitting state of one script and the dialect's rules; a server's
// subclass names its lexer and classifies statements.
class TDAScriptProcessor {
 public:
  explicit TDAScriptProcessor(TDAScript& owner);
  TDAScriptProcessor(const TDAScriptProcessor&) = delete;
  TDAScriptProcessor& operator=(const TDAScriptProcessor&) = delete;
  virtual ~TDAScriptProcessor();

  TDAScript& Owner() const noexcept { return FOwner; }
  // The lexer class (the base has none: "Should be overriden").
  virtual TSQLParserClass GetParserClass();
  // Runs (or, while populating, records) the next statement; false when
  // none is left or execution was stopped.
  virtual bool ExecuteNext();
  virtual void ExecuteStatement(const std::string& sql, int statementType, bool& omit, bool& breakExec,
                                TDAParams* params);
  virtual void CreateStatement(int statementType, bool omit, const TScriptSpan& span, const std::string& sql);
  // Asks the running step (or, when none runs, does it now) to drop the
  // lexer; safe from handlers and other threads.
  virtual void BreakExec();
  // Start of every statement.
  virtual void Reset() {}
  // Sees every lexeme of a statement before the end test.
  virtual void CheckLexem(int code, std::string_view text, int& statementType, bool& omit);
  virtual bool GetReady(int /*code*/) { return false; }
  // Whether a delimiter here does not end the statement (inside a body).
  virtual bool IsSpecificSQL(int statementType) { return statementType == stScriptRoutine; }
  virtual bool CanOptimize(const std::string& sql, int statementType);
  // Whether the statement may go into a joined request at all (else it runs
  // alone, after what was buffered).
  virtual bool IsJoinable(const std::string& /*sql*/, int /*statementType*/) { return true; }
  virtual bool IsBlankEndsDelimeter() { return false; }
  // Whether a comment is read by the server (then a statement holding only
  // comments is sent).
  virtual bool IsExecutableComment(std::string_view /*comment*/) { return false; }
  virtual void DoBeforeStatementExecute(std::string& sql, int statementType, bool& omit);
  virtual void DoAfterStatementExecute(std::string& /*sql*/, int /*statementType*/) {}
  // How many statements of the last joined request ran before it failed
  // (-1: the provider cannot tell).
  virtual int ExecutedInBatch(TCustomDASQL& /*command*/) { return -1; }
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  const std::string& CurrDelimiter() const noexcept { return FCurrDelimiter; }
  void SetCurrDelimiter(std::string value) { FCurrDelimiter = std::move(value); }
  TDelimiterState DelimiterState() const noexcept { return FDelimiterState; }
  void SetDelimiterState(TDelimiterState value) noexcept { FDelimiterState = value; }
  int CurrentStatementIdx() const noexcept { return FCurrentStatementIdx; }
  void SetCurrentStatementIdx(int value) noexcept { FCurrentStatementIdx = value; }
  bool StatementsPopulating() const noexcept { return FStatementsPopulating; }
  void SetStatementsPopulating(bool value) noexcept { FStatementsPopulating = value; }
  bool HasParser() const noexcept { return FParser != nullptr; }
  // Frees the lexer unless a step is running (then that step does).
  void FreeParser();

 protected:
  // The lexer over the stream or the text (made on first use).
  TSQLParser& CheckParser();

 private:
  friend class TDAScript;
  bool SplitNext();
  bool ExecuteListed();
  void DropParserIfAsked();

  TDAScript& FOwner;
  std::unique_ptr<TSQLParser> FParser;
  std::string FCurrDelimiter;
  TDelimiterState FDelimiterState = dsNone;
  int FCurrentStatementIdx = -1;
  bool FStatementsPopulating = false;
  std::string FSQL;           // the statement being collected
  std::string FNewDelimiter;  // the value of a DELIMITER command
  bool FCheckUtf8 = false;  // the stream declared UTF-8 with its mark
  // A step is running; a break asked for while it runs drops the lexer when
  // the step ends.
  std::mutex FStateLock;
  bool FStepRunning = false;
  std::atomic<bool> FDropAsked{false};
};

// A processor class: what a provider names as its script processor.
using TDAScriptProcessorClass = TLumoClassRef<TDAScriptProcessor, TDAScript&>;

class TDAScript : public TComponent {
 public:
  using TBeforeStatementExecuteEvent = std::function<void(TDAScript& sender, std::string& sql, bool& omit)>;
  using TAfterStatementExecuteEvent = std::function<void(TDAScript& sender, const std::string& sql)>;
  using TOnErrorEvent =
      std::function<void(TDAScript& sender, const std::exception& e, const std::string& sql, TErrorAction& action)>;

  TDAScript();
  ~TDAScript() override;
  std::string ClassName() const override { return "TDAScript"; }

  // ---- properties
  TStringList& SQL() noexcept { return FSQL; }
  const TStringList& SQL() const noexcept { return FSQL; }
  void SetSQLText(const std::string& text);
  // Assigns `value` only when its text differs.
  void SetSQL(const TStrings& value);
  bool Debug() const;
  void SetDebug(bool value);
  const std::string& Delimiter() const noexcept { return FDelimiter; }
  void SetDelimiter(const std::string& value) { FDelimiter = value; }
  TMacros& Macros() noexcept { return *FMacros; }
  bool NoPreconnect() const noexcept { return FNoPreconnect; }
  void SetNoPreconnect(bool value) noexcept { FNoPreconnect = value; }
  TCustomDAConnection* Connection() const;
  void SetConnection(TCustomDAConnection* value);
  TDATransaction* Transaction() const;
  void SetTransaction(TDATransaction* value);
  // A data set that runs the statements instead of the command (not owned).
  TCustomDADataSet* DataSet() const noexcept { return FDataSet; }
  void SetDataSet(TCustomDADataSet* value);
  TDAParams& Params();
  bool UseOptimization() const noexcept { return FUseOptimization; }
  void SetUseOptimization(bool value) noexcept { FUseOptimization = value; }
  bool AutoCommit() const noexcept { return FAutoCommit; }
  void SetAutoCommit(bool value);
  std::int64_t StartPos() const noexcept { return FSpan.StartPos; }
  std::int64_t EndPos() const noexcept { return FSpan.EndPos; }
  std::int64_t StartLine() const noexcept { return FSpan.StartLine; }
  std::int64_t EndLine() const noexcept { return FSpan.EndLine; }
  std::int64_t StartOffset() const noexcept { return FSpan.StartOffset; }
  std::int64_t EndOffset() const noexcept { return FSpan.EndOffset; }
  const TScriptSpan& Span() const noexcept { return FSpan; }
  std::int64_t ErrorOffset() const noexcept { return FErrorOffset; }
  // The statement list (built on first request by splitting the text).
  TDAStatements& Statements();
  TDAScriptProcessor& Processor();
  // Names the processor class where no provider front does.
  void SetProcessorClass(TDAScriptProcessorClass value) { FProcessorClass = value; }
  TCustomDASQL& Command() noexcept { return *FCommand; }
  // The stream being read (nullptr for the SQL text).
  TStream* Stream() const noexcept { return FStream; }

  // ---- operations
  virtual void Execute();
  virtual bool ExecuteNext();
  virtual void BreakExec();
  // Attaches `stream` for the run and detaches it in every case.
  void ExecuteStream(TStream& stream);
  void ExecuteFile(const std::string& fileName);
  TMacro* FindMacro(std::string_view name) const { return FMacros->FindMacro(name); }
  TMacro& MacroByName(std::string_view name) const { return FMacros->MacroByName(name); }
  void Open(TStream& stream);
  void Close();
  // Lines StartLine..EndLine of SQL, the first from column StartOffset, the
  // last up to column EndOffset (the column after the statement's last
  // byte, as EndOffset gives it), joined with "\r\n".
  std::string GetSQLText(std::int64_t startLine, std::int64_t endLine, std::int64_t startOffset,
                         std::int64_t endOffset, std::int64_t length) const;
  // Copies connection, text, Debug, macros and delimiter.
  void AssignTo(TDAScript& dest) const;
  // Whether a break was asked for since Execute began.
  bool BreakRequested() const noexcept { return FBreakExecution.load(std::memory_order_acquire); }

  TBeforeStatementExecuteEvent BeforeExecute;
  TAfterStatementExecuteEvent AfterExecute;
  TOnErrorEvent OnError;

 protected:
  friend class TDAScriptProcessor;
  friend class TDAStatement;
  friend class TDAScriptUtils;

  // The processor class: the one set with SetProcessorClass; a provider
  // front answers its provider's. None: "Must be overrided".
  virtual TDAScriptProcessorClass GetProcessorClass();
  virtual std::unique_ptr<TCustomDASQL> CreateCommand();
  virtual TCustomDAConnection* UsedConnection() const;
  virtual void CalculateErrorOffset(const std::exception& e);
  void SetProcessor(std::unique_ptr<TDAScriptProcessor> value);
  void CheckProcessor();
  // Makes the command (from CreateCommand) set up for statements: exact
  // texts, no parameter or macro scans. A subclass calls it from its
  // constructor when CreateCommand answers another class.
  void RecreateCommand();
  void Notification(TComponent& component, TOperation operation) override;

 private:
  struct TBuffered {
    std::string SQL;
    int StatementType;
    TScriptSpan Span;
  };
  void SQLChanged();
  // The text the lexer reads in string mode.
  std::string ScriptText() const;
  // Runs one text; false when it failed (and the error action let the
  // script go on or stop).
  bool InternalExecute(const std::string& sql, bool& breakExec, TDAParams* params, const TScriptSpan& span);
  void RunText(const std::string& sql, TDAParams* params);
  // Runs the buffered statements.
  void Flush(bool& breakExec);
  // The error action for a failing statement; false when the script stops.
  bool HandleError(const std::string& sql, const TScriptSpan& span, bool& breakExec);
  void SetCommandText(TCustomDASQL& command, const std::string& sql);
  void FinishStatement(std::string& sql, int statementType, bool ok);

  std::unique_ptr<TDAScriptProcessor> FProcessor;
  TDAScriptProcessorClass FProcessorClass;
  TStringList FSQL;
  std::optional<std::string> FExactText;  // the text SetSQLText was given
  bool FSettingText = false;
  bool FChanged = false;
  bool FSQLActual = false;
  TStream* FStream = nullptr;
  std::unique_ptr<TCustomDASQL> FCommand;
  std::unique_ptr<TMacros> FMacros;
  std::int64_t FErrorOffset = 0;
  TScriptSpan FSpan;
  TCustomDADataSet* FDataSet = nullptr;
  std::int64_t FStmtOffset = 0;
  std::string FDelimiter = ";";
  std::unique_ptr<TDAStatements> FStatements;
  bool FUseOptimization = false;
  bool FAllowOptimization = false;
  std::string FBuffer;
  std::vector<TBuffered> FBuffered;
  bool FAutoCommit = false;
  std::atomic<bool> FBreakExecution{false};
  bool FExecuting = false;  // inside Execute
  bool FNoPreconnect = false;
};

// What other components (the dump) reach of a script.
class TDAScriptUtils {
 public:
  static TCustomDASQL& GetCommand(TDAScript& script) { return *script.FCommand; }
  static void Open(TDAScript& script, TStream& stream) { script.Open(stream); }
  static void Close(TDAScript& script) { script.Close(); }
  static TCustomDAConnection* UsedConnection(TDAScript& script) { return script.UsedConnection(); }
  static TDATransaction* GetTransaction(TDAScript& script) { return script.Transaction(); }
  static void SetTransaction(TDAScript& script, TDATransaction* value) { script.SetTransaction(value); }
};

}  // namespace lumo
