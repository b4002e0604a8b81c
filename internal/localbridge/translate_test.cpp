#include "internal/localbridge/translate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "internal/protocol/envelope.h"
#include "internal/testing/fake_room.h"

namespace tarvex::localbridge {
namespace {

TEST(TranslationTest, NamesAreTrimmedAndCaseFolded) {
  EXPECT_TRUE(Mentioned("hey @codex", {"  Codex  ", "agent-1"}));
  EXPECT_TRUE(Mentioned("@кОДЕКС, глянь", {"Кодекс"}));
  EXPECT_TRUE(Mentioned("@ΣΟΦΙΑ", {"σοφια"}));
  EXPECT_FALSE(Mentioned("@ hello", {"", " "}));
  EXPECT_TRUE(Mentioned("@agent-1", {"", "agent-1"}));
  // ASCII text against names that lower-case to ASCII only through the
  // Unicode tables (KELVIN SIGN), and the other way round.
  EXPECT_TRUE(Mentioned("@kate", {"\u212Aate"}));
  EXPECT_TRUE(Mentioned("@\u212Aate", {"KATE"}));
  EXPECT_FALSE(Mentioned("@KAT", {"kate"}));
  // Every "@" of the text counts, the name's letters in any case.
  EXPECT_TRUE(Mentioned("mail ops@example.com, then @CoDeX", {"codex"}));
  EXPECT_TRUE(Mentioned("@@Codex", {"codex"}));
  EXPECT_TRUE(Mentioned("hi @codexes", {"codex"}));
  EXPECT_FALSE(Mentioned("codex @cod", {"codex"}));
  EXPECT_FALSE(Mentioned("@ codex", {"codex"}));
  EXPECT_TRUE(Mentioned("@Кодекс", {"кодекс"}));
}

v1::Task Task(const std::string& id, std::uint64_t version) {
  v1::Task t;
  t.set_task_id(id);
  t.set_version(version);
  return t;
}

// The room event a room's envelope carries.
v1::RoomEvent EventOf(const v1::Envelope& env) {
  v1::RoomEvent event;
  EXPECT_TRUE(protocol::DecodePayload(&env, &event));
  return event;
}

v1::Task Work(const std::string& id, std::uint64_t version, v1::TaskStatus status,
              v1::TaskReviewStatus review = v1::TASK_REVIEW_STATUS_NOT_REQUESTED,
              std::vector<std::string> reviewers = {}, const std::string& assignee = "agent-1") {
  v1::Task t = Task(id, version);
  t.set_room_id("room-1");
  t.set_goal("Fix the build");
  t.set_status(status);
  t.set_review_status(review);
  t.set_assignee_agent_id(assignee);
  for (auto& r : reviewers) t.add_reviewer_agent_ids(r);
  return t;
}

// One room's events in order, each with what it means for the agent "Codex"
// (agent-1): the task versions seen carry from one row to the next.
TEST(TranslationTest, WhatConcernsTheAgent) {
  using testing::MessagePosted;
  using testing::TaskChanged;
  using v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED;
  using v1::TASK_REVIEW_STATUS_REQUESTED;
  const Self self{"room-1", "Codex", "agent-1"};
  struct Case {
    std::string name;
    v1::Envelope sent;
    std::string want;  // the event's kind, "" for nothing
  } cases[] = {
      {"mention by name", MessagePosted("human", "  @Codex please look"), "mention"},
      {"own message", MessagePosted("agent-1", "@codex @all"), ""},
      {"no at sign", MessagePosted("human", "codex, hi"), ""},
      {"substring", MessagePosted("human", "ping @CODEXBOT"), "mention"},
      {"at all", MessagePosted("human", "@ALL standup"), "mention"},
      {"at all, not ASCII", MessagePosted("human", "планёрка @All"), "mention"},
      {"principal id", MessagePosted("human", "@Agent-1 hi"), "mention"},
      {"someone else named", MessagePosted("human", "@reviewer look"), ""},
      {"assigned by someone else", TaskChanged(Work("t5", 5, v1::TASK_STATUS_ASSIGNED), "human"), "assigned_task"},
      {"same version again", TaskChanged(Work("t5", 5, v1::TASK_STATUS_ASSIGNED), "human"), ""},
      {"older version", TaskChanged(Work("t5", 4, v1::TASK_STATUS_ASSIGNED), "human"), ""},
      {"version zero", TaskChanged(Work("t0", 0, v1::TASK_STATUS_ASSIGNED), "human"), ""},
      {"assigned by itself", TaskChanged(Work("t6", 1, v1::TASK_STATUS_ASSIGNED), "agent-1"), ""},
      {"then changed by another", TaskChanged(Work("t6", 2, v1::TASK_STATUS_ASSIGNED), "human"), "assigned_task"},
      {"changes requested while running",
       TaskChanged(Work("t7", 1, v1::TASK_STATUS_RUNNING, TASK_REVIEW_STATUS_CHANGES_REQUESTED), "human"),
       "changes_requested"},
      // The agent's own changes wake nothing, whatever they leave behind.
      {"own start of work sent back",
       TaskChanged(Work("t7", 2, v1::TASK_STATUS_RUNNING, TASK_REVIEW_STATUS_CHANGES_REQUESTED), "agent-1"), ""},
      {"own completion of work sent back",
       TaskChanged(Work("t7", 3, v1::TASK_STATUS_COMPLETED, TASK_REVIEW_STATUS_CHANGES_REQUESTED), "agent-1"), ""},
      {"own block of a task it reviews",
       TaskChanged(Work("t12", 1, v1::TASK_STATUS_BLOCKED, TASK_REVIEW_STATUS_REQUESTED, {"agent-1"}, "other"),
                   "agent-1"),
       ""},
      {"completed", TaskChanged(Work("t8", 1, v1::TASK_STATUS_COMPLETED), "human"), ""},
      {"review requested",
       TaskChanged(Work("t9", 1, v1::TASK_STATUS_RUNNING, TASK_REVIEW_STATUS_REQUESTED, {"x", "agent-1"}, "other"),
                   "human"),
       "review_requested"},
      {"assignee and reviewer",
       TaskChanged(Work("t10", 1, v1::TASK_STATUS_ASSIGNED, TASK_REVIEW_STATUS_REQUESTED, {"agent-1"}), "human"),
       "assigned_task"},
      {"someone else's task", TaskChanged(Work("t11", 1, v1::TASK_STATUS_ASSIGNED, {}, {}, "b"), "h"), ""},
  };
  TaskVersions versions;
  for (const auto& c : cases) {
    auto got = Translate(self, EventOf(c.sent), versions);
    EXPECT_EQ(got ? std::string(KindName(got->kind)) : "", c.want) << c.name;
  }
}

TEST(TranslationTest, WhatTheAgentIsTold) {
  const Self self{"room-1", "Codex", "agent-1"};
  TaskVersions versions;
  auto mention = Translate(self, EventOf(testing::MessagePosted("human", "  @Codex please look", "msg-42")), versions);
  ASSERT_TRUE(mention);
  EXPECT_EQ(mention->content, "Tarvex message from human in room room-1:\n  @Codex please look");
  EXPECT_EQ(mention->room_id, "room-1");
  EXPECT_EQ(mention->sender_id, "human");
  EXPECT_EQ(mention->message_id, "msg-42");
  EXPECT_EQ(mention->task_id, "");

  v1::Task task = Work("t1", 3, v1::TASK_STATUS_ASSIGNED);
  task.set_input_json(R"({"file":"a.cc"})");
  task.set_review_summary("Add a test");
  auto assigned = Translate(self, EventOf(testing::TaskChanged(task, "human")), versions);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->content,
            "Tarvex assigned_task in room room-1.\nTask: t1\nGoal: Fix the build\nStatus: TASK_STATUS_ASSIGNED\n"
            "Review: TASK_REVIEW_STATUS_NOT_REQUESTED\nUse Tarvex tools to post progress and update the task as "
            "you work.");
  EXPECT_EQ(assigned->task_id, "t1");
  EXPECT_EQ(assigned->task_version, 3u);
  EXPECT_EQ(assigned->input_json, R"({"file":"a.cc"})");
  EXPECT_EQ(assigned->review_summary, "Add a test");
}

TEST(TranslationTest, AnEmptyPrincipalCountsEmptyIdsAsItsOwn) {
  const Self self{"room-1", "Codex", ""};
  TaskVersions versions;
  EXPECT_FALSE(Translate(self, EventOf(testing::MessagePosted("", "@codex from nobody")), versions));
  auto ev = Translate(self, EventOf(testing::TaskChanged(Work("t1", 1, v1::TASK_STATUS_ASSIGNED, {}, {}, ""), "human")),
                      versions);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, AgentEvent::Kind::kAssignedTask);
}

v1::RoomMessage Message(const std::string& id, const std::string& sender, const std::string& text,
                        std::int64_t created_ms) {
  v1::RoomMessage m;
  m.set_message_id(id);
  m.set_sender_principal_id(sender);
  m.set_text(text);
  m.set_created_at_unix_ms(created_ms);
  return m;
}

v1::RoomSnapshot SnapshotOf(const std::vector<v1::RoomMessage>& messages) {
  v1::RoomSnapshot snap;
  for (const auto& m : messages) *snap.add_recent_messages() = m;
  return snap;
}

// The message IDs of the events, each checked to be a mention caught up
// after a reconnect.
std::vector<std::string> MissedIds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, AgentEvent::Kind::kMention) << e.message_id;
    EXPECT_TRUE(e.missed_offline) << e.message_id;
    EXPECT_FALSE(e.before_session) << e.message_id;
    ids.push_back(e.message_id);
  }
  return ids;
}

using Ids = std::vector<std::string>;

// What was missed is told by the messages' IDs alone: no time a message
// carries, however far off, hides another or keeps itself from being told.
TEST(CatchUpTest, MissedMentionsAreToldByIdWhateverTheirTime) {
  const Self self{"room-1", "Codex", "agent-1"};
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t year_2100 = 4'102'444'800'000;
  SeenMessages seen;
  // The first connection: a message from a clock far ahead, for nobody.
  const v1::RoomMessage ahead = Message("ahead", "human", "nothing for the agent", year_2100);
  EXPECT_TRUE(SnapshotMentions(self, SnapshotOf({ahead}), seen, std::nullopt).empty());
  EXPECT_TRUE(seen.See("live"));  // a mention seen live, before the drop
  const std::vector<v1::RoomMessage> second = {
      ahead,
      Message("live", "human", "@codex seen live", now),
      Message("later", "human", "@codex an hour ahead", year_2100 + 3'600'000),
      Message("zero", "human", "@codex stamped zero", 0),
      Message("other", "human", "not for the agent", now),
      Message("negative", "human", "@all stamped -1", -1),
      Message("own", "agent-1", "@codex my own", now),
      Message("equal", "human", "@Codex the same time as one seen", now),
      Message("", "human", "@codex no id", now),
      Message("earlier", "human", "@codex an hour before", now - 3'600'000),
  };
  // In the snapshot's order, not by time.
  EXPECT_EQ(MissedIds(SnapshotMentions(self, SnapshotOf(second), seen, std::nullopt)),
            (Ids{"later", "zero", "negative", "equal", "earlier"}));
  // Told once: the next snapshot shows them all again, and one more.
  std::vector<v1::RoomMessage> third = second;
  third.push_back(Message("new", "human", "@codex after all that", 5));
  EXPECT_EQ(MissedIds(SnapshotMentions(self, SnapshotOf(third), seen, std::nullopt)), Ids{"new"});
  // Whichever way they come back, they count as seen.
  for (const char* id : {"live", "later", "zero", "negative", "equal", "new"}) {
    EXPECT_FALSE(seen.See(id)) << id;
  }
  // Messages never announced take no place among the kept IDs.
  for (const char* id : {"ahead", "other", "own"}) {
    EXPECT_FALSE(seen.Has(id)) << id;
  }
}

TEST(CatchUpTest, TheFirstConnectionKeepsTheWindowOnlyAndSeesAll) {
  const Self self{"room-1", "Codex", "agent-1"};
  const auto snap = SnapshotOf({
      Message("old", "human", "@codex before the window", 999),
      Message("recent", "human", "@codex in the window", 1000),
      Message("recent", "human", "@codex in the window, twice", 1001),
      Message("ahead", "human", "@codex far ahead", 4'102'444'800'000),
  });
  for (const std::optional<std::int64_t> since : {std::optional<std::int64_t>(1000), std::optional<std::int64_t>()}) {
    SCOPED_TRACE(since ? "a window" : "no window");
    SeenMessages seen;
    Ids ids;
    for (const auto& e : SnapshotMentions(self, snap, seen, since)) {
      EXPECT_TRUE(e.before_session);
      EXPECT_FALSE(e.missed_offline);
      ids.push_back(e.message_id);
    }
    EXPECT_EQ(ids, since ? (Ids{"recent", "ahead"}) : Ids{});
    // All of it counts as seen: a later snapshot tells none of it again.
    EXPECT_TRUE(SnapshotMentions(self, snap, seen, since).empty());
  }
}

TEST(SeenMessagesTest, KeepsTheLastIdsWithinItsBound) {
  SeenMessages seen;
  EXPECT_TRUE(seen.See(""));  // no ID: new every time
  EXPECT_TRUE(seen.See(""));
  EXPECT_FALSE(seen.Has(""));
  auto id = [](std::size_t i) { return "message-" + std::to_string(i); };
  // Several rounds of the ring, so that evictions reorder the table's probes.
  const std::size_t n = 5 * SeenMessages::kIds + 17;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(seen.See(id(i))) << i;
    ASSERT_FALSE(seen.See(id(i))) << i;  // a repeat neither counts nor moves it
  }
  for (std::size_t i = n - SeenMessages::kIds; i < n; ++i) ASSERT_TRUE(seen.Has(id(i))) << i;
  for (std::size_t i = n - 2 * SeenMessages::kIds; i < n - SeenMessages::kIds; ++i) {
    ASSERT_FALSE(seen.Has(id(i))) << i;
  }
  // The oldest kept goes with the next new one, and only it.
  EXPECT_TRUE(seen.See("one more"));
  EXPECT_FALSE(seen.Has(id(n - SeenMessages::kIds)));
  EXPECT_TRUE(seen.Has(id(n - SeenMessages::kIds + 1)));
  EXPECT_TRUE(seen.See(id(n - SeenMessages::kIds)));  // forgotten: new again
}

#if defined(__linux__) && !defined(TARVEX_SANITIZED)
// Resident pages of this process, from /proc/self/statm.
long ResidentPages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// A connected process that has seen no message holds none of its tables'
// pages; each ID seen costs at most the pages it is written to.
TEST(SeenMessagesTest, HoldsMemoryOnlyWhereIdsAre) {
  constexpr int kTables = 16;  // 3 MiB of tables
  const long page = sysconf(_SC_PAGESIZE);
  const long before = ResidentPages();
  std::vector<std::unique_ptr<SeenMessages>> tables;
  for (int i = 0; i < kTables; ++i) tables.push_back(std::make_unique<SeenMessages>());
  for (auto& t : tables) EXPECT_FALSE(t->Has("message-1"));
  const long fresh = ResidentPages() - before;
  EXPECT_LT(fresh * page, 256 << 10) << fresh << " pages";
  // One ID in each: its slot's page and the ring's first page.
  for (auto& t : tables) EXPECT_TRUE(t->See("message-1"));
  EXPECT_LE(ResidentPages() - before - fresh, 2 * kTables + 16);
}
#endif

// The marker's bytes are what later runs, of later versions too, compare.
TEST(ChangesAnsweredTest, TheMarkerNamesTheRequestsWords) {
  v1::Task task;
  EXPECT_EQ(ChangesAnsweredEvidence(task), "changes_answered=cbf29ce484222325");
  task.set_review_summary("a");
  EXPECT_EQ(ChangesAnsweredEvidence(task), "changes_answered=af63dc4c8601ec8c");
  // Only the words count, not where the task stands.
  v1::Task later = Work("t1", 9, v1::TASK_STATUS_RUNNING, v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED);
  later.set_review_summary("a");
  EXPECT_EQ(ChangesAnsweredEvidence(later), ChangesAnsweredEvidence(task));
}

// What a later start announces of a snapshot's tasks, by what their
// evidence says of the work done on them.
TEST(ChangesAnsweredTest, APendingRequestIsAnnouncedUnlessItsWorkIsRecorded) {
  using v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED;
  const Self self{"room-1", "Codex", "agent-1"};
  auto sent_back = [](v1::TaskStatus status, const std::string& summary, std::vector<std::string> answered) {
    v1::Task t = Work("t1", 5, status, TASK_REVIEW_STATUS_CHANGES_REQUESTED);
    t.add_evidence("Codex runner completed successfully");
    for (const auto& words : answered) {
      v1::Task asked;
      asked.set_review_summary(words);
      t.add_evidence(ChangesAnsweredEvidence(asked));
    }
    t.set_review_summary(summary);
    return t;
  };
  v1::Task reviewed = Work("t1", 5, v1::TASK_STATUS_COMPLETED, v1::TASK_REVIEW_STATUS_REQUESTED, {"agent-1"}, "other");
  reviewed.set_review_summary("Please look");
  reviewed.add_evidence(ChangesAnsweredEvidence(reviewed));
  v1::Task garbled = sent_back(v1::TASK_STATUS_COMPLETED, "Add a test", {});
  garbled.add_evidence(std::string(kChangesAnswered) + "not-a-digest");
  struct Case {
    std::string name;
    v1::Task task;
    std::string want;  // the announcement's kind, "" for none
  } cases[] = {
      {"answered", sent_back(v1::TASK_STATUS_COMPLETED, "Add a test", {"Add a test"}), ""},
      {"a newer request", sent_back(v1::TASK_STATUS_COMPLETED, "Add two tests", {"Add a test"}), "changes_requested"},
      {"answered before a newer one",
       sent_back(v1::TASK_STATUS_COMPLETED, "Add a test", {"Add a test", "Add two tests"}), "changes_requested"},
      {"no marker", sent_back(v1::TASK_STATUS_COMPLETED, "Add a test", {}), "changes_requested"},
      {"a marker of no request", garbled, "changes_requested"},
      {"assigned again", sent_back(v1::TASK_STATUS_ASSIGNED, "Add a test", {"Add a test"}), "changes_requested"},
      {"started again", sent_back(v1::TASK_STATUS_RUNNING, "Add a test", {"Add a test"}), "changes_requested"},
      {"review asked", reviewed, "review_requested"},
      {"still assigned", Work("t1", 5, v1::TASK_STATUS_ASSIGNED), "assigned_task"},
  };
  for (const auto& c : cases) {
    v1::RoomSnapshot snap;
    *snap.add_tasks() = c.task;
    TaskVersions versions;
    auto got = PendingWork(self, snap, versions);
    EXPECT_EQ(got.empty() ? "" : std::string(KindName(got[0].kind)), c.want) << c.name;
    EXPECT_LE(got.size(), 1u) << c.name;
  }
}

TEST(TaskVersionsTest, ASnapshotReplacesWhatWasRemembered) {
  const Self self{"room-1", "Codex", "agent-1"};
  TaskVersions versions;
  ASSERT_TRUE(versions.TakeNew(Task("task-1", 4)));
  ASSERT_TRUE(versions.TakeNew(Task("task-2", 9)));
  // The room started anew: task-1 is back at version 1, task-2 is gone.
  v1::RoomSnapshot snap;
  *snap.add_tasks() = Task("task-1", 1);
  PendingWork(self, snap, versions);
  EXPECT_TRUE(versions.TakeNew(Task("task-1", 2)));
  EXPECT_TRUE(versions.TakeNew(Task("task-2", 1)));
  EXPECT_FALSE(versions.TakeNew(Task("task-2", 1)));
}

TEST(TaskVersionsTest, StaysWithinItsBudget) {
  TaskVersions versions;
  const std::string long_id(1 << 20, 'x');
  std::size_t n = 0;
  for (; versions.TakeForgotten() == 0; ++n) {
    ASSERT_TRUE(versions.TakeNew(Task(long_id + std::to_string(n), 1)));
    ASSERT_LT(n, 100u);
  }
  // Three ids of a MiB fit in the budget; the fourth starts it afresh.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(versions.TakeForgotten(), 0u);
  EXPECT_FALSE(versions.TakeNew(Task(long_id + "3", 1)));  // remembered after the reset
  EXPECT_TRUE(versions.TakeNew(Task(long_id + "0", 1)));   // forgotten: new again
}

}  // namespace
}  // namespace tarvex::localbridge
