// The batch output of lumo-script and its error lines.
#include "BatchOutput.h"

#include <lumokit/components/DBAccess.h>
#include <lumokit/dataset/DataSet.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/Lumo.h>

namespace lumo::tool {

// Copies each run of plain characters with one append instead of one character at a time; `from`
// marks where the pending run starts. Example: "a<TAB>b" appends "a", then the two characters
// backslash and t, then "b".
void TBatchOutput::AppendEscaped(std::string& out, std::string_view value) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char* esc = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\\' ? "\\\\" : c == '\0' ? "\\0" : nullptr;
    if (!esc) continue;
    out.append(value, from, i - from);
    out.append(esc, 2);
    from = i + 1;
  }
  // Appends the tail after the last escape, or the whole value when nothing needed escaping.
  out.append(value, from, std::string_view::npos);
}

void TBatchOutput::WriteDataSet(TDataSet& dataSet) {
  TFields& fields = dataSet.Fields();
  const int n = fields.Count();
  if (FColumnNames) {
    for (int i = 0; i < n; ++i) {
      if (i) FBuffer += '\t';
      AppendEscaped(FBuffer, fields[i].FieldName());
    }
    FBuffer += '\n';
  }
  for (; !dataSet.Eof(); dataSet.Next()) {
    for (int i = 0; i < n; ++i) {
      if (i) FBuffer += '\t';
      TField& f = fields[i];
      if (f.IsNull())
        FBuffer += "NULL";
      else
        AppendEscaped(FBuffer, f.AsString());
    }
    FBuffer += '\n';
    // The buffer is checked after every complete row, so a row is never split across writes and
    // the buffer grows only about one row past BufferLimit.
    FlushIfFull();
  }
  Flush();
}

void TBatchOutput::Flush() {
  if (FBuffer.empty()) return;
  std::fwrite(FBuffer.data(), 1, FBuffer.size(), FOut);
  // Each block is flushed, so a reader sees rows while a long script is still running.
  std::fflush(FOut);
  FBuffer.clear();
}

TErrorParts SplitError(const std::exception& e) {
  TErrorParts parts;
  parts.Message = e.what();
  const EDAError* da = dynamic_cast<const EDAError*>(&e);
  // A front-end error that wraps a driver error takes precedence; the inner error's code and text
  // are used.
  if (const auto* front = dynamic_cast<const ELumoError*>(&e); front && front->InnerError()) da = front->InnerError();
  if (da) {
    parts.Code = da->ErrorCode();
    parts.Message = da->what();
  }
  // A server's text starts with CR LF, "#" and the five-character state.
  const std::string& m = parts.Message;
  // Example: "\r\n#HY000text" gives State "HY000" and Message "text". 8 is the 3-character prefix
  // plus the 5-character state.
  if (m.size() >= 8 && m.compare(0, 3, "\r\n#") == 0) {
    parts.State = m.substr(3, 5);
    parts.Message = m.substr(8);
  }
  return parts;
}

std::string ErrorLine(const std::exception& e, std::int64_t line) {
  const TErrorParts p = SplitError(e);
  std::string out = "ERROR " + std::to_string(p.Code) + " (" + p.State + ")";
  // A line of 0 or below leaves out the "at line" part.
  if (line > 0) out += " at line " + std::to_string(line);
  return out + ": " + p.Message;
}

}  // namespace lumo::tool
