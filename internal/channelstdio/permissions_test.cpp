/*
 * Drives PermissionRelay against a room in memory and looks at both ends of it: what the room was
 * sent and which lines Claude Code was told. The first test takes ParseVerdict alone; the others
 * build a Relay, feed it prompts and answers, and check right after each call, so they count on
 * the memory room running its callbacks before the call returns. An ignored answer shows only as
 * nothing told, since the log is not checked.
 */
#include "internal/channelstdio/permissions.h"

#include <gtest/gtest.h>

#include "internal/testing/memory_room.h"

namespace tarvex::channelstdio {
namespace {

using namespace std::chrono_literals;

TEST(PermissionsTest, VerdictsAreTheWholeMessage) {
  struct Case {
    const char* text;
    const char* behavior;  // "" for none
  } cases[] = {
      {"yes abcde", "allow"},
      {"y abcde", "allow"},
      {"  YES   ABCDE \n", "allow"},
      {"no abcde", "deny"},
      {"NO abcde", "deny"},
      {"n abcde", "deny"},
      {"yes abcdl", ""},
      {"yes abcd", ""},
      {"yes abcdef", ""},
      {"please yes abcde", ""},
      {"yes abcde thanks", ""},
      {"maybe abcde", ""},
      {"yes", ""},
      {"", ""},
      {"yes abc1e", ""},
      {"yesabcde", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVerdict(c.text);
    // No verdict is compared as an empty behavior, so one table holds both kinds of case.
    EXPECT_EQ(v ? v->behavior : "", c.behavior) << c.text;
    if (v) {
      // One id serves for the whole table, and "ABCDE" must come back in lower case too.
      EXPECT_EQ(v->id, "abcde") << c.text;
    }
  }
}

// A relay on a room in memory: what it posted, and what it told Claude Code.
struct Relay {
  // Declared before the relay, which keeps a reference to it: members are destroyed in reverse
  // order, so the room is still there when this struct lets the relay go.
  testing::MemoryRoom room{"agent-1", "Claude"};
  std::vector<std::string> told;
  std::shared_ptr<PermissionRelay> relay;

  explicit Relay(base::Duration ttl = 10min) {
    // The agent is in the list on purpose, to show that it is neither mentioned nor heard as an
    // approver. The callback holds `this`, so a Relay must stay where it was built.
    relay = std::make_shared<PermissionRelay>(room, std::vector<std::string>{"human-1", "human-2", "agent-1"}, ttl,
                                              [this](std::string line) { told.push_back(std::move(line)); });
  }
  void Ask(const std::string& id) {
    relay->Request("{\"request_id\":\"" + id +
                   "\",\"tool_name\":\"Bash\",\"description\":\"Run the tests\",\"input_preview\":\"{\\\"command\\\":"
                   "\\\"make test\\\"}\"}");
  }
  void Say(const std::string& sender, const std::string& text) {
    velmora::v1::RoomMessage m;
    m.set_sender_principal_id(sender);
    m.set_text(text);
    relay->Message(m);
  }
};

TEST(PermissionsTest, APromptReachesTheRoomAndAnApproverAnswersIt) {
  Relay r;
  r.Ask("abcde");
  ASSERT_EQ(r.room.Trace().size(), 1u);
  EXPECT_EQ(r.room.Trace()[0],
            "post: Claude Code asks to use Bash: Run the tests\nInput: {\"command\":\"make test\"}\n@human-1 @human-2: "
            "answer \"yes abcde\" to allow it or \"no abcde\" to deny it.");
  r.Say("human-2", "Yes ABCDE");
  ASSERT_EQ(r.told.size(), 1u);
  EXPECT_EQ(r.told[0],
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/claude/channel/permission\",\"params\":{\"behavior\":"
            "\"allow\",\"request_id\":\"abcde\"}}\n");
  EXPECT_EQ(r.room.Trace().back(), "post: Allowed Bash (abcde).");
  r.Ask("fghij");
  r.Say("human-1", "no fghij");
  ASSERT_EQ(r.told.size(), 2u);
  EXPECT_NE(r.told[1].find("\"behavior\":\"deny\",\"request_id\":\"fghij\""), std::string::npos);
  EXPECT_EQ(r.room.Trace().back(), "post: Denied Bash (fghij).");
}

TEST(PermissionsTest, OnlyAnApproversFirstAnswerToAnOpenPromptCounts) {
  Relay r;
  r.Ask("abcde");
  r.Say("human-3", "yes abcde");      // not an approver
  r.Say("human-1", "yes vwxyz");      // no such prompt
  r.Say("human-1", "ok, yes abcde");  // not the form
  r.Say("agent-1", "yes abcde");      // the agent itself, listed or not
  EXPECT_TRUE(r.told.empty());
  // The prompt is still open here: none of the four ignored answers used it up.
  r.Say("human-1", "no abcde");
  r.Say("human-2", "yes abcde");  // answered already
  ASSERT_EQ(r.told.size(), 1u);
  EXPECT_NE(r.told[0].find("\"deny\""), std::string::npos);
  // A request in another form is not relayed at all.
  const std::size_t posts = r.room.Trace().size();
  // In turn: an id in upper case, a missing tool name, and an array in place of an object.
  r.relay->Request("{\"request_id\":\"ABCDE\",\"tool_name\":\"Bash\"}");
  r.relay->Request("{\"request_id\":\"abcde\"}");
  r.relay->Request("[1]");
  EXPECT_EQ(r.room.Trace().size(), posts);
}

TEST(PermissionsTest, PromptsExpireAndTheOldestGoFirst) {
  // With no time to live the prompt has run out by the time its answer is looked up, since
  // reaching the limit already counts as expired.
  Relay expired(0s);
  expired.Ask("abcde");
  expired.Say("human-1", "yes abcde");
  EXPECT_TRUE(expired.told.empty());

  Relay r;
  const std::string letters = "abcdefghijkmnopqrstuvwxyz";
  std::vector<std::string> ids;
  // The bound is included, which makes 33 prompts, one more than may be open.
  for (std::size_t i = 0; i <= PermissionRelay::kMaxOpen; ++i) {
    // The last letter runs through the 25 allowed ones and the first moves on after each round, so
    // no id repeats: 0 gives "aaaaa", 24 "aaaaz", 25 "baaaa" and 32 "baaah".
    std::string v = std::string(1, letters[i / letters.size()]) + "aaa" + letters[i % letters.size()];
    ids.push_back(v);
    r.Ask(v);
  }
  r.Say("human-1", "yes " + ids.front());  // the oldest made room for the newest
  EXPECT_TRUE(r.told.empty());
  r.Say("human-1", "yes " + ids.back());
  EXPECT_EQ(r.told.size(), 1u);
}

TEST(PermissionsTest, AnOfflineRoomRelaysNothing) {
  Relay r;
  r.room.SetOnline(false);
  // Request returns nothing to its caller, so the missing post is the only sign to test for.
  r.Ask("abcde");
  EXPECT_TRUE(r.room.Trace().empty());
}

}  // namespace
}  // namespace tarvex::channelstdio
