// The MySQL dump processor: TCustomMyDumpProcessor writes a MySQL backup
// script for TDADump — character-set, time-zone, foreign-key and SQL-mode
// settings in version comments, DROP and CREATE statements for tables and
// views, optional locks and key switching, rows as INSERT, INSERT IGNORE or
// REPLACE statements (one per row or multi-row), batches bracketed by BEGIN
// and COMMIT — and, when asked, routines, triggers and events. The MySQL
// provider names it as its dump processor.
//
// Decisions:
// - Rows are read through a forward-only cursor over the unbuffered result
//   of the statement (TMyDumpCursor): no row is kept once written, so
//   memory does not grow with the table, and every value is written from
//   the bytes the server sent. Integers, decimals and doubles go as the
//   server's text (checked to be a number); FLOAT and DOUBLE(M,D) columns
//   of a table are selected as `col`*1e0, whose text is the shortest one
//   that reads back to the stored value; BIT values go as hexadecimal;
//   binary strings and binary large objects go as hexadecimal from their
//   raw bytes with HexBlob, else escaped as bytes; every other value
//   (text, dates and times with their fraction digits, zero dates) goes as
//   the server's text, quoted and escaped. FieldsAsString writes numbers
//   quoted as well.
// - Text is always escaped with backslashes (the script's settings do not
//   switch NO_BACKSLASH_ESCAPES on), for the character set the script names
//   in SET NAMES; multi-byte sets are escaped character by character.
// - The character set written is the session's: with UseUnicode the one the
//   connection asked for (utf8mb4 where the server has it), else Charset,
//   else the session's own character set; the script is then read back in
//   the character set its bytes are in.
// - The session runs the backup in UTC with an empty sql_mode (so SHOW
//   CREATE writes back-quoted names), both restored afterwards; the script
//   sets TIME_ZONE='+00:00' for its restore, so TIMESTAMP values do not move.
// - The last row of a table is known by the end of its cursor; COUNT(*) is
//   asked only for the progress percentage (while OnBackupProgress is
//   assigned). LOCK TABLES and the key switches are written only when the
//   cursor gives a first row.
// - A multi-row statement also ends before a row that would take it past
//   the 16,384-byte limit, so a long row goes in a statement of its own.
// - With CommitBatchSize n, one-row statements are bracketed as BEGIN before
//   rows 1, n+1, 2n+1 … and COMMIT after rows n, 2n … and after the last.
// - Names are written by QuoteName: each part of a qualified name on its
//   own, quoted (back-quotes doubled inside) with QuoteNames, when it needs
//   quotes or when it is a reserved word. A name of the current database
//   goes without it (the connection's table list qualifies every name), so
//   that a script restored in another database neither drops nor fills the
//   tables of the one it was taken from. The database rewrite replaces the
//   CREATE statement's own object name, found with the lexer.
// - Views are written after every table, ordered so that a view follows
//   the views it selects from (a cycle keeps the list order).
// - Beyond the provider's options: routines, triggers and events (each
//   with the sql_mode it was made under, inside DELIMITER ;;), and a
//   consistent snapshot (REPEATABLE READ and START TRANSACTION WITH
//   CONSISTENT SNAPSHOT for the whole backup, the isolation level restored
//   afterwards). Triggers follow their table's rows, routines the tables,
//   events the views. Also a condition for the rows of every table
//   (prDataCondition, the caller's own SQL) and the statement size limit
//   (prExtStatementSize).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lumokit/dump/DADump.h>
#include <lumokit/mysql/wire/MySqlApi.h>

namespace lumo {

class TMySQLConnection;
class TMySQLCommand;

// Property codes of the dump processor.
inline constexpr int prBackupTables = 104;
inline constexpr int prBackupViews = 105;
inline constexpr int prBackupData = 106;
inline constexpr int prAddLock = 108;
inline constexpr int prDisableKeys = 109;
inline constexpr int prHexBlob = 110;
inline constexpr int prUseExtSyntax = 111;
inline constexpr int prUseDelayedIns = 112;
inline constexpr int prCommitBatchSize = 113;
inline constexpr int prInsertType = 114;
inline constexpr int prBackupRoutines = 115;
inline constexpr int prBackupTriggers = 116;
inline constexpr int prBackupEvents = 117;
inline constexpr int prSingleTransaction = 118;
// The size limit of a multi-row statement (16,384 bytes unless set).
inline constexpr int prExtStatementSize = 119;
// A condition the rows of every table are selected with (text, empty: all).
inline constexpr int prDataCondition = 120;

enum _TMyInsertType { _itInsert = 0, _itInsertIgnore = 1, _itReplaceInto = 2 };

// A forward-only cursor over the unbuffered result of one statement: the
// column descriptions and the values of the current row as the server sent
// them. Destroying it reads what is left of the result off the wire.
class TMyDumpCursor {
 public:
  TMyDumpCursor(TMySQLConnection& connection, const std::string& sql);
  ~TMyDumpCursor();
  TMyDumpCursor(const TMyDumpCursor&) = delete;
  TMyDumpCursor& operator=(const TMyDumpCursor&) = delete;

  std::uint32_t FieldCount() const noexcept { return static_cast<std::uint32_t>(FFields.size()); }
  const TMYSQL_FIELD& Field(std::uint32_t index) const { return FFields.at(index); }
  // Moves to the next row; false at the end of the result.
  bool Next();
  bool IsNull(std::uint32_t index) const noexcept { return FValues[index].Null; }
  std::string_view Value(std::uint32_t index) const noexcept {
    return {FValues[index].Data ? FValues[index].Data : "", FValues[index].Length};
  }
  // The index of the column named `name` (case-insensitive), or -1.
  int IndexOf(std::string_view name) const noexcept;

 private:
  struct TValue {
    const char* Data = nullptr;
    std::uint32_t Length = 0;
    bool Null = true;
  };
  std::unique_ptr<TMySQLCommand> FCommand;
  TMySQLAPI* FAPI = nullptr;
  PMYSQL_CON FSession = nullptr;
  PMYSQL_RES FResult = nullptr;
  bool FDirect = false;
  std::vector<TMYSQL_FIELD> FFields;
  std::vector<TValue> FValues;
  std::vector<std::uint32_t> FLengths;
};

class TCustomMyDumpProcessor : public TDADumpProcessor {
 public:
  explicit TCustomMyDumpProcessor(TDADump& owner);
  ~TCustomMyDumpProcessor() override;

  void Backup(const std::string& query) override;
  std::unique_ptr<TCustomDADataSet> CreateQuery() override;
  void AddSettings() override;
  void RestoreSettings() override;
  void BackupObjects(const std::string& query) override;
  std::string QuoteName(const std::string& name) override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  bool BackupTables() const noexcept { return FBackupTables; }
  bool BackupViews() const noexcept { return FBackupViews; }
  bool BackupData() const noexcept { return FBackupData; }
  bool UseUnicode() const noexcept { return FUseUnicode; }
  const std::string& Charset() const noexcept { return FCharset; }

  // Whether `word` is reserved by MySQL or MariaDB (case-insensitive).
  static bool IsReservedWord(std::string_view word) noexcept;
  // `text` with the CREATE statement's own object name (the name after
  // TABLE, VIEW, … up to AS or "(") replaced by `name`.
  static std::string ReplaceCreatedName(const std::string& text, const std::string& name);

 protected:
  // The provider connection of the dump ("Connection is not defined").
  TMySQLConnection& MyConnection();
  // One object: structure, rows and triggers of a table, or a view.
  // `createText` is the object's CREATE text when it was read already.
  void BackupTable(const std::string& name, int index, int count, bool isView, const std::string& query,
                   const std::string* createText = nullptr);
  bool IsView(const std::string& name);
  // The structure section of a table or view (its CREATE text).
  void WriteStructure(const std::string& name, bool isView, const std::string& createText);
  void WriteRows(const std::string& name, int index, int count, const std::string& query);
  void WriteTriggers(const std::string& name);
  void WriteRoutines();
  void WriteEvents();
  // A definition inside DELIMITER ;; under the sql_mode it was made with.
  void WriteDefinition(const std::string& sqlMode, const std::string& text);
  // The value of the second column of SHOW CREATE … for `name`.
  std::string ShowCreate(const std::string& what, const std::string& name, int column = 1);
  // `value` as a string literal for the connection.
  std::string Literal(std::string_view value);
  void RunSession(const std::string& sql);

 private:
  struct TSessionState;
  void BeginSession(TSessionState& state);
  void EndSession(TSessionState& state) noexcept;
  // Database and object of a name (both unquoted; the database is the
  // current one when the name has none).
  void SplitName(const std::string& name, std::string& database, std::string& object);
  // `name` without its database when that is the current one: the script
  // then restores into whatever database it is run in.
  std::string LocalName(const std::string& name);

  bool FBackupTables = false;
  bool FBackupViews = false;
  bool FBackupData = true;
  bool FAddLock = false;
  bool FDisableKeys = false;
  bool FHexBlob = false;
  bool FUseExtSyntax = false;
  bool FUseDelayedIns = false;
  std::string FCharset;
  std::int32_t FCommitBatchSize = 0;
  _TMyInsertType FInsertType = _itInsert;
  bool FFieldsAsString = false;
  bool FUseUnicode = false;
  bool FBackupRoutines = false;
  bool FBackupTriggers = false;
  bool FBackupEvents = false;
  bool FSingleTransaction = false;
  std::int32_t FExtStatementSize = 0x4000;
  std::string FDataCondition;
  bool FSettingsWritten = false;  // tables, data or views were backed up
  // The view test's answers: per database (lower-cased), the names of its
  // views (lower-cased).
  std::map<std::string, std::set<std::string>> FViews;
  std::string FCurrentDatabase;
};

// The dump processor class the MySQL provider names.
TDADumpProcessorClass MyDumpProcessorClass();

}  // namespace lumo
