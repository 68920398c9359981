// TDADump: writes the structure and rows of database tables as an SQL
// script (to its SQL list, a stream or a file) and restores such a script
// through the script executor. The dialect's work is done by a processor
// (TDADumpProcessor, one subclass per server, named by the provider); the
// neutral processor here writes plain INSERT statements for the rows.
//
// Decisions:
// - Output to a stream is gathered in a buffer of about 1 MiB and written in
//   large blocks; a short write raises "Stream write error". Lines end with
//   CR LF. Lines hold bytes as the connection gave them (the process code
//   page, UTF-8 by default), so nothing is converted on the way out.
// - BackupToFile writes a temporary file beside the target and renames it
//   over the target only when the backup succeeded: a failed backup leaves
//   the target as it was (or absent), never a truncated file under its name.
// - The neutral processor reads the rows through a read-only, unidirectional
//   data set, so memory does not grow with the table. Rows are counted (for
//   the progress percentage) only while OnBackupProgress is assigned.
// - A neutral value of a date, time or date-time keeps a non-zero fraction
//   of a second; text is quoted with inner single quotes doubled.
// - The restore script is made by CreateScript; the neutral one needs a
//   script processor class (SetScriptProcessorClass) where no front supplies
//   a script of its provider's kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DBAccess.h>
#include <lumokit/core/ClassRef.h>
#include <lumokit/core/Component.h>
#include <lumokit/core/StringList.h>
#include <lumokit/core/Variant.h>
#include <lumokit/script/DAScript.h>

namespace lumo {

class TDADump;
class TField;
class TSQLInfo;
class TStream;

class TDADumpOptions {
 public:
  TDADumpOptions() = default;
  TDADumpOptions(const TDADumpOptions&) = delete;
  TDADumpOptions& operator=(const TDADumpOptions&) = delete;
  virtual ~TDADumpOptions() = default;

  bool GenerateHeader() const noexcept { return FGenerateHeader; }
  void SetGenerateHeader(bool value) noexcept { FGenerateHeader = value; }
  bool AddDrop() const noexcept { return FAddDrop; }
  void SetAddDrop(bool value) noexcept { FAddDrop = value; }
  bool QuoteNames() const noexcept { return FQuoteNames; }
  void SetQuoteNames(bool value) noexcept { FQuoteNames = value; }
  bool CompleteInsert() const noexcept { return FCompleteInsert; }
  void SetCompleteInsert(bool value) noexcept { FCompleteInsert = value; }
  virtual void AssignTo(TDADumpOptions& dest) const;

 private:
  bool FGenerateHeader = true;
  bool FAddDrop = true;
  bool FQuoteNames = false;
  bool FCompleteInsert = false;
};

// The dialect's writer of one backup. It lives as long as its dump (or until
// a processor of another class is needed).
class TDADumpProcessor {
 public:
  explicit TDADumpProcessor(TDADump& owner);
  TDADumpProcessor(const TDADumpProcessor&) = delete;
  TDADumpProcessor& operator=(const TDADumpProcessor&) = delete;
  virtual ~TDADumpProcessor();

  TDADump& Owner() const noexcept { return FOwner; }

  // One line: to the stream when one is set (encoded, with CR LF), else to
  // the dump's SQL list.
  virtual void Add(const std::string& line);
  void Add(const TStrings& lines);
  // `text` split at its line breaks, each piece a line.
  void AddLineToSQL(std::string_view text);
  void AddHeader();
  // Makes sure the metadata query exists and uses the dump's connection.
  void CheckQuery();
  void DoBackupProgress(const std::string& objectName, int objectNum, int objectCount, int percent);

  // The whole backup: header, settings, objects, settings restored.
  virtual void Backup(const std::string& query);
  virtual void CheckTables(const std::string& query);
  virtual std::unique_ptr<TCustomDADataSet> CreateQuery();
  virtual std::unique_ptr<TCustomDADataSet> CreateDataQuery();
  virtual void AddSettings() {}
  virtual void RestoreSettings() {}
  virtual void BackupObjects(const std::string& query);
  virtual void BackupData(const std::string& tableName, const std::string& query, int objNum, int objCount);
  virtual std::string GetFieldValueForDump(TField& field);
  virtual const TSQLInfo& SQLInfo();
  virtual std::string QuoteName(const std::string& name);
  // No property codes here (an internal assertion).
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  // The metadata and counting query (made by CheckQuery).
  TCustomDADataSet& Query();
  // Writes what the output buffer holds to the stream.
  void FlushOutput();
  // Drops what a failed backup left in the output buffer.
  void ResetOutput() noexcept { FOutput.clear(); }
  // Whether lines go to a stream.
  bool Streaming() const noexcept;

 protected:
  // Appends raw bytes to the stream's buffer (flushed when large).
  void WriteBytes(std::string_view bytes);
  // The names of all tables (or the dump's table names), normalised.
  void ObjectNames(TStrings& list, bool onlyTables);
  // Whether OnBackupProgress is assigned (rows are counted only then).
  bool WantsProgress() const noexcept;

 private:
  TDADump& FOwner;
  std::unique_ptr<TCustomDADataSet> FQuery;
  std::string FOutput;
};

using TDADumpProcessorClass = TLumoClassRef<TDADumpProcessor, TDADump&>;

class TDADump : public TComponent {
 public:
  using TDABackupProgressEvent = std::function<void(TDADump& sender, const std::string& objectName, int objectNum,
                                                    int objectCount, int percent)>;
  using TDARestoreProgressEvent = std::function<void(TDADump& sender, int percent)>;
  using TOnErrorEvent = TDAScript::TOnErrorEvent;

  TDADump();
  ~TDADump() override;
  std::string ClassName() const override { return "TDADump"; }

  // ---- properties
  TCustomDAConnection* Connection() const noexcept { return FConnection; }
  void SetConnection(TCustomDAConnection* value);
  TStringList& SQL() noexcept { return FSQL; }
  const TStringList& SQL() const noexcept { return FSQL; }
  TDADumpOptions& Options();
  bool Debug() const noexcept { return FDebug; }
  void SetDebug(bool value) noexcept { FDebug = value; }
  // The table names as text (the front's form); the list itself is Tables.
  std::string TableNames() { return GetTableNames(); }
  void SetTableNames(const std::string& value) { SetTableNamesImpl(value); }
  TStringList& Tables() noexcept { return FTables; }
  TDADumpProcessor& Processor();
  // The stream written during BackupToStream (nullptr otherwise).
  TStream* Stream() const noexcept { return FStream; }
  // Names the processor class where no provider front does.
  void SetProcessorClass(TDADumpProcessorClass value) { FProcessorClass = value; }
  // The script processor of the restore script where no front names one.
  void SetScriptProcessorClass(TDAScriptProcessorClass value) { FScriptProcessorClass = value; }

  // ---- operations
  void Backup();
  void BackupToStream(TStream& stream, const std::string& query = {});
  void BackupToFile(const std::string& fileName, const std::string& query = {});
  void BackupQuery(const std::string& query);
  void Restore();
  void RestoreFromStream(TStream& stream);
  void RestoreFromFile(const std::string& fileName);
  // Copies table names, connection, SQL text, Debug and options.
  void AssignTo(TDADump& dest) const;

  TDABackupProgressEvent OnBackupProgress;
  TDARestoreProgressEvent OnRestoreProgress;
  TOnErrorEvent OnError;

 protected:
  friend class TDADumpProcessor;

  virtual TDADumpProcessorClass GetProcessorClass();
  void SetProcessor(std::unique_ptr<TDADumpProcessor> value);
  void CheckProcessor();
  // The text form of the table names (an internal assertion here).
  virtual std::string GetTableNames();
  virtual void SetTableNamesImpl(const std::string& value);
  virtual std::unique_ptr<TDADumpOptions> CreateOptions();
  // A script of the provider's kind for the restore.
  virtual std::unique_ptr<TDAScript> CreateScript();
  // Takes a use of the connection for the backup ("Connection is not
  // defined" without one).
  virtual TDAConnectionUse BeginConnection();
  // The header comment (empty here).
  virtual std::string GenerateHeader();
  // A processor just made (the front applies its options here).
  virtual void ProcessorCreated(TDADumpProcessor& /*processor*/) {}
  void Notification(TComponent& component, TOperation operation) override;

 private:
  void InternalBackup(const std::string& query);
  // Runs `script` statement by statement with progress against `size`.
  void RunRestore(TDAScript& script, std::int64_t size);

  std::unique_ptr<TDADumpProcessor> FProcessor;
  TDADumpProcessorClass FProcessorClass;
  TDAScriptProcessorClass FScriptProcessorClass;
  TCustomDAConnection* FConnection = nullptr;
  TStringList FSQL;
  TStream* FStream = nullptr;
  std::unique_ptr<TDADumpOptions> FOptions;
  bool FDebug = false;
  TStringList FTables;
};

}  // namespace lumo
