// The monitor-tool messages: the bytes of every message kind written out by
// hand from the stream layout, each read back into an equal message, and
// the reader's refusal of truncated and hostile input.
#include <gtest/gtest.h>

#include <string>

#include <lumokit/veltra/VeltraMessages.h>

namespace lumo {
namespace {

// Turns spaced hex into raw bytes, two digits per byte, skipping spaces between groups. A trailing
// odd digit is dropped because a full pair is needed. Adjacent string literals join with no space
// between them, and the pairs still line up as long as every piece holds an even number of digits.
std::string Hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Serialises a message with the same writer the client uses, so the expected bytes below are
// checked against real output.
std::string Bytes(const TMonitorMessage& m) {
  TBufferMessagePacker packer;
  WriteMonitorMessage(packer, m);
  return packer.Bytes();
}

// Besides the fields, this checks that the reader used up every byte and that the message has the
// dynamic type T. On a wrong type it returns a default T, so the test reports failures instead of
// crashing.
template <class T>
T ReadBack(const std::string& bytes) {
  TBufferMessageUnPacker unpacker(bytes);
  std::unique_ptr<TMonitorMessage> m = ReadMonitorMessage(unpacker);
  EXPECT_EQ(unpacker.Position(), bytes.size());
  auto* typed = dynamic_cast<T*>(m.get());
  EXPECT_NE(typed, nullptr);
  return typed ? *typed : T();
}

TEST(VeltraMessages, EveryKindIsWrittenAsTheLayoutSaysAndReadsBack) {
  // A ping is its type word alone.
  EXPECT_EQ(Bytes(TMonitorMessage(MT_PING)), Hex("00000006"));

  TEventMessage finished;
  finished.ProcessId = 0x01020304;
  finished.EventType = ET_APPFINISHED;
  finished.Description = "X monitoring is finished";
  const std::string eventBytes = Bytes(finished);
  // The count 0x18 is 24, the length of "X monitoring is finished".
  EXPECT_EQ(eventBytes, Hex("00000001 01020304 00000001 00000018") + "X monitoring is finished");
  const auto event = ReadBack<TEventMessage>(eventBytes);
  EXPECT_EQ(event.ProcessId, 0x01020304);
  EXPECT_EQ(event.Description, finished.Description);

  TStartupMessage startup;
  startup.ProcessId = 7;
  startup.Description = "";
  startup.ExeName = "/bin/app";
  // Host is set but does not appear in the expected bytes, so the writer leaves it out.
  startup.Host = "never written";
  const std::string startupBytes = Bytes(startup);
  // An empty string is its count alone.
  EXPECT_EQ(startupBytes, Hex("00000002 00000007 00000000 00000000 00000008") + "/bin/app");
  EXPECT_EQ(ReadBack<TStartupMessage>(startupBytes).ExeName, "/bin/app");

  TEventStartMessage start;
  start.ProcessId = 1;
  start.EventType = ET_EXECUTE;
  start.Description = "D";
  start.EventID = 5;
  start.StartTime = 0xFFFFFFFEu;  // unsigned on both sides
  start.ObjectID = 0x0A0B0C0D;
  start.ObjectName = "q";
  start.ObjectType = OT_DATAREADER;
  start.ObjectTypeName = "Q";
  start.ParentID = 2;
  start.ParentName = "c";
  start.ParentType = OT_CONNECTION;
  start.ParentTypeName = "C";
  start.SQL = "S";
  start.Params = {{"p", "Integer", "IN", "1"}};
  start.CallStack = {"f"};
  const std::string startBytes = Bytes(start);
  EXPECT_EQ(startBytes, Hex("00000004 00000001 0000000A 00000001 44 00000005 FFFFFFFE 0A0B0C0D 00000001 71"
                            "00000004 00000001 51 00000002 00000001 63 00000001 00000001 43 00000001 53"
                            "00000001 00000001 70 00000007 496E7465676572 00000002 494E 00000001 31"
                            "00000001 00000001 66"));
  const auto startBack = ReadBack<TEventStartMessage>(startBytes);
  EXPECT_EQ(startBack.StartTime, 0xFFFFFFFEu);
  EXPECT_EQ(startBack.Params, start.Params);
  EXPECT_EQ(startBack.CallStack, start.CallStack);
  EXPECT_EQ(startBack.ParentTypeName, "C");

  TEventEndMessage end;
  end.ProcessId = 1;
  end.EventType = ET_EXECUTE;
  end.EventID = 5;
  end.EndTime = 0x80000000u;
  end.Failed = 1;
  end.ErrorText = "E";
  // RowsAffected goes out as FFFFFFFF and reads back as -1, so it is signed, while the time fields
  // come back unsigned.
  end.RowsAffected = -1;
  const std::string endBytes = Bytes(end);
  EXPECT_EQ(endBytes, Hex("00000005 00000001 0000000A 00000000 00000005 80000000 00000001 00000001 45"
                          "00000000 FFFFFFFF"));
  const auto endBack = ReadBack<TEventEndMessage>(endBytes);
  EXPECT_EQ(endBack.EndTime, 0x80000000u);
  EXPECT_EQ(endBack.RowsAffected, -1);
  EXPECT_EQ(endBack.ErrorText, "E");
}

TEST(VeltraMessages, TheReaderRefusesTruncatedAndHostileBytes) {
  TEventStartMessage start;
  start.SQL = "SELECT 1";
  start.Params = {{"a", "String[1]", "IN", "'x'"}};
  const std::string bytes = Bytes(start);
  // Every proper prefix is only unfinished.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every cut, including the empty one at n = 0, must report truncation and never malformed
    // input. Only truncation means that later bytes could still complete the message.
    TBufferMessageUnPacker unpacker(std::string_view(bytes).substr(0, n));
    EXPECT_THROW(ReadMonitorMessage(unpacker), EMessageTruncated) << n;
  }

  // Each case must be refused as malformed rather than truncated, so no reader waits for bytes
  // that cannot make the input valid.
  const auto malformed = [](const std::string& b) {
    TBufferMessageUnPacker unpacker(b);
    EXPECT_THROW(ReadMonitorMessage(unpacker), EMessageMalformed);
  };
  malformed(Hex("00000003"));                                 // there is no type 3
  malformed(Hex("00000001 00000001 00000000 FFFFFFFF"));      // negative string length
  malformed(Hex("00000001 00000001 00000000 7FFFFFFF"));      // beyond the cap, not waited for
  malformed(Hex("00000005 00000001 0000000A 00000000 00000001 00000000 00000000 00000000 80000000"));

  // A stream cut anywhere comes out whole, in order.
  TMonitorStreamDecoder decoder;
  // Two start messages with a ping between them. Feeding them one byte per call puts every message
  // and field boundary between two calls.
  const std::string stream = bytes + Hex("00000006") + bytes;
  std::vector<std::unique_ptr<TMonitorMessage>> got;
  for (char c : stream)
    for (auto& m : decoder.Feed(std::string_view(&c, 1))) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]->MessageType, MT_PING);
  EXPECT_EQ(dynamic_cast<TEventStartMessage&>(*got[2]).Params, start.Params);
  EXPECT_EQ(decoder.Pending(), 0u);
}

TEST(VeltraMessages, ACallStackTreeSkipsExcludedAndShortenedAncestors) {
  TCallStackItem root("main");
  // AddChild takes ownership of the child and returns a reference to it, so the chain is built
  // from the returned references.
  TCallStackItem& hidden = root.AddChild(std::make_unique<TCallStackItem>("hidden"));
  hidden.Excluded = true;
  TCallStackItem& folded = hidden.AddChild(std::make_unique<TCallStackItem>("folded"));
  folded.Shortened = true;
  TCallStackItem& leaf = folded.AddChild(std::make_unique<TCallStackItem>("leaf"));
  EXPECT_EQ(root.Childs().size(), 1u);
  EXPECT_EQ(leaf.Parent(), &folded);
  // Shortened does not count as excluded for ParentNotExcluded, so the answer is folded.
  // ParentNotExcludedFromTree skips both folded and hidden and lands on root.
  EXPECT_EQ(leaf.ParentNotExcluded(), &folded);
  EXPECT_EQ(leaf.ParentNotExcludedFromTree(), &root);
  EXPECT_EQ(folded.ParentNotExcluded(), &root);
  // folded is only Shortened, yet it still counts as excluded from the tree.
  EXPECT_TRUE(folded.ExcludedFromTree());
  EXPECT_EQ(root.ParentNotExcluded(), nullptr);
}

}  // namespace
}  // namespace lumo
