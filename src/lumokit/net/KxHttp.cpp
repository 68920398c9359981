/*
 * Implements a blocking HTTP/1.0 client over the TKxVio transports, along with URL splitting and
 * default-port lookup. HTTPConnect drives each exchange: it parses FURL and builds the request
 * head, then opens a plain or TLS transport, directly, through a proxy or through a CONNECT
 * tunnel. It sends the head and any body, reads the reply head, and follows redirects.
 * FillFromSocket moves reply bytes through FBuffer into FReadDataBuffer and counts body bytes
 * against Content-Length; Read, ReadLine, CompleteBody, DataAvailable and WaitForData all serve
 * from that queue. FLock guards FVio, FVioOpen and FAborted, which Abort reads and sets under the
 * same lock.
 */
#include <lumokit/net/KxHttp.h>

#include <charconv>
#include <climits>
#include <cstdint>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/net/KxBase64.h>
#include <lumokit/net/KxVioTcp.h>
#include <lumokit/net/KxVioTcpSSL.h>

namespace lumo {

namespace {

// These are the texts of the HttpException raised below; kBadHeader and kBadPort are Format
// templates that take one argument.
constexpr const char* kUnknownProtocol = "Unknown protocol";
constexpr const char* kNoEnoughData = "There is no enough data to read";
constexpr const char* kCannotRetrieve = "Cannot retrieve content of HTTP packet";
constexpr const char* kTooManyRedirections = "Too many HTTP redirections";
constexpr const char* kLineTooLong = "The HTTP response line is too long";
constexpr const char* kHeaderTooLong = "The HTTP response header is too long";
constexpr const char* kBadContentLength = "Invalid Content-Length in the HTTP response";
constexpr const char* kBadUrl = "Invalid character in the URL of the HTTP request";
constexpr const char* kBadHeader = "Invalid character in the HTTP header %s";
constexpr const char* kBadPort = "Invalid port in the URL '%s'";
constexpr const char* kAborted = "The HTTP request was aborted";
constexpr const char* kCannotSend = "Cannot send the HTTP request";

// Each word carries its trailing space so BuildHeaders can append the target directly; any method
// not listed is sent as GET.
const char* MethodWord(HttpMethod m) {
  switch (m) {
    case hmOPTIONS:
      return "OPTIONS ";
    case hmHEAD:
      return "HEAD ";
    case hmPOST:
      return "POST ";
    case hmPUT:
      return "PUT ";
    case hmTRACE:
      return "TRACE ";
    case hmGET:
    default:
      return "GET ";
  }
}

// Only these methods send Content-Type, Content-Length and the queued write buffer.
bool HasBody(HttpMethod m) { return m == hmPOST || m == hmPUT || m == hmTRACE; }

bool IsSchemeChar(char c) {
  return IsAsciiUpper(c) || IsAsciiLower(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of a leading scheme run followed by ":/" (0 when none).
std::size_t SchemeLength(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  return (i > 0 && url.size() >= 3 && i + 1 < url.size() && url[i] == ':' && url[i + 1] == '/') ? i : 0;
}

// Control bytes below 0x20 and DEL, CR and LF among them, are refused because the URL goes into
// the request line; spaces pass and become '+' later.
void CheckUrl(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) throw HttpException(kBadUrl);
}

// A CR, LF or NUL would end the header line early, so any of them raises; `name` serves only the
// message.
void CheckHeaderValue(const char* name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw HttpException(Format(kBadHeader, {name}));
}

// The host as a socket address takes no brackets ("[::1]" -> "::1").
std::string SocketHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// u.Port keeps the colon it was split at, so a size of one or less means no port and the scheme
// default. ':8080' gives 8080, while ':80x' or ':70000' raise kBadPort.
int UrlPort(const TUrlParts& u) {
  if (u.Port.size() <= 1) return DefaultPort(u.Scheme);
  int port = -1;
  const char* b = u.Port.data() + 1;
  const char* e = u.Port.data() + u.Port.size();
  auto [p, ec] = std::from_chars(b, e, port);
  if (ec != std::errc() || p != e || port < 0 || port > 65535) throw HttpException(Format(kBadPort, {u.Port}));
  return port;
}

std::string HostWithPort(const TUrlParts& u, int port) {
  // The port is written only when it differs from the scheme default; an IPv6 host keeps its
  // brackets, as in '[::1]:8080'.
  return port == DefaultPort(u.Scheme) ? u.Host : u.Host + ":" + std::to_string(port);
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  return "Basic " + TBase64::Encode(user + ":" + password);
}

// Where a Location leads from the URL `u` (see the unit comment).
std::string ResolveLocation(const TUrlParts& u, int port, std::string_view location) {
  // There are three forms. '//host/x' borrows the current scheme, and a URL with its own scheme is
  // taken whole. The rest go after scheme, host and port, either as an absolute path or appended
  // to u.Path; with Path '/a/' and 'b.html' this gives '/a/b.html' after the authority.
  const std::string loc = Trim(location);
  if (loc.compare(0, 2, "//") == 0) return u.Scheme + loc;
  if (SchemeLength(loc) > 0) return loc;
  const std::string base = u.Scheme + "//" + HostWithPort(u, port);
  if (!loc.empty() && loc.front() == '/') return base + loc;
  return base + u.Path + loc;
}

}  // namespace

// The scheme is matched with its colon and case-insensitively, so 'HTTPS:' gives 443; any scheme
// not in the table gets 80.
int DefaultPort(std::string_view scheme) {
  static constexpr std::pair<std::string_view, int> kPorts[] = {
      {"ftp:", 21},    {"telnet:", 23}, {"smtp:", 25},  {"whois:", 43},  {"whois++:", 63}, {"gopher:", 70},
      {"http:", 80},   {"pop3:", 110},  {"nntp:", 119}, {"news:", 119},  {"imap2:", 143},  {"irc:", 194},
      {"wais:", 210},  {"imap3:", 220}, {"ldap:", 389}, {"https:", 443}};
  for (const auto& [name, port] : kPorts)
    if (SameTextAscii(name, scheme)) return port;
  return 80;
}

TUrlParts ParseURL(std::string_view url) {
  TUrlParts u;
  std::string rest(url);
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) {
    u.Fragment = rest.substr(hash);
    rest.erase(hash);
  }
  u.Scheme = "http:";
  if (const std::size_t n = SchemeLength(rest); n > 0) {
    u.Scheme = rest.substr(0, n + 1);
    rest.erase(0, n + 1);
  }
  std::string location;
  if (rest.compare(0, 2, "//") == 0) {
    const std::size_t slash = rest.find('/', 2);
    location = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest.erase(0, slash == std::string::npos ? rest.size() : slash);
  } else if (const std::size_t slash = rest.find('/'); slash == std::string::npos) {
    location = rest;
    rest.clear();
  } else if (slash >= 1) {
    location = rest.substr(0, slash);
    rest.erase(0, slash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string::npos) {
    u.Query = rest.substr(q);
    rest.erase(q);
  }
  if (const std::size_t sc = rest.find(';'); sc != std::string::npos) {
    u.Parameters = rest.substr(sc);
    rest.erase(sc);
  }
  // A dot anywhere in what is left makes the text after the last '/' the resource; with no dot,
  // the whole remainder is the path.
  if (rest.find('.') != std::string::npos) {
    const std::size_t slash = rest.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    u.Resource = rest.substr(start);
    rest.erase(start);
  }
  u.Path = rest.empty() ? "/" : rest;
  // User information ends at the last "@": a password may hold one.
  if (const std::size_t at = location.rfind('@'); at != std::string::npos) {
    const std::string info = location.substr(0, at);
    location.erase(0, at + 1);
    // The user name ends at the first ':', so a password may hold colons; with no colon, the
    // password stays empty.
    const std::size_t colon = info.find(':');
    u.User = info.substr(0, colon);
    if (colon != std::string::npos) u.Password = info.substr(colon + 1);
  }
  // An IPv6 literal keeps its brackets; its port follows the "]".
  const std::size_t from = (!location.empty() && location.front() == '[') ? location.find(']') : 0;
  // When a '[' has no closing ']', the search starts past the end and no port is split off.
  if (const std::size_t colon = location.find(':', from == std::string::npos ? location.size() : from);
      colon != std::string::npos) {
    u.Port = location.substr(colon);
    location.erase(colon);
  }
  u.Host = location;
  return u;
}

// ---------------------------------------------------------------------------
// TKxHttp

TKxHttp::TKxHttp(std::string URL) : FURL(std::move(URL)), FBuffer(kBufferSize) {}

TKxHttp::~TKxHttp() { Disconnect(); }

// These are only stored; they take effect when CreateTransport next makes a TLS transport.
void TKxHttp::SetSSLOptions(std::string CA, std::string CAPath, std::string Cert, std::string Key) {
  FSSL_ca = std::move(CA);
  FSSL_capath = std::move(CAPath);
  FSSL_cert = std::move(Cert);
  FSSL_key = std::move(Key);
}

// The value is kept for transports opened later and applied at once to a live one; TCP transports
// also get it as their send timeout, with negative values sent as 0.
void TKxHttp::SetTimeout(int Value) {
  FTimeout = Value;
  if (FVio) {
    FVio->SetTimeout(Value);
    if (auto* tcp = dynamic_cast<TKxVioTcp*>(FVio.get())) tcp->SetSendTimeout(Value > 0 ? Value : 0);
  }
}

// An empty tlsHost means plain TCP. Otherwise the TLS transport connects to `host`, which may be
// the proxy, while its TLS hostname is the server's; the brackets of an IPv6 literal are stripped
// for both.
std::unique_ptr<TKxVio> TKxHttp::CreateTransport(const std::string& host, int port, const std::string& tlsHost) {
  if (tlsHost.empty()) return std::make_unique<TKxVioTcp>(SocketHost(host), port);
  auto tls = std::make_unique<TKxVioTcpSSL>(TKxVioTcpSSL::DefaultTrust{}, SocketHost(host), FSSL_capath, FSSL_ca,
                                            FSSL_cert, FSSL_key, port);
  tls->SetTlsHostname(SocketHost(tlsHost));
  return tls;
}

// `vio` must be the TLS transport CreateTransport makes for a non-empty tlsHost; a reference
// dynamic_cast to any other type throws std::bad_cast.
void TKxHttp::StartTls(TKxVio& vio) { dynamic_cast<TKxVioTcpSSL&>(vio).SetisSecure(true); }

TKxVio& TKxHttp::Vio() {
  if (!FVio) throw HttpException(kNoEnoughData);
  return *FVio;
}

// Runs under FLock so Abort never sees a transport halfway through being freed; Close errors are
// swallowed because this runs from the destructor and from catch blocks.
void TKxHttp::FreeTransport() noexcept {
  std::lock_guard<std::mutex> guard(FLock);
  FVioOpen = false;
  if (FVio) {
    try {
      FVio->Close();
    } catch (...) {
    }
    FVio.reset();
  }
}

// A body queued for a later POST is dropped as well.
void TKxHttp::Disconnect() {
  FreeTransport();
  FReadDataBuffer.Clear();
  FWriteDataBuffer.Clear();
  FInBody = false;
}

// The flag stays set until ResetAbort, so every later OpenTransport raises kAborted; the socket is
// shut down only once it is connected, as FVioOpen records.
void TKxHttp::Abort() {
  std::lock_guard<std::mutex> guard(FLock);
  FAborted = true;
  if (FVio && FVioOpen)
    if (auto* tcp = dynamic_cast<TKxVioTcp*>(FVio.get())) tcp->Shutdown();
}

void TKxHttp::ResetAbort() {
  std::lock_guard<std::mutex> guard(FLock);
  FAborted = false;
}

bool TKxHttp::Aborted() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAborted;
}

void TKxHttp::Get(const std::string& URL) {
  FURL = URL;
  Get();
}

// CompleteBody reads further only when the reply gave a Content-Length.
void TKxHttp::Get() {
  HTTPConnect(hmGET);
  CompleteBody();
}

// Sends FWriteDataBuffer as the body and returns after the reply head; unless keep-alive is off,
// the reply body stays on the socket for Read and ReadLine.
void TKxHttp::Post() { HTTPConnect(hmPOST); }

void TKxHttp::HTTPConnect(HttpMethod method) {
  FReplyNumber = 0;
  std::string credentialsFor;  // scheme, host and port the credentials belong to
  for (int redirections = 0;; ++redirections) {
    CheckUrl(FURL);
    const TUrlParts u = ParseURL(FURL);
    const int port = UrlPort(u);
    const bool tls = SameTextAscii(u.Scheme, "https:");
    const std::string origin = AsciiLowerCase(u.Scheme) + "//" + AsciiLowerCase(u.Host) + ":" + std::to_string(port);
    // Credentials in the URL replace the stored ones and bind them to this origin. Once a redirect
    // reaches another origin they are cleared and not restored.
    if (!u.User.empty() || !u.Password.empty()) {
      FHeaderInfo.SetUserId(u.User);
      FHeaderInfo.SetPassword(u.Password);
      credentialsFor = origin;
    } else if (credentialsFor.empty()) {
      credentialsFor = origin;
    } else if (credentialsFor != origin) {
      FHeaderInfo.SetUserId({});
      FHeaderInfo.SetPassword({});
    }
    // The head is built before the old socket goes, so a bad header value raises before any
    // connection is made.
    const std::string header = BuildHeaders(method, u, port, tls);

    // A socket of an earlier exchange goes; a failed exchange frees its own.
    FreeTransport();
    FReadDataBuffer.Clear();
    FInBody = false;
    OpenTransport(u, port, tls);
    FRequestHeader = header;
    try {
      SendRequest(header, method);
      RetrieveHeaders();
    } catch (...) {
      FreeTransport();
      throw;
    }

    const int code = FReplyNumber;
    // Codes from 400 up raise, with the trimmed status line as the message.
    if (code >= 400) {
      FreeTransport();
      throw HttpException(Trim(FReplyMessage));
    }
    // Codes below 299, including the 0 left by an unreadable status code, end the exchange here.
    if (code < 299) {
      // With no Content-Length, BodyLeft stays SIZE_MAX, and the drain ends only when a socket
      // read yields nothing.
      if (!FKeepAlive) {
        // The whole body is taken before the socket goes.
        while (BodyLeft() > 0 && FillFromSocket(std::min(kBufferSize, BodyLeft())) > 0) {
        }
        FreeTransport();
      }
      return;
    }
    FreeTransport();
    FReadDataBuffer.Clear();
    // The counter starts at 0, so at most kMaxRedirections redirects are followed before this
    // raises.
    if (redirections >= kMaxRedirections) throw HttpException(kTooManyRedirections);
    if (code >= 300 && code <= 398) {
      if (!FCookieIn.empty()) FHeaderInfo.SetCookie(FCookieIn);
      // 307 and 308 keep the method, and SendRequest then resends the write buffer; other
      // redirects turn into GET.
      if (code != 307 && code != 308) method = hmGET;
    }
    // The Location is resolved against the URL just used.
    if (code >= 300 && code <= 399 && !FLocation.empty()) FURL = ResolveLocation(u, port, FLocation);
  }
}

std::string TKxHttp::BuildHeaders(HttpMethod method, const TUrlParts& u, int port, bool tls) const {
  const bool viaProxy = !FProxy.empty() && !tls;  // https goes through a CONNECT tunnel
  std::string target = u.Path + u.Resource + u.Parameters + u.Query;
  if (viaProxy) target = u.Scheme + "//" + HostWithPort(u, port) + target;
  for (char& c : target)
    if (c == ' ') c = '+';

  const THeaderInfo& h = FHeaderInfo;
  // Values are checked before any text is built; User-Agent carries LocalAddress and From carries
  // LocalProgram.
  CheckHeaderValue("User-Agent", h.LocalAddress());
  CheckHeaderValue("From", h.LocalProgram());
  CheckHeaderValue("Cookie", h.Cookie());
  CheckHeaderValue("Referer", h.Referer());

  std::string text = MethodWord(method) + target + " HTTP/1.0\r\n";
  auto line = [&text](std::string_view name, std::string_view value) {
    text.append(name).append(value).append("\r\n");
  };
  if (viaProxy) line("Proxy-Connection: ", "Keep-Alive");
  line("Host:", HostWithPort(u, port));
  if (viaProxy) line("Port: ", std::to_string(port));
  line("Cache-Control: ", "no-store,no-cache");
  line("Pragma: ", "no-cache");
  if (!h.LocalAddress().empty()) line("User-Agent:", h.LocalAddress());
  if (!h.LocalProgram().empty()) line("From:", h.LocalProgram());
  if (!h.Cookie().empty()) line("Cookie:", h.Cookie());
  if (!h.Referer().empty()) line("Referer:", h.Referer());
  // Basic credentials go out only when both user and password are non-empty; the same holds for
  // the proxy pair.
  if (!h.UserId().empty() && !h.Password().empty()) line("Authorization:", BasicAuthorization(h.UserId(), h.Password()));
  if (viaProxy && !h.ProxyUserId().empty() && !h.ProxyPassword().empty())
    line("Proxy-Authorization:", BasicAuthorization(h.ProxyUserId(), h.ProxyPassword()));
  if (HasBody(method)) {
    line("Content-Type: ", "application/octet-stream");
    // The length is that of the whole queued write buffer, which SendRequest sends after the head.
    line("Content-Length: ", std::to_string(FWriteDataBuffer.GetDataLength()));
  }
  text += "\r\n";
  return text;
}

void TKxHttp::OpenTransport(const TUrlParts& u, int port, bool tls) {
  const bool viaProxy = !FProxy.empty();
  {
    std::lock_guard<std::mutex> guard(FLock);
    // HTTPConnect frees any earlier transport before calling this.
    LUMO_ASSERT(!FVio);
    // Checked under the lock, so an Abort that came before the connect stops it.
    if (FAborted) throw HttpException(kAborted);
    // A proxy port of 0 or less is the usual proxy port.
    FVio = CreateTransport(viaProxy ? FProxy : u.Host, viaProxy ? (FProxyPort > 0 ? FProxyPort : 8080) : port,
                           tls ? u.Host : std::string());
    // FVioOpen stays false until Connect returns, so Abort does not shut down a socket that is
    // still connecting.
    FVioOpen = false;
  }
  try {
    SetTimeout(FTimeout);
    FVio->Connect();
    {
      std::lock_guard<std::mutex> guard(FLock);
      FVioOpen = true;
      // This catches an Abort that arrived while Connect ran.
      if (FAborted) throw HttpException(kAborted);
    }
    // For https through a proxy, the CONNECT tunnel is set up in plain text before TLS starts on
    // the same socket.
    if (tls) {
      if (viaProxy) ProxyConnect(u, port);
      StartTls(*FVio);
    }
  } catch (...) {
    // Any failure frees the transport, so the next OpenTransport finds FVio empty.
    FreeTransport();
    throw;
  }
}

void TKxHttp::ProxyConnect(const TUrlParts& u, int port) {
  const std::string authority = u.Host + ":" + std::to_string(port);
  std::string text = "CONNECT " + authority + " HTTP/1.0\r\nHost:" + authority + "\r\n";
  const THeaderInfo& h = FHeaderInfo;
  if (!h.ProxyUserId().empty() && !h.ProxyPassword().empty())
    text += "Proxy-Authorization:" + BasicAuthorization(h.ProxyUserId(), h.ProxyPassword()) + "\r\n";
  text += "\r\n";
  // With GET, SendRequest sends the head only, never the write buffer.
  SendRequest(text, hmGET);
  RetrieveHeaders();
  // Any reply outside 2xx raises, with the proxy's status line as the message.
  if (FReplyNumber < 200 || FReplyNumber > 299) throw HttpException(Trim(FReplyMessage));
  // What follows is the TLS stream of the server.
  FReadDataBuffer.Clear();
  // RetrieveHeaders set FInBody; the server's reply head is still to come.
  FInBody = false;
}

void TKxHttp::SendRequest(const std::string& header, HttpMethod method) {
  TKxVio& vio = Vio();
  auto send = [&vio](const void* p, std::size_t n) {
    // A short write raises with the transport's error text, or with kCannotSend when it has none.
    if (vio.Write(p, 0, n) < n) throw HttpException(vio.LastError().empty() ? kCannotSend : vio.LastError());
  };
  send(header.data(), header.size());
  // The body is sent piece by piece without being taken, so it stays queued for a redirect that
  // keeps the method.
  if (HasBody(method)) FWriteDataBuffer.ForEachPiece([&](const std::byte* p, std::size_t n) { send(p, n); });
}

// One ReadNoWait of at most `max` and FBuffer.size() bytes goes into FReadDataBuffer, and only
// bytes read after the head count toward FBodyReceived. A result of 0 means no transport, a max of
// 0, or nothing read.
std::size_t TKxHttp::FillFromSocket(std::size_t max) {
  if (!FVio || max == 0) return 0;
  const std::size_t n = std::min(FVio->ReadNoWait(FBuffer.data(), 0, std::min(max, FBuffer.size())), FBuffer.size());
  if (n > 0) {
    FReadDataBuffer.Write(FBuffer.data(), 0, n);
    if (FInBody) FBodyReceived += static_cast<std::int64_t>(n);
  }
  return n;
}

std::size_t TKxHttp::BodyLeft() const noexcept {
  // SIZE_MAX means unbounded: either still in the head or no Content-Length. With 100 bytes
  // announced and 40 received, 60 are left; receiving more than announced gives 0.
  if (!FInBody || !FHasContentLength) return SIZE_MAX;
  return FBodyReceived >= FBytesTotal ? 0 : static_cast<std::size_t>(FBytesTotal - FBodyReceived);
}

// Returns one head line with its '\n'. A line reaching kMaxLineLength raises, with or without its
// break, and a socket read that yields nothing raises the transport's error or kNoEnoughData.
std::string TKxHttp::ReadHeadLine() {
  for (;;) {
    const std::ptrdiff_t lf = FReadDataBuffer.SearchFromIndex(std::byte{'\n'}, 0);
    if (lf >= 0) {
      if (static_cast<std::size_t>(lf) >= kMaxLineLength) throw HttpException(kLineTooLong);
      std::string line(static_cast<std::size_t>(lf) + 1, '\0');
      FReadDataBuffer.Read(line.data(), 0, line.size());
      return line;
    }
    if (FReadDataBuffer.GetDataLength() >= kMaxLineLength) throw HttpException(kLineTooLong);
    // FInBody is false here, so a full kBufferSize is asked for, and body bytes may arrive
    // together with the head.
    if (FillFromSocket(kBufferSize) == 0)
      throw HttpException(FVio && !FVio->LastError().empty() ? FVio->LastError() : kNoEnoughData);
  }
}

void TKxHttp::RetrieveHeaders() {
  FBytesTotal = 0;
  FHasContentLength = false;
  FCookieIn.clear();
  FHeader.clear();
  FReplyMessage.clear();
  FLocation.clear();
  FInBody = false;

  // The status line must start with 'HTTP', in any case.
  const std::string status = ReadHeadLine();
  if (AsciiUpperCase(std::string_view(status).substr(0, 4)) != "HTTP") throw HttpException(kUnknownProtocol);
  FReplyMessage = std::string(TrimView(status));
  FReplyNumber = 0;
  // The code is the second space-separated token: 'HTTP/1.1 404 Not Found' gives 404 and 'HTTP/1.0
  // 200' gives 200, while a token that is not all digits leaves 0.
  if (const std::size_t blank = FReplyMessage.find(' '); blank != std::string::npos) {
    const std::size_t start = FReplyMessage.find_first_not_of(' ', blank);
    if (start != std::string::npos) {
      const char* b = FReplyMessage.data() + start;
      const char* e = FReplyMessage.data() + std::min(FReplyMessage.find(' ', start), FReplyMessage.size());
      int code = 0;
      auto [p, ec] = std::from_chars(b, e, code);
      if (ec == std::errc() && p == e && code >= 0 && code <= 999) FReplyNumber = code;
    }
  }

  for (;;) {
    const std::string line = ReadHeadLine();
    if (line == "\n" || line == "\r\n") break;
    // The limit counts the header lines collected so far plus the new one.
    if (FHeader.size() + line.size() > kMaxHeaderLength) throw HttpException(kHeaderTooLong);
    FHeader += line;
    ApplyHeaderLine(line);
  }

  // Bytes that came with the head belong to the body, up to its length.
  FInBody = true;
  const std::size_t buffered = FReadDataBuffer.GetDataLength();
  FBodyReceived = static_cast<std::int64_t>(buffered);
  // With a Content-Length of 10 and 25 bytes buffered, the first 10 are kept and the other 15
  // dropped.
  if (FHasContentLength && FBodyReceived > FBytesTotal) {
    std::vector<std::byte> body(static_cast<std::size_t>(FBytesTotal));
    FReadDataBuffer.Read(body.data(), 0, body.size());
    FReadDataBuffer.Clear();
    FReadDataBuffer.Write(body.data(), 0, body.size());
    FBodyReceived = FBytesTotal;
  }
}

void TKxHttp::ApplyHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  // Lines without a colon are ignored. Names match case-insensitively, and a later line of the
  // same name replaces the earlier value.
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimView(line.substr(0, colon));
  const std::string_view value = TrimView(line.substr(colon + 1));
  if (SameTextAscii(name, "Set-Cookie")) {
    // Only the name=value before the first ';' is kept; the cookie's attributes are dropped.
    FCookieIn = std::string(TrimView(value.substr(0, value.find(';'))));
  } else if (SameTextAscii(name, "Location")) {
    FLocation = std::string(value);
  } else if (SameTextAscii(name, "Content-Length")) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A number too big for int64 raises, while text, a leading '+' (which from_chars refuses) or a
    // negative value counts as no length.
    if (ec == std::errc::result_out_of_range) throw HttpException(kBadContentLength);
    if (ec != std::errc() || p != value.data() + value.size() || n < 0) {
      // Not a number: the body ends with the connection.
      FBytesTotal = 0;
      FHasContentLength = false;
      return;
    }
    // Lengths above INT32_MAX raise as well.
    if (n > INT32_MAX) throw HttpException(kBadContentLength);
    FBytesTotal = n;
    FHasContentLength = true;
  }
}

void TKxHttp::CompleteBody() {
  // Without a Content-Length nothing is read here. With one, a read yielding nothing before the
  // length is met raises kCannotRetrieve, also when the transport is already freed.
  while (BodyLeft() > 0 && FHasContentLength) {
    if (FillFromSocket(std::min(kBufferSize, BodyLeft())) == 0) throw HttpException(kCannotRetrieve);
  }
}

std::size_t TKxHttp::Read(void* Buffer, std::size_t Offset, std::size_t Count) {
  // Stops once Count bytes are queued, the body is complete, or there is no transport.
  while (FReadDataBuffer.GetDataLength() < Count && FInBody && BodyLeft() > 0 && FVio) {
    // With bytes in hand, the socket is read only when it has more now.
    if (FReadDataBuffer.GetDataLength() > 0 && !SocketReadable()) break;
    if (FillFromSocket(std::min(kBufferSize, BodyLeft())) == 0) break;
  }
  // May return fewer than Count bytes, or 0, without raising.
  const std::size_t n = std::min(FReadDataBuffer.GetDataLength(), Count);
  FReadDataBuffer.Read(Buffer, Offset, n);
  return n;
}

std::string TKxHttp::ReadLine() {
  for (;;) {
    const std::ptrdiff_t lf = FReadDataBuffer.SearchFromIndex(std::byte{'\n'}, 0);
    const std::size_t buffered = FReadDataBuffer.GetDataLength();
    // Without a break, a run of kMaxLineLength bytes raises; while body bytes remain, the socket
    // is read and the search repeats.
    if (lf < 0 && buffered >= kMaxLineLength) throw HttpException(kLineTooLong);
    if (lf < 0 && BodyLeft() > 0 && FillFromSocket(std::min(kBufferSize, BodyLeft())) > 0) continue;
    // Only an empty queue with nothing more to read raises.
    if (lf < 0 && buffered == 0)
      throw HttpException(FVio && !FVio->LastError().empty() ? FVio->LastError() : kNoEnoughData);
    // A line with its break, or the last line of the body without one.
    std::string line(lf >= 0 ? static_cast<std::size_t>(lf) + 1 : buffered, '\0');
    FReadDataBuffer.Read(line.data(), 0, line.size());
    return line;
  }
}

bool TKxHttp::SocketReadable() {
  // A zero timeout only polls, and errors from the transport count as not readable.
  if (!FVio || !FInBody || BodyLeft() == 0) return false;
  try {
    return FVio->WaitForData(0);
  } catch (const Exception&) {
    return false;
  }
}

bool TKxHttp::DataAvailable() { return FReadDataBuffer.GetDataLength() > 0 || SocketReadable(); }

// Queued bytes answer at once. Otherwise the transport waits up to Timeout, but only while inside
// a body that is not yet complete.
bool TKxHttp::WaitForData(int Timeout) {
  if (FReadDataBuffer.GetDataLength() > 0) return true;
  if (!FVio || !FInBody || BodyLeft() == 0) return false;
  return FVio->WaitForData(Timeout);
}

}  // namespace lumo
