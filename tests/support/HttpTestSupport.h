// HTTP pieces for tests of the HTTP client and tunnel: reading one request
// on a loopback connection (request line, header lines, a body of its
// Content-Length) and writing a response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/LoopbackServer.h"

namespace lumo::test {

struct HttpRequest {
  std::string Method;
  std::string Target;
  std::vector<std::string> Headers;  // "Name:value" lines as sent
  std::string Body;
  std::string Raw;  // the head as received

  // The value of the first header of that name (any case), trimmed; empty
  // when absent.
  std::string Header(std::string_view name) const;
  int Count(std::string_view name) const;
  // A query value of the target ("" when absent).
  std::string Query(std::string_view key) const;
};

// Reads one request; false when the peer closed, the time ran out or the
// server is stopping.
bool ReadHttpRequest(LoopbackConnection& c, HttpRequest& out, int timeoutMs = 10000);

// "HTTP/1.0 <status>\r\n" + extra header lines + Content-Length + body.
std::string HttpResponse(std::string_view status, std::string_view body, std::string_view extraHeaders = {});

}  // namespace lumo::test
