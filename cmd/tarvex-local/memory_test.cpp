// What a room or a client can make the program hold: the peak resident
// memory of channel mode under hostile input stays below 256 MiB, and once
// the input has stopped the program returns below 32 MiB.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/testing/child.h"
#include "internal/testing/fake_room.h"

namespace tarvex::app {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;

#if defined(__linux__) && !defined(TARVEX_SANITIZED)
// Both limits are in KiB, the unit /proc reports: 256 << 10 is 262144 KiB, or 256 MiB, and 32 <<
// 10 is 32768 KiB, or 32 MiB.
constexpr long kPeakLimitKiB = 256 << 10;
constexpr long kIdleLimitKiB = 32 << 10;

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the whole field name match, at the start of the line only. stol skips the
    // blanks after it and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // Reached when the status file cannot be opened or has no such field.
  return -1;
}

std::vector<std::string> Args(const std::string& url) {
  return {"channel", "--server", url, "--room", "room-1", "--instance-id", "claude-test", "--join-token", "t"};
}

// The assignee differs from the "agent-1" that Measure serves, so these tasks belong to another
// agent. The goal is moved into the message, so a 1 MiB goal is copied once per call, for the
// parameter.
v1::Task Task(const std::string& id, std::uint64_t version, std::string goal) {
  v1::Task t;
  t.set_task_id(id);
  t.set_room_id("room-1");
  t.set_goal(std::move(goal));
  t.set_version(version);
  t.set_status(v1::TASK_STATUS_ASSIGNED);
  t.set_assignee_agent_id("someone-else");
  return t;
}

const std::string kInitialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
std::string Call(int id, const std::string& tool) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         tool + "\",\"arguments\":{}}}\n";
}

// Reads answers until the one with `id`; false when it does not come.
bool AnswerTo(testing::Child& child, int id, std::string* answer = nullptr) {
  // The trailing comma keeps id 1 from matching an answer to id 100. Lines that do not match are
  // dropped, so a caller cannot read them afterwards, and the 30 s limit applies to each line, not
  // to the whole wait.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    auto line = child.ReadLine(30s);
    if (!line) return false;
    if (line->rfind(prefix, 0) == 0) {
      if (answer) *answer = std::move(*line);
      return true;
    }
  }
}

struct Outcome {
  long peak_kib;
  long idle_kib;
};

// Runs `feed` against a fresh program, then measures.
Outcome Measure(const std::function<v1::RoomSnapshot()>& snapshot,
                const std::function<void(testing::Child&, testing::RoomConn&)>& feed) {
  testing::FakeRoom room;
  room.Serve({"agent-1", snapshot, nullptr});
  testing::Child child(TARVEX_BINARY_PATH, Args(room.URL()));
  auto conn = room.WaitConnection(10s);
  EXPECT_TRUE(conn);
  // The failed expectation above has already marked the test; the zeroes only let the loop go on
  // to the next case.
  if (!conn) return {};
  EXPECT_TRUE(child.WaitStderr("msg=\"Tarvex connected\"", 1, 30s)) << child.Stderr();
  child.Write(kInitialized);
  feed(child, *conn);
  // The input stops. A last mention notified means every room event before
  // it was dealt with; a last call answered, every request.
  conn->Send(testing::MessagePosted("human", "@Claude last", "last"));
  // Notifications and answers left over from the feed are read and dropped here until the last
  // mention appears. A timeout fails the test but still goes on to the measurement.
  for (bool seen = false; !seen;) {
    auto line = child.ReadLine(30s);
    EXPECT_TRUE(line);
    if (!line) break;
    seen = line->find("\"message_id\":\"last\"") != std::string::npos;
  }
  // Id 999 is used by none of the feeds, which take 1, 2 and 100 to 179, so a late answer to one
  // of them cannot end this wait.
  child.Write(Call(999, "tarvex_status"));
  EXPECT_TRUE(AnswerTo(child, 999));
  // Both values must be read before stdin is closed, while the process is still running. VmHWM is
  // the highest resident size since the start, so it covers the feed; VmRSS is the size at this
  // moment.
  Outcome o{StatusKiB(child.pid(), "VmHWM"), StatusKiB(child.pid(), "VmRSS")};
  child.CloseStdin();
  child.Wait(10s);
  return o;
}

TEST(MemoryBudgetTest, HostileRoomsAndClients) {
  const std::string mib(1 << 20, 'g');
  struct Case {
    std::string name;
    std::function<v1::RoomSnapshot()> snapshot;
    std::function<void(testing::Child&, testing::RoomConn&)> feed;
  } cases[] = {
      {"600 tasks of 1 MiB goals", nullptr,
       [&](testing::Child& child, testing::RoomConn& conn) {
         // 600 goals of 1 MiB come to 600 MiB, more than twice the peak limit, so holding them all
         // would fail the case.
         for (int i = 0; i < 600; ++i) conn.Send(testing::TaskChanged(Task("t" + std::to_string(i), 1, mib), "human"));
         child.Write(Call(1, "tarvex_list_tasks"));
         std::string answer;
         EXPECT_TRUE(AnswerTo(child, 1, &answer));
         EXPECT_NE(answer.find("tasks are not held locally: the local task cache is full"), std::string::npos)
             << answer.substr(0, 200);
       }},
      {"a snapshot of tiny tasks",
       [] {
         v1::RoomSnapshot snap;
         snap.set_room_id("room-1");
         // The goals are empty, so the load here is the cost of 300000 separate entries rather
         // than their text.
         for (int i = 0; i < 300000; ++i) *snap.add_tasks() = Task(std::to_string(i), 1, "");
         return snap;
       },
       [&](testing::Child& child, testing::RoomConn&) {
         child.Write(Call(2, "tarvex_list_tasks"));
         std::string answer;
         EXPECT_TRUE(AnswerTo(child, 2, &answer));
         EXPECT_NE(answer.find("\"truncated\":true"), std::string::npos) << answer.substr(0, 200);
       }},
      {"mentions of 15 MiB while the output is unread", nullptr,
       [&](testing::Child& child, testing::RoomConn& conn) {
         child.StopReading(true, false);
         const std::string text = "@Claude " + std::string(15 << 20, '<');
         // Eight texts of 15 MiB make 120 MiB, sent before reading starts again.
         for (int i = 0; i < 8; ++i) conn.Send(testing::MessagePosted("human", text, "m" + std::to_string(i)));
         child.StopReading(false, false);
         for (int seen = 0; seen < 8;) {
           auto line = child.ReadLine(30s);
           // ASSERT_TRUE returns from this lambda only; Measure still sends its last mention and
           // takes its readings.
           ASSERT_TRUE(line);
           if (line->find("notifications/claude/channel") != std::string::npos) ++seen;
         }
       }},
      {"task ids of 1 MiB", nullptr,
       [&](testing::Child& child, testing::RoomConn& conn) {
         // The number in front keeps the ids distinct although they share the same 1 MiB tail;
         // together they hold about 200 MiB of id text.
         for (int i = 0; i < 200; ++i) conn.Send(testing::TaskChanged(Task(std::to_string(i) + mib, 1, ""), "human"));
         EXPECT_TRUE(child.WaitStderr("msg=\"Tarvex task versions forgotten; too many tasks to remember\"", 1, 30s));
       }},
      {"a client's backlog of 1 MiB calls", nullptr,
       [&](testing::Child& child, testing::RoomConn&) {
         const std::string text(1 << 20, '<');
         std::string calls;
         for (int i = 0; i < 80; ++i) {
           // The ids run from 100 to 179, and the 80 calls are joined into one write of over 80
           // MiB. Waiting for 179 below therefore waits for the answer to the last call.
           calls += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(100 + i) +
                    ",\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_post_message\",\"arguments\":"
                    "{\"text\":\"" +
                    text + "\"}}}\n";
         }
         child.Write(calls);
         EXPECT_TRUE(AnswerTo(child, 179));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Measure(c.snapshot, c.feed);
    // Printed for passing cases too, so the distance to the limits can be seen.
    std::printf("%s: peak %ld KiB, after %ld KiB\n", c.name.c_str(), o.peak_kib, o.idle_kib);
    EXPECT_LT(o.peak_kib, kPeakLimitKiB);
    EXPECT_LT(o.idle_kib, kIdleLimitKiB);
  }
}
#endif

}  // namespace
}  // namespace tarvex::app
