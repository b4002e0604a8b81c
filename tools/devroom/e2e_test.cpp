// Whole flows across real processes: the development room and tarvex-local
// in both modes, talking over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "internal/testing/child.h"

namespace tarvex::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using Clock = std::chrono::steady_clock;

const std::string kToken = "e2e-token";

// The development room as a child process, with its console and log.
class DevRoom {
 public:
  explicit DevRoom(int port = 0)
      : child_(TARVEX_DEVROOM_PATH, {"--port", std::to_string(port), "--room", "demo", "--join-token", kToken}) {
    auto first = child_.ReadLine();
    EXPECT_TRUE(first);
    std::smatch m;
    if (first && std::regex_search(*first, m, std::regex("ws://127\\.0\\.0\\.1:(\\d+)/v1/connect"))) {
      url_ = m[0];
      port_ = std::stoi(m[1]);
    }
  }
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }
  void Say(const std::string& command) { child_.Write(command + "\n"); }
  // Waits for a log line containing `needle` that no earlier wait matched.
  std::optional<std::string> WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 15000ms) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (!matched_[i] && seen_[i].find(needle) != std::string::npos) {
        matched_[i] = true;
        return seen_[i];
      }
    }
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto line = child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!line) return std::nullopt;
      seen_.push_back(*line);
      matched_.push_back(line->find(needle) != std::string::npos);
      if (matched_.back()) return line;
    }
    return std::nullopt;
  }
  const std::vector<std::string>& Seen() const { return seen_; }
  Child& child() { return child_; }

 private:
  Child child_;
  std::string url_;
  int port_ = 0;
  std::vector<std::string> seen_;
  std::vector<bool> matched_;
};

// tarvex-local in channel mode, initialised as Claude Code would.
class ChannelAgent {
 public:
  ChannelAgent(const std::string& url, const std::string& name, const std::string& instance,
               const std::string& token = kToken)
      : child_(TARVEX_BINARY_PATH,
               {"channel", "--server", url, "--room", "demo", "--name", name, "--instance-id", instance, "--join-token",
                token, "--reconnect-min", "100ms", "--reconnect-max", "400ms"}) {
    child_.Write(
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n");
    EXPECT_TRUE(child_.ReadLine());
    child_.Write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  }
  // Calls a tool and returns the response line (notifications before it are kept).
  std::string Call(const std::string& tool, const std::string& args) {
    int id = ++last_id_;
    child_.Write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                 ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" + args + "}}\n");
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      auto line = child_.ReadLine(15s);
      if (!line) return "";
      if (line->rfind(prefix, 0) == 0) return *line;
      notifications_.push_back(*line);
    }
  }
  // The next channel notification holding `needle`.
  std::optional<std::string> Notification(const std::string& needle) {
    for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
      if (it->find(needle) != std::string::npos) {
        std::string n = *it;
        notifications_.erase(it);
        return n;
      }
    }
    auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
      auto line = child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!line) return std::nullopt;
      if (line->find(needle) != std::string::npos) return line;
      notifications_.push_back(*line);
    }
    return std::nullopt;
  }
  Child& child() { return child_; }

 private:
  Child child_;
  int last_id_ = 0;
  std::vector<std::string> notifications_;
};

TEST(EndToEndTest, ChannelModeMentionsToolsAndSubtasks) {
  DevRoom room;
  ChannelAgent claude(room.URL(), "Claude", "claude-a");
  ChannelAgent builder(room.URL(), "Builder", "builder-b");
  ASSERT_TRUE(room.WaitFor("Claude joined as agent-claude-a"));
  ASSERT_TRUE(room.WaitFor("Builder joined as agent-builder-b"));

  room.Say("say @claude can you fix the build?");
  auto note = claude.Notification("notifications/claude/channel");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("\"content\":\"Tarvex message from human-1 in room demo:\\n@claude can you fix the build?\""),
            std::string::npos)
      << *note;

  EXPECT_NE(claude.Call("tarvex_post_message", "{\"text\":\"On it.\"}").find("\"structuredContent\":{\"ok\":true}"),
            std::string::npos);
  EXPECT_TRUE(room.WaitFor("[demo] Claude: On it."));

  std::string root = claude.Call("tarvex_create_task", "{\"goal\":\"Fix the build\"}");
  EXPECT_NE(root.find("\"task_id\":\"task-1\""), std::string::npos) << root;
  std::string sub = claude.Call("tarvex_create_subtask",
                                "{\"parent_task_id\":\"task-1\",\"goal\":\"Update the toolchain\","
                                "\"assignee_agent_id\":\"agent-builder-b\"}");
  EXPECT_NE(sub.find("\"parent_task_id\":\"task-1\""), std::string::npos) << sub;
  auto assigned = builder.Notification("assigned_task");
  ASSERT_TRUE(assigned);
  EXPECT_NE(assigned->find("\"task_id\":\"task-2\""), std::string::npos) << *assigned;
  EXPECT_NE(assigned->find("Goal: Update the toolchain"), std::string::npos);
}

TEST(EndToEndTest, CodexModeTwoAgentsWorkAndReview) {
  DevRoom room;
  std::vector<std::string> env = {"STAND_IN_DELAY=0"};
  auto codex = [&](const std::string& name, const std::string& instance) {
    return std::make_unique<Child>(
        TARVEX_BINARY_PATH,
        std::vector<std::string>{"codex", "--server", room.URL(), "--room", "demo", "--name", name, "--instance-id",
                                 instance, "--join-token", kToken, "--command", TARVEX_STAND_IN_CODEX,
                                 "--reconnect-min", "100ms"},
        env);
  };
  auto coder = codex("Coder", "coder");
  auto reviewer = codex("Reviewer", "reviewer");
  ASSERT_TRUE(room.WaitFor("Coder joined"));
  ASSERT_TRUE(room.WaitFor("Reviewer joined"));
  room.Say("task Coder --review Reviewer Add a greeting");
  ASSERT_TRUE(room.WaitFor("task-1 approve_review by Reviewer")) << ::testing::PrintToString(room.Seen());
  std::vector<std::string> flow;
  for (const auto& line : room.Seen()) {
    if (line.find("task-1 ") != std::string::npos || line.find("] Coder: ") != std::string::npos ||
        line.find("] Reviewer: ") != std::string::npos) {
      flow.push_back(line.substr(0, line.find(':', 8)));
    }
  }
  EXPECT_EQ(flow, (std::vector<std::string>{
                      "[demo] task-1 created for Coder (\"Add a greeting\") by You",
                      "[demo] task-1 start by Coder",
                      "[demo] Coder",
                      "[demo] task-1 complete by Coder",
                      "[demo] task-1 request_review by Coder",
                      "[demo] Reviewer",
                      "[demo] task-1 approve_review by Reviewer",
                  }));
  room.Say("tasks");
  auto listing = room.WaitFor("task-1  ");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("TASK_STATUS_COMPLETED  TASK_REVIEW_STATUS_APPROVED"), std::string::npos) << *listing;
}

TEST(EndToEndTest, RoomRestartWrongTokenAndClosedInput) {
  auto room = std::make_unique<DevRoom>();
  int port = room->Port();
  ChannelAgent claude(room->URL(), "Claude", "claude-a");
  ASSERT_TRUE(claude.child().WaitStderr("msg=\"Tarvex connected\""));

  // The room goes away and comes back: the bridge reconnects and announces
  // the work that is waiting for it.
  room.reset();
  ASSERT_TRUE(claude.child().WaitStderr("msg=\"Tarvex reconnect failed\"", 2));
  room = std::make_unique<DevRoom>(port);
  room->Say("task agent-claude-a Port the parser");
  ASSERT_TRUE(room->WaitFor("Claude joined", 15s));
  auto pending = claude.Notification("assigned_task");
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->find("Goal: Port the parser"), std::string::npos);
  EXPECT_NE(claude.Call("tarvex_status", "{}").find("\"online\":true"), std::string::npos);
  std::string log = claude.child().Stderr();
  EXPECT_NE(log.find("msg=\"Tarvex connection closed; reconnecting\""), std::string::npos) << log;
  EXPECT_NE(log.find("retry_in=200ms"), std::string::npos);  // the wait doubled after a failure

  // A wrong join token: refused again and again, never a crash.
  ChannelAgent stranger(room->URL(), "Stranger", "stranger", "wrong-token");
  ASSERT_TRUE(room->WaitFor("refused Stranger: invalid join token"));
  ASSERT_TRUE(room->WaitFor("refused Stranger: invalid join token"));
  EXPECT_NE(stranger.Call("tarvex_status", "{}").find("\"online\":false"), std::string::npos);
  EXPECT_NE(stranger.child().Stderr().find("error=\"unauthorized: invalid join token\""), std::string::npos);

#ifndef _WIN32  // a stopped room needs SIGSTOP
  // Input closed while a tool call waits on a room that stopped answering.
  room->child().Signal(SIGSTOP);
  claude.child().Write(
      "{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvex_list_members\"}}\n");
  claude.child().CloseStdin();
  auto started = Clock::now();
  auto code = claude.child().Wait(10s);
  room->child().Signal(SIGCONT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << claude.child().Stderr();
  EXPECT_LT(Clock::now() - started, 4s);
#endif
}

}  // namespace
}  // namespace tarvex::e2e
