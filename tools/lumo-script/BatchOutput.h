// What lumo-script writes: the rows of a data set in the stock client's
// batch form (a header line of column names unless switched off, values
// separated by tabs, NULL for null, tab, line feed, backslash and NUL
// escaped), and error lines "ERROR <code> (<state>) at line <n>: <message>".
// Rows are gathered in a buffer and written in large blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace lumo {
class TDataSet;
}

namespace lumo::tool {

class TBatchOutput {
 public:
  TBatchOutput(std::FILE* out, bool columnNames) : FOut(out), FColumnNames(columnNames) {}
  TBatchOutput(const TBatchOutput&) = delete;
  TBatchOutput& operator=(const TBatchOutput&) = delete;
  ~TBatchOutput() { Flush(); }

  // The header and every row from the data set's current position on.
  void WriteDataSet(TDataSet& dataSet);
  void Flush();

  // `value` with \t, \n, \\ and NUL written as two-character escapes.
  static void AppendEscaped(std::string& out, std::string_view value);

 private:
  void FlushIfFull() {
    if (FBuffer.size() >= BufferLimit) Flush();
  }
  static constexpr std::size_t BufferLimit = 1 << 20;

  std::FILE* FOut;
  bool FColumnNames;
  std::string FBuffer;
};

// The server's code, state and text of an error (state "HY000" and the
// whole message when the error is not the server's).
struct TErrorParts {
  int Code = 0;
  std::string State = "HY000";
  std::string Message;
};
TErrorParts SplitError(const std::exception& e);

// "ERROR <code> (<state>) at line <n>: <message>"; line 0 leaves out the
// "at line" part.
std::string ErrorLine(const std::exception& e, std::int64_t line);

}  // namespace lumo::tool
