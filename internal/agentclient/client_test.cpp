/*
 * Drives a real Client against a FakeRoom that plays the server, checking what goes out on the
 * wire and what comes back through results, the task cache, the event queue and the log. The
 * connection tests play the server by hand or let Serve script the hello and the join; the later
 * ones start from Joined, a client already in the room. The client's waiting calls block their
 * caller, so where an answer must be made by hand, one side runs on a second thread. Handling on
 * the client's side is asynchronous, so tests call Sync before they look at the cache or the queue
 * for what the server has just sent.
 */
#include "internal/agentclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/testing/fake_room.h"
#include "internal/testing/log_capture.h"

namespace tarvex::agentclient {

using base::Context;
using formats::Logger;
namespace {

using namespace std::chrono_literals;
using testing::FakeRoom;
using testing::LogCapture;
using testing::RoomConn;

// Leaves client_version empty and both timeouts zero, so the client's defaults apply: "dev", 45 s
// for setup and 60 s for a reply. Tests that must run into a limit set a shorter one themselves.
Config ConfigFor(const FakeRoom& room) {
  return Config{.server_url = room.URL(),
                .room_id = "room-1",
                .display_name = "Codex",
                .join_token = "join-secret",
                .instance_id = "codex-mac"};
}

// The goal follows from the id ("t1" gives "goal t1"), which lets a test recognise an untouched
// copy. The version is what the cache tests compare.
v1::Task MakeTask(const std::string& id, std::uint64_t version, std::int64_t created = 0) {
  v1::Task t;
  t.set_task_id(id);
  t.set_room_id("room-1");
  t.set_goal("goal " + id);
  t.set_version(version);
  t.set_created_at_unix_ms(created);
  return t;
}

// A null `task` leaves the event's task field unset, which is how a test gets the answer that
// carries no task.
v1::Envelope TaskReply(const v1::Envelope& req, const v1::Task* task) {
  v1::TaskEvent ev;
  if (task) *ev.mutable_task() = *task;
  return testing::ReplyTo(req, v1::ENVELOPE_KIND_TASK_EVENT, ev);
}

// A room served by the fake server's script, and one connected client.
struct Joined {
  // Members are destroyed in reverse order, so the server handle and the client go before the log
  // and the room they work with. Keep the room first.
  FakeRoom room;
  LogCapture log;
  std::shared_ptr<Client> client;
  std::shared_ptr<RoomConn> server;

  // `request_timeout` zero keeps the client's own limit.
  explicit Joined(v1::RoomSnapshot snap = {}, std::chrono::milliseconds request_timeout = 0ms) {
    // The room answers the hello as principal "agent-1" and the join with `snap`. Later checks
    // rely on that name, such as the default assignee in RoomOperationsOnTheWire.
    room.Serve({"agent-1", [snap] { return snap; }, nullptr});
    Config config = ConfigFor(room);
    if (request_timeout > 0ms) config.request_timeout = request_timeout;
    auto c = Client::Connect(Context::Background(), log.logger(), config);
    EXPECT_TRUE(c) << c.error().message();
    client = *c;
    server = room.WaitConnection();
    // NextOfKind passes over the hello and takes the join request, so whatever a test reads next
    // was sent by its own calls.
    server->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST);
  }
  // Waits until the read loop has handled everything sent before: a request
  // answered in order proves it.
  void Sync() {
    // Snapshot blocks until its reply arrives, so the answer has to come from another thread. The
    // empty snapshot sent back does not clear the task cache: tests still find their tasks after
    // Sync. It does consume a snapshot request, so no other one may be outstanding.
    std::thread answer([&] {
      auto req = server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST);
      ASSERT_TRUE(req);
      server->Send(testing::ReplyTo(*req, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot()));
    });
    EXPECT_TRUE(client->Snapshot(Context::Background()));
    answer.join();
  }
};

TEST(ConnectTest, HelloAndJoinCarryTheSettings) {
  FakeRoom room;
  room.Serve({"agent-7", nullptr, nullptr});
  auto client = Client::Connect(Context::Background(), nullptr, ConfigFor(room));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->PrincipalID(), "agent-7");
  auto server = room.WaitConnection();
  auto hello = server->Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind(), v1::ENVELOPE_KIND_HELLO_REQUEST);
  // The hello belongs to no room yet; the room is first named by the join request, both in its
  // envelope and in its payload.
  EXPECT_EQ(hello->room_id(), "");
  v1::HelloRequest h;
  ASSERT_TRUE(protocol::DecodePayload(&*hello, &h));
  EXPECT_EQ(h.subject_type(), v1::SUBJECT_TYPE_AGENT);
  EXPECT_EQ(h.display_name(), "Codex");
  EXPECT_EQ(h.client_version(), "dev");
  EXPECT_EQ(h.join_token(), "join-secret");
  EXPECT_EQ(h.instance_id(), "codex-mac");
  // Compares the whole list, so the order of the capabilities counts as well as their presence.
  EXPECT_EQ(std::vector<std::string>(h.capabilities().begin(), h.capabilities().end()),
            (std::vector<std::string>{"task.plan", "task.coordinate", "action.request"}));
  EXPECT_EQ(h.resume_from_sequence(), 0u);
  auto join = server->Next();
  ASSERT_TRUE(join);
  EXPECT_EQ(join->kind(), v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST);
  EXPECT_EQ(join->room_id(), "room-1");
  v1::JoinRoomRequest j;
  ASSERT_TRUE(protocol::DecodePayload(&*join, &j));
  EXPECT_EQ(j.room_id(), "room-1");
  EXPECT_TRUE((*client)->Close());
  // Closing a client that is already closed succeeds too.
  EXPECT_TRUE((*client)->Close());
}

TEST(ConnectTest, SettingsAreCheckedBeforeDialling) {
  FakeRoom room;
  // Empties one required setting per round: 0 is the server URL, 1 the room ID, 2 the display
  // name. The message is the same for all three.
  for (int field = 0; field < 3; ++field) {
    Config c = ConfigFor(room);
    (field == 0 ? c.server_url : field == 1 ? c.room_id : c.display_name) = "";
    auto r = Client::Connect(Context::Background(), nullptr, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "server URL, room ID, and display name are required");
  }
  // No connection was accepted in the three rounds, so the check came before any dialling.
  EXPECT_EQ(room.Accepted(), 0);
  Config blank = ConfigFor(room);
  // Only an empty name is refused; two spaces pass the check. This attempt therefore does reach
  // the server, which is why the room is told to serve only now.
  blank.display_name = "  ";
  room.Serve({});
  EXPECT_TRUE(Client::Connect(Context::Background(), nullptr, blank));
}

TEST(ConnectTest, DialFailureIsWrapped) {
  FakeRoom room;
  // The address is taken while the room still runs and put into the config after Stop, so the
  // client dials a real port on which nobody listens any more.
  std::string url = room.URL();
  room.Stop();
  Config c = ConfigFor(room);
  c.server_url = url;
  auto r = Client::Connect(Context::Background(), nullptr, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect: Connection refused");
  // The message is the client's own wording; the cause keeps the underlying error reachable for
  // callers that inspect it.
  ASSERT_NE(r.error().cause(), nullptr);
}

TEST(ConnectTest, FailureRowsCloseTheConnection) {
  auto principal = [] { return testing::HelloReply("agent-1"); };
  struct Case {
    std::string name;
    std::function<void(RoomConn&)> server;
    std::string want;
  } cases[] = {
      {"event before hello reply", [](RoomConn& s) { s.Send(testing::MessagePosted("x", "hi")); },
       "unexpected handshake response ENVELOPE_KIND_ROOM_EVENT"},
      {"no principal",
       [](RoomConn& s) { s.Send(testing::MakeEnvelope(v1::ENVELOPE_KIND_HELLO_RESPONSE, v1::HelloResponse())); },
       "server returned no principal"},
      {"hello refused", [](RoomConn& s) { s.Send(testing::ErrorReply(*s.Next(), "unauthorized", "bad token")); },
       "unauthorized: bad token"},
      {"empty error", [](RoomConn& s) { s.Send(testing::ErrorReply(*s.Next(), "", "")); }, ": "},
      {"ping during join",
       [&](RoomConn& s) {
         // A good hello answer comes first, so the client moves on to the join and the ping is
         // judged there. Without it the row would fail as an unexpected handshake response
         // instead.
         s.Send(principal());
         s.Send(testing::MakeEnvelope(v1::ENVELOPE_KIND_PING, v1::ErrorResponse()));
       },
       "unexpected join response ENVELOPE_KIND_PING"},
      {"join refused",
       [&](RoomConn& s) {
         s.Send(principal());
         s.NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST);
         // Replying to an empty envelope names no request, yet it fails the attempt: during the
         // join an error needs no correlation. Once joined, such an error fails nothing, as
         // RepliesAreCorrelated shows.
         s.Send(testing::ErrorReply(v1::Envelope(), "forbidden", "not a member"));
       },
       "forbidden: not a member"},
      {"bad snapshot",
       [&](RoomConn& s) {
         s.Send(principal());
         auto bad = testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot());
         // The envelope itself stays well formed and only its payload cannot be parsed, so the
         // error comes from decoding the snapshot and names its kind.
         bad.set_payload("\xff");
         s.Send(bad);
       },
       "unmarshal ENVELOPE_KIND_ROOM_SNAPSHOT payload: proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    FakeRoom room;
    // Connect waits for the outcome, so it runs on another thread while this one plays the server.
    // Serve is not called here: the row's function sends the answers.
    auto pending = std::async(std::launch::async,
                              [&] { return Client::Connect(Context::Background(), nullptr, ConfigFor(room)); });
    auto server = room.WaitConnection();
    ASSERT_NE(server, nullptr);
    c.server(*server);
    auto r = pending.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A failed attempt must not leave its socket open; the server has to see the connection end.
    EXPECT_TRUE(server->WaitClosed()) << c.name;
  }
}

TEST(ConnectTest, EventsBeforeSnapshotAreSkippedAndSnapshotFillsCaches) {
  FakeRoom room;
  auto pending =
      std::async(std::launch::async, [&] { return Client::Connect(Context::Background(), nullptr, ConfigFor(room)); });
  auto server = room.WaitConnection();
  server->Send(testing::HelloReply("agent-1"));
  server->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST);
  // Both events arrive after the hello but before the snapshot. If they were handled as usual,
  // "early" would be in the cache and the queue would not be empty.
  server->Send(testing::TaskChanged(MakeTask("early", 9), "x"));
  server->Send(testing::MessagePosted("x", "early"));
  v1::RoomSnapshot snap;
  snap.set_room_id("room-1");
  *snap.add_tasks() = MakeTask("t1", 1);
  *snap.add_tasks() = MakeTask("t1", 2);  // the later one stays
  server->Send(testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_SNAPSHOT, snap));
  auto client = pending.get();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->GetTask("t1")->version(), 2u);
  EXPECT_FALSE((*client)->GetTask("early"));
  EXPECT_EQ((*client)->Events()->Size(), 0u);
}

TEST(ConnectTest, AnAttemptWithoutAnswerEnds) {
  // A server that accepts the upgrade and then falls silent, after the hello
  // or after the join: the caller's cancellation or the attempt's own limit
  // ends the attempt, and the connection is closed.
  struct Case {
    const char* name;
    bool answer_hello;
    bool cancel;  // else the setup limit runs out
  } cases[] = {
      {"cancelled during the hello", false, true},
      {"silent after the hello", false, false},
      {"silent after the join", true, false},
  };
  for (const auto& c : cases) {
    FakeRoom room;
    Config config = ConfigFor(room);
    // With one hour of setup time only the cancellation can end the attempt; with 200 ms only the
    // limit can. Each row therefore proves one cause.
    config.setup_timeout = c.cancel ? 1h : 200ms;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The init capture gives the lambda its own copy of `ctx`, a structured binding, which not
    // every compiler lets a plain [&] capture.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return Client::Connect(ctx, nullptr, config); });
    auto server = room.WaitConnection();
    auto hello = server->NextOfKind(v1::ENVELOPE_KIND_HELLO_REQUEST);
    ASSERT_TRUE(hello) << c.name;
    if (c.answer_hello) {
      auto reply = testing::HelloReply("agent-1");
      reply.set_correlation_id(hello->message_id());
      server->Send(reply);
      ASSERT_TRUE(server->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST)) << c.name;
    }
    if (c.cancel) cancel.Cancel();
    // Five seconds is well above the 200 ms limit and well below both the hour and the default 45
    // s, so being ready in time shows that the intended cause ended the attempt.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << c.name;
    auto r = pending.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.cancel ? base::Canceled() : base::DeadlineExceeded()))
        << c.name << ": " << r.error().message();
    EXPECT_TRUE(server->WaitClosed()) << c.name;
  }
}

TEST(ClientTest, CopiesAreIndependent) {
  v1::RoomSnapshot snap;
  *snap.add_tasks() = MakeTask("t1", 1);
  Joined j(snap);
  auto a = j.client->TakeInitialSnapshot();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tasks(0).goal(), "goal t1");
  EXPECT_FALSE(j.client->TakeInitialSnapshot());  // handed over once
  auto t = j.client->GetTask("t1");
  // Changes only the caller's copy; the next GetTask must still return version 1.
  t->set_version(99);
  EXPECT_EQ(j.client->GetTask("t1")->version(), 1u);
  auto list = j.client->ListTasks();
  ASSERT_EQ(list.size(), 1u);
  list[0].set_goal("x");
  EXPECT_EQ(j.client->ListTasks()[0].goal(), "goal t1");
  EXPECT_FALSE(j.client->GetTask("nope"));
}

TEST(ClientTest, RepliesAreCorrelated) {
  Joined j;
  v1::Task first = MakeTask("t1", 3), second = MakeTask("t1", 4);
  // UpdateTask blocks this thread until its reply comes, so the server's part runs beside it. It
  // is joined before the result is checked, so all three messages have been sent by then.
  std::thread server([&] {
    auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->room_id(), "room-1");
    // An uncorrelated error fails nothing; a correlated room event goes to the
    // request only... here two replies: the first wins.
    j.server->Send(testing::ErrorReply(v1::Envelope(), "noise", "ignored"));
    j.server->Send(TaskReply(*req, &first));
    j.server->Send(TaskReply(*req, &second));
  });
  v1::TaskCommand cmd;
  cmd.set_type(v1::TASK_COMMAND_TYPE_START);
  cmd.set_task_id("t1");
  auto task = j.client->UpdateTask(Context::Background(), cmd);
  server.join();
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ((*task)->version(), 3u);
  // UpdateTask returns on the first reply, when the second may still be on its way. Without Sync
  // the cache check could pass before the second was handled.
  j.Sync();
  EXPECT_EQ(j.client->GetTask("t1")->version(), 3u);  // the second reply was dropped
  EXPECT_EQ(j.client->Events()->Size(), 0u);
}

// The room sends the events of later changes as they happen, so a reply
// can come after one of them: the local copy keeps the newer state.
TEST(ClientTest, AReplyOlderThanAnEventDoesNotWinInTheCache) {
  Joined j;
  v1::Task replied = MakeTask("t1", 3), later = MakeTask("t1", 4);
  later.set_goal("changed since");
  std::thread server([&] {
    auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
    ASSERT_TRUE(req);
    // The event with version 4 goes out before the reply with version 3, so the reply is the last
    // to be handled. A cache that simply kept the latest arrival would end at 3.
    j.server->Send(testing::TaskChanged(later, "human"));
    j.server->Send(TaskReply(*req, &replied));
  });
  v1::TaskCommand cmd;
  cmd.set_type(v1::TASK_COMMAND_TYPE_COMPLETE);
  cmd.set_task_id("t1");
  auto task = j.client->UpdateTask(Context::Background(), cmd);
  server.join();
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ((*task)->version(), 3u);  // the reply itself is what the room answered
  j.Sync();
  EXPECT_EQ(j.client->GetTask("t1")->version(), 4u);
  EXPECT_EQ(j.client->GetTask("t1")->goal(), "changed since");
}

TEST(ClientTest, CorrelatedRoomEventGoesToTheRequestOnly) {
  Joined j;
  std::thread server([&] {
    auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST);
    auto ev = testing::TaskChanged(MakeTask("t9", 1), "x");
    // The correlation ID alone decides where the envelope goes. Its kind is still that of a room
    // event, yet it ends the snapshot request and never reaches the event queue.
    ev.set_correlation_id(req->message_id());
    ev.set_payload("");  // decodes as an empty snapshot
    j.server->Send(ev);
  });
  auto snap = j.client->Snapshot(Context::Background());
  server.join();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(j.client->GetTask("t9"));
  EXPECT_EQ(j.client->Events()->Size(), 0u);
}

TEST(ClientTest, ARequestOutOfTimeLeavesTheConnectionWorking) {
  // The caller's deadline passes, or the client's own limit for a reply: the
  // request fails; its late reply is ignored, a room event that names it is
  // handled as any other, and the next request goes out and is answered.
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline, request_timeout;
  } cases[] = {
      {"the caller's deadline", 50ms, 0ms},
      {"the client's limit", 1h, 100ms},
  };
  for (const auto& c : cases) {
    // In the first row the 50 ms deadline ends the wait, since 0 ms keeps the client's 60 s; in
    // the second the 100 ms limit ends it long before the hour is up. Both give the same error.
    Joined j({}, c.request_timeout);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.deadline);
    v1::TaskCommand cmd;
    cmd.set_type(v1::TASK_COMMAND_TYPE_START);
    cmd.set_task_id("t1");
    auto r = j.client->UpdateTask(ctx, cmd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "context deadline exceeded") << c.name;
    // The request did go out although nobody waits for it any more, so the server has a message ID
    // to answer.
    auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
    ASSERT_TRUE(req) << c.name;
    v1::Task late = MakeTask("late", 1);
    j.server->Send(TaskReply(*req, &late));
    auto ev = testing::TaskChanged(MakeTask("evt", 2), "x");
    // Uses the ID of the request that has already ended. As nothing waits for it, the event takes
    // the normal path into the cache and the queue, whereas the late task reply enters neither.
    ev.set_correlation_id(req->message_id());
    j.server->Send(ev);
    j.Sync();
    EXPECT_FALSE(j.client->GetTask("late")) << c.name;
    EXPECT_TRUE(j.client->GetTask("evt")) << c.name;
    EXPECT_EQ(j.client->Events()->Size(), 1u) << c.name;
  }
}

TEST(ClientTest, StartHandsOverWaitingEventsThenEachAsItComes) {
  Joined j;
  j.server->Send(testing::MessagePosted("human", "before start 1"));
  j.server->Send(testing::MessagePosted("human", "before start 2"));
  j.Sync();
  EXPECT_EQ(j.client->Events()->Size(), 2u);
  base::Queue<std::string> seen(16);  // filled on the connection's thread
  // The sink runs on the connection's thread and holds `seen` by reference. `seen` is declared
  // after `j` and so destroyed before it, which means the client must be closed before the test
  // ends; the Close below does that.
  j.client->Start([&](const v1::RoomEvent& event) { seen.TryPush(event.message().text()); });
  j.server->Send(testing::MessagePosted("human", "after start"));
  std::vector<std::string> texts;
  while (texts.size() < 3 && base::WaitUntil(seen, base::After(10s))) texts.push_back(*seen.TryPop());
  EXPECT_EQ(texts, (std::vector<std::string>{"before start 1", "before start 2", "after start"}));
  EXPECT_EQ(j.client->Events()->Size(), 0u);
  // Nothing reaches the sink once Close has returned.
  ASSERT_TRUE(j.client->Close());
  j.server->Send(testing::MessagePosted("human", "after close"));
  EXPECT_TRUE(j.server->WaitClosed());
  // The three expected texts were already popped, so anything left here would have come in after
  // them.
  EXPECT_EQ(seen.Size(), 0u);
  EXPECT_TRUE(j.client->Ended().Ready());
}

TEST(ClientTest, FullEventQueueDropsWithWarningAfterCaching) {
  // Full by count, or by bytes: the event that does not fit is dropped with
  // a warning, but its task is cached all the same (unless the task is too
  // large for the cache's own budget, as the ones that fill the queue by
  // bytes are).
  struct Case {
    const char* name;
    std::uint64_t events;
    std::size_t goal_bytes;  // 0: a short goal
    std::size_t queued;
    bool last_cached;
  } cases[] = {
      {"by count", Client::kEventCapacity + 1, 0, Client::kEventCapacity, true},
      {"by bytes", 3, Client::kEventBytes / 3 + 1, 2, false},
  };
  for (const auto& c : cases) {
    Joined j;
    for (std::uint64_t i = 1; i <= c.events; ++i) {
      // By count, 257 events meet 256 places: event 257 is dropped, but t257 is cached. By bytes,
      // each goal has 16777216 / 3 + 1 = 5592406 bytes: two make 11184812 and fit, while three
      // make 16777218 and do not. The cache's 8388608 bytes have room for only one such task, so
      // t1 takes it and t3 is left out.
      v1::Task task = MakeTask("t" + std::to_string(i), i);
      if (c.goal_bytes > 0) task.set_goal(std::string(c.goal_bytes, 'x'));
      // The index is also the event's sequence number, which the warning repeats: 257 in the first
      // row, 3 in the second. That ties the warning to the dropped event.
      j.server->Send(testing::TaskChanged(task, "x", i));
    }
    j.Sync();
    EXPECT_EQ(j.client->Events()->Size(), c.queued) << c.name;
    EXPECT_EQ(j.client->GetTask("t" + std::to_string(c.events)).has_value(), c.last_cached) << c.name;
    const std::string warning =
        "level=WARN msg=\"agent event queue is full\" room_id=room-1 sequence=" + std::to_string(c.events) + "\n";
    EXPECT_NE(j.log.Text().find(warning), std::string::npos) << c.name << "\n" << j.log.Text();
  }
}

TEST(ClientTest, UndecodableRoomEventWarnsAndTheLoopGoesOn) {
  Joined j;
  auto bad = testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_EVENT, v1::RoomEvent());
  bad.set_payload("\xff");
  j.server->Send(bad);
  j.server->Send(testing::MessagePosted("human", "hello"));
  j.Sync();
  // Only the good message is queued; the undecodable event left nothing but its warning.
  EXPECT_EQ(j.client->Events()->Size(), 1u);
  EXPECT_NE(j.log.Text().find("msg=\"invalid room event\" error=\"unmarshal ENVELOPE_KIND_ROOM_EVENT payload: "),
            std::string::npos);
}

TEST(ClientTest, BadFrameEndsTheLoopAndFailsWaitingRequests) {
  Joined j;
  j.server->Send(testing::MessagePosted("human", "queued before the end"));
  std::thread server([&] {
    j.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST);
    // Passing false sends a text frame, which the client does not accept. The request is already
    // waiting at this point, so it ends with that reason.
    j.server->SendRaw("text frame", false);
  });
  auto snap = j.client->Snapshot(Context::Background());
  server.join();
  ASSERT_FALSE(snap);
  // The request was cut off by the end of its connection, and says so.
  EXPECT_EQ(snap.error().message(),
            "Tarvex connection lost; the request may not have reached the room: only binary protobuf messages are "
            "accepted");
  // The consumer still gets what was queued, then the end.
  bool closed = false;
  // The end closes the queue without emptying it: the first pop still yields the event, and only
  // the second finds nothing and reports the queue as closed.
  EXPECT_TRUE(j.client->Events()->TryPop(&closed));
  EXPECT_FALSE(j.client->Events()->TryPop(&closed));
  EXPECT_TRUE(closed);
  // Posting only sends, so it still succeeds; requests fail with the cause.
  EXPECT_TRUE(j.client->PostMessage(Context::Background(), "still writable"));
  auto again = j.client->Snapshot(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("only binary protobuf messages are accepted"), std::string::npos);
  // rfind with position 0 tests for a prefix. It stops after "the request ", so the wording that
  // follows is left open for a request made after the connection had ended.
  EXPECT_EQ(again.error().message().rfind("Tarvex connection lost; the request ", 0), 0u) << again.error().message();
}

TEST(ClientTest, ARequestCutOffByALostConnectionSaysSo) {
  Joined j;
  auto pending = std::async(std::launch::async, [&] { return j.client->Snapshot(Context::Background()); });
  // Waits until the request has arrived, so the drop hits one that is out and unanswered rather
  // than one not yet sent.
  ASSERT_TRUE(j.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST));
  j.server->Drop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Tarvex connection lost; the request may not have reached the room: ", 0), 0u)
      << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);  // the transport's own words, wrapped
  // A request the caller cancels still ends as a cancellation.
  Joined k;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return k.client->Snapshot(ctx); });
  ASSERT_TRUE(k.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST));
  cancel.Cancel();
  auto c = waiting.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST(ClientTest, CloseWhileARequestWaits) {
  Joined j;
  auto pending = std::async(std::launch::async, [&] { return j.client->Snapshot(Context::Background()); });
  ASSERT_TRUE(j.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST));
  // Called from a different thread than the one blocked in Snapshot. Close itself succeeds, and
  // the waiting request ends with an error instead of running to its timeout.
  EXPECT_TRUE(j.client->Close());
  auto r = pending.get();
  EXPECT_FALSE(r);
  bool closed = false;
  j.client->Events()->TryPop(&closed);
  EXPECT_TRUE(closed);
}

TEST(ClientTest, RoomOperationsOnTheWire) {
  Joined j;
  // Posting waits for no reply, so this needs no server thread; the message is read afterwards.
  // The text must arrive unchanged, with its outer spaces and angle brackets.
  ASSERT_TRUE(j.client->PostMessage(Context::Background(), " hi <there> "));
  auto post = j.server->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->room_id(), "room-1");
  v1::RoomMessage m;
  ASSERT_TRUE(protocol::DecodePayload(&*post, &m));
  EXPECT_EQ(m.text(), " hi <there> ");
  EXPECT_EQ(m.room_id(), "room-1");
  EXPECT_TRUE(m.message_id().empty());

  for (std::string assignee : {"", "agent-2"}) {
    v1::Task created = MakeTask("new", 1);
    std::thread server([&] {
      auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
      v1::TaskCommand cmd;
      ASSERT_TRUE(protocol::DecodePayload(&*req, &cmd));
      EXPECT_EQ(cmd.type(), v1::TASK_COMMAND_TYPE_CREATE);
      // An empty assignee is replaced by the client's own principal, "agent-1" from Joined;
      // "agent-2" goes out as given. It travels inside the task, and the command's own assignee
      // field stays empty.
      EXPECT_EQ(cmd.task().assignee_agent_id(), assignee.empty() ? "agent-1" : assignee);
      EXPECT_EQ(cmd.task().room_id(), "room-1");
      EXPECT_EQ(cmd.task().parent_task_id(), "parent");
      EXPECT_EQ(cmd.task().input_json(), "{\"a\":1}");
      EXPECT_EQ(cmd.task().reviewer_agent_ids_size(), 2);
      EXPECT_EQ(cmd.task().reviewer_agent_ids(1), "r1");  // duplicates go out as they come
      EXPECT_EQ(cmd.task().collaborator_agent_ids_size(), 0);
      EXPECT_TRUE(cmd.assignee_agent_id().empty());
      // The client sends no ID for a new task; it learns the ID, here "new", from the reply.
      EXPECT_TRUE(cmd.task().task_id().empty());
      j.server->Send(TaskReply(*req, &created));
    });
    auto task = j.client->CreateTask(Context::Background(), {.parent_task_id = "parent",
                                                             .goal = "goal",
                                                             .assignee_agent_id = assignee,
                                                             .input_json = "{\"a\":1}",
                                                             .reviewer_agent_ids = {"r1", "r1"}});
    server.join();
    ASSERT_TRUE(task);
    EXPECT_EQ((*task)->task_id(), "new");
  }

  // An error reply stores nothing; a reply without a task gives no task.
  std::thread server([&] {
    auto req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
    j.server->Send(testing::ErrorReply(*req, "conflict", "version mismatch"));
    req = j.server->NextOfKind(v1::ENVELOPE_KIND_TASK_COMMAND);
    j.server->Send(TaskReply(*req, nullptr));
  });
  v1::TaskCommand cmd;
  cmd.set_task_id("other");
  auto failed = j.client->UpdateTask(Context::Background(), cmd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "conflict: version mismatch");
  auto none = j.client->UpdateTask(Context::Background(), cmd);
  server.join();
  // The result has two levels: the request succeeded, but the optional inside it is empty because
  // the answer carried no task.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Both creations were answered with the same ID, "new", so they share one entry. The refused
  // update and the answer without a task added none.
  EXPECT_EQ(j.client->ListTasks().size(), 1u);
}

}  // namespace
}  // namespace tarvex::agentclient
