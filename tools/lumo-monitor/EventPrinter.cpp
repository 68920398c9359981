/*
 * Turns the messages each monitored program sends into printable lines. Take keeps one TSource per
 * connection: plain events and start-up notices become records at once, and event starts wait in
 * Open under their identifier. When the matching end arrives, Ended builds a TRecord with the
 * start's object, statement and duration and the end's rows and error. A connect end also stores
 * connection facts that later records of that connection point to. Format renders each record as
 * aligned text or as one JSON object, and Forget drops a source's pending state.
 */
#include "EventPrinter.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <ctime>

#include <lumokit/core/CodePages.h>

namespace lumo::tool {

namespace {

// Uppercases ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "EXECUTE" for ET_EXECUTE.
std::string KindName(std::int32_t eventType) {
  // Strips "ET_" only as a prefix; any other name is returned unchanged.
  const std::string name = EventTypeName(eventType);
  return name.rfind("ET_", 0) == 0 ? name.substr(3) : name;
}

// Every run of control bytes, blanks and DEL becomes one space, and leading and trailing ones are
// dropped. For example, "  SELECT\n\t1 " becomes "SELECT 1". Bytes of 0x80 and above pass through,
// so UTF-8 text stays intact.
std::string OneLine(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const bool blank = static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string JsonString(const std::string& s) {
  const std::string text = SanitizeUtf8(s);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

// Milliseconds since the epoch give both the seconds for the calendar fields and the three-digit
// fraction. JSON uses UTC in ISO form with a trailing Z; text uses local HH:MM:SS.mmm.
std::string ClockTime(std::chrono::system_clock::time_point t, bool utcIso) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (utcIso)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  char buf[64];
  if (utcIso)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// The statement's first word (SELECT, INSERT ...), or the transaction step.
std::string OperationName(std::int32_t eventType, const std::string& sql) {
  // Transaction events have fixed names. Prepare, unprepare and execute read the statement's first
  // word. Every other kind yields an empty name, which keeps db.operation.name out of the JSON.
  switch (eventType) {
    case ET_BEGIN_TRANS:
      return "BEGIN";
    case ET_COMMIT:
      return "COMMIT";
    case ET_ROLLBACK:
      return "ROLLBACK";
    case ET_SAVEPOINT:
      return "SAVEPOINT";
    case ET_PREPARE:
    case ET_UNPREPARE:
    case ET_EXECUTE:
      break;
    default:
      return {};
  }
  // Skips blanks, '(' and control bytes, then takes the letters that follow. For example, "
  // (select * from t)" gives "SELECT", and a statement that starts with a comment gives an empty
  // name.
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '(' || static_cast<unsigned char>(sql[i]) < ' ')) ++i;
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return Upper(sql.substr(i, j - i));
}

// The value after "<key>=" on a line of `text`.
std::string LineValue(const std::string& text, const std::string& key) {
  // Walks the text line by line, splitting on CR and LF, and returns the rest of the first line
  // that starts with "key=". For example, "Server=db1\r\nPort=3306" with key "Server" gives "db1".
  // An empty result means no such line.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    if (text.compare(pos, key.size() + 1, key + "=") == 0) return text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) break;
  }
  return {};
}

// Returns the first match. An absent parameter and an empty one both give "".
std::string ParamValue(const std::vector<TMsgSQLParam>& params, const std::string& name) {
  for (const TMsgSQLParam& p : params)
    if (p.Name == name) return p.Value;
  return {};
}

}  // namespace

TEventPrinter::TRecord TEventPrinter::Ended(TSource& s, const TEventEndMessage& end,
                                            std::chrono::system_clock::time_point now) {
  TRecord r;
  r.Time = now;
  r.ProcessId = end.ProcessId;
  r.EventType = end.EventType;
  r.Description = end.Description;
  r.Failed = end.Failed != 0;
  r.Error = end.ErrorText;
  // A server error shaped "\r\n#" plus five characters carries its SQLSTATE. For example,
  // "\r\n#42S02Table..." gives SqlState "42S02" and Error "Table...". At least 8 characters are
  // needed.
  if (r.Error.size() >= 8 && r.Error.compare(0, 3, "\r\n#") == 0) {
    r.SqlState = r.Error.substr(3, 5);
    r.Error.erase(0, 8);
  }
  r.ErrorCode = ParamValue(end.Params, "ErrorCode");
  const auto it = s.Open.find(end.EventID);
  // No stored start (evicted, or never sent): the record keeps only the end's own fields and has
  // no duration. An execution then shows its row count even for a query.
  if (it == s.Open.end()) {
    if (end.EventType == ET_EXECUTE) r.Rows = end.RowsAffected;
    return r;
  }
  const TEventStartMessage& start = it->second;
  r.EventType = start.EventType;  // an error ends another kind's event
  r.Object = start.ObjectName;
  r.ObjectType = start.ObjectTypeName;
  r.Parent = start.ParentName;
  r.SQL = start.SQL;
  r.Description = start.Description;
  // Both times come from the sender, so the difference is the sender's measured duration.
  r.DurationMs = end.EndTime - start.StartTime;
  // The count an execution ends with is the rows a statement changed; for a
  // query it is not the rows read, so it is left out.
  if (start.EventType == ET_EXECUTE && end.EventType == ET_EXECUTE && OperationName(ET_EXECUTE, start.SQL) != "SELECT")
    r.Rows = end.RowsAffected;
  // A connect end records facts under the connection's object identifier. The whole map is cleared
  // when it reaches MaxOpenEvents entries, so growth stays bounded. Server comes from the start's
  // login lines; database, port and version come from the end's parameters.
  if (start.EventType == ET_CONNECT && start.ObjectType == OT_CONNECTION) {
    if (s.Connections.size() >= MaxOpenEvents) s.Connections.clear();
    TConnectionFacts& facts = s.Connections[start.ObjectID];
    facts.Server = LineValue(start.SQL, "Server");
    facts.Database = ParamValue(end.Params, "Database");
    facts.Port = ParamValue(end.Params, "Port");
    const std::string version = ParamValue(end.Params, "ServerVersion");
    facts.System = version.find("MariaDB") != std::string::npos ? "mariadb" : "mysql";
  }
  // Facts come from the object itself when it is a connection, else from its direct parent when
  // that is a connection. Deeper objects get 0 and so carry no facts.
  const std::int32_t connection = start.ObjectType == OT_CONNECTION   ? start.ObjectID
                                  : start.ParentType == OT_CONNECTION ? start.ParentID
                                                                      : 0;
  if (const auto f = s.Connections.find(connection); connection != 0 && f != s.Connections.end()) r.Facts = &f->second;
  if (start.EventType == ET_CONNECT) r.SQL.clear();  // the login lines, not a statement
  // Erasing the start stops a repeated end identifier from pairing twice; such an end takes the
  // no-start path.
  s.Open.erase(it);
  return r;
}

std::vector<std::string> TEventPrinter::Take(int source, const TMonitorMessage& message,
                                             std::chrono::system_clock::time_point now) {
  // operator[] creates the source on its first message.
  TSource& s = FSources[source];
  std::vector<std::string> lines;
  switch (message.MessageType) {
    case MT_STARTUP:
    case MT_EVENT: {
      const auto& event = static_cast<const TEventMessage&>(message);
      s.ProcessId = event.ProcessId;
      TRecord r;
      r.Time = now;
      r.ProcessId = event.ProcessId;
      r.EventType = event.EventType;
      r.Description = event.Description;
      // A start-up notice appends the program name in parentheses when one is given.
      if (message.MessageType == MT_STARTUP) {
        const std::string& exe = static_cast<const TStartupMessage&>(message).ExeName;
        if (!exe.empty()) r.Description += " (" + exe + ")";
      }
      lines.push_back(Format(r));
      break;
    }
    case MT_EVENTSTART: {
      const auto& start = static_cast<const TEventStartMessage&>(message);
      while (s.Open.size() >= MaxOpenEvents) s.Open.erase(s.Open.begin());
      s.Open[start.EventID] = start;
      break;
    }
    // Each end yields exactly one line, whether or not its start was found. Other message types
    // yield none.
    case MT_EVENTEND:
      lines.push_back(Format(Ended(s, static_cast<const TEventEndMessage&>(message), now)));
      break;
    default:
      break;
  }
  return lines;
}

std::string TEventPrinter::Format(const TRecord& r) const { return FJson ? Json(r) : Text(r); }

std::string TEventPrinter::Text(const TRecord& r) const {
  // The placeholder is exactly as wide as "%7u ms" (10 characters), so columns line up when there
  // is no duration.
  char duration[32] = "      -   ";
  if (r.DurationMs) std::snprintf(duration, sizeof duration, "%7u ms", static_cast<unsigned>(*r.DurationMs));
  std::string head = ClockTime(r.Time, false) + "  " + duration + "  pid " + std::to_string(r.ProcessId) + "  ";
  if (!r.Object.empty()) head += OneLine(r.Object) + "  ";
  head += KindName(r.EventType) + "  ";
  std::string tail;
  // A negative row count is omitted.
  if (r.Rows && *r.Rows >= 0) tail += "  rows=" + std::to_string(*r.Rows);
  if (r.Failed) {
    // Joins the error number and the SQLSTATE, for example "1146, 42S02".
    std::string codes = r.ErrorCode;
    if (!r.SqlState.empty()) codes += (codes.empty() ? "" : ", ") + OneLine(r.SqlState);
    tail += "  error: " + OneLine(r.Error) + (codes.empty() ? "" : " (" + codes + ")");
  }
  std::string body = OneLine(r.SQL.empty() ? r.Description : r.SQL);
  // Only the body is cut. Room is the width left after head, tail and "...". With width 80, head
  // 40 and tail 10, the body is cut to 27 characters plus "...", which gives 80. When 8 characters
  // or fewer would remain, room is fixed at 8, so the line may exceed the width.
  if (FWidth > 0 && head.size() + body.size() + tail.size() > FWidth) {
    const std::size_t room = FWidth > head.size() + tail.size() + 11 ? FWidth - head.size() - tail.size() - 3 : 8;
    if (body.size() > room) {
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      body = body.substr(0, cut) + "...";
    }
  }
  return head + body + tail;
}

// Keys come in a fixed order. db.system.name is always present, and it is "mysql" when the record
// has no facts.
std::string TEventPrinter::Json(const TRecord& r) const {
  std::string out = "{\"time\":" + JsonString(ClockTime(r.Time, true));
  const auto add = [&out](const char* key, const std::string& jsonValue) {
    out += ",\"";
    out += key;
    out += "\":" + jsonValue;
  };
  add("process.pid", std::to_string(r.ProcessId));
  add("lumo.event", JsonString(KindName(r.EventType)));
  if (!r.Object.empty()) add("lumo.object.name", JsonString(r.Object));
  if (!r.ObjectType.empty()) add("lumo.object.type", JsonString(r.ObjectType));
  if (!r.Parent.empty()) add("lumo.parent.name", JsonString(r.Parent));
  add("db.system.name", JsonString(r.Facts && !r.Facts->System.empty() ? r.Facts->System : "mysql"));
  if (r.Facts && !r.Facts->Database.empty()) add("db.namespace", JsonString(r.Facts->Database));
  if (r.Facts && !r.Facts->Server.empty()) add("server.address", JsonString(r.Facts->Server));
  // The port is written as a bare JSON number and omitted when it is "0".
  if (r.Facts && !r.Facts->Port.empty() && r.Facts->Port != "0") add("server.port", r.Facts->Port);
  if (!r.SQL.empty()) add("db.query.text", JsonString(r.SQL));
  if (const std::string op = OperationName(r.EventType, r.SQL); !op.empty()) add("db.operation.name", JsonString(op));
  if (r.SQL.empty() && !r.Description.empty()) add("lumo.description", JsonString(r.Description));
  if (r.Rows && *r.Rows >= 0) add("db.response.returned_rows", std::to_string(*r.Rows));
  if (r.DurationMs) {
    char secs[32];
    // Milliseconds become seconds with three decimals, so 1234 gives "1.234".
    std::snprintf(secs, sizeof secs, "%.3f", *r.DurationMs / 1000.0);
    add("db.client.operation.duration", secs);
  }
  if (r.Failed) {
    if (!r.ErrorCode.empty()) add("db.response.status_code", JsonString(r.ErrorCode));
    // error.type is the error number, or "_OTHER" when the end gave none.
    add("error.type", JsonString(r.ErrorCode.empty() ? "_OTHER" : r.ErrorCode));
    if (!r.SqlState.empty()) add("lumo.sql_state", JsonString(r.SqlState));
    add("exception.message", JsonString(r.Error));
  }
  return out + "}";
}

}  // namespace lumo::tool
