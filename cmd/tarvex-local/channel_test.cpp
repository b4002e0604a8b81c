// Channel mode as Claude Code runs it: the real binary on pipes.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/os.h"

namespace tarvex::app {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Args(const std::string& url) {
  return {"channel",     "--server",     url, "--room",          "room-1", "--instance-id",
          "claude-test", "--join-token", "t", "--reconnect-min", "50ms"};
}

TEST(ChannelModeTest, StdinClosedRightAfterStartEndsWithinTheBound) {
  testing::FakeRoom reachable;
  reachable.Serve({});
  testing::FakeRoom gone;
  std::string unreachable = gone.URL();
  gone.Stop();
  for (const std::string& url : {reachable.URL(), unreachable}) {
    auto started = Clock::now();
    Child child(TARVEX_BINARY_PATH, Args(url));
    child.CloseStdin();
    auto code = child.Wait(10s);
    ASSERT_TRUE(code) << url;
    EXPECT_EQ(*code, 0) << child.Stderr();
    EXPECT_LT(Clock::now() - started, 4s);
  }
}

// Protocol lines end in a line feed alone, whatever the system's text
// convention; so do the log lines.
TEST(ChannelModeTest, OutputBytesAreExact) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  child.Write("{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}");
  ASSERT_TRUE(child.WaitStderr("msg=\"Tarvex connected\""));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
  std::string log = child.Stderr();
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

// The signal ends the child, in order, before Claude Code's SIGKILL at
// 500 ms would.
void ExpectSignalEndsItInTime(Child& child, int sig) {
  auto signalled = Clock::now();
  child.Signal(sig);
  auto code = child.Wait(5s);
  ASSERT_TRUE(code) << "still running after the signal";
  EXPECT_EQ(*code, 0) << child.Stderr();
  EXPECT_LT(Clock::now() - signalled, 1s);
}

#ifndef _WIN32
// Once the child's output has filled up unread, closing its input must still
// end it, in order, within `bound`.
void ExpectStuckOutputCannotHoldTheEnd(Child& child, Clock::duration bound) {
  ASSERT_TRUE(child.WaitUnread(false));
  auto started = Clock::now();
  child.CloseStdin();
  auto code = child.Wait(10s);
  ASSERT_TRUE(code) << "still running";
  EXPECT_EQ(*code, 0) << child.Stderr();
  EXPECT_LT(Clock::now() - started, bound);
}

TEST(ChannelModeTest, AClientThatStopsReadingCannotHoldTheEnd) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  auto conn = room.WaitConnection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->NextOfKind(velmora::v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
  child.StopReading(true, false);
  child.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // Far more notifications than the pipe holds: the forwarder gets stuck.
  const std::string text = "@Claude " + std::string(16 << 10, 'x');
  for (int i = 0; i < 64; ++i) conn->Send(testing::MessagePosted("human", text, "m" + std::to_string(i)));
  ExpectStuckOutputCannotHoldTheEnd(child, 5s);
}

// Answers of 20 KB each (the operation comes back in the error), more of
// them than the pipe holds: the handler gets stuck writing one.
void FillUnreadOutput(Child& child) {
  child.StopReading(true, false);
  const std::string operation(20 << 10, 'x');
  for (int i = 0; i < 8; ++i) {
    child.Write("{\"id\":" + std::to_string(i) +
                ",\"method\":\"tools/call\",\"params\":{\"name\":"
                "\"tarvex_update_task\",\"arguments\":{\"task_id\":\"t\",\"operation\":\"" +
                operation + "\"}}}\n");
  }
}

TEST(ChannelModeTest, AnAnswerNobodyReadsCannotHoldTheEnd) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  FillUnreadOutput(child);
  ExpectStuckOutputCannotHoldTheEnd(child, 6s);
}

TEST(ChannelModeTest, AnAnswerNobodyReadsCannotHoldASignal) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  FillUnreadOutput(child);
  ASSERT_TRUE(child.WaitUnread(false));
  ExpectSignalEndsItInTime(child, SIGTERM);
}

TEST(ChannelModeTest, AnUnreadLogNeverHoldsTheRoom) {
  // Every room answer needs the read loop, which logs each bad event: a log
  // that cannot be written must not stop it.
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, [](testing::RoomConn&, const velmora::v1::Envelope& env) {
                return testing::ReplyTo(env, velmora::v1::ENVELOPE_KIND_ROOM_SNAPSHOT, velmora::v1::RoomSnapshot());
              }});
  Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  auto conn = room.WaitConnection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(child.WaitStderr("msg=\"Tarvex connected\""));
  child.StopReading(false, true);
  auto bad = testing::MakeEnvelope(velmora::v1::ENVELOPE_KIND_ROOM_EVENT, velmora::v1::RoomEvent());
  bad.set_payload("\xff");
  for (int i = 0; i < 20000; ++i) conn->Send(bad);  // more warnings than the pipe and the buffer hold
  child.Write("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_list_members\"}}\n");
  auto answer = child.ReadLine(10s);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"room_id\""), std::string::npos) << *answer;
  // Once the log is read again, the loss is reported, without waiting for
  // a later line.
  child.StopReading(false, false);
  ASSERT_TRUE(child.WaitStderr("level=WARN msg=\"invalid room event\""));
  EXPECT_TRUE(child.WaitStderr("level=WARN msg=\"log lines dropped\" count="));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
}

// A standard descriptor closed at start stays out of the program's way: no
// descriptor it opens later takes its place.
TEST(ChannelModeTest, ClosedStandardDescriptorsAreHarmless) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  struct Case {
    std::string redirect;
    bool input_open;  // the program still reads our pipe
  } cases[] = {{"<&-", false}, {">&-", true}, {"2>&-", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, TARVEX_BINARY_PATH};
    for (const auto& a : Args(room.URL())) args.push_back(a);
    Child child("/bin/sh", args);
    if (c.input_open) {
      ASSERT_TRUE(child.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
      child.CloseStdin();
    }
    // With no input the program ends at once, as at the end of input.
    auto code = child.Wait(5s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0) << child.Stderr();
    EXPECT_EQ(child.Stderr().find("tarvex-local:"), std::string::npos) << child.Stderr();
  }
}

// An answer that cannot be written ends the mode at once with the error,
// while the input is still open.
TEST(ChannelModeTest, AFailedAnswerEndsTheMode) {
  testing::FakeRoom room;
  room.Serve({"agent-1", nullptr, nullptr});
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full", TARVEX_BINARY_PATH};
  for (const auto& a : Args(room.URL())) args.push_back(a);
  Child child("/bin/sh", args);
  ASSERT_TRUE(child.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
  auto code = child.Wait(5s);
  ASSERT_TRUE(code) << "still running";
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(child.WaitStderr("tarvex-local: ")) << child.Stderr();
}

#endif

// Claude Code never closes the input at the end: it sends SIGINT, SIGTERM
// 100 ms later and SIGKILL at 500 ms. Any of the three signals ends the mode
// as the input's end does, at once: the room is left with a close frame, the
// call in progress is dropped unanswered, and the exit is orderly.
TEST(ChannelModeTest, ASignalEndsTheModeAtOnce) {
  if (!testing::SignalsReachChildren()) GTEST_SKIP() << "no console to deliver the interrupt";
  std::vector<int> signals = {SIGINT};
#ifndef _WIN32
  signals.insert(signals.end(), {SIGTERM, SIGHUP});
#endif
  for (int sig : signals) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    testing::FakeRoom room;
    room.Serve({"agent-1", nullptr, nullptr});  // answers no request: the call waits
    Child child(TARVEX_BINARY_PATH, Args(room.URL()));
    auto conn = room.WaitConnection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->NextOfKind(velmora::v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
    child.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    conn->Send(testing::MessagePosted("human", "@Claude look"));
    auto note = child.ReadLine();
    ASSERT_TRUE(note) << child.Stderr();
    EXPECT_NE(note->find("\"method\":\"notifications/claude/channel\""), std::string::npos);
    child.Write(
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_create_task\","
        "\"arguments\":{\"goal\":\"Rebase the branch\"}}}\n");
    ASSERT_TRUE(conn->NextOfKind(velmora::v1::ENVELOPE_KIND_TASK_COMMAND));

    ExpectSignalEndsItInTime(child, sig);
    EXPECT_EQ(child.ReadLine(100ms), std::nullopt) << "the dropped call was answered";
    ASSERT_TRUE(conn->WaitClosed());
    EXPECT_TRUE(conn->ClosedWithFrame());
    EXPECT_EQ(child.Stderr().find("tarvex-local:"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex::app
