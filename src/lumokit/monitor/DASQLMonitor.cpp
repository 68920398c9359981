/*
 * Routes the monitor calls of data-access components (prepare, execute, connect, transactions,
 * errors, pool and custom messages) to up to four channels: a registered statement-log client,
 * Veltra events, the OnSQL handler and the monitor class's debug dialog. MonitorCall first brings
 * the active state in line with the requested one, then dispatches by kind to SQLEvent,
 * PairedEvent, SingleEvent or ErrorEvent; each decides which channels the call reaches and masks
 * statements, parameters, connect strings and error texts that name a password. SendVeltraEvent
 * fills a reused per-thread event, and each thread keeps the ids of the events it started and has
 * not ended, so an error can close the newest as failed. The log-client factory and the call-stack
 * hook are process-wide and guarded by their own mutexes; the monitor's own state changes under
 * FStateLock, and SetActive prepares the channels before it sets FActive and clears FActive before
 * it releases them.
 */
#include <lumokit/monitor/DASQLMonitor.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <typeinfo>
#include <unordered_map>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DAParams.h>
#include <lumokit/components/DASQL.h>
#include <lumokit/components/DATransaction.h>
#include <lumokit/components/DBAccess.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/Format.h>
#include <lumokit/data/KxBlob.h>

namespace lumo {

namespace {

// Guards only the factory; RegisterClient copies the factory under this lock and calls the copy
// after releasing it, so a slow factory never holds the lock.
std::mutex GFactoryLock;
// An empty factory makes RegisterClient return without a client, leaving the statement log off.
TSMClientFactory GSMClientFactory;

// The call-stack hook; the flag spares events the lock while none is set.
std::mutex GCallStackLock;
// Held as shared_ptr to const so FillCallStack can run its copy outside the lock while
// SetGetCallStackProc swaps in another; the old hook lives until that call returns.
std::shared_ptr<const TGetCallStackProc> GCallStackProc;
// Written with release in SetGetCallStackProc and read with acquire in FillCallStack.
std::atomic<bool> GHasCallStackProc{false};

// A stale true flag is harmless: the pointer copied under the lock may then be null, and it is
// checked before the call.
void FillCallStack(std::vector<std::string>& callStack) {
  if (!GHasCallStackProc.load(std::memory_order_acquire)) return;
  std::shared_ptr<const TGetCallStackProc> proc;
  {
    std::lock_guard<std::mutex> lock(GCallStackLock);
    proc = GCallStackProc;
  }
  if (proc) (*proc)(callStack);
}

// The events this thread started and has not ended, newest last: an error
// closes the newest.
constexpr std::size_t MaxOpenEvents = 64;
// Capped at MaxOpenEvents: a 65th start drops the oldest id, which an error can then no longer
// close.
thread_local std::vector<std::uint32_t> tOpenEvents;

// Eight upper-case hex digits, as object handles show identities.
void AppendHex8(std::string& out, std::uint32_t v) {
  // Fills from the right and keeps leading zeros, e.g. 0x1A2B gives "00001A2B".
  static constexpr char digits[] = "0123456789ABCDEF";
  char text[8];
  for (int i = 7; i >= 0; --i, v >>= 4) text[i] = digits[v & 0xF];
  out.append(text, sizeof text);
}

std::string Hex8(std::uint32_t v) {
  std::string text;
  AppendHex8(text, v);
  return text;
}

// Keeps tOpenEvents: a started event is open until its end is sent.
void TrackOpen(bool started, std::uint32_t id) {
  // An end searches from the newest backwards, so with a duplicated id only the newest copy goes;
  // an id not found (dropped by the cap) is ignored.
  if (started) {
    if (tOpenEvents.size() >= MaxOpenEvents) tOpenEvents.erase(tOpenEvents.begin());
    tOpenEvents.push_back(id);
  } else {
    const auto it = std::find(tOpenEvents.rbegin(), tOpenEvents.rend(), id);
    // std::next(it).base() turns the reverse iterator into a forward one at the same element.
    if (it != tOpenEvents.rend()) tOpenEvents.erase(std::next(it).base());
  }
}

// What a monitored object is, found once per class (dynamic casts on every
// event would cost more than the rest of the event).
enum class TKind : std::uint8_t { Other, Connection, Transaction, Command, DataSet, Pool };

// The first matching cast wins, so the order of these tests decides the kind of a class that would
// match more than one.
TKind FindKind(TComponent* obj) {
  if (dynamic_cast<TCustomDAConnection*>(obj)) return TKind::Connection;
  if (dynamic_cast<TDATransaction*>(obj)) return TKind::Transaction;
  if (dynamic_cast<TCustomDASQL*>(obj)) return TKind::Command;
  if (dynamic_cast<TCustomDADataSet*>(obj)) return TKind::DataSet;
  if (dynamic_cast<TKxPoolMonitorObject*>(obj)) return TKind::Pool;
  return TKind::Other;
}

// Null is answered before typeid, which would throw on a dereferenced null pointer.
TKind KindOf(TComponent* obj) {
  if (!obj) return TKind::Other;
  struct TEntry {
    const std::type_info* Type = nullptr;
    TKind Kind = TKind::Other;
  };
  // Per-thread, so no lock is needed; the kind depends only on the dynamic type, so caching by
  // type_info address stays valid.
  thread_local TEntry cache[8];
  thread_local unsigned next = 0;
  const std::type_info* type = &typeid(*obj);
  for (const TEntry& e : cache)
    if (e.Type == type) return e.Kind;
  const TKind kind = FindKind(obj);
  // Round-robin replacement: the ninth new class overwrites slot 0; the unsigned wrap of next
  // keeps the cycle because 8 divides 2^32.
  cache[next++ % std::size(cache)] = {type, kind};
  return kind;
}

// The connection of a data set or command (nullptr for other objects).
TCustomDAConnection* ClientConnectionOf(TComponent* obj) {
  // Dispatching on KindOf keeps each static_cast matched to the class found by FindKind.
  switch (KindOf(obj)) {
    case TKind::Command:
      return static_cast<TCustomDASQL*>(obj)->ClientConnection();
    case TKind::DataSet:
      return static_cast<TCustomDADataSet*>(obj)->ClientConnection();
    default:
      return nullptr;
  }
}

// Drops trailing bytes up to the blank, control characters included, e.g. "a \r\n" gives "a";
// GetParams uses it to cut the separator after the last parameter.
std::string TrimRight(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

// Case-insensitive substring search: & ~0x20 clears bit 5, turning 'p' (0x70) into 'P' (0x50), so
// upperWord must be upper case; matches need no word boundary, e.g. "MYPWD" contains "PWD".
bool ContainsWord(std::string_view text, std::string_view upperWord) {
  for (std::size_t i = 0; i + upperWord.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < upperWord.size() && (text[i + k] & ~0x20) == upperWord[k]) ++k;
    if (k == upperWord.size()) return true;
  }
  return false;
}

// The statement or message names a password.
bool NamesPassword(std::string_view text) {
  // Either word anywhere triggers masking, e.g. "CREATE USER u IDENTIFIED BY 'x'".
  return ContainsWord(text, "PASSWORD") || ContainsWord(text, "IDENTIFIED");
}

// Every quoted literal ('...' or "...", with doubled quotes and backslash
// escapes) becomes '***'; the rest of the statement stays.
std::string MaskLiterals(std::string_view sql) {
  // Trace: "SET PASSWORD = 'a''b'" gives "SET PASSWORD = '***'"; a double-quoted literal also
  // becomes '***', and an unterminated one masks everything to the end.
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c != '\'' && c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < sql.size()) {
      // The escaped character is skipped with the backslash, so \' does not close the literal.
      if (sql[j] == '\\') {
        j += 2;
      } else if (sql[j] == c) {
        // A doubled quote is part of the literal, not its end.
        if (j + 1 < sql.size() && sql[j + 1] == c) {
          j += 2;
        } else {
          break;
        }
      } else {
        ++j;
      }
    }
    out += "'***'";
    // j can pass the end after a trailing backslash; the clamp ends the loop there.
    i = std::min(j + 1, sql.size());
  }
  return out;
}

// Connection parameters as text ("Name=value" items separated by ';' or
// line breaks): the value of every item whose name holds "password" or
// "pwd" becomes ***.
std::string MaskConnectString(std::string_view text) {
  // Trace: "User=a;Password=x\r\nPort=1" gives "User=a;Password=***\r\nPort=1"; items without '='
  // are copied as they stand, and the name test matches anywhere, so "DbPwd" is masked too.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // No separator left gives npos, which the clamp turns into the end of the text.
    const std::size_t end = std::min(text.find_first_of(";\r\n", pos), text.size());
    const std::string_view item = text.substr(pos, end - pos);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos &&
        (ContainsWord(item.substr(0, eq), "PASSWORD") || ContainsWord(item.substr(0, eq), "PWD")))
      out.append(item.substr(0, eq + 1)).append("***");
    else
      out.append(item);
    // Separators are copied back so the layout of the text is kept.
    if (end < text.size()) out.push_back(text[end]);
    pos = end + 1;
  }
  return out;
}

// An error text that names a password loses what lies between its first
// and its last quote (a server quotes the statement there).
std::string MaskErrorText(const std::string& text) {
  if (!NamesPassword(text)) return text;
  const std::size_t first = text.find_first_of("'\"");
  const std::size_t last = text.find_last_of("'\"");
  if (first == std::string::npos) return text;
  if (last == first) return text.substr(0, first) + "'***'";
  return text.substr(0, first) + "'***'" + text.substr(last + 1);
}

std::string ProgramName() {
  char path[4096];
  // readlink writes no terminator, so only the returned length n is used.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "LumoKit";
  const std::string full(path, static_cast<std::size_t>(n));
  // With no '/' the npos + 1 wraps to 0 and the whole path is kept.
  return full.substr(full.find_last_of('/') + 1);
}

// The names of the field types, from ftUnknown on.
const char* DataTypeName(TFieldType type) {
  // Indexed by the enum's ordinal, so the order must follow TFieldType.
  static constexpr const char* names[] = {
      "Unknown",     "String",        "SmallInt",     "Integer",     "Word",       "Boolean",
      "Float",       "Currency",      "BCD",          "Date",        "Time",       "DateTime",
      "Bytes",       "VarBytes",      "AutoInc",      "Blob",        "Memo",       "Graphic",
      "FmtMemo",     "ParadoxOle",    "dBaseOle",     "TypedBinary", "Cursor",     "FixedChar",
      "WideString",  "LargeInt",      "ADT",          "Array",       "Reference",  "DataSet",
      "HugeBlob",    "HugeClob",      "Variant",      "Interface",   "Dispatch",   "Guid",
      "SQLTimeStamp", "FMTBcdField",  "FixedWideChar", "WideMemo",   "SQLTimeStamp", "String",
      "LongWord",    "ShortInt",      "Byte",         "Extended",    "Connection", "Params",
      "Stream",      "SQLTimeStampOffset", "Object",  "Single"};
  const auto i = static_cast<std::size_t>(type);
  // Out-of-range values, including negative ones cast to a huge size_t, fall back to "Unknown".
  return i < std::size(names) ? names[i] : "Unknown";
}

bool IsStringType(TFieldType type) {
  // These four types get a length suffix in GetParamDataType.
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftFixedWideChar;
}

std::string UserAtServer(TComponent* obj) {
  // Non-connections give an empty string, so e.g. a transaction's start reads "Start: " plus its
  // handle.
  if (KindOf(obj) != TKind::Connection) return {};
  auto* c = static_cast<TCustomDAConnection*>(obj);
  return c->Username() + "@" + c->Server();
}

bool ObjectDebug(TComponent* obj) {
  // Only commands and data sets carry Debug; SQLEvent uses it to show the dialog even with
  // moCustom set or at design time.
  switch (KindOf(obj)) {
    case TKind::Command:
      return static_cast<TCustomDASQL*>(obj)->Debug();
    case TKind::DataSet:
      return static_cast<TCustomDADataSet*>(obj)->Debug();
    default:
      return false;
  }
}

// What the end of a connect event tells the tool beyond the login lines:
// the database, the port and the server's version.
std::vector<TMsgSQLParam> ConnectionFacts(TCustomDAConnection* c) {
  // Requested only for the end of a connect event with Veltra on.
  std::vector<TMsgSQLParam> facts;
  TKxConnection* ic = c ? c->IConnection() : nullptr;
  if (!ic) return facts;
  // Any exception is swallowed and the facts gathered so far are kept; a property the connection
  // does not report (GetProp false) is left out.
  try {
    Variant v;
    if (ic->GetProp(prDatabase, v)) facts.push_back({"Database", "String", "", v.AsString()});
    if (ic->GetProp(prPort, v)) facts.push_back({"Port", "Integer", "", v.AsString()});
    facts.push_back({"ServerVersion", "String", "", ic->GetServerVersionFull()});
  } catch (...) {
  }
  return facts;
}

// The object's name, or for an unnamed one its class and identity `id`.
void AssignObjectName(std::string& out, TComponent* obj, std::uint32_t id) {
  // Writes into out so a reused string keeps its capacity; an unnamed object with id 0x2A gives
  // ClassName() followed by " ($0000002A)".
  if (!obj->Name().empty()) {
    out = obj->Name();
    return;
  }
  out = obj->ClassName();
  out += " ($";
  AppendHex8(out, id);
  out += ')';
}

std::string ObjectName(TComponent* obj) {
  std::string name;
  AssignObjectName(name, obj, MonitorObjectID(obj));
  return name;
}

}  // namespace

void SetSMClientFactory(TSMClientFactory factory) {
  // Affects only later RegisterClient calls; a client already registered stays.
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GSMClientFactory = std::move(factory);
}

void SetGetCallStackProc(TGetCallStackProc proc) {
  std::lock_guard<std::mutex> lock(GCallStackLock);
  // An empty proc clears the hook; the flag is stored after the pointer while the lock is held.
  GCallStackProc = proc ? std::make_shared<const TGetCallStackProc>(std::move(proc)) : nullptr;
  GHasCallStackProc.store(GCallStackProc != nullptr, std::memory_order_release);
}

// ---- life cycle ----------------------------------------------------------------------------------

TCustomDASQLMonitor::TCustomDASQLMonitor(TDASQLMonitorClass& monitorClass) : FMonitorClass(monitorClass) {}

void TCustomDASQLMonitor::AfterConstruction() {
  // Registered with the monitor class first; an owner still loading defers activation to Loaded.
  FMonitorClass.SetMonitor(*this);
  if (NeedAutoActivate()) SetActive(true);
}

// The destructor calls it first, so the class drops this monitor before the channels are shut.
void TCustomDASQLMonitor::BeforeDestruction() noexcept { FMonitorClass.ClearMonitor(*this); }

TCustomDASQLMonitor::~TCustomDASQLMonitor() {
  BeforeDestruction();
  try {
    std::lock_guard<std::recursive_mutex> lock(FStateLock);
    // Cleared so a later CheckActive cannot reactivate the dying monitor.
    FStreamedActive.store(false);
    if (Active()) {
      // FActive goes false before the client is released, so events stop reaching it first.
      FActive.store(false, std::memory_order_release);
      UnRegisterClient();
      if (Options().Contains(moVeltra) && FVeltra) FVeltra->Finish();
    }
  } catch (...) {
  }
}

bool TCustomDASQLMonitor::NeedAutoActivate() {
  // True while designing, without an owner, or once the owner has finished loading.
  return HasState(csDesigning) || !Owner() || !Owner()->HasState(csLoading);
}

void TCustomDASQLMonitor::Loaded() {
  TComponent::Loaded();
  // Applies the Active value streamed in while reading.
  CheckActive();
}

void TCustomDASQLMonitor::CheckActive() {
  // MonitorCall runs this on each call, so a requested state takes effect at the first event after
  // reading ends.
  const bool wanted = FStreamedActive.load(std::memory_order_acquire);
  if (wanted != Active()) SetActive(wanted);
}

void TCustomDASQLMonitor::SetActive(bool value) {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  // The request is recorded even while reading; the state itself changes only outside csReading.
  FStreamedActive.store(value, std::memory_order_release);
  if (HasState(csReading) || value == Active()) return;
  const TMonitorOptions options = Options();
  if (value) {
    // The log client and Veltra are prepared before FActive is set, so a thread that sees Active
    // finds them ready; an exception other than EAbort from StartVeltra leaves FActive false.
    if (options.Contains(moSQLMonitor)) RegisterClient();
    if (options.Contains(moVeltra)) StartVeltra();
    FActive.store(true, std::memory_order_release);
  } else {
    // Cleared before the channels are released, the reverse order of activation.
    FActive.store(false, std::memory_order_release);
    if (options.Contains(moSQLMonitor)) UnRegisterClient();
    if (options.Contains(moVeltra) && FVeltra) FVeltra->Finish();
  }
}

void TCustomDASQLMonitor::SetOptions(TMonitorOptions value) {
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  const TMonitorOptions old = Options();
  if (Active()) {
    // While active only changed bits act, e.g. old {moSQLMonitor} and new {moVeltra} unregister
    // the client and start Veltra; while inactive the options are just stored for SetActive.
    if (value.Contains(moSQLMonitor) && !old.Contains(moSQLMonitor)) RegisterClient();
    if (!value.Contains(moSQLMonitor) && old.Contains(moSQLMonitor)) UnRegisterClient();
    if (value.Contains(moVeltra) && !old.Contains(moVeltra)) StartVeltra();
    if (!value.Contains(moVeltra) && old.Contains(moVeltra) && FVeltra) FVeltra->Finish();
  }
  FOptions.store(value.Bits(), std::memory_order_release);
}

void TCustomDASQLMonitor::StartVeltra() {
  // An existing FVeltra is reused; caption and options are reapplied on each start.
  if (!FVeltra) FVeltra = GetVeltra();
  FVeltra->SetCaption(GetCaption());
  FVeltra->SetHost(FVeltraOptions.Host());
  FVeltra->SetPort(FVeltraOptions.Port());
  // Negative timeouts become 0 before the unsigned cast, e.g. -5 gives 0.
  FVeltra->SetReconnectTimeout(static_cast<std::uint32_t>(std::max(0, FVeltraOptions.ReconnectTimeout())));
  FVeltra->SetSendTimeout(static_cast<std::uint32_t>(std::max(0, FVeltraOptions.SendTimeout())));
  FVeltra->SetIsDesigning(HasState(csDesigning));
  try {
    // EAbort from Startup is swallowed; other exceptions reach the caller.
    FVeltra->Startup();
  } catch (const EAbort&) {
  }
}

void TCustomDASQLMonitor::SetOnSQL(TOnSQLEvent handler) {
  std::lock_guard<std::mutex> lock(FOnSQLLock);
  // Same pattern as the call-stack hook: an empty handler clears it and the flag follows the
  // pointer.
  FOnSQL = handler ? std::make_shared<const TOnSQLEvent>(std::move(handler)) : nullptr;
  FHasOnSQL.store(FOnSQL != nullptr, std::memory_order_release);
}

void TCustomDASQLMonitor::CallOnSQL(TSQLEventSender sender, const std::string& text, TDATraceFlag flag) {
  std::shared_ptr<const TOnSQLEvent> handler;
  {
    std::lock_guard<std::mutex> lock(FOnSQLLock);
    // The handler runs outside the lock, so it may call SetOnSQL without deadlocking on the
    // non-recursive mutex.
    handler = FOnSQL;
  }
  if (handler) (*handler)(sender, text, flag);
}

// ---- statement log ---------------------------------------------------------------------------------

void TCustomDASQLMonitor::RegisterClient() {
  // Only the class's monitor registers, and only once; a missing factory, a throwing factory or a
  // null client leaves the log off without error.
  if (FRegistered || !IsClassMonitor()) return;
  TSMClientFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GSMClientFactory;
  }
  if (!factory) return;
  std::unique_ptr<ISMClient> client;
  try {
    client = factory();
  } catch (...) {
  }
  if (!client) return;
  std::string title = ProgramName();
  if (HasState(csDesigning)) title += ": " + GetCaption();
  FSMClient = std::move(client);
  // Set before RegisterClient so AddStatement's fast check passes once the client exists.
  FHasLog.store(true, std::memory_order_release);
  try {
    FSMClient->RegisterClient(MonitorObjectID(this), title, [this](std::uint32_t data) {
      // Only the low 16 bits of data become trace flags, e.g. 0x0001000F gives the flags of bits
      // 0x000F.
      SetTraceFlags(TDATraceFlags::FromBits(data & 0xFFFFu));
    });
    FRegistered = true;
  } catch (...) {
  }
}

void TCustomDASQLMonitor::UnRegisterClient() {
  // The flag is cleared before the client is destroyed, so AddStatement's fast path stops first.
  FHasLog.store(false, std::memory_order_release);
  FSMClient.reset();
  FRegistered = false;
}

void TCustomDASQLMonitor::AddStatement(const std::string& statement) {
  if (!FHasLog.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> lock(FStateLock);
  // Rechecked under FStateLock, the lock UnRegisterClient's callers hold, so the client cannot
  // vanish during the call.
  if (!FSMClient) return;
  std::u16string text = AnsiToUnicode(statement);
  const auto units = static_cast<std::int32_t>(text.size());
  text.push_back(u'\0');
  // Passes twice the UTF-16 unit count plus one, e.g. "abc" gives 7, with a terminator appended
  // after the text.
  FSMClient->AddStatement(text.data(), 2 * units + 1);
}

// ---- describing objects and parameters -------------------------------------------------------------

TComponent* TCustomDASQLMonitor::GetParent(TComponent* obj) {
  if (KindOf(obj) == TKind::Transaction) {
    auto* tr = static_cast<TDATransaction*>(obj);
    // A transaction's parent is its first connection, or its default connection when it has none.
    return tr->ConnectionsCount() > 0 ? &tr->Connections(0) : tr->DefaultConnection();
  }
  if (KindOf(obj) == TKind::Pool) return static_cast<TKxPoolMonitorObject*>(obj)->Parent();
  // Commands and data sets answer with their client connection; any other object has no parent.
  return ClientConnectionOf(obj);
}

std::int32_t TCustomDASQLMonitor::GetObjectType(TComponent* obj) {
  switch (KindOf(obj)) {
    case TKind::Connection:
      return OT_CONNECTION;
    case TKind::Transaction:
      return OT_TRANSACTION;
    case TKind::Command:
      return OT_COMMAND;
    case TKind::DataSet:
      // Data sets are reported as data readers.
      return OT_DATAREADER;
    case TKind::Pool:
      return OT_CONNPOOL;
    default:
      return OT_UNKNOWN;
  }
}

std::string TCustomDASQLMonitor::GetObjectHandle(TComponent* obj) {
  // Empty unless moHandled; a command Q1 with id 0x10 on connection C1 with id 0x20 gives "
  // [Q1$00000010; C1$00000020] ".
  if (!obj || !Options().Contains(moHandled)) return {};
  std::string text = " [" + obj->Name() + "$" + Hex8(MonitorObjectID(obj));
  if (TCustomDAConnection* c = ClientConnectionOf(obj)) text += "; " + c->Name() + "$" + Hex8(MonitorObjectID(c));
  return text + "] ";
}

std::string TCustomDASQLMonitor::GetParamDataType(const TDAParam& param) {
  std::string name = DataTypeName(param.DataType());
  // String parameters carry their length, e.g. 'abc' gives "String[3]"; a null one gives [0].
  if (IsStringType(param.DataType())) name += "[" + std::to_string(param.IsNull() ? 0 : param.AsString().size()) + "]";
  return name;
}

std::string TCustomDASQLMonitor::GetParamParamType(const TDAParam& param) {
  switch (param.ParamType()) {
    case ptInput:
      return "IN";
    case ptOutput:
      return "OUT";
    case ptInputOutput:
      return "IN/OUT";
    case ptResult:
      return "RESULT";
    default:
      // Any other parameter type gives an empty text, and GetParams then writes no comma.
      return {};
  }
}

std::string TCustomDASQLMonitor::GetParamValue(const TDAParam& param) {
  if (param.IsNull()) return "<NULL>";
  switch (param.DataType()) {
    case ftDate:
      return DateToStr(param.AsDateTime());
    case ftDateTime:
      return DateTimeToStr(param.AsDateTime());
    case ftBytes:
    case ftVarBytes:
      // Binary and blob values show only their size; a blob reference's size is preferred, else
      // the byte count.
      return "<BLOB:" + std::to_string(param.AsBytes().size()) + ">";
    case ftBlob:
    case ftMemo:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo: {
      TBlob* blob = param.AsBlobRef();
      return "<BLOB:" + std::to_string(blob ? blob->GetSize() : static_cast<std::int64_t>(param.AsBytes().size())) +
             ">";
    }
    case ftCursor:
      return "<CURSOR>";
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
      // Strings are quoted as they stand, without doubling embedded quotes.
      return "'" + param.AsString() + "'";
    default:
      return param.AsString();
  }
}

TCustomDASQLMonitor::TParamsText TCustomDASQLMonitor::GetParams(TDAParams* params, bool masked) {
  // Builds the log text and the Veltra items together; an Integer input ID with value 5 gives
  // ":ID(Integer,IN)=5", one line per parameter.
  TParamsText result;
  if (!params) return result;
  for (int i = 0; i < params->Count(); ++i) {
    const TDAParam& p = (*params)[i];
    // A masked value does not tell its length either.
    TMsgSQLParam item{p.Name(), masked ? std::string(DataTypeName(p.DataType())) : GetParamDataType(p),
                      GetParamParamType(p), masked ? "***" : GetParamValue(p)};
    result.Text += ":" + item.Name + "(" + item.DataType;
    if (!item.DataType.empty() && !item.ParamType.empty()) result.Text += ",";
    result.Text += item.ParamType + ")";
    // An empty value leaves out the "=" as well.
    if (!item.Value.empty()) result.Text += "=" + item.Value;
    result.Text += " \r\n";
    result.Items.push_back(std::move(item));
  }
  // Removes the " \r\n" after the last parameter.
  result.Text = TrimRight(std::move(result.Text));
  return result;
}

// ---- the events ----------------------------------------------------------------------------------

void TCustomDASQLMonitor::SendVeltraEvent(bool beforeEvent, std::int32_t eventType, std::uint32_t& eventID,
                                          std::string_view errorText, bool failed,
                                          const std::vector<TMsgSQLParam>& params, std::string_view sql,
                                          TComponent* obj, std::initializer_list<std::string_view> description) {
  // Callers reach this only with Veltra on, so FVeltra is set. A dropped start still gets an id
  // and is tracked, so its end and a later error stay paired.
  if (FVeltra->Saturated()) {
    // A full queue drops the event: it is counted, never built.
    const std::uint32_t id = FVeltra->DropEvent(beforeEvent);
    if (beforeEvent) eventID = id;
    TrackOpen(beforeEvent, eventID);
    return;
  }
  // The event is built in this thread's own event, whose strings keep their
  // room from one event to the next (a hook that reports from inside an
  // event gets an event of its own).
  thread_local TMonitorEvent tEvent;
  // A hook that reports from inside an event reenters on the same thread and gets a fresh nested
  // event instead of the one being filled.
  thread_local bool tEventBusy = false;
  std::optional<TMonitorEvent> nested;
  TMonitorEvent& event = tEventBusy ? nested.emplace() : tEvent;
  // Only the outermost call clears the busy flag, also when an exception leaves the function.
  struct TRelease {
    bool Own;
    ~TRelease() {
      if (Own) tEventBusy = false;
    }
  } release{!tEventBusy};
  tEventBusy = true;

  // Every field is reset because tEvent is reused; clear() keeps string capacity.
  event.EventID = eventID;
  event.EventType = eventType;
  event.ObjectID = event.ParentID = 0;
  event.ObjectName.clear();
  event.ObjectType = event.ParentType = OT_UNKNOWN;
  event.ObjectTypeName.clear();
  event.ParentName.clear();
  event.ParentTypeName.clear();
  // Only a start describes its object and parent; an end carries the id alone.
  if (beforeEvent && obj) {
    event.ObjectID = MonitorObjectID(obj);
    AssignObjectName(event.ObjectName, obj, event.ObjectID);
    event.ObjectType = GetObjectType(obj);
    event.ObjectTypeName = obj->ClassName();
    // A destroyed object's parent is not looked up.
    if (eventType != ET_OBJ_DESTROY) {
      if (TComponent* parent = GetParent(obj)) {
        event.ParentID = MonitorObjectID(parent);
        AssignObjectName(event.ParentName, parent, event.ParentID);
        event.ParentType = GetObjectType(parent);
        event.ParentTypeName = parent->ClassName();
      }
    }
  }
  event.Description.clear();
  for (std::string_view piece : description) event.Description += piece;
  event.SQL = sql;
  event.Params = params;
  event.Failed = failed;
  event.ErrorText = errorText;
  event.RowsAffected = 0;
  // Rows are reported only on the end of an execute, clamped to 32 bits, e.g. 5000000000 gives
  // 2147483647.
  if (eventType == ET_EXECUTE && !beforeEvent) {
    std::int64_t rows = 0;
    if (KindOf(obj) == TKind::Command) rows = static_cast<TCustomDASQL*>(obj)->RowsAffected();
    if (KindOf(obj) == TKind::DataSet) rows = static_cast<TCustomDADataSet*>(obj)->RowsAffected();
    event.RowsAffected = static_cast<std::int32_t>(std::clamp<std::int64_t>(rows, INT32_MIN, INT32_MAX));
  }
  event.CallStack.clear();
  FillCallStack(event.CallStack);
  try {
    if (beforeEvent)
      eventID = FVeltra->QueueEventStart(event);
    else
      FVeltra->SendEventEnd(event);
    // Skipped when EAbort is thrown, so an aborted start is not tracked.
    TrackOpen(beforeEvent, eventID);
  } catch (const EAbort&) {
  }
}

void TCustomDASQLMonitor::SQLEvent(TPaired kind, TComponent* obj, std::string_view sql, TDAParams* params,
                                   std::string_view caption, std::uint32_t& messageID, bool beforeEvent) {
  const TMonitorOptions options = Options();
  bool veltra = VeltraOn();
  // Saturation turns off only Veltra for this event; the log, OnSQL and the dialog can still run.
  if (veltra && FVeltra->Saturated()) {
    // A full queue drops the event: it is counted, never built.
    const std::uint32_t id = FVeltra->DropEvent(beforeEvent);
    if (beforeEvent) messageID = id;
    TrackOpen(beforeEvent, messageID);
    veltra = false;
  }
  // The log, OnSQL and the dialog act on the start only.
  const bool log = options.Contains(moSQLMonitor) && beforeEvent && FHasLog.load(std::memory_order_acquire);
  const bool onSQL = beforeEvent && HasOnSQL();
  // Outside design time without moCustom the dialog always shows; otherwise only for objects whose
  // Debug is set.
  const bool dialog = options.Contains(moDialog) && beforeEvent &&
                      ((!options.Contains(moCustom) && !HasState(csDesigning)) || ObjectDebug(obj));
  // Nothing is masked or formatted when no channel wants the event.
  if (!veltra && !log && !onSQL && !dialog) return;

  // Masking is decided by the statement's text and also hides every parameter's value.
  const bool masked = NamesPassword(sql);
  std::string maskedText;
  if (masked) maskedText = MaskLiterals(sql);
  const std::string_view text = masked ? std::string_view(maskedText) : sql;
  const TParamsText p = GetParams(params, masked);
  const std::string descr = GetObjectHandle(obj);
  const char* title = kind == pPrepare ? "SQL Prepare" : kind == pUnprepare ? "SQL Unprepare" : "SQL Execute";
  // Parameters are written to the log and OnSQL only when tfParams is traced.
  const bool withParams = Traced(tfParams) && !p.Text.empty();

  if (dialog) {
    const std::string_view shown = kind == pPrepare     ? std::string_view("Prepare")
                                   : kind == pUnprepare ? std::string_view("Unprepare")
                                   : caption.empty()    ? std::string_view("Execute")
                                                        : caption;
    FMonitorClass.ShowDebug(obj, text, shown, params);
  }
  if (log) {
    std::string statement = title;
    // Trace: caption "Open" without moHandled gives "SQL Execute [Open]: SELECT 1".
    if (kind == pExecute && !caption.empty()) statement.append(" [").append(caption).append("]");
    AddStatement(statement.append(descr).append(": ").append(text));
    if (withParams) AddStatement(p.Text);
  }
  if (veltra) {
    const std::int32_t type = kind == pPrepare ? ET_PREPARE : kind == pUnprepare ? ET_UNPREPARE : ET_EXECUTE;
    SendVeltraEvent(beforeEvent, type, messageID, {}, false, p.Items, text, obj,
                    {title, descr, ": ", text, "\r\n", p.Text});
  }
  if (onSQL) {
    std::string message = kind == pPrepare ? "Prepare: " : kind == pUnprepare ? "Unprepare: " : "";
    message += text;
    if (withParams) message += "\r\n" + p.Text;
    // Prepare and unprepare both report tfQPrepare.
    CallOnSQL(obj, message, kind == pExecute ? tfQExecute : tfQPrepare);
  }
}

void TCustomDASQLMonitor::PairedEvent(TDATraceFlag flag, std::int32_t eventType, TComponent* obj,
                                      const std::string& text, const std::string& sql, std::uint32_t& messageID,
                                      bool beforeEvent, const std::vector<TMsgSQLParam>& params) {
  // The log and OnSQL get the start only; Veltra gets both, paired through messageID.
  if (!Traced(flag)) return;
  if (beforeEvent && Options().Contains(moSQLMonitor)) AddStatement(text);
  if (VeltraOn()) SendVeltraEvent(beforeEvent, eventType, messageID, {}, false, params, sql, obj, {text});
  if (beforeEvent && HasOnSQL()) CallOnSQL(obj, text, flag);
}

void TCustomDASQLMonitor::SingleEvent(TDATraceFlag flag, std::int32_t eventType, TSQLEventSender sender,
                                      TComponent* obj, const std::string& text, const std::string& sql) {
  if (!Traced(flag)) return;
  if (Options().Contains(moSQLMonitor)) AddStatement(text);
  if (VeltraOn()) {
    // A one-shot event: started and ended at once under the same local id, with SQL on the start
    // only.
    std::uint32_t id = 0;
    SendVeltraEvent(true, eventType, id, {}, false, {}, sql, obj, {text});
    SendVeltraEvent(false, eventType, id, {}, false, {}, {}, obj, {text});
  }
  if (HasOnSQL()) CallOnSQL(sender, text, flag);
}

void TCustomDASQLMonitor::ErrorEvent(const EDAError& e) {
  if (!Traced(tfError)) return;
  // The masked message is what every channel receives.
  const std::string message = MaskErrorText(e.Message());
  const std::string text = "Error: " + message;
  if (Options().Contains(moSQLMonitor)) AddStatement(text);
  if (VeltraOn()) {
    // The failing operation makes no second call: its event (this thread's
    // newest open one) is closed here as failed. With none open the error
    // is an event of its own.
    std::uint32_t id = tOpenEvents.empty() ? 0 : tOpenEvents.back();
    if (id == 0) SendVeltraEvent(true, ET_MISC, id, {}, false, {}, {}, nullptr, {text});
    std::vector<TMsgSQLParam> code;
    // The code is attached only when it is not zero.
    if (e.ErrorCode() != 0) code.push_back({"ErrorCode", "Integer", "", std::to_string(e.ErrorCode())});
    SendVeltraEvent(false, ET_MISC, id, message, true, code, {}, nullptr, {text});
  }
  if (HasOnSQL()) CallOnSQL(&e, text, tfError);
}

void TCustomDASQLMonitor::InternalSQLExecute(TComponent* obj, std::string_view sql, TDAParams* params,
                                             std::string_view caption, std::uint32_t& messageID, bool beforeEvent) {
  // Execute events pass only while tfQExecute is traced.
  if (Traced(tfQExecute)) SQLEvent(pExecute, obj, sql, params, caption, messageID, beforeEvent);
}

void TCustomDASQLMonitor::InternalTRStart(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  // Start, commit and rollback name user@server only for connections.
  PairedEvent(tfTransact, ET_BEGIN_TRANS, obj, "Start: " + UserAtServer(obj) + GetObjectHandle(obj), {}, messageID,
              beforeEvent);
}

void TCustomDASQLMonitor::InternalTRCommit(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  PairedEvent(tfTransact, ET_COMMIT, obj, "Commit: " + UserAtServer(obj) + GetObjectHandle(obj), {}, messageID,
              beforeEvent);
}

void TCustomDASQLMonitor::InternalTRRollback(TComponent* obj, std::uint32_t& messageID, bool beforeEvent) {
  PairedEvent(tfTransact, ET_ROLLBACK, obj, "Rollback: " + UserAtServer(obj) + GetObjectHandle(obj), {}, messageID,
              beforeEvent);
}

void TCustomDASQLMonitor::MonitorCall(const TDAMonitorCall& call, std::uint32_t& messageID) {
  // Runs before the active test so a requested state is applied first.
  CheckActive();
  if (!Active()) return;
  TComponent* obj = call.Obj;
  const bool before = call.BeforeEvent;
  // Copies call.Text afresh on each use.
  const auto name = [&call] { return std::string(call.Text); };
  switch (call.Kind) {
    case TDAMonitorEventKind::Prepare:
      if (Traced(tfQPrepare)) SQLEvent(pPrepare, obj, call.Text, call.Params, {}, messageID, before);
      break;
    case TDAMonitorEventKind::Unprepare:
      if (Traced(tfQPrepare)) SQLEvent(pUnprepare, obj, call.Text, call.Params, {}, messageID, before);
      break;
    case TDAMonitorEventKind::Execute:
      InternalSQLExecute(obj, call.Text, call.Params, call.Caption, messageID, before);
      break;
    case TDAMonitorEventKind::Connect: {
      auto* c = KindOf(obj) == TKind::Connection ? static_cast<TCustomDAConnection*>(obj) : nullptr;
      const std::string user = c ? c->Username() : std::string();
      const std::string server = c ? c->Server() : std::string();
      PairedEvent(tfConnect, ET_CONNECT, obj, "Connect: " + user + "@" + server + GetObjectHandle(obj),
                  Format("Username=%s\r\nServer=%s", {user, server}), messageID, before,
                  before || !VeltraOn() ? std::vector<TMsgSQLParam>{} : ConnectionFacts(c));
      break;
    }
    case TDAMonitorEventKind::Disconnect:
      PairedEvent(tfConnect, ET_DISCONNECT, obj, "Disconnect: " + UserAtServer(obj) + GetObjectHandle(obj), {},
                  messageID, before);
      break;
    case TDAMonitorEventKind::TRStart:
      InternalTRStart(obj, messageID, before);
      break;
    case TDAMonitorEventKind::TRCommit:
      InternalTRCommit(obj, messageID, before);
      break;
    case TDAMonitorEventKind::TRRollback:
      InternalTRRollback(obj, messageID, before);
      break;
    case TDAMonitorEventKind::TRSavepoint:
      PairedEvent(tfTransact, ET_SAVEPOINT, obj, "Savepoint " + name() + " " + GetObjectHandle(obj), {}, messageID,
                  before);
      break;
    case TDAMonitorEventKind::TRRollbackToSavepoint:
      PairedEvent(tfTransact, ET_SAVEPOINT, obj, "Rollback to savepoint " + name() + " " + GetObjectHandle(obj), {},
                  messageID, before);
      break;
    case TDAMonitorEventKind::TRReleaseSavepoint:
      PairedEvent(tfTransact, ET_SAVEPOINT, obj, "Release savepoint " + name() + " " + GetObjectHandle(obj), {},
                  messageID, before);
      break;
    case TDAMonitorEventKind::TRCommitRetaining:
      // The retaining variants reuse ET_COMMIT and ET_ROLLBACK and name no user or server.
      PairedEvent(tfTransact, ET_COMMIT, obj, "CommitRetaining: " + GetObjectHandle(obj), {}, messageID, before);
      break;
    case TDAMonitorEventKind::TRRollbackRetaining:
      PairedEvent(tfTransact, ET_ROLLBACK, obj, "RollbackRetaining: " + GetObjectHandle(obj), {}, messageID, before);
      break;
    case TDAMonitorEventKind::Error:
      if (call.Error) ErrorEvent(*call.Error);
      break;
    case TDAMonitorEventKind::CustomMessage:
      SingleEvent(tfMisc, ET_MISC, obj, obj, name() + GetObjectHandle(obj));
      break;
    case TDAMonitorEventKind::ObjectDestroyed:
      // Without an object no destroy event is sent.
      if (obj) SingleEvent(tfObjDestroy, ET_OBJ_DESTROY, obj, obj, "Object destroyed: " + ObjectName(obj));
      break;
    case TDAMonitorEventKind::PoolMessage: {
      std::string text = name();
      // A count of 3 appends ". Pool has 3 connection(s)"; a negative count appends nothing.
      if (call.PoolCount >= 0) text += Format(". Pool has %d connection(s)", {call.PoolCount});
      // The pool parameters go to the event's SQL with password values masked.
      SingleEvent(tfPool, ET_CONN_POOL, obj, obj, text + GetObjectHandle(obj), MaskConnectString(call.PoolParameters));
      break;
    }
  }
}

}  // namespace lumo
