/*
 * Encodes the monitor-stream messages as big-endian four-byte integers and length-prefixed
 * strings, and decodes them back. Each message class writes its base class's fields first and then
 * its own, and reads them in that same order. ReadMonitorMessage picks the class from the leading
 * type. TMonitorStreamDecoder collects bytes as they arrive and uses Skim, guided by the Layout
 * table, to find where a whole message ends. It then parses exactly that slice and checks that
 * both walks used the same number of bytes. TCallStackItem links tree nodes to their parents and
 * finds the nearest ancestor that is not hidden.
 */
#include <lumokit/veltra/VeltraMessages.h>

#include <cstring>

#include <lumokit/core/Format.h>

namespace lumo {

namespace {

// Writes the count, then four strings per parameter in the order Name, DataType, ParamType, Value;
// ReadParams and the 'P' entry in Layout both rely on this order.
void WriteParams(TMessagePacker& packer, const std::vector<TMsgSQLParam>& params) {
  packer.WriteInteger(static_cast<std::int32_t>(params.size()));
  for (const TMsgSQLParam& p : params) {
    packer.WriteString(p.Name);
    packer.WriteString(p.DataType);
    packer.WriteString(p.ParamType);
    packer.WriteString(p.Value);
  }
}

// Checks the count before any loop uses it, so a count of -1 or 70000 raises EMessageMalformed
// instead of driving a huge loop.
std::int32_t ReadCount(TMessageUnPacker& unpacker) {
  const std::int32_t count = unpacker.ReadInteger();
  if (count < 0 || count > MaxMessageListItems)
    throw EMessageMalformed(Format("Malformed monitor message: list of %d items", {count}));
  return count;
}

std::vector<TMsgSQLParam> ReadParams(TMessageUnPacker& unpacker) {
  std::vector<TMsgSQLParam> params;
  const std::int32_t count = ReadCount(unpacker);
  for (std::int32_t i = 0; i < count; ++i) {
    TMsgSQLParam p;
    p.Name = unpacker.ReadString();
    p.DataType = unpacker.ReadString();
    p.ParamType = unpacker.ReadString();
    p.Value = unpacker.ReadString();
    params.push_back(std::move(p));
  }
  return params;
}

}  // namespace

// The table is indexed by the enum value, so its order must match ET_APPSTARTED..ET_MISC.
std::string EventTypeName(std::int32_t eventType) {
  static constexpr const char* names[] = {
      "ET_APPSTARTED", "ET_APPFINISHED", "ET_CONNECT", "ET_DISCONNECT", "ET_BEGIN_TRANS", "ET_COMMIT",
      "ET_ROLLBACK",   "ET_SAVEPOINT",   "ET_PREPARE", "ET_UNPREPARE",  "ET_EXECUTE",     "ET_FETCH",
      "ET_BLOB",       "ET_OBJ_CREATE",  "ET_OBJ_DESTROY", "ET_CONN_POOL", "ET_MISC"};
  // A value of 10 gives "ET_EXECUTE"; 17 or -1 falls through to "ET_17" or "ET_-1".
  if (eventType >= 0 && eventType <= ET_MISC) return names[eventType];
  return "ET_" + std::to_string(eventType);
}

// ---- packers ---------------------------------------------------------------------------------

void TBufferMessagePacker::WriteInteger(std::int32_t value) {
  // The cast to unsigned makes the shifts well defined for negative values: -2 becomes 0xFFFFFFFE
  // and is written as FF FF FF FE, most significant byte first.
  const auto u = static_cast<std::uint32_t>(value);
  const char bytes[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                         static_cast<char>(u)};
  FBytes.append(bytes, 4);
}

void TBufferMessagePacker::WriteString(std::string_view value) {
  // The byte count comes first, then the raw bytes with no terminator; ReadString depends on this
  // layout.
  WriteInteger(static_cast<std::int32_t>(value.size()));
  FBytes.append(value);
}

void TBufferMessageUnPacker::Need(std::size_t count) const {
  // FPos never exceeds the size, so the subtraction cannot wrap. Running short raises
  // EMessageTruncated rather than reading past the range.
  if (FBytes.size() - FPos < count) throw EMessageTruncated();
}

std::uint8_t TBufferMessageUnPacker::ReadByte() {
  Need(1);
  return static_cast<std::uint8_t>(FBytes[FPos++]);
}

std::uint32_t TBufferMessageUnPacker::ReadCardinal() {
  Need(4);
  const auto* p = reinterpret_cast<const unsigned char*>(FBytes.data() + FPos);
  FPos += 4;
  // Rebuilds the value most significant byte first: the bytes 00 00 01 02 give 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int32_t TBufferMessageUnPacker::ReadInteger() { return static_cast<std::int32_t>(ReadCardinal()); }

std::string TBufferMessageUnPacker::ReadString() {
  const std::int32_t length = ReadInteger();
  // The length is checked before Need, so an impossible length is reported as malformed rather
  // than truncated.
  if (length < 0 || length > MaxMessageString)
    throw EMessageMalformed(Format("Malformed monitor message: string of %d bytes", {length}));
  Need(static_cast<std::size_t>(length));
  std::string s(FBytes.substr(FPos, static_cast<std::size_t>(length)));
  FPos += static_cast<std::size_t>(length);
  return s;
}

// ---- messages ----------------------------------------------------------------------------------

void TMonitorMessage::Write(TMessagePacker& packer) const { packer.WriteInteger(ProcessId); }

// ProcessId is the first field after the message type, and every subclass starts with it.
void TMonitorMessage::Read(TMessageUnPacker& unpacker) { ProcessId = unpacker.ReadInteger(); }

// Writes the base fields first, then its own; Read below must keep exactly this order.
void TEventMessage::Write(TMessagePacker& packer) const {
  TMonitorMessage::Write(packer);
  packer.WriteInteger(EventType);
  packer.WriteString(Description);
}

void TEventMessage::Read(TMessageUnPacker& unpacker) {
  TMonitorMessage::Read(unpacker);
  EventType = unpacker.ReadInteger();
  Description = unpacker.ReadString();
}

void TStartupMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteString(ExeName);
}

void TStartupMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  ExeName = unpacker.ReadString();
}

// The field order must match Read below and the "IISIIISISISISSPC" entry in Layout. WriteCardinal
// produces the same four bytes as WriteInteger.
void TEventStartMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteCardinal(StartTime);
  packer.WriteInteger(ObjectID);
  packer.WriteString(ObjectName);
  packer.WriteInteger(ObjectType);
  packer.WriteString(ObjectTypeName);
  packer.WriteInteger(ParentID);
  packer.WriteString(ParentName);
  packer.WriteInteger(ParentType);
  packer.WriteString(ParentTypeName);
  packer.WriteString(SQL);
  WriteParams(packer, Params);
  packer.WriteInteger(static_cast<std::int32_t>(CallStack.size()));
  for (const std::string& line : CallStack) packer.WriteString(line);
}

void TEventStartMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  EventID = unpacker.ReadInteger();
  StartTime = unpacker.ReadCardinal();
  ObjectID = unpacker.ReadInteger();
  ObjectName = unpacker.ReadString();
  ObjectType = unpacker.ReadInteger();
  ObjectTypeName = unpacker.ReadString();
  ParentID = unpacker.ReadInteger();
  ParentName = unpacker.ReadString();
  ParentType = unpacker.ReadInteger();
  ParentTypeName = unpacker.ReadString();
  SQL = unpacker.ReadString();
  Params = ReadParams(unpacker);
  // push_back appends, so the old call stack is cleared first; Params is replaced as a whole
  // above.
  CallStack.clear();
  const std::int32_t lines = ReadCount(unpacker);
  for (std::int32_t i = 0; i < lines; ++i) CallStack.push_back(unpacker.ReadString());
}

void TEventEndMessage::Write(TMessagePacker& packer) const {
  TEventMessage::Write(packer);
  packer.WriteInteger(EventID);
  packer.WriteCardinal(EndTime);
  packer.WriteInteger(Failed);
  packer.WriteString(ErrorText);
  WriteParams(packer, Params);
  packer.WriteInteger(RowsAffected);
}

void TEventEndMessage::Read(TMessageUnPacker& unpacker) {
  TEventMessage::Read(unpacker);
  EventID = unpacker.ReadInteger();
  EndTime = unpacker.ReadCardinal();
  Failed = unpacker.ReadInteger();
  ErrorText = unpacker.ReadString();
  Params = ReadParams(unpacker);
  RowsAffected = unpacker.ReadInteger();
}

// A ping has no fields, so it is returned at once without a Read; every other type is built empty
// and then fills itself from the unpacker.
std::unique_ptr<TMonitorMessage> ReadMonitorMessage(TMessageUnPacker& unpacker) {
  const std::int32_t type = unpacker.ReadInteger();
  std::unique_ptr<TMonitorMessage> message;
  switch (type) {
    case MT_PING:
      return std::make_unique<TMonitorMessage>(MT_PING);
    case MT_EVENT:
      message = std::make_unique<TEventMessage>();
      break;
    case MT_STARTUP:
      message = std::make_unique<TStartupMessage>();
      break;
    case MT_EVENTSTART:
      message = std::make_unique<TEventStartMessage>();
      break;
    case MT_EVENTEND:
      message = std::make_unique<TEventEndMessage>();
      break;
    default:
      throw EMessageMalformed(Format("Malformed monitor message: unknown message type %d", {type}));
  }
  message->Read(unpacker);
  return message;
}

void WriteMonitorMessage(TMessagePacker& packer, const TMonitorMessage& message) {
  packer.WriteInteger(message.MessageType);
  // Writes nothing after the type for a ping, matching its empty layout.
  if (message.MessageType != MT_PING) message.Write(packer);
}

namespace {

// The fields after the message type: I an int32, S a string, P a parameter
// list (a count, then four strings per item), C a list of strings.
std::string_view Layout(std::int32_t type) {
  // Each string must stay in step with its class's Write. For example, MT_STARTUP "IISS" stands
  // for ProcessId, EventType, Description, ExeName.
  switch (type) {
    case MT_PING:
      return "";
    case MT_EVENT:
      return "IIS";
    case MT_STARTUP:
      return "IISS";
    case MT_EVENTSTART:
      return "IISIIISISISISSPC";
    case MT_EVENTEND:
      return "IISIIISPI";
    default:
      throw EMessageMalformed(Format("Malformed monitor message: unknown message type %d", {type}));
  }
}

}  // namespace

// Walks over counts and lengths without copying any data. All progress is kept in FSkim, FType,
// FField and FItems, so a call that runs out of bytes returns false and the next call resumes at
// the same point.
bool TMonitorStreamDecoder::Skim() {
  const auto have = [this](std::size_t n) { return FBuffer.size() - FSkim >= n; };
  const auto int32At = [this](std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(FBuffer.data() + pos);
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | p[3]);
  };
  // A string: its count, checked, then its bytes.
  const auto skimString = [&]() {
    // FSkim moves only once the whole string is present, so an unfinished string is walked again
    // from its count next time.
    if (!have(4)) return false;
    const std::int32_t length = int32At(FSkim);
    if (length < 0 || length > MaxMessageString)
      throw EMessageMalformed(Format("Malformed monitor message: string of %d bytes", {length}));
    if (!have(4 + static_cast<std::size_t>(length))) return false;
    FSkim += 4 + static_cast<std::size_t>(length);
    return true;
  };
  // FType is -1 until the four type bytes have arrived.
  if (FType < 0) {
    if (!have(4)) return false;
    FType = int32At(FSkim);
    Layout(FType);  // refuses an unknown type now
    FSkim += 4;
  }
  const std::string_view layout = Layout(FType);
  while (FField < layout.size()) {
    const char kind = layout[FField];
    if (kind == 'I') {
      if (!have(4)) return false;
      FSkim += 4;
    } else if (kind == 'S') {
      if (!skimString()) return false;
    } else {
      // FItems is -1 until the list count has been read. After that it holds the strings still to
      // walk: 3 parameters give 12 strings, since each parameter is four strings.
      if (FItems < 0) {
        if (!have(4)) return false;
        const std::int32_t count = int32At(FSkim);
        if (count < 0 || count > MaxMessageListItems)
          throw EMessageMalformed(Format("Malformed monitor message: list of %d items", {count}));
        FSkim += 4;
        FItems = static_cast<std::int64_t>(count) * (kind == 'P' ? 4 : 1);
      }
      // Each string that is walked lowers FItems, so a resumed call does not walk those strings
      // again.
      for (; FItems > 0; --FItems)
        if (!skimString()) return false;
      // Resets FItems so that a later list reads its own count.
      FItems = -1;
    }
    ++FField;
  }
  return true;
}

// ---- TCallStackItem -----------------------------------------------------------------------------

TCallStackItem& TCallStackItem::AddChild(std::unique_ptr<TCallStackItem> child) {
  // The parent is set before ownership moves. The returned reference stays valid even when the
  // vector grows, because the node itself lives on the heap.
  child->FParent = this;
  FChilds.push_back(std::move(child));
  return *FChilds.back();
}

TCallStackItem* TCallStackItem::ParentNotExcluded() const noexcept {
  TCallStackItem* p = FParent;
  while (p && p->Excluded) p = p->FParent;
  return p;
}

TCallStackItem* TCallStackItem::ParentNotExcludedFromTree() const noexcept {
  TCallStackItem* p = FParent;
  while (p && p->ExcludedFromTree()) p = p->FParent;
  return p;
}

std::vector<std::unique_ptr<TMonitorMessage>> TMonitorStreamDecoder::Feed(std::string_view bytes) {
  FBuffer.append(bytes);
  std::vector<std::unique_ptr<TMonitorMessage>> messages;
  // The walk's position counts from the front of the buffer; a message it
  // found whole is read from its own bytes.
  std::size_t used = 0;
  for (;;) {
    if (!Skim()) break;
    // The slice covers exactly the message that Skim found whole: it starts where the previous
    // message ended and is FSkim - used bytes long.
    TBufferMessageUnPacker unpacker(std::string_view(FBuffer).substr(used, FSkim - used));
    messages.push_back(ReadMonitorMessage(unpacker));
    // The reader must consume exactly the bytes that Skim counted. Otherwise Layout and a Read
    // method have drifted apart.
    if (unpacker.Position() != FSkim - used) AssertionFailure(__FILE__, __LINE__, "layout and reader disagree");
    used = FSkim;
    // Resets the walk state for the next message, which starts at FSkim.
    FType = -1;
    FField = 0;
    FItems = -1;
  }
  // The bytes of finished messages are erased once per Feed, not once per message.
  FBuffer.erase(0, used);
  // FSkim is rebased so that it again counts from the new front of the buffer.
  FSkim -= used;
  // Only the bytes of an unfinished message remain at this point. A single Feed of many whole
  // messages larger than the cap therefore does not throw.
  if (FBuffer.size() > MaxMessageBytes)
    throw EMessageMalformed(Format("Malformed monitor message: longer than %d bytes", {MaxMessageBytes}));
  return messages;
}

}  // namespace lumo
