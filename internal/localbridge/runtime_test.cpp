/*
 * Runs a Runtime against a scripted fake room and checks what comes out of it: queue events, inbox
 * entries, log lines and the final result. A test scripts the snapshots the room gives on
 * successive joins, sends envelopes or drops the connection, and then reads the next event. That
 * nothing was announced is shown without sleeping: a sentinel mention is sent last and must be the
 * next event out. Log lines serve as the other means of waiting, so their exact wording and the
 * number of times they have appeared matter here. A step that depends on the runtime having read
 * something must come after such a sentinel, log line or answered request.
 */
#include "internal/localbridge/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/testing/live_runtime.h"

namespace tarvex::localbridge {

using base::Context;
namespace {

using namespace std::chrono_literals;
using base::Clock;
using testing::FakeRoom;

// The creator is left unset, which an allow-list treats as the room's own work; Created below
// fills it in. The goal text appears word for word in the content that
// PendingWorkIsAnnouncedOnEveryConnect expects, so the two change together.
v1::Task MakeTask(const std::string& id, std::uint64_t version, v1::TaskStatus status,
                  const std::string& assignee = "agent-1") {
  v1::Task t;
  t.set_task_id(id);
  t.set_goal("Fix the build");
  t.set_version(version);
  t.set_status(status);
  t.set_assignee_agent_id(assignee);
  t.set_review_status(v1::TASK_REVIEW_STATUS_NOT_REQUESTED);
  return t;
}

using Harness = testing::LiveRuntime;

// Collects the back-off values in the order they were logged. A value runs from just behind the
// nine characters of "retry_in=" to the end of the line, so the field has to stay the last one on
// its line: "retry_in=10ms\n" gives "10ms". On a last line without a newline, substr stops at the
// end of the text.
std::vector<std::string> RetryValues(const std::string& log) {
  std::vector<std::string> out;
  for (auto pos = log.find("retry_in="); pos != std::string::npos; pos = log.find("retry_in=", pos + 1)) {
    auto end = log.find('\n', pos);
    out.push_back(log.substr(pos + 9, end - pos - 9));
  }
  return out;
}

// The first case goes 10, 20, 40 and then stays, since 80 is over the cap. The second starts at
// its minimum of 30 although the cap is 10, and the cap applies from the second wait on.
TEST(SupervisorTest, BackoffDoublesUpToTheCap) {
  // A minimum above the maximum starts there and falls to the cap.
  struct Case {
    std::chrono::milliseconds min, max;
    std::vector<std::string> want;
  } cases[] = {
      {10ms, 40ms, {"10ms", "20ms", "40ms", "40ms", "40ms"}},
      {30ms, 10ms, {"30ms", "10ms", "10ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min.count()) + "ms to " + std::to_string(c.max.count()) + "ms");
    Harness h(c.min, c.max);
    h.room.SetRefuse(true);
    h.Start();
    // The runtime goes on retrying until Stop, so more failures than wanted may be in the log by
    // then. That is why the size check below is "at least" and only the leading values are
    // compared.
    ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex reconnect failed\"", static_cast<int>(c.want.size())));
    h.Stop();
    auto values = RetryValues(h.log.Text());
    ASSERT_GE(values.size(), c.want.size());
    EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + c.want.size()), c.want);
    EXPECT_NE(h.log.Text().find("level=WARN msg=\"Tarvex reconnect failed\" error="), std::string::npos);
    ASSERT_TRUE(h.result);
    // However many attempts failed, the supervisor's result is the cancellation and not the last
    // connection error.
    EXPECT_TRUE(h.result->error().Is(base::Canceled()));
  }
}

// Zero and negative bounds are both replaced when the runtime is made, so config() shows 1 s and
// 30 s without a Start.
TEST(SupervisorTest, BoundsOutOfRangeAreReplaced) {
  auto rt = Runtime::New(
      Config{.room = {.room_id = "r", .display_name = "n"}, .reconnect_min = 0s, .reconnect_max = -5s}, nullptr);
  EXPECT_EQ(rt->config().reconnect_min, 1s);
  EXPECT_EQ(rt->config().reconnect_max, 30s);
}

// A configuration that can never connect is retried like a network failure; it does not end the
// supervisor. The waits are 5, 10, 10 ms, so the second line with retry_in=10ms is the third
// failure.
TEST(SupervisorTest, EmptyServerURLKeepsFailing) {
  Harness h(5ms, 10ms);
  h.Reset(Config{.room = {.room_id = "room-1", .display_name = "Codex", .join_token = "t", .instance_id = "i"},
                 .reconnect_min = 5ms,
                 .reconnect_max = 10ms});
  h.Start();
  ASSERT_TRUE(h.log.WaitFor("error=\"server URL, room ID, and display name are required\" retry_in=10ms", 2));
}

TEST(SupervisorTest, LostConnectionWaitsTheMinimumThenDoublesAgain) {
  Harness h(10ms, 80ms);
  auto conn = h.Connect("agent-9");
  EXPECT_TRUE(h.rt->GetStatus().online);
  EXPECT_EQ(h.rt->GetStatus().principal_id, "agent-9");
  EXPECT_NE(h.log.Text().find("level=INFO msg=\"Tarvex connected\" room_id=room-1 principal_id=agent-9\n"),
            std::string::npos);
  // Refusing has to be set before the drop. The other way round, the runtime could reconnect in
  // between and the three failures waited for would not come.
  h.room.SetRefuse(true);
  conn->Drop();
  ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex reconnect failed\"", 3));
  EXPECT_NE(h.log.Text().find("level=WARN msg=\"Tarvex connection closed; reconnecting\"\n"), std::string::npos);
  EXPECT_FALSE(h.rt->GetStatus().online);
  // The identity from the last connection outlives it: only the online flag falls, so the status
  // can still say who the agent is while offline. A runtime that never connected has an empty one,
  // as OfflineOperationsFail checks.
  EXPECT_EQ(h.rt->GetStatus().principal_id, "agent-9");
  auto st = h.rt->PostMessage(Context::Background(), "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Tarvex is temporarily disconnected");
  // The lines announcing the loss carry no retry_in, so these values come from the failed attempts
  // alone. They begin at the minimum of 10 ms again after a connection that was up.
  auto values = RetryValues(h.log.Text());
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 3),
            (std::vector<std::string>{"10ms", "20ms", "40ms"}));
}

// Start is never called, so the address is not dialled. The blocking calls must return their error
// at once here, since no supervisor runs that could ever bring a connection up.
TEST(SupervisorTest, OfflineOperationsFail) {
  auto rt = Runtime::New(Config{.room = {.server_url = "ws://127.0.0.1:1/", .room_id = "r", .display_name = "n"},
                                .reconnect_min = 1s,
                                .reconnect_max = 1s},
                         nullptr);
  EXPECT_FALSE(rt->GetStatus().online);
  EXPECT_EQ(rt->GetStatus().principal_id, "");
  const std::string want = "Tarvex is temporarily disconnected";
  EXPECT_EQ(rt->PostMessage(Context::Background(), "x").error().message(), want);
  EXPECT_EQ(rt->Snapshot(Context::Background()).error().message(), want);
  EXPECT_EQ(rt->ListTasks().error().message(), want);
  EXPECT_EQ(rt->GetTask("t").error().message(), want);
  EXPECT_EQ(rt->UpdateTask(Context::Background(), {}).error().message(), want);
  EXPECT_EQ(rt->CreateTask(Context::Background(), {.goal = "g", .input_json = "null"}).error().message(), want);
}

// Each block holds the supervisor in one stage before cancelling. In all four it must end within
// five seconds with the cancellation as its result.
TEST(SupervisorTest, CancellationAtEachStage) {
  {  // before it starts: it ends at once, without a connection
    Harness h;
    h.cancel.Cancel();
    h.Start();
    ASSERT_TRUE(base::WaitUntil(h.finished, Clock::now() + 5s));
    EXPECT_TRUE(h.result->error().Is(base::Canceled()));
    bool closed = false;
    // An empty queue and a closed one both give no event; the flag tells them apart. Closed here
    // means that a reader waiting for work is released even when the supervisor never connected.
    EXPECT_FALSE(h.rt->Events()->TryPop(&closed));
    EXPECT_TRUE(closed);
  }
  {  // while connecting: the server never answers the hello
    Harness h(10ms, 10ms);
    h.Start();
    auto server = h.room.WaitConnection();
    ASSERT_TRUE(server);
    // Having the hello in hand proves the attempt is past opening the connection and waiting for
    // the room's answer. Cancelling earlier would test the stage before it.
    ASSERT_TRUE(server->NextOfKind(v1::ENVELOPE_KIND_HELLO_REQUEST));
    h.cancel.Cancel();
    ASSERT_TRUE(base::WaitUntil(h.finished, Clock::now() + 5s));
    // The attempt cut short is still logged as a failed one, unlike the connected case below,
    // which leaves no line about a closed connection.
    EXPECT_TRUE(h.log.WaitFor("msg=\"Tarvex reconnect failed\""));
    EXPECT_TRUE(h.result->error().Is(base::Canceled()));
  }
  {  // while connected: no log line
    Harness h;
    ASSERT_TRUE(h.Connect());
    h.cancel.Cancel();
    ASSERT_TRUE(base::WaitUntil(h.finished, Clock::now() + 5s));
    EXPECT_EQ(h.log.Text().find("connection closed"), std::string::npos);
    EXPECT_FALSE(h.rt->GetStatus().online);
    EXPECT_TRUE(h.result->error().Is(base::Canceled()));
  }
  {  // while waiting out a long back-off
    Harness h(1h, 1h);
    h.room.SetRefuse(true);
    h.Start();
    // Seeing the line means the one-hour timer is about to run or running. Ending within five
    // seconds then shows that the cancel does not wait for it.
    ASSERT_TRUE(h.log.WaitFor("retry_in=1h0m0s"));
    h.cancel.Cancel();
    ASSERT_TRUE(base::WaitUntil(h.finished, Clock::now() + 5s));
    EXPECT_TRUE(h.result->error().Is(base::Canceled()));
  }
}

TEST(SupervisorTest, PendingWorkIsAnnouncedOnEveryConnect) {
  v1::RoomSnapshot snap;
  *snap.add_tasks() = MakeTask("t1", 3, v1::TASK_STATUS_ASSIGNED);
  snap.mutable_tasks(0)->set_input_json(R"({"file":"a.cc"})");
  snap.mutable_tasks(0)->set_review_summary("Add a test");
  *snap.add_tasks() = MakeTask("t2", 3, v1::TASK_STATUS_COMPLETED);
  Harness h(5ms, 5ms);
  auto conn = h.Connect("agent-1", snap);
  auto first = h.Next();
  ASSERT_TRUE(first);
  // The input JSON and the review summary are not part of this text. They travel in fields of
  // their own, checked below, so a reader of the content alone does not see them.
  EXPECT_EQ(first->content,
            "Tarvex assigned_task in room room-1.\nTask: t1\nGoal: Fix the build\nStatus: TASK_STATUS_ASSIGNED\n"
            "Review: TASK_REVIEW_STATUS_NOT_REQUESTED\nUse Tarvex tools to post progress and update the task as "
            "you work.");
  EXPECT_EQ(first->kind, AgentEvent::Kind::kAssignedTask);
  EXPECT_EQ(first->room_id, "room-1");
  EXPECT_EQ(first->task_id, "t1");
  EXPECT_EQ(first->task_version, 3u);
  EXPECT_EQ(first->input_json, R"({"file":"a.cc"})");
  EXPECT_EQ(first->review_summary, "Add a test");
  // The completed t2 was in the same snapshot. Had it been announced, it would be the next event
  // here instead of t1 again. T1 comes back at the same version 3 because the agent has not
  // changed it since.
  conn->Drop();
  ASSERT_TRUE(h.room.WaitConnection());
  auto again = h.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->task_id, "t1");
}

// The translation rules themselves are tested against Translate
// (translate_test.cpp); here, that the runtime applies them to what it reads.
TEST(SupervisorTest, RoomEventsReachTheQueueTranslated) {
  Harness h;
  auto conn = h.Connect("agent-1");
  // This one must leave no trace: the first event read below is already msg-42.
  conn->Send(testing::MessagePosted("human", "nothing for the agent"));
  conn->Send(testing::MessagePosted("human", "@codex hi", "msg-42"));
  conn->Send(testing::TaskChanged(MakeTask("t1", 1, v1::TASK_STATUS_ASSIGNED), "human"));
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, AgentEvent::Kind::kMention);
  EXPECT_EQ(ev->message_id, "msg-42");
  ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, AgentEvent::Kind::kAssignedTask);
  EXPECT_EQ(ev->task_id, "t1");
}

TEST(SupervisorTest, FullQueueByBytesDropsWithWarning) {
  Harness h;
  auto conn = h.Connect("agent-1");
  // Goals of 2 MiB reach the agent cut to one, with a note, in the text and
  // on their own: a little over two MiB per event, so that seven fit in the
  // budget and the eighth not.
  const std::size_t fit = Runtime::kEventBytes / (2 * ((1 << 20) + 4096));
  for (std::size_t i = 0; i <= fit; ++i) {
    v1::Task task = MakeTask("t" + std::to_string(i), 1, v1::TASK_STATUS_ASSIGNED);
    task.set_goal(std::string(2 << 20, 'x'));
    conn->Send(testing::TaskChanged(task, "human"));
  }
  // The wait is longer than elsewhere because eight goals of 2 MiB have to pass through the
  // connection first.
  ASSERT_TRUE(h.log.WaitFor("level=WARN msg=\"Tarvex local event queue full\" event_type=assigned_task\n", 1, 30s));
  // Seven events are far below the limit of 128, so it is the byte budget that turned the eighth
  // away.
  EXPECT_EQ(h.rt->Events()->Size(), fit);
  auto first = h.rt->Events()->TryPop();
  ASSERT_TRUE(first);
  EXPECT_NE(first->content.find(std::string(1 << 20, 'x') + "\n[cut: 2097152 bytes in all]\nStatus:"),
            std::string::npos);
}

TEST(SupervisorTest, FullQueueDropsWithWarning) {
  Harness h;
  auto conn = h.Connect("agent-1");
  // The bound is inclusive: 129 mentions, m0 to m128, for 128 places. The last one is the one
  // dropped; those already queued are not pushed out to make room for it.
  for (int i = 0; i <= 128; ++i) {
    conn->Send(testing::MessagePosted("human", "@codex " + std::to_string(i), "m" + std::to_string(i)));
  }
  ASSERT_TRUE(h.log.WaitFor("level=WARN msg=\"Tarvex local event queue full\" event_type=mention\n"));
  EXPECT_EQ(h.rt->Events()->Size(), Runtime::kEventCapacity);
  // What was queued is still delivered after Run has ended.
  h.Stop();
  int delivered = 0;
  bool closed = false;
  while (h.rt->Events()->TryPop(&closed)) ++delivered;
  EXPECT_EQ(delivered, 128);
  EXPECT_TRUE(closed);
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

// MessagePosted takes no creation time. Its envelope is therefore unpacked, the message inside
// swapped for the whole of m, and the event packed again, which leaves the event's other fields as
// MessagePosted set them.
v1::Envelope Posted(const v1::RoomMessage& m) {
  v1::Envelope env = testing::MessagePosted(m.sender_principal_id(), m.text(), m.message_id());
  v1::RoomEvent ev;
  ev.ParseFromString(env.payload());
  *ev.mutable_message() = m;
  env.set_payload(ev.SerializeAsString());
  return env;
}

// Wall-clock milliseconds since the Unix epoch, the unit of created_at_unix_ms. A steady clock
// would not do, as its zero point is arbitrary.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The snapshots of successive connections, the last one repeated.
FakeRoom::Script Snapshots(std::vector<v1::RoomSnapshot> snaps) {
  // The counter is shared so that copies of the script go on counting together. With two snapshots
  // the joins get index 0, 1, 1, 1 and so on. The list must hold at least one, since size() - 1
  // wraps around on an empty one.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return FakeRoom::Script{"agent-1", [snaps, next] { return snaps[std::min(next->fetch_add(1), snaps.size() - 1)]; },
                          nullptr};
}

// Waits for the next event and checks it is the sentinel mention `id`:
// nothing was announced before it.
void ExpectNextIs(Harness& h, const std::string& id) {
  // A failed ASSERT leaves only this helper; the calling test runs on after it.
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message_id, id) << ev->content;
}

TEST(SupervisorTest, AFloodOfDropsIsAFewLinesAndAllTold) {
  Harness h;
  // The script answers every request with an empty snapshot. That lets Snapshot below serve as a
  // barrier: its answer is behind all that was sent before it on the same connection.
  auto conn = h.Connect(FakeRoom::Script{"agent-1", nullptr, [](testing::RoomConn&, const v1::Envelope& env) {
                                           return std::optional<v1::Envelope>(testing::ReplyTo(
                                               env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot()));
                                         }});
  const int extra = 500;
  // 628 mentions meet a queue of 128 that nobody empties yet, so 500 are dropped, and the marker
  // after them makes 501.
  for (int i = 0; i < 128 + extra; ++i) {
    conn->Send(testing::MessagePosted("human", "@codex " + std::to_string(i), "m" + std::to_string(i)));
  }
  conn->Send(testing::MessagePosted("human", "@codex marker", "marker"));
  // The room answers after the flood: by then all of it was read.
  ASSERT_TRUE(h.rt->Snapshot(Context::Background()));
  // Once the queue takes events again, what the burst dropped is told.
  for (int taken = 0; taken < 128;) {
    ASSERT_TRUE(h.Next()) << taken;
    ++taken;
  }
  conn->Send(testing::MessagePosted("human", "@codex after", "after"));
  auto after = h.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->message_id, "after");
  ASSERT_TRUE(h.rt->Snapshot(Context::Background()));  // the I/O thread is past the telling
  const auto told = h.log.CountTold("Tarvex local event queue full");
  // Warnings are folded together: few lines, but the counts they carry must still add up to every
  // single drop.
  EXPECT_LT(told.lines, 20u);
  EXPECT_EQ(told.all, static_cast<std::uint64_t>(extra + 1));  // the marker was dropped too
}

TEST(SupervisorTest, TaskWatchersHearChangesAndSnapshotsUntilTheirScopeEnds) {
  v1::RoomSnapshot later;
  *later.add_tasks() = MakeTask("t1", 7, v1::TASK_STATUS_CANCELLED);
  Harness h(5ms, 5ms);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot(), later}));
  ASSERT_TRUE(conn);
  // Declared before the two watch scopes and so destroyed after them; the callbacks hold a
  // reference to it.
  base::Queue<std::string> heard(16);
  auto watch = h.rt->WatchTask("t1", [&](const v1::Task& task, const std::string& actor) {
    // A change learnt from a snapshot comes with an empty actor, as a snapshot does not say who
    // made it. It is heard as "7 by ?" below.
    heard.TryPush(std::to_string(task.version()) + " by " + (actor.empty() ? "?" : actor));
  });
  auto other = h.rt->WatchTask("t2", [&](const v1::Task&, const std::string&) { heard.TryPush("t2"); });
  conn->Send(testing::TaskChanged(MakeTask("t1", 5, v1::TASK_STATUS_RUNNING), "human"));
  auto next = [&] {
    if (!base::WaitUntil(heard, base::After(5s))) return std::string("nothing");
    return *heard.TryPop();
  };
  EXPECT_EQ(next(), "5 by human");
  conn->Drop();  // the next join's snapshot shows it cancelled meanwhile
  EXPECT_EQ(next(), "7 by ?");
  watch.Cancel();
  auto again = h.room.WaitConnection();
  ASSERT_TRUE(again);
  // Sent before t2's change on the same connection, so if t1's watcher were still there, "8 by
  // human" would be heard first.
  again->Send(testing::TaskChanged(MakeTask("t1", 8, v1::TASK_STATUS_RUNNING), "human"));
  again->Send(testing::TaskChanged(MakeTask("t2", 1, v1::TASK_STATUS_RUNNING), "human"));
  EXPECT_EQ(next(), "t2");  // t1's watcher was gone
}

TEST(CatchUpTest, MentionPostedWhileAwayIsAnnouncedOnceAfterTheReconnect) {
  const std::int64_t t = NowMs();
  // The second join repeats m1, already told, and adds m2 and m5, which are due. M3 mentions
  // nobody and m4 is the agent's own, so both stay silent. M5 has the very millisecond of m1: what
  // was told is known by its ID, and a comparison of times would lose it.
  const v1::RoomMessage first = Message("m1", "human", "@Codex first", t);
  v1::RoomSnapshot second_join;
  *second_join.add_recent_messages() = first;
  *second_join.add_recent_messages() = Message("m3", "human", "nothing for the agent", t + 2);
  *second_join.add_recent_messages() = Message("m2", "human", "@codex second", t + 1);
  *second_join.add_recent_messages() = Message("m4", "agent-1", "@codex my own", t + 3);
  *second_join.add_recent_messages() = Message("m5", "human", "@all same millisecond", t);
  Harness h(5ms, 5ms);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot(), second_join}));
  ASSERT_TRUE(conn);
  conn->Send(Posted(first));
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->missed_offline);
  conn->Drop();
  auto again = h.room.WaitConnection();
  ASSERT_TRUE(again);
  ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", 2));
  again->Send(Posted(Message("m6", "human", "@codex third", t + 5)));
  // In the snapshot's order, before the new connection's own events.
  for (const std::string id : {"m2", "m5"}) {
    ev = h.Next();
    ASSERT_TRUE(ev) << id;
    EXPECT_EQ(ev->message_id, id);
    EXPECT_TRUE(ev->missed_offline) << id;
    EXPECT_EQ(ev->kind, AgentEvent::Kind::kMention);
  }
  // ev still holds m5, the last of the loop: "@all" reaches the agent as a mention too, with its
  // text unchanged.
  EXPECT_EQ(ev->content, "Tarvex message from human in room room-1:\n@all same millisecond");
  ExpectNextIs(h, "m6");
  // A third connection whose snapshot shows the same: nothing again.
  again->Drop();
  auto third = h.room.WaitConnection();
  ASSERT_TRUE(third);
  ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", 3));
  third->Send(Posted(Message("m7", "human", "@codex fourth", t + 6)));
  ExpectNextIs(h, "m7");
  // Everything pushed is in the inbox too, in order.
  std::vector<std::string> ids;
  for (const auto& e : h.rt->WorkInbox()->Entries()) ids.push_back(e.event.message_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m5", "m6", "m7"}));
}

// A message the room delivers again, live or in a later snapshot, is told
// once; and one from a clock far ahead hides nothing missed after it.
TEST(CatchUpTest, WhatWasToldIsNotToldAgain) {
  const std::int64_t now = NowMs();
  // If the runtime remembered only the newest creation time it had seen, this message would push
  // that mark to 2100 and hide all that follows. The missed mention below carries time 0, the
  // hardest case for such a rule.
  const v1::RoomMessage ahead = Message("ahead", "human", "for nobody, from the year 2100", 4'102'444'800'000);
  const v1::RoomMessage live = Message("live", "human", "@codex live", now);
  const v1::RoomMessage missed = Message("missed", "human", "@codex while away", 0);
  v1::RoomSnapshot later;
  for (const auto& m : {ahead, live, missed}) *later.add_recent_messages() = m;
  Harness h(5ms, 5ms);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot(), later}));
  ASSERT_TRUE(conn);
  conn->Send(Posted(ahead));
  conn->Send(Posted(live));
  conn->Send(Posted(live));  // delivered twice
  conn->Send(Posted(Message("sentinel-1", "human", "@codex", now)));
  ExpectNextIs(h, "live");
  ExpectNextIs(h, "sentinel-1");
  // i is the number of the connection. The second and third joins show the same snapshot; only the
  // second may yield the missed mention, marked missed_offline.
  for (int i = 2; i <= 3; ++i) {
    conn->Drop();
    conn = h.room.WaitConnection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", i));
    if (i == 2) {
      auto ev = h.Next();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->message_id, "missed");
      EXPECT_TRUE(ev->missed_offline);
    }
    // What was caught up, and what was live, come live again: nothing.
    conn->Send(Posted(missed));
    conn->Send(Posted(live));
    const std::string sentinel = "sentinel-" + std::to_string(i);
    conn->Send(Posted(Message(sentinel, "human", "@codex", now)));
    ExpectNextIs(h, sentinel);
  }
  std::vector<std::string> ids;
  for (const auto& e : h.rt->WorkInbox()->Entries()) ids.push_back(e.event.message_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "sentinel-1", "missed", "sentinel-2", "sentinel-3"}));
}

// A busy room's talk among others takes no place from the mentions kept:
// a mention delivered again after more messages for nobody than the run
// keeps IDs is still known.
TEST(CatchUpTest, MessagesForNobodyPushNoMentionOutOfMemory) {
  const std::int64_t now = NowMs();
  const v1::RoomMessage mention = Message("mention", "human", "@codex once", now);
  Harness h(5ms, 5ms);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot()}));
  ASSERT_TRUE(conn);
  conn->Send(Posted(mention));
  ExpectNextIs(h, "mention");
  std::vector<std::string> flood;
  // One hundred more than the number of IDs kept. If messages for nobody took places, the mention
  // would be forgotten by now, and its second delivery would be announced ahead of the sentinel.
  for (std::size_t i = 0; i < SeenMessages::kIds + 100; ++i) {
    flood.push_back(Posted(Message("talk-" + std::to_string(i), "human", "@someone else", now)).SerializeAsString());
  }
  conn->SendFramed(flood);
  conn->Send(Posted(mention));
  conn->Send(Posted(Message("sentinel", "human", "@codex", now)));
  ExpectNextIs(h, "sentinel");
}

TEST(CatchUpTest, FirstConnectionKeepsRecentMentionsForThePullOnly) {
  const std::int64_t now = NowMs();
  v1::RoomSnapshot snap;
  *snap.add_recent_messages() = Message("old", "human", "@codex two hours ago", now - 2 * 3600 * 1000);
  *snap.add_recent_messages() = Message("recent", "human", "@codex ten minutes ago", now - 600 * 1000);
  *snap.add_recent_messages() = Message("other", "human", "not for the agent", now - 60 * 1000);
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "a window of an hour" : "no window");
    Harness h(5ms, 5ms);
    // A runtime's settings are fixed once it is made, so a change means copying them and building
    // a new runtime before the connection.
    Config config = h.rt->config();
    config.earlier_window = window ? base::Duration(1h) : base::Duration::zero();
    h.Reset(config);
    auto conn = h.Connect("agent-1", snap);
    ASSERT_TRUE(conn);
    conn->Send(Posted(Message("live", "human", "@codex now", now)));
    ExpectNextIs(h, "live");  // nothing pushed before it
    auto entries = h.rt->WorkInbox()->Entries();
    // With the hour's window the inbox holds the ten-minute-old mention and the live one. The
    // two-hour-old one is outside the window, and the third is recent but not for the agent.
    // Without a window only the live one is there.
    ASSERT_EQ(entries.size(), window ? 2u : 1u);
    if (window) {
      EXPECT_EQ(entries[0].event.message_id, "recent");
      EXPECT_TRUE(entries[0].event.before_session);
    }
  }
}

TEST(CatchUpTest, TheAgentsOwnStateIsNotAnnouncedAgain) {
  v1::Task mine = MakeTask("t1", 5, v1::TASK_STATUS_COMPLETED);
  mine.set_review_status(v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED);
  v1::Task later = mine;
  later.set_version(6);  // someone else's change since
  v1::RoomSnapshot as_left, changed;
  *as_left.add_tasks() = mine;
  *changed.add_tasks() = later;
  Harness h(5ms, 5ms);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot(), as_left, changed}));
  ASSERT_TRUE(conn);
  // The agent is the actor, so version 5 counts as known to it. The second join shows that same
  // version and stays silent; the third shows version 6, and the same request for changes is then
  // news.
  conn->Send(testing::TaskChanged(mine, "agent-1"));  // the agent completed it itself
  conn->Send(Posted(Message("read", "human", "@codex", NowMs())));
  ExpectNextIs(h, "read");  // so the change was read before the drop
  conn->Drop();
  auto again = h.room.WaitConnection();
  ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", 2));
  again->Send(Posted(Message("sentinel", "human", "@codex", NowMs())));
  ExpectNextIs(h, "sentinel");
  again->Drop();
  ASSERT_TRUE(h.room.WaitConnection());
  auto ev = h.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, AgentEvent::Kind::kChangesRequested);
  EXPECT_EQ(ev->task_version, 6u);
}

// Of the three running tasks only cut-short qualifies. One belongs to another agent, and
// started-here was heard live as the agent's own change at version 2. The second reconnect shows
// the same snapshot and must announce nothing more; channel mode announces nothing at all.
TEST(CatchUpTest, InterruptedWorkIsTakenUpOnceARun) {
  v1::RoomSnapshot snap;
  *snap.add_tasks() = MakeTask("cut-short", 4, v1::TASK_STATUS_RUNNING);
  *snap.add_tasks() = MakeTask("someone-elses", 4, v1::TASK_STATUS_RUNNING, "agent-2");
  *snap.add_tasks() = MakeTask("started-here", 2, v1::TASK_STATUS_RUNNING);
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "codex mode" : "channel mode");
    Harness h(5ms, 5ms);
    Config config = h.rt->config();
    config.resume_running = resume;
    h.Reset(config);
    auto conn = h.Connect(Snapshots({v1::RoomSnapshot(), snap}));
    ASSERT_TRUE(conn);
    conn->Send(testing::TaskChanged(MakeTask("started-here", 2, v1::TASK_STATUS_RUNNING), "agent-1"));
    conn->Send(Posted(Message("read", "human", "@codex", NowMs())));
    ExpectNextIs(h, "read");
    for (int i = 0; i < 2; ++i) {
      conn->Drop();
      conn = h.room.WaitConnection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", 2 + i));
      if (resume && i == 0) {
        auto ev = h.Next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->kind, AgentEvent::Kind::kAssignedTask);
        EXPECT_EQ(ev->task_id, "cut-short");
      }
      conn->Send(Posted(Message("s" + std::to_string(i), "human", "@codex", NowMs())));
      ExpectNextIs(h, "s" + std::to_string(i));
    }
  }
}

// A task as the room holds it: its creator is who asked for the work.
v1::Task Created(const std::string& id, const std::string& creator, std::uint64_t version,
                 v1::TaskStatus status = v1::TASK_STATUS_ASSIGNED) {
  v1::Task t = MakeTask(id, version, status);
  t.set_creator_principal_id(creator);
  return t;
}

// The tasks announced, in order, until the sentinel mention `id`.
std::vector<std::string> TasksUntil(Harness& h, const std::string& id) {
  std::vector<std::string> out;
  // A mention other than the sentinel is not passed over: it adds an entry and so spoils the
  // caller's comparison. When no event comes in time, the loop ends and the test fails, but the
  // tasks collected so far are still returned.
  while (auto ev = h.Next()) {
    if (!ev->IsTask() && ev->message_id == id) return out;
    out.push_back(ev->task_id);
  }
  ADD_FAILURE() << "no " << id << " after " << out.size() << " tasks";
  return out;
}

// The old receiver's account names what it announced and what its agent
// took. What this process reads of those only after the takeover (its own
// connection a little behind the old one's) is not announced again: the
// announced is kept for the agent to pull, marked, and the taken dropped.
TEST(HandOverTest, WorkReadOnlyAfterTheTakeoverIsNotAnnouncedAgain) {
  // For a mention, the kind and the message ID are enough to give the same key as the full event
  // read from the room later.
  auto key = [](const std::string& id) {
    AgentEvent e;
    e.kind = AgentEvent::Kind::kMention;
    e.message_id = id;
    return WorkKey(e);
  };
  Harness h(5ms, 5ms);
  h.rt->Defer(1);
  auto conn = h.Connect(Snapshots({v1::RoomSnapshot()}));
  ASSERT_TRUE(conn);
  platform::Handover handover;
  handover.known = true;
  handover.holder_ended = true;
  handover.announced = {key("told")};
  handover.taken = {key("taken")};
  h.rt->TakeOver(Context::Background(), handover);
  // TakeOver returns before the switch is made. Waiting for the line makes sure the three mentions
  // are read afterwards, which is the case under test; earlier they would go through what was kept
  // while deferring.
  ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex this process now receives this identity's work\""));
  const std::int64_t now = NowMs();
  for (const char* id : {"told", "taken", "new"}) conn->Send(Posted(Message(id, "human", "@codex", now)));
  ExpectNextIs(h, "new");
  std::vector<std::string> ids;
  for (const auto& e : h.rt->WorkInbox()->Entries()) {
    ids.push_back(e.event.message_id + (e.event.maybe_handled_elsewhere ? " (elsewhere)" : ""));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"told (elsewhere)", "new"}));
}

// With an allow-list, work from a member not listed wakes the agent by no
// door: live, in a join's snapshot, after a takeover, past any count, as
// interrupted work. Where the room names no actor the task's creator
// decides; a listed member's own change wakes it.
TEST(AllowListTest, WorkFromAMemberNotListedWakesTheAgentByNoDoor) {
  enum class Door { kLive, kFirstJoin, kReconnect, kTakeOver };
  std::vector<std::pair<v1::Task, std::string>> flood;
  v1::RoomSnapshot flooded;
  for (int i = 0; i < 4201; ++i) {
    const std::string id = "flood-" + std::to_string(i);
    // Each flood task is heard live at version 1 and then shown at version 2 in the reconnect's
    // snapshot, so none can be held back merely for being unchanged. Only the allow-list keeps
    // them from the agent.
    flood.emplace_back(Created(id, "human-2", 1), "human-2");
    *flooded.add_tasks() = Created(id, "human-2", 2);
  }
  *flooded.add_tasks() = Created("ours", "human-1", 1);
  auto snapshot = [](std::vector<v1::Task> tasks) {
    v1::RoomSnapshot snap;
    for (auto& t : tasks) *snap.add_tasks() = std::move(t);
    return snap;
  };
  struct Case {
    const char* name;
    Door door;
    bool resume;
    std::vector<std::pair<v1::Task, std::string>> live;  // changes heard before the door, with their actors
    v1::RoomSnapshot at_door;                            // what the door's snapshot holds
    std::vector<std::string> want;                       // the tasks announced, in order
  } cases[] = {
      {"live changes: the actor decides",
       Door::kLive,
       false,
       {{Created("theirs", "human-2", 1), "human-2"},
        {Created("ours", "human-1", 1), "human-1"},
        {Created("theirs", "human-2", 2), "human-1"}},
       {},
       {"ours", "theirs"}},
      {"the first join: the creator decides",
       Door::kFirstJoin,
       false,
       {},
       snapshot({Created("theirs", "human-2", 1), Created("ours", "human-1", 1), Created("rooms", "", 1),
                 Created("own", "agent-1", 1)}),
       {"ours", "rooms", "own"}},
      {"a reconnect: assigned while away",
       Door::kReconnect,
       false,
       {{Created("theirs", "human-2", 1, v1::TASK_STATUS_CREATED), "human-2"}},
       snapshot({Created("theirs", "human-2", 2), Created("ours", "human-1", 1)}),
       {"ours"}},
      {"a reconnect past thousands left out", Door::kReconnect, false, flood, flooded, {"ours"}},
      {"a takeover", Door::kTakeOver, false, {}, snapshot({Created("theirs", "human-2", 1)}), {}},
      {"interrupted work",
       Door::kFirstJoin,
       true,
       {},
       snapshot({Created("theirs", "human-2", 3, v1::TASK_STATUS_RUNNING),
                 Created("ours", "human-1", 3, v1::TASK_STATUS_RUNNING)}),
       {"ours"}},
  };
  // The live case shows the actor outranking the creator: theirs is silent at version 1 from
  // human-2 but announced at version 2, changed by human-1. At the first join, a task without a
  // creator and one the agent created itself also pass, though neither is on the list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(5ms, 5ms);
    Config config = h.rt->config();
    config.allow_from = {"human-1"};
    config.resume_running = c.resume;
    h.Reset(config);
    if (c.door == Door::kTakeOver) h.rt->Defer(1);
    // In these two cases the first join must be empty, so that the live changes are heard before
    // any snapshot shows the tasks. In the others the first join itself delivers the door's
    // snapshot.
    const bool later = c.door == Door::kReconnect || c.door == Door::kLive;
    FakeRoom::Script script = Snapshots(later ? std::vector{v1::RoomSnapshot(), c.at_door} : std::vector{c.at_door});
    script.on_request = [snap = c.at_door](testing::RoomConn&, const v1::Envelope& env) -> std::optional<v1::Envelope> {
      if (env.kind() != v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST) return std::nullopt;
      return testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, snap);
    };
    auto conn = h.Connect(script);
    ASSERT_TRUE(conn);
    std::vector<std::string> announced;
    if (c.door != Door::kTakeOver) {  // until then this process announces nothing
      for (const auto& [task, actor] : c.live) conn->Send(testing::TaskChanged(task, actor));
      // The sentinels come from the listed member; from anyone else they would be left out
      // themselves and never end the wait.
      conn->Send(Posted(Message("read", "human-1", "@codex", NowMs())));
      announced = TasksUntil(h, "read");
    }
    if (c.door == Door::kReconnect) {
      conn->Drop();
      conn = h.room.WaitConnection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(h.log.WaitFor("msg=\"Tarvex connected\"", 2));
    }
    if (c.door == Door::kTakeOver) h.rt->TakeOver(Context::Background(), platform::Handover{});
    conn->Send(Posted(Message("after", "human-1", "@codex", NowMs())));
    for (auto& id : TasksUntil(h, "after")) announced.push_back(id);
    EXPECT_EQ(announced, c.want);
    std::vector<std::string> kept;
    for (const auto& entry : h.rt->WorkInbox()->Entries()) {
      if (entry.event.IsTask()) kept.push_back(entry.event.task_id);
    }
    // Work left out is not in the inbox either, so the agent does not come upon it when it pulls.
    EXPECT_EQ(kept, c.want);
    const std::string log = h.log.Text();
    std::size_t told = 0;
    for (auto at = log.find("sender_id=human-2"); at != std::string::npos; at = log.find("sender_id=human-2", at + 1)) {
      ++told;
    }
    // The sender is named once in each case, even when thousands of its tasks were left out both
    // live and in the snapshot.
    EXPECT_EQ(told, 1u) << log;
  }
}

}  // namespace
}  // namespace tarvex::localbridge
