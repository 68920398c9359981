// How lumo-monitor prints what a monitored program sends: an event is
// printed when it ends, paired with its start by identifier, as one line of
// text (time, duration, process, object, kind, statement or description,
// rows, error) or as one JSON object whose keys follow the OpenTelemetry
// database conventions where one fits. Start-up, closing and drop notices
// are printed as they come; pings are not printed.
//
// Decisions:
// - Every connection to lumo-monitor is one source (one process); events
//   are paired within their source only.
// - The connection facts a connect event ends with (database, port, server
//   version) are kept per connection object, so that the statements of that
//   connection carry db.namespace, server.address, server.port and
//   db.system.name ("mariadb" for a MariaDB server, else "mysql").
// - At most MaxOpenEvents starts wait for their ends per source; beyond that
//   the oldest are forgotten (a sender that never ends its events cannot
//   grow the receiver without bound).
// - Rows are printed for executions that are not queries: the count an
//   execution ends with is what a statement changed, not the rows read.
// - A server error's text leads with "\r\n#" and its SQLSTATE: the state is
//   printed beside the error number (JSON: lumo.sql_state) and the message
//   without it.
// - Text is cut to the width only in the statement column; control
//   characters become blanks; JSON strings are valid UTF-8 (broken
//   sequences are replaced).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <lumokit/veltra/VeltraMessages.h>

namespace lumo::tool {

class TEventPrinter {
 public:
  static constexpr std::size_t MaxOpenEvents = 100000;

  // `width` 0: no cutting.
  TEventPrinter(bool json, std::size_t width) : FJson(json), FWidth(width) {}

  // The lines `message`, received from connection `source` at `now`,
  // completes (none, one, or more).
  std::vector<std::string> Take(int source, const TMonitorMessage& message,
                                std::chrono::system_clock::time_point now);
  // The connection `source` ended.
  void Forget(int source) { FSources.erase(source); }

 private:
  struct TConnectionFacts {
    std::string Server;
    std::string Port;
    std::string Database;
    std::string System;
  };
  struct TSource {
    std::int32_t ProcessId = 0;
    // By identifier, which the sender issues in increasing order: the
    // first is the oldest.
    std::map<std::int32_t, TEventStartMessage> Open;
    std::unordered_map<std::int32_t, TConnectionFacts> Connections;
  };
  struct TRecord {
    std::chrono::system_clock::time_point Time;
    std::int32_t ProcessId = 0;
    std::int32_t EventType = 0;
    std::string Object;
    std::string ObjectType;
    std::string Parent;
    std::string SQL;
    std::string Description;
    std::optional<std::uint32_t> DurationMs;
    std::optional<std::int32_t> Rows;
    bool Failed = false;
    std::string Error;
    std::string ErrorCode;
    std::string SqlState;  // the server's SQLSTATE, when the error text led with it
    const TConnectionFacts* Facts = nullptr;
  };

  std::string Format(const TRecord& r) const;
  std::string Text(const TRecord& r) const;
  std::string Json(const TRecord& r) const;
  TRecord Ended(TSource& s, const TEventEndMessage& end, std::chrono::system_clock::time_point now);

  bool FJson;
  std::size_t FWidth;
  std::map<int, TSource> FSources;
};

}  // namespace lumo::tool
