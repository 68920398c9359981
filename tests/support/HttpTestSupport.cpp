/*
 * Parses one HTTP request from a loopback connection and builds replies. ReadHttpRequest takes the
 * head one byte at a time up to the blank line, splits the request line and header lines, then
 * reads exactly Content-Length body bytes. Header lookups compare trimmed names ignoring ASCII
 * case. Query lookups match keys exactly, with no decoding.
 */
#include "support/HttpTestSupport.h"

#include <cstdlib>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/FormatSettings.h>

namespace lumo::test {

std::string HttpRequest::Header(std::string_view name) const {
  for (const std::string& h : Headers) {
    const std::size_t colon = h.find(':');
    // Lines without a colon are skipped, and the first matching line wins.
    if (colon != std::string::npos && SameTextAscii(TrimView(std::string_view(h).substr(0, colon)), name))
      return Trim(std::string_view(h).substr(colon + 1));
  }
  return {};
}

int HttpRequest::Count(std::string_view name) const {
  int n = 0;
  for (const std::string& h : Headers) {
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos && SameTextAscii(TrimView(std::string_view(h).substr(0, colon)), name)) ++n;
  }
  return n;
}

std::string HttpRequest::Query(std::string_view key) const {
  const std::size_t q = Target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(Target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Keys are compared case-sensitively and values are not percent-decoded. For
    // "/relay.php?a=r&x", Query("a") gives "r" and Query("x") gives "".
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

bool ReadHttpRequest(LoopbackConnection& c, HttpRequest& out, int timeoutMs) {
  out = HttpRequest();
  std::string head;
  // Reading single bytes keeps any body bytes that follow the head in the connection for the exact
  // body read below.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    if (!c.ReceiveExact(&ch, 1, timeoutMs)) return false;
    head += ch;
  }
  out.Raw = head;
  std::size_t pos = head.find("\r\n");
  const std::string requestLine = head.substr(0, pos);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  out.Method = requestLine.substr(0, sp1);
  // The target lies between the first and the last space: "GET /r?a=t HTTP/1.0" gives "/r?a=t". A
  // line with a single space leaves Target empty.
  if (sp1 != std::string::npos && sp2 > sp1) out.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (pos += 2; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    // The empty line before the final CRLF ends the headers.
    if (end == pos) break;
    out.Headers.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  const std::string length = out.Header("Content-Length");
  if (!length.empty()) {
    // A Content-Length that is not numeric parses as 0, so no body is read.
    out.Body.resize(std::strtoul(length.c_str(), nullptr, 10));
    if (!out.Body.empty() && !c.ReceiveExact(out.Body.data(), out.Body.size(), timeoutMs)) return false;
  }
  return true;
}

std::string HttpResponse(std::string_view status, std::string_view body, std::string_view extraHeaders) {
  std::string r = "HTTP/1.0 ";
  r.append(status).append("\r\n").append(extraHeaders);
  // The caller must end each line of extraHeaders with its own CRLF.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

}  // namespace lumo::test
