// A small HTTP/1.0 client for the HTTP tunnel: one TKxHttp object makes one
// logical request (with its redirections) over a TCP transport, or over TLS
// for https, directly or through a proxy, and buffers the response body in
// a TDataBuffer from which the caller reads it.
//
// Decisions:
// - https is TLS with the server verified (the CA file or folder given with
//   SetSSLOptions, else the system's default trust store); through a proxy
//   it goes through a CONNECT tunnel, so the proxy never sees the request.
//   http is plain text, also through a proxy (the request line then carries
//   the whole URL).
// - Redirections: a 3xx reply with a Location goes there (301, 302, 303 and
//   the others become GET, 307 and 308 keep the method and body), a 3xx
//   reply without one (and 299) repeats the request; at most 10 in all,
//   then "Too many HTTP redirections". A relative Location ("/x", "x",
//   "//host/x") resolves against the current URL. Credentials are not sent
//   to another scheme, host or port than the one they were given for.
// - The status line and every header line are at most 64 KiB, the header
//   block at most 256 KiB; a Content-Length above 2^31 - 1 is refused. A
//   body is never read past its Content-Length; without one it ends with
//   the connection. Header names are matched up to their colon, in any
//   case, with or without a blank after it.
// - A CR, LF or NUL in the URL or in any header value is refused before
//   anything is sent (HttpException); blanks in the request target become
//   "+". The Host header carries the port when it is not the scheme's
//   default.
// - Abort may be called from any thread: under the lock it marks the
//   request aborted and shuts the socket down (never closes or frees it),
//   so a blocked read returns at once; the owning thread closes and frees
//   the socket. An aborted request stays aborted until ResetAbort.
// - Timeout (seconds) bounds connecting, every send and every receive; 0 or
//   less means no limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <lumokit/net/KxDataBuffer.h>
#include <lumokit/net/KxVio.h>

namespace lumo {

enum HttpMethod { hmGET, hmOPTIONS, hmHEAD, hmPOST, hmPUT, hmTRACE };

class HttpException : public Exception {
 public:
  using Exception::Exception;
};

// The default port of a scheme given with its colon ("http:" 80, "https:"
// 443 ...), compared without regard to case; 80 for an unknown one.
int DefaultPort(std::string_view scheme);

// The parts of a URL as TKxHttp splits it (Scheme keeps its colon, Port its
// leading colon, Query its "?", Parameters its ";", Fragment its "#"; Path
// ends with "/").
struct TUrlParts {
  std::string Scheme, User, Password, Host, Port, Path, Resource, Parameters, Query, Fragment;
};
TUrlParts ParseURL(std::string_view url);

// Request header values that the caller may set.
class THeaderInfo {
 public:
  const std::string& LocalAddress() const noexcept { return FLocalAddress; }  // User-Agent
  void SetLocalAddress(std::string v) { FLocalAddress = std::move(v); }
  const std::string& LocalProgram() const noexcept { return FLocalProgram; }  // From
  void SetLocalProgram(std::string v) { FLocalProgram = std::move(v); }
  const std::string& Cookie() const noexcept { return FCookie; }
  void SetCookie(std::string v) { FCookie = std::move(v); }
  const std::string& Referer() const noexcept { return FReferer; }
  void SetReferer(std::string v) { FReferer = std::move(v); }
  const std::string& UserId() const noexcept { return FUserId; }
  void SetUserId(std::string v) { FUserId = std::move(v); }
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  const std::string& ProxyUserId() const noexcept { return FProxyUserId; }
  void SetProxyUserId(std::string v) { FProxyUserId = std::move(v); }
  const std::string& ProxyPassword() const noexcept { return FProxyPassword; }
  void SetProxyPassword(std::string v) { FProxyPassword = std::move(v); }

 private:
  std::string FLocalAddress, FLocalProgram, FCookie, FReferer, FUserId, FPassword, FProxyUserId, FProxyPassword;
};

class TKxHttp {
 public:
  static constexpr int kMaxRedirections = 10;
  static constexpr std::size_t kMaxLineLength = 65536;
  static constexpr std::size_t kMaxHeaderLength = 262144;
  static constexpr std::size_t kBufferSize = 32768;

  explicit TKxHttp(std::string URL = {});
  TKxHttp(const TKxHttp&) = delete;
  TKxHttp& operator=(const TKxHttp&) = delete;
  virtual ~TKxHttp();

  // A GET of `URL` (or of the current URL); then the whole body announced
  // by Content-Length is buffered.
  void Get(const std::string& URL);
  void Get();
  // A POST of the bytes queued in WriteDataBuffer().
  void Post();

  // Up to `Count` body bytes: what is buffered, topped up from the socket
  // (waiting only while nothing is buffered). 0 at the end of the body.
  std::size_t Read(void* Buffer, std::size_t Offset, std::size_t Count);
  // The next line of the body with its line break (the last line of a body
  // may have none).
  std::string ReadLine();
  // True at once when body bytes are buffered, else whether the socket
  // becomes readable within `Timeout` seconds; false without a socket or at
  // the end of the body.
  bool WaitForData(int Timeout);
  // A body byte can be read without waiting.
  bool DataAvailable();
  // From any thread: breaks a blocking request (see the unit comment).
  void Abort();
  void ResetAbort();
  bool Aborted() const;
  // Closes and frees the socket and empties both buffers.
  void Disconnect();

  int Timeout() const noexcept { return FTimeout; }
  void SetTimeout(int Value);
  const std::string& URL() const noexcept { return FURL; }
  void SetURL(std::string Value) { FURL = std::move(Value); }
  THeaderInfo& HeaderInfo() noexcept { return FHeaderInfo; }
  const std::string& Proxy() const noexcept { return FProxy; }
  void SetProxy(std::string Value) { FProxy = std::move(Value); }
  int ProxyPort() const noexcept { return FProxyPort; }
  void SetProxyPort(int Value) noexcept { FProxyPort = Value; }
  bool KeepAlive() const noexcept { return FKeepAlive; }
  void SetKeepAlive(bool Value) noexcept { FKeepAlive = Value; }
  // CA file and folder that verify an https server (empty: the system's
  // trust store), and a client certificate and key for it.
  void SetSSLOptions(std::string CA, std::string CAPath, std::string Cert, std::string Key);

  TDataBuffer& WriteDataBuffer() noexcept { return FWriteDataBuffer; }
  int ReplyNumber() const noexcept { return FReplyNumber; }
  const std::string& ReplyMessage() const noexcept { return FReplyMessage; }
  // Content-Length of the response (0 when absent); HasContentLength tells
  // the two apart.
  std::int64_t BytesTotal() const noexcept { return FBytesTotal; }
  bool HasContentLength() const noexcept { return FHasContentLength; }
  const std::string& Header() const noexcept { return FHeader; }
  const std::string& Location() const noexcept { return FLocation; }
  const std::string& CookieIn() const noexcept { return FCookieIn; }
  // The header text of the last request sent (without a body).
  const std::string& RequestHeader() const noexcept { return FRequestHeader; }
  // Body bytes buffered and not read yet.
  std::size_t Buffered() const noexcept { return FReadDataBuffer.GetDataLength(); }

 protected:
  // The transport to host:port (the proxy's when one is set); a non-empty
  // `tlsHost` asks for one that StartTls switches to TLS, verifying that
  // name. A test or fuzz harness may hand out a transport of its own.
  virtual std::unique_ptr<TKxVio> CreateTransport(const std::string& host, int port, const std::string& tlsHost);
  // Switches a connected transport made by CreateTransport to TLS.
  virtual void StartTls(TKxVio& vio);

 private:
  void HTTPConnect(HttpMethod method);
  // Opens the socket for one request (through a CONNECT tunnel for https
  // with a proxy).
  void OpenTransport(const TUrlParts& url, int port, bool tls);
  void ProxyConnect(const TUrlParts& url, int port);
  std::string BuildHeaders(HttpMethod method, const TUrlParts& url, int port, bool tls) const;
  void SendRequest(const std::string& header, HttpMethod method);
  void RetrieveHeaders();
  void ApplyHeaderLine(std::string_view line);
  // Reads one line of the response head (with its line break); raises at
  // the length cap or the end of the stream.
  std::string ReadHeadLine();
  // Body bytes still to come from the socket (SIZE_MAX without a
  // Content-Length).
  std::size_t BodyLeft() const noexcept;
  // One socket read of at most `max` bytes into the read buffer; 0 when the
  // stream ended or failed.
  std::size_t FillFromSocket(std::size_t max);
  void CompleteBody();
  // More body bytes can be read from the socket without waiting.
  bool SocketReadable();
  TKxVio& Vio();
  // Closes and frees the socket under the lock.
  void FreeTransport() noexcept;

  std::string FHeader;
  std::string FLocation;
  std::string FCookieIn;
  std::string FURL;
  THeaderInfo FHeaderInfo;
  std::string FRequestHeader;
  int FReplyNumber = 0;
  std::string FReplyMessage;
  std::int64_t FBytesTotal = 0;
  bool FHasContentLength = false;
  bool FInBody = false;             // the head was read; socket bytes are body
  std::int64_t FBodyReceived = 0;   // body bytes taken from the socket
  std::unique_ptr<TKxVio> FVio;     // written under FLock; null between requests
  bool FVioOpen = false;            // FVio is connected (Abort may shut it down)
  bool FAborted = false;            // guarded by FLock
  mutable std::mutex FLock;
  int FTimeout = 15;
  std::string FProxy;
  int FProxyPort = 8080;
  std::string FSSL_ca, FSSL_capath, FSSL_cert, FSSL_key;
  TDataBuffer FReadDataBuffer{kBufferSize};
  TDataBuffer FWriteDataBuffer{kBufferSize};
  std::vector<std::byte> FBuffer;
  bool FKeepAlive = true;
};

}  // namespace lumo
