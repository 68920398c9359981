/*
 * Carries a byte stream over an HTTP tunnel script: every read, write, lease and close is its own
 * TKxHttp request to the script URL, tagged with a command, a random client id and the relay's
 * port number. Connect runs the connect request on a THttpConnectThread and meanwhile polls with
 * test requests until one returns the port number and the lease time; a timer then sends lease
 * requests. FSendingLock keeps read, write and lease requests from overlapping, and a failure in
 * the timer's handler is kept in FThreadException until the next read or write raises it. Every
 * script reply starts with a three-character flag that CheckResponseSuccess checks first.
 */
#include <lumokit/net/KxVioHttp.h>

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <random>
#include <utility>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/FormatSettings.h>

namespace lumo {

namespace {

constexpr const char* kCannotEstablish = "Cannot establish HTTP connection";
constexpr const char* kInvalidConnectResponse = "HTTP Script invalid connect response";
constexpr const char* kNoSuccessFlag = "Invalid script response. Failed to read success flag";
constexpr const char* kUnknownError = "HTTP Script unknown error: ";
constexpr const char* kReportedError = "HTTP Script reported error";
constexpr const char* kEmptyUrl = "The URL of the HTTP tunnel script is empty";
constexpr const char* kNoData = "The HTTP tunnel script sent no data";
constexpr int kFirstWaitMs = 200;
constexpr int kAttempts = 3;
constexpr int kDefaultConnectTimeout = 15;  // seconds, when Timeout is 0 or less
// Seconds used as the timeout in the lease formula of ReadConnectResponse when Timeout is 0 or
// less.
constexpr int kLeaseTimeoutWhenUnlimited = 7;

const char* Command(TScriptCommand c) { return SScriptCommands[static_cast<int>(c)]; }
const char* Flag(TScriptResponseFlag f) { return SScriptResponseFlags[static_cast<int>(f)]; }

// Two numbers below 1000000 joined by "_", from a random source that no
// other client shares.
std::string RandomIdentifier() {
  // When RAND_bytes fails, std::random_device fills both numbers; each is taken modulo 1000000, so
  // each part runs from 0 to 999999.
  std::uint32_t n[2] = {0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(n), sizeof n) != 1) {
    std::random_device rd;
    n[0] = rd();
    n[1] = rd();
  }
  return std::to_string(n[0] % 1000000) + "_" + std::to_string(n[1] % 1000000);
}

// Up to `count` body bytes, waiting until they come or the body ends.
std::size_t ReadFull(TKxHttp& request, void* buffer, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = request.Read(buffer, got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// True only when the trimmed text is a whole int32: empty text, trailing characters, a leading '+'
// or an out-of-range value give false.
bool ParseInt(std::string_view text, std::int32_t& value) {
  const std::string_view t = TrimView(text);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return !t.empty() && ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// THttpConnectThread

THttpConnectThread::THttpConnectThread(std::function<void()> ExecuteMethod, std::function<void()> AbortMethod)
    : FExecuteMethod(std::move(ExecuteMethod)), FAbortMethod(std::move(AbortMethod)), FThread([this] {
        try {
          FExecuteMethod();
        } catch (...) {
        }
      }) {}

// Aborts first so that a blocked execute function returns, then joins, so destroying the object
// waits for the thread to end.
THttpConnectThread::~THttpConnectThread() {
  try {
    if (FAbortMethod) FAbortMethod();
  } catch (...) {
  }
  FThread.join();
}

// Unreserved bytes stay as they are and every other byte becomes % and two upper-case hex digits,
// e.g. "a b/c" gives "a%20b%2Fc".
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (IsAsciiUpper(static_cast<char>(c)) || IsAsciiLower(static_cast<char>(c)) || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// TKxVioHttp

TKxVioHttp::TKxVioHttp(const THttpOptions& HttpOptions, int port, const std::string& hostname) {
  HttpOptions.AssignTo(FHttpOptions);
  FUrl = Trim(FHttpOptions.Url());
  const bool hasQuery = FUrl.find('?') != std::string::npos;
  auto endsWith = [this](std::string_view tail) {
    return FUrl.size() >= tail.size() && SameTextAscii(std::string_view(FUrl).substr(FUrl.size() - tail.size()), tail);
  };
  if (!FUrl.empty() && !hasQuery && !endsWith("/") && !endsWith(".php")) FUrl += "/";
  const std::string id = RandomIdentifier();
  const std::string keys =
      "s=" + UrlEncode(hostname) + "&p=" + std::to_string(port) + "&id=" + UrlEncode(id);
  const char* join = hasQuery ? "&a=" : "?a=";
  FTestUrl = FUrl + join + Command(TScriptCommand::scTest) + "&" + keys;
  // The connect request is built once here and reused by every Connect attempt, while each test
  // gets a fresh request.
  FConnectRequest = CreateRequest(FUrl + join + Command(TScriptCommand::scConnect) + "&" + keys,
                                  TScriptCommand::scConnect);
}

TKxVioHttp::~TKxVioHttp() {
  try {
    TKxVioHttp::Close();
  } catch (...) {
  }
  // The timer's thread is joined before anything its handler reads goes.
  FNotificationTimer.reset();
}

bool TKxVioHttp::IsHttps() const { return SameTextAscii(ParseURL(FUrl).Scheme, "https:"); }

void TKxVioHttp::SetSSLOptions(std::string CA, std::string CAPath, std::string Cert, std::string Key) {
  FSSL_ca = std::move(CA);
  FSSL_capath = std::move(CAPath);
  FSSL_cert = std::move(Cert);
  FSSL_key = std::move(Key);
  // The connect request already exists, so it gets the options here; later requests take them in
  // CreateRequest.
  FConnectRequest->SetSSLOptions(FSSL_ca, FSSL_capath, FSSL_cert, FSSL_key);
}

std::unique_ptr<TKxHttp> TKxVioHttp::CreateRequest(const std::string& url, TScriptCommand command) {
  std::string full = url;
  // Connect and test URLs already carry their command; any other command is appended to FUrl with
  // "?" or "&", depending on whether FUrl has a query.
  if (command != TScriptCommand::scConnect && command != TScriptCommand::scTest)
    full += std::string(FUrl.find('?') == std::string::npos ? "?a=" : "&a=") + Command(command);
  // FPortID is 0 until a test reply sets it.
  full += "&port=" + std::to_string(FPortID);
  auto request = std::make_unique<TKxHttp>(full);
  request->SetKeepAlive(true);
  // Copied at creation, so a later timeout change affects only later requests.
  request->SetTimeout(FTimeout.load());
  request->HeaderInfo().SetUserId(FHttpOptions.Username());
  request->HeaderInfo().SetPassword(FHttpOptions.Password());
  const TProxyOptions& proxy = FHttpOptions.ProxyOptions();
  request->SetProxy(proxy.Hostname());
  request->SetProxyPort(proxy.Port() > 0 ? proxy.Port() : 8080);
  request->HeaderInfo().SetProxyUserId(proxy.Username());
  request->HeaderInfo().SetProxyPassword(proxy.Password());
  request->SetSSLOptions(FSSL_ca, FSSL_capath, FSSL_cert, FSSL_key);
  return request;
}

void TKxVioHttp::CheckResponseSuccess(TKxHttp& request) {
  char flag[3];
  std::string message;
  if (ReadFull(request, flag, 3) < 3) {
    message = kNoSuccessFlag;
  } else {
    const std::string_view f(flag, 3);
    if (SameTextAscii(f, Flag(TScriptResponseFlag::rfSuccess))) return;
    if (!SameTextAscii(f, Flag(TScriptResponseFlag::rfError))) message = kUnknownError + std::string(f);
    // Up to kErrorMessageSize bytes of script text follow the flag; after an error flag that text
    // alone is the message, and kReportedError is used when it is empty.
    std::string text(kErrorMessageSize, '\0');
    text.resize(ReadFull(request, text.data(), text.size()));
    message += text;
    if (message.empty()) message = kReportedError;
  }
  // Any failure closes the relay before throwing; the close request's own failing check comes back
  // here but CloseRelay returns at once because FClosed is already set.
  CloseRelay();
  throw HttpException(message);
}

void TKxVioHttp::RaiseThreadException() {
  if (!FThreadException) return;
  // Cleared before it is rethrown, so each kept failure is raised once; every caller holds
  // FSendingLock.
  std::exception_ptr e = std::exchange(FThreadException, nullptr);
  std::rethrow_exception(e);
}

void TKxVioHttp::ReportKeptFailure() {
  std::lock_guard<std::mutex> guard(FSendingLock);
  if (!FThreadException) return;
  try {
    RaiseThreadException();
  } catch (const std::exception& e) {
    FLastError = e.what();
  }
}

void TKxVioHttp::ReadConnectResponse(TKxHttp& test) {
  std::int32_t portId = 0, lease = 0;
  // The reply must be two lines, the relay's port number and the lease in seconds.
  if (!ParseInt(test.ReadLine(), portId) || !ParseInt(test.ReadLine(), lease))
    throw HttpException(kInvalidConnectResponse);
  FPortID = portId;
  const int t = FTimeout.load() > 0 ? FTimeout.load() : kLeaseTimeoutWhenUnlimited;
  // When the lease is longer than 2t it is renewed t seconds before it runs out, else at half of
  // it; with t = 15 a 60 s lease gives 45 s, a 20 s lease 10 s, and a lease of 0 or less gives 0.
  const std::int64_t seconds = lease <= 0 ? 0 : (2 * static_cast<std::int64_t>(t) < lease ? lease - t : lease / 2);
  // Capped at INT32_MAX milliseconds so that a large lease cannot overflow.
  FScriptNotificationTime = static_cast<std::int32_t>(std::min<std::int64_t>(seconds * 1000, INT32_MAX));
}

void TKxVioHttp::Connect() {
  TKxVio::Connect();
  ClearLastError();
  FPortID = 0;  // the test request names no relay
  if (FUrl.empty()) {
    FLastError = kEmptyUrl;
    throw HttpException(FLastError);
  }
  // Polling stops once the doubled wait reaches this limit: with 15 s the waits are 200, 400 and
  // so on up to 12800 ms, at most seven tests in all.
  const int limitMs = (FTimeout.load() > 0 ? FTimeout.load() : kDefaultConnectTimeout) * 1000;
  int wait = kFirstWaitMs;
  bool tested = false;
  try {
    for (int attempt = 0; attempt < kAttempts && !tested; ++attempt) {
      FConnectEvent.ResetEvent();
      FConnectRequest->ResetAbort();
      TKxHttp& request = *FConnectRequest;
      // The connect request may block; it sets FConnectEvent when it ends, and the thread object's
      // destruction at the end of each attempt aborts the request and waits for it.
      THttpConnectThread thread(
          [this, &request] {
            request.SetTimeout(FTimeout.load());
            try {
              request.Get();
            } catch (...) {
            }
            request.Disconnect();
            FConnectEvent.SetEvent();
          },
          [&request] { request.Abort(); });
      bool ended = false;
      while (!tested && !ended && wait < limitMs) {
        // A test still runs after the connect request has ended, since only a test reply tells
        // whether the relay is set up.
        ended = FConnectEvent.WaitFor(wait);
        wait *= 2;
        std::unique_ptr<TKxHttp> test = CreateRequest(FTestUrl, TScriptCommand::scTest);
        test->Get();
        // An error flag in a test reply ends Connect with that error through the catch below, with
        // no further tests.
        CheckResponseSuccess(*test);
        try {
          ReadConnectResponse(*test);
          tested = true;
        } catch (const HttpException&) {
          // Not the two integer lines: the next test may do better.
        }
      }
    }
  } catch (const std::exception& e) {
    FLastError = e.what();
    throw;
  }
  if (!tested) {
    FLastError = kCannotEstablish;
    throw HttpException(FLastError);
  }
  FClosed = false;
  // Made on the first successful Connect only, so its interval comes from that Connect's lease.
  if (!FNotificationTimer) {
    FNotificationTimer = std::make_unique<TWin32Timer>();
    TWin32Timer* timer = FNotificationTimer.get();
    FNotificationTimer->SetInterval(static_cast<std::uint32_t>(FScriptNotificationTime));
    FNotificationTimer->SetOnTimer([this, timer] { OnScriptNotification(*timer); });
  }
  StartNotificationTimer(*FNotificationTimer);
}

void TKxVioHttp::StartNotificationTimer(TWin32Timer& timer) {
  timer.SetEnabled(false);
  timer.SetEnabled(true);
}

void TKxVioHttp::OnScriptNotification(TWin32Timer& timer) {
  // The timer stays off while the lease runs and comes back on only after a lease succeeds, so a
  // failing lease stops the notifications.
  timer.SetEnabled(false);
  std::unique_lock<std::mutex> lock(FSendingLock, std::try_to_lock);
  // The caller's request holds the lock: it re-arms the timer when it ends.
  if (!lock.owns_lock() || FClosed) return;
  try {
    std::unique_ptr<TKxHttp> request = CreateRequest(FUrl, TScriptCommand::scLease);
    request->Get();
    CheckResponseSuccess(*request);
    request.reset();
    if (!FClosed) StartNotificationTimer(timer);
  } catch (...) {
    // Only the first failure is kept; the next read or write raises it, or ReportKeptFailure
    // reports it once the relay is closed.
    if (!FThreadException) FThreadException = std::current_exception();
  }
}

void TKxVioHttp::CloseRelay() noexcept {
  // The exchange lets the close command go out at most once however often this is called; its
  // failures are ignored.
  if (FClosed.exchange(true)) return;
  try {
    std::unique_ptr<TKxHttp> request = CreateRequest(FUrl, TScriptCommand::scClose);
    request->Get();
    CheckResponseSuccess(*request);
  } catch (...) {
  }
}

void TKxVioHttp::Close() {
  {
    std::lock_guard<std::mutex> guard(FSendingLock);
    CloseRelay();
    // A failure kept from the timer is dropped and not reported after Close.
    FThreadException = nullptr;
  }
  if (FNotificationTimer) FNotificationTimer->SetEnabled(false);
  FLastReadRequest.reset();
}

std::size_t TKxVioHttp::ReadNoWait(void* buffer, std::size_t offset, std::size_t count) {
  if (count == 0) return 0;
  if (FClosed) {
    FLastReadRequest.reset();
    ReportKeptFailure();
    return 0;
  }
  ClearLastError();
  std::byte* p = static_cast<std::byte*>(buffer) + offset;
  std::size_t got = 0;
  try {
    // A kept response means the previous read took one byte ahead into FLastReadBuffer, and that
    // byte comes first.
    if (FLastReadRequest) {
      p[0] = FLastReadBuffer[0];
      got = 1;
    } else {
      std::lock_guard<std::mutex> guard(FSendingLock);
      RaiseThreadException();
      FLastReadRequest = CreateRequest(FUrl, TScriptCommand::scRead);
      FLastReadRequest->Get();
      CheckResponseSuccess(*FLastReadRequest);
      if (FNotificationTimer) StartNotificationTimer(*FNotificationTimer);
    }
    if (got < count) got += FLastReadRequest->Read(p, got, count - got);
    if (got == 0) FLastError = kNoData;
    // The response is kept only when it filled all count bytes and one more byte can be read at
    // once, which becomes the look-ahead; with count 10 and 25 bytes buffered, three calls return
    // 10, 10 and 5, and the third drops it.
    if (got == count && FLastReadRequest->DataAvailable() && FLastReadRequest->Read(FLastReadBuffer, 0, 1) == 1)
      return got;  // the response stays for the next read
    FLastReadRequest.reset();
    return got;
  } catch (const std::exception& e) {
    FLastError = e.what();
    FLastReadRequest.reset();
    return got;
  }
}

std::size_t TKxVioHttp::WriteNoWait(const void* buffer, std::size_t offset, std::size_t count) {
  if (FClosed) {
    ReportKeptFailure();
    return 0;
  }
  std::size_t sent = 0;
  while (sent < count) {
    // Each piece of at most kWritePiece bytes is its own write request posted under FSendingLock;
    // two and a half pieces take three requests.
    const std::size_t n = std::min(kWritePiece, count - sent);
    ClearLastError();
    try {
      std::lock_guard<std::mutex> guard(FSendingLock);
      RaiseThreadException();
      std::unique_ptr<TKxHttp> request = CreateRequest(FUrl, TScriptCommand::scWrite);
      request->WriteDataBuffer().Write(buffer, offset + sent, n);
      request->Post();
      CheckResponseSuccess(*request);
      request.reset();
      if (FNotificationTimer) StartNotificationTimer(*FNotificationTimer);
    } catch (const std::exception& e) {
      FLastError = e.what();
      // A failing piece ends the loop, so the result counts only the pieces the script accepted.
      break;
    }
    sent += n;
  }
  return sent;
}

std::size_t TKxVioHttp::Write(const void* buffer, std::size_t offset, std::size_t count) {
  return WriteNoWait(buffer, offset, count);
}

// Without a kept read response there is nothing to wait on, so the result is false at once.
bool TKxVioHttp::WaitForData(int Timeout) { return FLastReadRequest ? FLastReadRequest->WaitForData(Timeout) : false; }

}  // namespace lumo
