// The MySQL script processor: TMyScriptProcessor tells the script executor
// how MySQL text is split. It reads with the MySQL lexer, knows the
// DELIMITER command, keeps a routine, trigger or event definition (and an
// anonymous BEGIN NOT ATOMIC block) whole while its BEGIN ... END blocks are
// open, sends conditional comments as statements, and joins statements into
// multi-statement requests when client and server allow them.
//
// Decisions:
// - A definition is CREATE or ALTER followed, within its first twelve
//   lexemes and before TABLE, VIEW, INDEX or another object word, by
//   FUNCTION, PROCEDURE, TRIGGER or EVENT (so OR REPLACE, DEFINER = ...,
//   AGGREGATE and the like may stand between).
// - Inside a definition BEGIN and CASE open a block and END closes one;
//   END IF, END LOOP, END WHILE and END REPEAT close no block (their openers
//   are not counted, as IF is also a function), END CASE closes the CASE.
// - A statement that begins with BEGIN is a block only as BEGIN NOT ATOMIC;
//   BEGIN; and BEGIN WORK start a transaction.
// - With a data set attached, statements that may return rows (SELECT, SHOW,
//   DESCRIBE, EXPLAIN, WITH, CALL, VALUES, TABLE, HELP, CHECK, ANALYZE,
//   OPTIMIZE, REPAIR, CHECKSUM) run alone, so the data set reads their rows.
// - The statements of a failed joined request that ran are counted from the
//   affected-row list of the command (prStatementRowsAffected): one entry
//   per statement that succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <lumokit/script/DAScript.h>

namespace lumo {

class TMyScriptProcessor : public TDAScriptProcessor {
 public:
  using TDAScriptProcessor::TDAScriptProcessor;

  TSQLParserClass GetParserClass() override;
  void Reset() override;
  void CheckLexem(int code, std::string_view text, int& statementType, bool& omit) override;
  bool IsSpecificSQL(int statementType) override;
  bool CanOptimize(const std::string& sql, int statementType) override;
  bool IsJoinable(const std::string& sql, int statementType) override;
  bool IsBlankEndsDelimeter() override { return true; }
  bool IsExecutableComment(std::string_view comment) override;
  int ExecutedInBatch(TCustomDASQL& command) override;

  int FirstCode() const noexcept { return FFirstCode; }
  int BeginCount() const noexcept { return FBeginCount; }

 private:
  int FFirstCode = 0;
  int FLexemNo = 1;
  int FBeginCount = 0;
  bool FPendingEnd = false;      // END seen; the next word tells what it closes
  bool FFindDefinition = false;  // after CREATE/ALTER, looking for the object word
  bool FBeginFirst = false;      // the statement began with BEGIN
};

// The processor class the MySQL provider names.
TDAScriptProcessorClass MyScriptProcessorClass();

}  // namespace lumo
