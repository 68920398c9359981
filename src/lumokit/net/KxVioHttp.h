// The HTTP tunnel transport: carries the MySQL byte stream through a relay
// script on a web server when the database port cannot be reached
// directly. A long-running connect request makes the relay open the TCP
// connection to the server; each read, write, lease and close is a separate
// HTTP exchange (TKxHttp) that names the relay by the identifier the test
// request returned. A lease timer keeps an idle relay alive.
//
// The relay protocol, as the client speaks it: query keys a (command
// "c", "t", "r", "w", "l" or "x"), s (server host), p (server port), id (the
// client's "n_n" identifier of the connect request) and port (the relay
// identifier, 0 before it is known); replies begin with "OK:" or "ER:"; the
// test reply carries two lines, the relay identifier and the lease time in
// seconds; read replies carry the relayed bytes after the flag, writes
// send them as the POST body.
//
// Decisions:
// - The client identifier is drawn from OpenSSL's random generator, so two
//   clients starting in the same millisecond never share it; host and
//   identifier are percent-encoded in the query string. A script URL that
//   already has a query gets the tunnel's keys after "&".
// - https URLs are verified TLS (SetSSLOptions gives the CA; without one
//   the system's trust store); a plain http tunnel carries the session in
//   clear. A proxy port of 0 or less means 8080.
// - Connecting: an "ER:" (or any other failure) of the test reply ends the
//   connect at once with its message; only a test reply without the two
//   integer lines lets the attempt go on. A Timeout of 0 or less limits the
//   connect to 15 s. A lease time of 0 or less (or an interval that comes
//   out as 0) means no lease.
// - The lease runs in the timer's own thread and only when it can take
//   the sending lock at once: while the caller's request holds the lock
//   the lease is skipped, and that request re-arms the timer when it ends.
//   A lease failure is kept and reported by the next read or write (also
//   when the failure closed the tunnel).
// - THttpConnectThread stops its request by aborting its socket and joins
//   it; nothing is ever killed.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <lumokit/core/SyncObjs.h>
#include <lumokit/net/KxHttp.h>
#include <lumokit/net/KxVio.h>
#include <lumokit/net/Win32Timer.h>

namespace lumo {

enum class TScriptCommand { scClose, scRead, scWrite, scLease, scConnect, scTest };
enum class TScriptResponseFlag { rfSuccess, rfError };

// The character sent for each command and the text of each reply flag, in
// the order of the enumerations.
inline constexpr const char* SScriptCommands[] = {"x", "r", "w", "l", "c", "t"};
inline constexpr const char* SScriptResponseFlags[] = {"OK:", "ER:"};

// Runs one method in a thread of its own (exceptions swallowed); the
// destructor calls the abort method (exceptions ignored) and joins.
class THttpConnectThread {
 public:
  THttpConnectThread(std::function<void()> ExecuteMethod, std::function<void()> AbortMethod);
  THttpConnectThread(const THttpConnectThread&) = delete;
  THttpConnectThread& operator=(const THttpConnectThread&) = delete;
  ~THttpConnectThread();

 private:
  std::function<void()> FExecuteMethod;
  std::function<void()> FAbortMethod;
  std::thread FThread;
};

// Percent-encodes everything but letters, digits and "-._~".
std::string UrlEncode(std::string_view text);

class TKxVioHttp : public TKxVio {
 public:
  static constexpr std::size_t kWritePiece = 2097152;
  static constexpr std::size_t kErrorMessageSize = 32768;

  TKxVioHttp(const THttpOptions& HttpOptions, int port, const std::string& hostname);
  ~TKxVioHttp() override;

  int GetTimeout() const override { return FTimeout.load(); }
  void SetTimeout(int Value) override { FTimeout = Value; }
  void Connect() override;
  void Close() override;
  std::size_t ReadNoWait(void* buffer, std::size_t offset, std::size_t count) override;
  std::size_t WriteNoWait(const void* buffer, std::size_t offset, std::size_t count) override;
  // Writes in pieces without the retry loop of the base.
  std::size_t Write(const void* buffer, std::size_t offset, std::size_t count) override;
  // The pending read response's WaitForData; false without one.
  bool WaitForData(int Timeout) override;

  // CA file and folder for an https script URL, and a client certificate.
  void SetSSLOptions(std::string CA, std::string CAPath, std::string Cert, std::string Key);

  const std::string& Url() const noexcept { return FUrl; }
  const std::string& TestUrl() const noexcept { return FTestUrl; }
  const std::string& ConnectUrl() const noexcept { return FConnectRequest->URL(); }
  bool IsHttps() const;
  bool Closed() const noexcept { return FClosed.load(); }
  std::int32_t PortID() const noexcept { return FPortID; }
  // Lease interval in milliseconds (0: no lease).
  std::int32_t ScriptNotificationTime() const noexcept { return FScriptNotificationTime; }

 protected:
  // A request to `url` with the command's keys and the tunnel's settings.
  std::unique_ptr<TKxHttp> CreateRequest(const std::string& url, TScriptCommand command);

 private:
  // Reads the flag of a reply; anything but "OK:" closes the tunnel and
  // raises HttpException with the script's text.
  void CheckResponseSuccess(TKxHttp& request);
  // Under FSendingLock: raises (and clears) a kept lease failure.
  void RaiseThreadException();
  // Re-arms the lease timer one interval from now.
  void StartNotificationTimer(TWin32Timer& timer);
  void OnScriptNotification(TWin32Timer& timer);
  // Reads the relay identifier and lease time of a successful test reply.
  void ReadConnectResponse(TKxHttp& test);
  // Marks the tunnel closed and sends the close request (errors ignored);
  // FSendingLock must be held.
  void CloseRelay() noexcept;
  // Takes the kept lease failure's message into LastError (closed tunnel).
  void ReportKeptFailure();

  THttpOptions FHttpOptions;
  std::string FUrl;
  std::string FTestUrl;
  std::int32_t FPortID = 0;
  std::atomic<bool> FClosed{true};
  std::unique_ptr<TKxHttp> FConnectRequest;
  ManualResetEvent FConnectEvent;
  std::unique_ptr<TKxHttp> FLastReadRequest;  // used by the caller's thread only
  std::byte FLastReadBuffer[1] = {};
  std::atomic<int> FTimeout{15};
  std::int32_t FScriptNotificationTime = 0;
  std::mutex FSendingLock;
  std::exception_ptr FThreadException;  // guarded by FSendingLock
  std::string FSSL_ca, FSSL_capath, FSSL_cert, FSSL_key;
  std::unique_ptr<TWin32Timer> FNotificationTimer;
};

}  // namespace lumo
