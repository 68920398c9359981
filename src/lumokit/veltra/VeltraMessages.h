// The messages of the monitor-tool stream and their encoding. The SQL
// monitor's client writes them to a monitoring tool over TCP; a reader of the
// stream (lumo-monitor, the tests) reads them back with the same classes:
// every message class writes its fields to a TMessagePacker and reads them
// from a TMessageUnPacker, in the same order.
//
// The stream is a sequence of messages, each an int32 message type followed
// by the fields of its class, with no length prefix. int32 and uint32 are four
// bytes, most significant first; a string is an int32 byte count and that
// many bytes of UTF-8.
//
// Decisions:
// - TBufferMessageUnPacker checks every length against the bytes it holds:
//   running out of bytes raises EMessageTruncated (a stream reader waits for
//   more and tries again), anything no writer produces (a negative length, a
//   string or list beyond the caps below, an unknown message type) raises
//   EMessageMalformed, never an over-read or a huge allocation.
// - TMonitorStreamDecoder cuts a byte stream that arrives in pieces into
//   messages; it holds at most MaxMessageBytes of an unfinished message,
//   and it walks an unfinished message's fields only once however small
//   the pieces are (each piece resumes the walk), so a sender that trickles
//   bytes costs linear time.
// - A ping (MT_PING) has no fields; ReadMonitorMessage answers it as a bare
//   TMonitorMessage of that type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lumokit/core/SysUtils.h>

namespace lumo {

// ---- codes and constants -------------------------------------------------------------------

// Event types.
enum : std::int32_t {
  ET_APPSTARTED = 0,
  ET_APPFINISHED = 1,
  ET_CONNECT = 2,
  ET_DISCONNECT = 3,
  ET_BEGIN_TRANS = 4,
  ET_COMMIT = 5,
  ET_ROLLBACK = 6,
  ET_SAVEPOINT = 7,
  ET_PREPARE = 8,
  ET_UNPREPARE = 9,
  ET_EXECUTE = 10,
  ET_FETCH = 11,
  ET_BLOB = 12,
  ET_OBJ_CREATE = 13,
  ET_OBJ_DESTROY = 14,
  ET_CONN_POOL = 15,
  ET_MISC = 16
};

// Object types.
enum : std::int32_t {
  OT_UNKNOWN = 0,
  OT_CONNECTION = 1,
  OT_TRANSACTION = 2,
  OT_COMMAND = 3,
  OT_DATAREADER = 4,
  OT_CONNPOOL = 5
};

// Message types (there is no type 3).
enum : std::int32_t { MT_EVENT = 1, MT_STARTUP = 2, MT_EVENTSTART = 4, MT_EVENTEND = 5, MT_PING = 6 };

constexpr int VeltraPort = 1000;
constexpr std::uint32_t DefaultReconnectTimeout = 5000;  // ms
constexpr std::uint32_t DefaultSendTimeout = 1000;       // ms
constexpr std::size_t BUF_SIZE = 1024;                   // initial packer buffer
constexpr std::size_t MAX_BUF_SIZE = 32768;              // largest packer buffer
constexpr int EventCacheSize = 1001;                     // ring slots; 1000 messages can wait

// The reader's caps: a longer string, list or message is taken as a broken
// stream.
constexpr std::int32_t MaxMessageString = 16 * 1024 * 1024;
constexpr std::int32_t MaxMessageListItems = 65536;
constexpr std::size_t MaxMessageBytes = 64 * 1024 * 1024;

// "ET_EXECUTE" ... for an event type, "ET_<n>" for an unknown one.
std::string EventTypeName(std::int32_t eventType);

// ---- errors ------------------------------------------------------------------------------

// The bytes end inside a message: more are needed.
class EMessageTruncated : public Exception {
 public:
  EMessageTruncated() : Exception("Monitor message is truncated") {}
};

// The bytes cannot be a message of this stream.
class EMessageMalformed : public Exception {
 public:
  using Exception::Exception;
};

// ---- packers -------------------------------------------------------------------------------

class TMessagePacker {
 public:
  virtual ~TMessagePacker() = default;
  virtual void WriteByte(std::uint8_t value) = 0;
  virtual void WriteInteger(std::int32_t value) = 0;
  virtual void WriteString(std::string_view value) = 0;
  void WriteCardinal(std::uint32_t value) { WriteInteger(static_cast<std::int32_t>(value)); }
};

class TMessageUnPacker {
 public:
  virtual ~TMessageUnPacker() = default;
  virtual std::uint8_t ReadByte() = 0;
  virtual std::int32_t ReadInteger() = 0;
  virtual std::uint32_t ReadCardinal() = 0;
  virtual std::string ReadString() = 0;
};

// Writes into a byte string (tests, and whoever needs a message's bytes).
class TBufferMessagePacker final : public TMessagePacker {
 public:
  void WriteByte(std::uint8_t value) override { FBytes.push_back(static_cast<char>(value)); }
  void WriteInteger(std::int32_t value) override;
  void WriteString(std::string_view value) override;
  const std::string& Bytes() const noexcept { return FBytes; }
  void Clear() noexcept { FBytes.clear(); }

 private:
  std::string FBytes;
};

// Reads from a byte range it does not own, checking every length.
class TBufferMessageUnPacker final : public TMessageUnPacker {
 public:
  explicit TBufferMessageUnPacker(std::string_view bytes) noexcept : FBytes(bytes) {}
  std::uint8_t ReadByte() override;
  std::int32_t ReadInteger() override;
  std::uint32_t ReadCardinal() override;
  std::string ReadString() override;
  // Bytes read so far.
  std::size_t Position() const noexcept { return FPos; }

 private:
  void Need(std::size_t count) const;
  std::string_view FBytes;
  std::size_t FPos = 0;
};

// ---- messages ------------------------------------------------------------------------------

struct TMsgSQLParam {
  std::string Name;
  std::string DataType;
  std::string ParamType;
  std::string Value;
  friend bool operator==(const TMsgSQLParam&, const TMsgSQLParam&) = default;
};

class TMonitorMessage {
 public:
  explicit TMonitorMessage(std::int32_t messageType = 0) noexcept : MessageType(messageType) {}
  virtual ~TMonitorMessage() = default;
  // The fields after the message type (which the writer puts first).
  virtual void Write(TMessagePacker& packer) const;
  virtual void Read(TMessageUnPacker& unpacker);

  std::int32_t MessageType;
  std::int32_t ProcessId = 0;
};

class TEventMessage : public TMonitorMessage {
 public:
  TEventMessage() noexcept : TMonitorMessage(MT_EVENT) {}
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;

  std::int32_t EventType = 0;
  std::string Description;
  // Reader-side only, never written.
  double TimeStamp = 0;
  std::int32_t Index = 0;

 protected:
  explicit TEventMessage(std::int32_t messageType) noexcept : TMonitorMessage(messageType) {}
};

class TStartupMessage final : public TEventMessage {
 public:
  TStartupMessage() noexcept : TEventMessage(MT_STARTUP) {}
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;

  std::string ExeName;
  std::string Host;  // reader-side only, never written
};

class TEventStartMessage;
class TEventEndMessage;

// A node of a call-stack tree that a reader of the stream builds from the
// start messages' call stacks (the client itself never uses it). A node owns
// its children; it gets its parent by being handed over to it, so it can
// never have a second one. The flags are the reader's view: Excluded hides a frame,
// Shortened folds it, Highlighted marks it.
class TCallStackItem {
 public:
  explicit TCallStackItem(std::string name = {}) : Name(std::move(name)) {}
  TCallStackItem(const TCallStackItem&) = delete;
  TCallStackItem& operator=(const TCallStackItem&) = delete;

  // Makes `child` the last child of this node and returns it.
  TCallStackItem& AddChild(std::unique_ptr<TCallStackItem> child);
  TCallStackItem* Parent() const noexcept { return FParent; }
  const std::vector<std::unique_ptr<TCallStackItem>>& Childs() const noexcept { return FChilds; }

  bool ExcludedFromTree() const noexcept { return Excluded || Shortened; }
  // The nearest ancestor that is not Excluded (none: nullptr).
  TCallStackItem* ParentNotExcluded() const noexcept;
  // The nearest ancestor that is not excluded from the tree.
  TCallStackItem* ParentNotExcludedFromTree() const noexcept;

  std::string Name;
  bool Excluded = false;
  bool Shortened = false;
  bool Highlighted = false;

 private:
  TCallStackItem* FParent = nullptr;
  std::vector<std::unique_ptr<TCallStackItem>> FChilds;
};

class TEventStartMessage final : public TEventMessage {
 public:
  TEventStartMessage() noexcept : TEventMessage(MT_EVENTSTART) {}
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;

  std::int32_t EventID = 0;
  std::uint32_t StartTime = 0;
  std::int32_t ObjectID = 0;
  std::string ObjectName;
  std::int32_t ObjectType = OT_UNKNOWN;
  std::string ObjectTypeName;
  std::int32_t ParentID = 0;
  std::string ParentName;
  std::int32_t ParentType = OT_UNKNOWN;
  std::string ParentTypeName;
  std::string SQL;
  std::vector<TMsgSQLParam> Params;
  std::vector<std::string> CallStack;
  // Reader-side links, never written.
  const void* SenderObject = nullptr;
  TEventEndMessage* EndEvent = nullptr;
  TCallStackItem* CallStackItem = nullptr;
};

class TEventEndMessage final : public TEventMessage {
 public:
  TEventEndMessage() noexcept : TEventMessage(MT_EVENTEND) {}
  void Write(TMessagePacker& packer) const override;
  void Read(TMessageUnPacker& unpacker) override;

  std::int32_t EventID = 0;
  std::uint32_t EndTime = 0;
  std::int32_t Failed = 0;
  std::string ErrorText;
  std::vector<TMsgSQLParam> Params;
  std::int32_t RowsAffected = 0;
};

// Reads one whole message (its type first). EMessageTruncated when the bytes
// end inside it, EMessageMalformed for an unknown type or a broken field.
std::unique_ptr<TMonitorMessage> ReadMonitorMessage(TMessageUnPacker& unpacker);

// The message type, then the fields: the bytes a writer sends for `message`.
void WriteMonitorMessage(TMessagePacker& packer, const TMonitorMessage& message);

// Cuts a stream into messages as its bytes arrive.
class TMonitorStreamDecoder {
 public:
  // Appends `bytes` and returns the messages they complete, in order.
  // EMessageMalformed when the stream is broken (the decoder is then
  // useless; the caller drops the connection).
  std::vector<std::unique_ptr<TMonitorMessage>> Feed(std::string_view bytes);
  // Bytes of an unfinished message held back.
  std::size_t Pending() const noexcept { return FBuffer.size(); }

 private:
  // Walks the fields of the message at the front of the buffer without
  // copying them, resuming where the last call stopped; true when the whole
  // message is there (FSkim is then its length).
  bool Skim();

  std::string FBuffer;
  // Where the walk over the front message stands.
  std::size_t FSkim = 0;      // bytes of the message walked over
  std::int32_t FType = -1;    // its type, once read
  std::size_t FField = 0;     // next field of its layout
  std::int64_t FItems = -1;   // strings left in the list being walked (-1: none)
};

}  // namespace lumo
