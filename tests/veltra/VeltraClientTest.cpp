// The monitor-tool client against a receiver in the test: the whole byte
// stream of a short session (start-up, pings before each message, closing
// message that ends the connection), the reconnect time-out with a tool that
// comes up late, and a tool that stops reading: the monitored thread goes
// on, a full queue drops and counts, the count reaches the tool once it
// reads again, a stalled send gives up after the send time-out, a tool that
// is gone raises no signal, and destruction does not hang.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include <lumokit/veltra/VeltraClient.h>
#include "support/MonitorReceiver.h"
#include "support/Wait.h"

namespace lumo {
namespace {

using test::MonitorReceiver;
using test::WaitUntil;

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Str(const std::string& s) { return Be32(static_cast<std::uint32_t>(s.size())) + s; }

std::string CommandLineProgram() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

TEST(VeltraClient, ASessionIsOneStreamOfStartupPingsEventsAndTheClosingMessage) {
  MonitorReceiver receiver;
  TManualClock clock(0x00ABCDEF);
  TVeltra client(clock);
  client.SetCaption("LumoKit");
  client.SetHost("127.0.0.1");
  client.SetPort(receiver.Port());
  client.Startup();
  TMonitorEvent e;
  e.EventType = ET_CONNECT;
  e.Description = "Connect: u@h";
  e.SQL = "Username=u\r\nServer=h";
  client.SendEventStart(e);
  EXPECT_EQ(e.EventID, 1u);
  TMonitorEvent end;  // no identifier: the last one issued
  end.EventType = ET_CONNECT;
  end.Description = e.Description;
  end.RowsAffected = 3;
  client.SendEventEnd(end);
  client.Finish();
  ASSERT_TRUE(WaitUntil([&] { return receiver.Closed() == 1; }));

  const std::string pid = Be32(static_cast<std::uint32_t>(::getpid()));
  const std::string ping = Be32(MT_PING);
  const std::string expected =
      Be32(MT_STARTUP) + pid + Be32(ET_APPSTARTED) + Str("LumoKit monitoring is started") + Str(CommandLineProgram()) +
      ping + ping + Be32(MT_EVENTSTART) + pid + Be32(ET_CONNECT) + Str("Connect: u@h") + Be32(1) + Be32(0x00ABCDEF) +
      Be32(0) + Str("") + Be32(0) + Str("") + Be32(0) + Str("") + Be32(0) + Str("") + Str("Username=u\r\nServer=h") +
      Be32(0) + Be32(0) +                                                                          // no params, no call stack
      ping + ping + Be32(MT_EVENTEND) + pid + Be32(ET_CONNECT) + Str("Connect: u@h") + Be32(1) + Be32(0x00ABCDEF) +
      Be32(0) + Str("") + Be32(0) + Be32(3) +                                                      // not failed, no params, 3 rows
      ping + Be32(MT_EVENT) + pid + Be32(ET_APPFINISHED) + Str("LumoKit monitoring is finished");  // one ping, then closed
  EXPECT_EQ(receiver.Bytes(), expected);
  EXPECT_TRUE(receiver.Errors().empty());
  EXPECT_EQ(client.ConnectAttempts(), 1);

  // Finish without a connection sends nothing and does not connect.
  client.Finish();
  ASSERT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
  EXPECT_EQ(client.ConnectAttempts(), 1);
  EXPECT_EQ(receiver.Accepted(), 1);
}

TEST(VeltraClient, ALateToolIsReachedAfterTheReconnectTimeoutWithTheStartupFirst) {
  const int port = test::FreeLoopbackPort();
  TManualClock clock(1000);
  TVeltra client(clock);
  client.SetCaption("LumoKit");
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetReconnectTimeout(5000);
  TMonitorEvent e;
  e.EventType = ET_MISC;
  e.Description = "lost";
  client.SendEvent(e);  // one attempt for both messages
  ASSERT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
  EXPECT_EQ(client.ConnectAttempts(), 1);

  MonitorReceiver receiver(port);
  clock.Advance(4999);
  client.SendEvent(e);  // still within the time-out: dropped unsent, no attempt
  ASSERT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
  EXPECT_EQ(client.ConnectAttempts(), 1);

  clock.Advance(1);
  e.Description = "seen";
  client.SendEvent(e);
  ASSERT_TRUE(receiver.WaitForEvents(3));
  const auto events = receiver.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Message->MessageType, MT_STARTUP);
  EXPECT_EQ(dynamic_cast<TEventMessage&>(*events[1].Message).Description, "seen");
  EXPECT_EQ(events[2].Message->MessageType, MT_EVENTEND);
  EXPECT_EQ(client.ConnectAttempts(), 2);
}

// The send thread stuck inside a message larger than the socket buffers of
// a tool that does not read.
void QueueStuckMessage(TVeltra& client, const MonitorReceiver& receiver) {
  TMonitorEvent big;
  big.EventType = ET_EXECUTE;
  big.SQL.assign(12 * 1024 * 1024, 'x');
  client.SendEventStart(big);
  ASSERT_TRUE(WaitUntil([&] { return receiver.Accepted() == 1; }));
}

TEST(VeltraClient, AToolThatStopsReadingCostsDroppedEventsNeverAWait) {
  MonitorReceiver receiver(0, /*reading=*/false);
  TVeltra client;
  client.SetHost("127.0.0.1");
  client.SetPort(receiver.Port());
  client.SetSendTimeout(600000);
  QueueStuckMessage(client, receiver);
  TMonitorEvent e;
  e.EventType = ET_EXECUTE;
  for (int i = 0; i < 2000; ++i) client.SendEvent(e);
  // 1000 messages wait, the stuck one among them.
  EXPECT_EQ(client.DroppedEvents(), 2 * 2000 - 999);

  receiver.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
  e.Description = "after";
  client.SendEventStart(e);
  ASSERT_TRUE(receiver.WaitForEvents(1 + 1 + 999 + 2));
  const auto events = receiver.Events();
  EXPECT_EQ(dynamic_cast<TEventStartMessage&>(*events[1].Message).SQL.size(), 12u * 1024 * 1024);
  const auto& notice = dynamic_cast<TEventMessage&>(*events[events.size() - 2].Message);
  EXPECT_EQ(notice.MessageType, MT_EVENT);
  EXPECT_EQ(notice.EventType, ET_MISC);
  EXPECT_EQ(notice.Description, "3001 monitor event(s) dropped");
  EXPECT_EQ(dynamic_cast<TEventMessage&>(*events.back().Message).Description, "after");
}

// Ring slots keep their message objects from one use to the next: a plain
// event in a slot that carried a full one must arrive with none of it.
TEST(VeltraClient, AReusedSlotCarriesNothingOfItsEarlierMessage) {
  MonitorReceiver receiver;
  TVeltra client;
  client.SetHost("127.0.0.1");
  client.SetPort(receiver.Port());
  TMonitorEvent full;
  full.EventType = ET_EXECUTE;
  full.Description = "full";
  full.ObjectID = 7;
  full.ObjectName = "q1";
  full.ParentName = "c1";
  full.SQL = "SELECT :p";
  full.Params = {{"p", "Integer", "IN", "1"}};
  full.CallStack = {"main", "run"};
  full.Failed = true;
  full.ErrorText = "boom";
  // Paced, so that the ring never fills: every slot is used once by a full
  // message, then again by a plain one.
  const auto sendPaced = [&client](TMonitorEvent& e) {
    for (int i = 0; i < EventCacheSize / 2 + 1; ++i) {
      client.SendEvent(e);
      if (i % 100 == 99) {
        ASSERT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
      }
    }
  };
  sendPaced(full);
  ASSERT_TRUE(receiver.WaitForEvents(1 + EventCacheSize + 1));
  TMonitorEvent plain;
  plain.EventType = ET_MISC;
  sendPaced(plain);
  ASSERT_TRUE(receiver.WaitForEvents(1 + 2 * (EventCacheSize + 1)));
  EXPECT_EQ(client.DroppedEvents(), 0);

  const auto events = receiver.Events();
  int plainStarts = 0;
  int plainEnds = 0;
  for (std::size_t i = 1 + EventCacheSize + 1; i < events.size(); ++i) {
    if (const auto* start = dynamic_cast<const TEventStartMessage*>(events[i].Message.get())) {
      ++plainStarts;
      EXPECT_EQ(start->Description, "");
      EXPECT_EQ(start->ObjectID, 0);
      EXPECT_EQ(start->ObjectName + start->ParentName + start->SQL, "");
      EXPECT_TRUE(start->Params.empty());
      EXPECT_TRUE(start->CallStack.empty());
    } else if (const auto* end = dynamic_cast<const TEventEndMessage*>(events[i].Message.get())) {
      ++plainEnds;
      EXPECT_EQ(end->Failed, 0);
      EXPECT_EQ(end->ErrorText, "");
      EXPECT_TRUE(end->Params.empty());
    }
  }
  EXPECT_EQ(plainStarts, EventCacheSize / 2 + 1);
  EXPECT_EQ(plainEnds, EventCacheSize / 2 + 1);
}

TEST(VeltraClient, AStalledSendGivesUpAfterTheMillisecondTimeoutAndAToolLeftBehindRaisesNoSignal) {
  MonitorReceiver receiver(0, /*reading=*/false);
  TVeltra client;
  client.SetHost("127.0.0.1");
  client.SetPort(receiver.Port());
  client.SetSendTimeout(200);  // less than a second still limits the send
  client.SetReconnectTimeout(100);
  QueueStuckMessage(client, receiver);
  TMonitorEvent e;
  e.EventType = ET_MISC;
  ASSERT_TRUE(WaitUntil([&] {
    client.SendEvent(e);  // after the stalled write the next message connects anew
    return receiver.Accepted() >= 2;
  }));
  // The tool goes away: writes to it fail, the process carries on.
  receiver.Stop();
  for (int i = 0; i < 50; ++i) client.SendEvent(e);
  EXPECT_TRUE(WaitUntil([&] { return client.QueueEmpty(); }));
}

TEST(VeltraClient, DestructionEndsWhileTheToolHoldsASendBlocked) {
  MonitorReceiver receiver(0, /*reading=*/false);
  {
    TVeltra client;
    client.SetHost("127.0.0.1");
    client.SetPort(receiver.Port());
    client.SetSendTimeout(0);  // no limit: only the interruption ends the send
    QueueStuckMessage(client, receiver);
  }
  SUCCEED();
}

}  // namespace
}  // namespace lumo
