// Channel mode with tool calls in flight together: the real binary on pipes
// against a room that answers task commands only when the test says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"

namespace tarvex::app {
namespace {

using namespace std::chrono_literals;
using testing::Child;
namespace v1 = ::velmora::v1;

std::vector<std::string> Args(const std::string& url) {
  return {"channel",     "--server",     url, "--room",          "room-1", "--instance-id",
          "claude-test", "--join-token", "t", "--reconnect-min", "50ms"};
}

std::string CreateCall(int id, const std::string& goal = "Rebase the branch") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_create_task\",\"arguments\":{\"goal\":\"" + goal +
         "\"}}}\n";
}

std::string IdOf(const std::string& line) {
  auto at = line.find("\"id\":");
  if (at == std::string::npos) return "";
  auto end = line.find_first_of(",}", at);
  return line.substr(at + 5, end - at - 5);
}

// A room that holds every task command until Answer: what it received is
// countable, and what it answers is the test's to choose.
struct HoldingRoom {
  testing::FakeRoom room;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<v1::Envelope> held;  // guarded by mu
  std::shared_ptr<testing::RoomConn> conn;

  HoldingRoom() {
    room.Serve({"agent-1", nullptr, [this](testing::RoomConn&, const v1::Envelope& env) {
                  if (env.kind() == v1::ENVELOPE_KIND_TASK_COMMAND) {
                    std::lock_guard<std::mutex> lock(mu);
                    held.push_back(env);
                    changed.notify_all();
                  }
                  return std::optional<v1::Envelope>();
                }});
  }

  // Once `child` has joined.
  bool Connect(Child& child) {
    conn = room.WaitConnection();
    return conn && child.WaitStderr("msg=\"Tarvex connected\"");
  }

  // Waits until `n` commands are held.
  bool WaitHeld(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [&] { return held.size() >= n; });
  }

  // Answers the command held at `i` with the task it asked for.
  void Answer(std::size_t i) {
    v1::Envelope env;
    {
      std::lock_guard<std::mutex> lock(mu);
      env = held.at(i);
    }
    v1::TaskCommand cmd;
    cmd.ParseFromString(env.payload());
    v1::TaskEvent event;
    *event.mutable_task() = cmd.task();
    event.mutable_task()->set_task_id("task-" + std::to_string(i));
    event.mutable_task()->set_version(1);
    conn->Send(testing::ReplyTo(env, v1::ENVELOPE_KIND_TASK_EVENT, event));
  }
};

// Eight calls are all at the room before it answers any of them: served one
// at a time, the second would never get there.
TEST(ToolCallsTest, CallsWaitOnTheRoomTogether) {
  HoldingRoom r;
  Child child(TARVEX_BINARY_PATH, Args(r.room.URL()));
  ASSERT_TRUE(r.Connect(child));
  for (int i = 1; i <= 8; ++i) child.Write(CreateCall(i, "goal " + std::to_string(i)));
  ASSERT_TRUE(r.WaitHeld(8)) << "the calls went to the room one at a time";
  // Answered in another order than asked: each answer goes out as its call
  // finishes, paired by id.
  std::set<std::string> ids;
  for (std::size_t i = 8; i-- > 0;) {
    r.Answer(i);
    auto line = child.ReadLine();
    ASSERT_TRUE(line);
    v1::TaskCommand cmd;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      cmd.ParseFromString(r.held[i].payload());
    }
    EXPECT_NE(line->find("task-" + std::to_string(i)), std::string::npos) << *line;
    EXPECT_EQ(IdOf(*line), cmd.task().goal().substr(5)) << *line;
    ids.insert(IdOf(*line));
  }
  EXPECT_EQ(ids.size(), 8u);
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
}

// Calls beyond the bound wait their turn in arrival order and start as
// earlier ones finish.
TEST(ToolCallsTest, CallsBeyondTheBoundWaitTheirTurn) {
  HoldingRoom r;
  Child child(TARVEX_BINARY_PATH, Args(r.room.URL()));
  ASSERT_TRUE(r.Connect(child));
  for (int i = 1; i <= 20; ++i) child.Write(CreateCall(i));
  ASSERT_TRUE(r.WaitHeld(16));
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":\"p\",\"jsonrpc\":\"2.0\",\"result\":{}}");
  {
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.held.size(), 16u) << "more than 16 calls in flight";
  }
  for (std::size_t i = 0; i < 4; ++i) r.Answer(i);
  ASSERT_TRUE(r.WaitHeld(20));
  for (std::size_t i = 4; i < 20; ++i) r.Answer(i);
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto line = child.ReadLine();
    ASSERT_TRUE(line);
    ids.insert(IdOf(*line));
  }
  EXPECT_EQ(ids.size(), 20u);
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
}

// A ping, initialize and tools/list behind a call that the room never
// answers are answered at once; a too-long line is refused at once too.
TEST(ToolCallsTest, WhatNeedsNoRoomNeverWaits) {
  HoldingRoom r;
  Child child(TARVEX_BINARY_PATH, Args(r.room.URL()));
  ASSERT_TRUE(r.Connect(child));
  for (int i = 1; i <= 16; ++i) child.Write(CreateCall(i));
  ASSERT_TRUE(r.WaitHeld(16));
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":100,\"method\":\"ping\"}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":101,\"method\":\"tools/list\"}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":102,\"method\":\"initialize\",\"params\":{}}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":103,\"method\":\"ping\",\"params\":\"" + std::string(9 << 20, 'x') +
              "\"}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":104,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_status\"}}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":100,\"jsonrpc\":\"2.0\",\"result\":{}}");
  auto list = child.ReadLine();
  ASSERT_TRUE(list);
  EXPECT_EQ(IdOf(*list), "101");
  auto init = child.ReadLine();
  ASSERT_TRUE(init);
  EXPECT_EQ(IdOf(*init), "102");
  EXPECT_EQ(child.ReadLine(),
            "{\"error\":{\"code\":-32600,\"message\":\"request too large: over 8388608 bytes\"},\"jsonrpc\":\"2.0\"}");
  // A call beyond the bound waits its turn, even one that needs no room: a
  // ping sent after it is answered first.
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":105,\"method\":\"ping\"}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":105,\"jsonrpc\":\"2.0\",\"result\":{}}");
  r.Answer(0);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto line = child.ReadLine();
    ASSERT_TRUE(line);
    ids.insert(IdOf(*line));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "104"}));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
}

// A cancellation stops the call it names and no other.
TEST(ToolCallsTest, ACancellationEndsOnlyItsCall) {
  HoldingRoom r;
  Child child(TARVEX_BINARY_PATH, Args(r.room.URL()));
  ASSERT_TRUE(r.Connect(child));
  for (int i = 1; i <= 3; ++i) child.Write(CreateCall(i));
  ASSERT_TRUE(r.WaitHeld(3));
  child.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":2}}\n");
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}");
  for (std::size_t i = 0; i < 3; ++i) r.Answer(i);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto line = child.ReadLine();
    ASSERT_TRUE(line);
    ids.insert(IdOf(*line));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "3"}));
  child.Write("{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"ping\"}\n");
  EXPECT_EQ(child.ReadLine(), "{\"id\":10,\"jsonrpc\":\"2.0\",\"result\":{}}") << "the cancelled call was answered";
  child.CloseStdin();
  EXPECT_EQ(child.Wait(10s), 0);
}

// The end of the input and a signal keep their bounds with many calls in
// flight and more waiting: the calls are dropped unanswered.
TEST(ToolCallsTest, TheEndKeepsItsBoundsWithCallsInFlight) {
  struct Case {
    const char* name;
    int sig;  // 0: the end of the input
    std::chrono::milliseconds bound;
  } cases[] = {{"end of input", 0, 3000ms},
#ifndef _WIN32
               {"SIGTERM", SIGTERM, 1000ms}
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingRoom r;
    Child child(TARVEX_BINARY_PATH, Args(r.room.URL()));
    ASSERT_TRUE(r.Connect(child));
    for (int i = 1; i <= 24; ++i) child.Write(CreateCall(i));
    ASSERT_TRUE(r.WaitHeld(16));
    auto started = std::chrono::steady_clock::now();
    if (c.sig == 0) {
      child.CloseStdin();
    } else {
      child.Signal(c.sig);
    }
    auto code = child.Wait(10s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0) << child.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.bound);
    EXPECT_EQ(child.ReadLine(100ms), std::nullopt) << "a dropped call was answered";
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_EQ(r.held.size(), 16u) << "calls waiting their turn were started after the end";
  }
}

}  // namespace
}  // namespace tarvex::app
