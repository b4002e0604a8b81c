// Codex mode: event handling against a room that keeps real task state, and
// the mode as a process.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "cmd/tarvex-local/app.h"
#include "internal/testing/child.h"
#include "internal/testing/fake_codex.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/os.h"
#include "internal/testing/room_model.h"

namespace tarvex::app {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;
using base::Context;

// A fake room whose task commands and posts change a RoomModel, with every
// change broadcast as a room event, as a room server does.
struct ModelRoom {
  testing::FakeRoom room;
  testing::RoomModel model{"room-1"};
  std::atomic<bool> dropTaskOnComplete{false};

  explicit ModelRoom(const std::string& principal = "agent-1") {
    room.Serve({principal, [this] { return model.Snapshot(); },
                [this, principal](testing::RoomConn&, const v1::Envelope& env) -> std::optional<v1::Envelope> {
                  if (env.kind() == v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST) {
                    return testing::ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, model.Snapshot());
                  }
                  if (env.kind() == v1::ENVELOPE_KIND_ROOM_MESSAGE) {
                    v1::RoomMessage m;
                    m.ParseFromString(env.payload());
                    Broadcast(model.MessageEvent(model.Post(principal, m.text())));
                    return std::nullopt;
                  }
                  if (env.kind() != v1::ENVELOPE_KIND_TASK_COMMAND) return std::nullopt;
                  v1::TaskCommand cmd;
                  cmd.ParseFromString(env.payload());
                  auto change = model.Apply(principal, cmd);
                  if (!change) {
                    std::string msg = change.error().message();
                    auto colon = msg.find(": ");
                    return testing::ErrorReply(env, msg.substr(0, colon), msg.substr(colon + 2));
                  }
                  v1::TaskEvent reply = *change;
                  if (dropTaskOnComplete && cmd.type() == v1::TASK_COMMAND_TYPE_COMPLETE) reply.clear_task();
                  auto answer = testing::ReplyTo(env, v1::ENVELOPE_KIND_TASK_EVENT, reply);
                  Broadcast(model.TaskChangedEvent(*change));
                  return answer;
                }});
  }
  void Broadcast(const v1::RoomEvent& ev) { room.Broadcast(testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_EVENT, ev)); }
  // A human creates a task for an agent; every member hears of it.
  std::string CreateTask(const std::string& assignee, std::vector<std::string> reviewers = {}) {
    v1::TaskCommand cmd;
    cmd.set_type(v1::TASK_COMMAND_TYPE_CREATE);
    cmd.mutable_task()->set_goal("Fix the flaky test");
    cmd.mutable_task()->set_assignee_agent_id(assignee);
    for (auto& r : reviewers) cmd.mutable_task()->add_reviewer_agent_ids(r);
    auto change = model.Apply("human-1", cmd);
    Broadcast(model.TaskChangedEvent(*change));
    return change->task().task_id();
  }
  void HumanCommand(v1::TaskCommandType type, const std::string& taskID) {
    v1::TaskCommand cmd;
    cmd.set_type(type);
    cmd.set_task_id(taskID);
    Broadcast(model.TaskChangedEvent(*model.Apply("human-1", cmd)));
  }
};

// What the agent sent to the room, in order: command type names and posts.
std::vector<std::string> Trace(testing::RoomConn& conn, std::size_t from) {
  std::vector<std::string> out;
  auto all = conn.Received();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& env = all[i];
    if (env.kind() == v1::ENVELOPE_KIND_TASK_COMMAND) {
      v1::TaskCommand cmd;
      cmd.ParseFromString(env.payload());
      out.push_back(protocol::CommandTypeName(cmd.type()));
    } else if (env.kind() == v1::ENVELOPE_KIND_ROOM_MESSAGE) {
      v1::RoomMessage m;
      m.ParseFromString(env.payload());
      out.push_back("post: " + m.text());
    }
  }
  return out;
}

struct CodexEventTest : ::testing::Test {
  ModelRoom room;
  testing::LogCapture log;
  testing::FakeCodex codex;
  codexrunner::Runner runner{codex.path(), "", 5s, 0, true};
  std::shared_ptr<localbridge::Runtime> rt;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::thread supervisor;
  std::shared_ptr<testing::RoomConn> conn;

  void SetUp() override {
    rt = localbridge::Runtime::New({room.room.URL(), "room-1", "Codex", "t", "i", 10ms, 10ms}, log.logger());
    std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
    supervisor = std::thread([this] { rt->Run(ctx); });
    conn = room.room.WaitConnection();
    ASSERT_TRUE(log.WaitFor("Tarvex connected"));
  }
  void TearDown() override {
    cancel();
    supervisor.join();
  }
  localbridge::ChannelEvent NextEvent() {
    auto q = rt->Events();
    EXPECT_EQ(base::Select({q.get()}, base::Clock::now() + 5s), 0);
    auto ev = q->TryPop();
    return ev ? *ev : localbridge::ChannelEvent{};
  }
  // Handles the next channel event; returns what the agent sent meanwhile.
  std::vector<std::string> Handle(const localbridge::ChannelEvent& event, Status* result = nullptr) {
    std::size_t before = conn->Received().size();
    Status st = HandleCodexEvent(ctx, *rt, runner, event, *log.logger());
    if (result) *result = st;
    EXPECT_TRUE(rt->Snapshot(ctx));  // everything sent before it has arrived once it is answered
    auto trace = Trace(*conn, before);
    return trace;
  }
};

TEST_F(CodexEventTest, AssignedTaskIsStartedWorkedCompletedAndSentForReview) {
  codex.SetAnswer("Done <ok> & tests pass\n");
  std::string id = room.CreateTask("agent-1", {"agent-2"});
  auto event = NextEvent();
  ASSERT_EQ(event.Meta["event_type"], "assigned_task");
  Status st;
  EXPECT_EQ(Handle(event, &st), (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "post: Done <ok> & tests pass",
                                                          "TASK_COMMAND_TYPE_COMPLETE",
                                                          "TASK_COMMAND_TYPE_REQUEST_REVIEW"}));
  EXPECT_TRUE(st);
  auto task = room.model.Task(id);
  EXPECT_EQ(task->status(), v1::TASK_STATUS_COMPLETED);
  EXPECT_EQ(task->result_json(), "{\"summary\":\"Done \\u003cok\\u003e \\u0026 tests pass\"}");
  EXPECT_EQ(std::vector<std::string>(task->evidence().begin(), task->evidence().end()),
            (std::vector<std::string>{"Codex runner completed successfully"}));
  EXPECT_EQ(task->review_status(), v1::TASK_REVIEW_STATUS_REQUESTED);
  EXPECT_EQ(task->review_summary(), "Done <ok> & tests pass");
  EXPECT_NE(codex.Stdin().find("Task: " + id), std::string::npos);
}

TEST_F(CodexEventTest, TaskWithoutReviewersIsOnlyCompleted) {
  codex.SetAnswer("ok");
  room.CreateTask("agent-1");
  EXPECT_EQ(Handle(NextEvent()),
            (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "post: ok", "TASK_COMMAND_TYPE_COMPLETE"}));
}

TEST_F(CodexEventTest, UnknownTaskAndMentionsOnlyPost) {
  codex.SetAnswer("answer");
  localbridge::ChannelEvent ghost{"Task: ghost", {{"event_type", "assigned_task"}, {"task_id", "ghost"}}};
  EXPECT_EQ(Handle(ghost), (std::vector<std::string>{"post: answer"}));
  room.Broadcast(room.model.MessageEvent(room.model.Post("human-1", "@codex status?")));
  auto mention = NextEvent();
  ASSERT_EQ(mention.Meta["event_type"], "mention");
  EXPECT_EQ(Handle(mention), (std::vector<std::string>{"post: answer"}));
  EXPECT_NE(codex.Stdin().find("Respond to this Room message or request."), std::string::npos);
}

TEST_F(CodexEventTest, ReviewVerdicts) {
  struct Case {
    std::string answer;
    std::vector<std::string> trace;
    v1::TaskReviewStatus review;
  } cases[] = {
      {"approve\nlooks good", {"post: approve\nlooks good", "TASK_COMMAND_TYPE_APPROVE_REVIEW"},
       v1::TASK_REVIEW_STATUS_APPROVED},
      {"CHANGES\nadd a test", {"post: CHANGES\nadd a test", "TASK_COMMAND_TYPE_REQUEST_CHANGES"},
       v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED},
      {"LGTM\nAPPROVE",
       {"post: LGTM\nAPPROVE",
        "post: Review result needs human/agent interpretation; Codex did not return APPROVE or CHANGES."},
       v1::TASK_REVIEW_STATUS_REQUESTED},
  };
  for (const auto& c : cases) {
    std::string id = room.CreateTask("agent-2", {"agent-1"});
    room.HumanCommand(v1::TASK_COMMAND_TYPE_START, id);
    room.HumanCommand(v1::TASK_COMMAND_TYPE_REQUEST_REVIEW, id);
    auto event = NextEvent();
    ASSERT_EQ(event.Meta["event_type"], "review_requested");
    codex.SetAnswer(c.answer);
    EXPECT_EQ(Handle(event), c.trace) << c.answer;
    EXPECT_EQ(room.model.Task(id)->review_status(), c.review) << c.answer;
  }
  EXPECT_TRUE(log.WaitFor("level=WARN msg=\"Codex review did not return APPROVE or CHANGES\" task_id=task-3\n"));
  EXPECT_NE(codex.Stdin().find("Your FIRST LINE must be exactly APPROVE or CHANGES."), std::string::npos);
}

TEST_F(CodexEventTest, FailedRunBlocksARunningTask) {
  codex.SetStderr("\nboom\n");
  codex.SetStatus(1);
  std::string id = room.CreateTask("agent-1");
  Status st;
  EXPECT_EQ(Handle(NextEvent(), &st), (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "TASK_COMMAND_TYPE_BLOCK"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: boom");
  auto block = conn->Received();
  v1::TaskCommand cmd;
  for (const auto& env : block) {
    if (env.kind() == v1::ENVELOPE_KIND_TASK_COMMAND) cmd.ParseFromString(env.payload());
  }
  EXPECT_EQ(cmd.reason(), "exit status 1: boom");
  EXPECT_EQ(room.model.Task(id)->status(), v1::TASK_STATUS_BLOCKED);
}

TEST_F(CodexEventTest, TimeLimitKillsAndBlocks) {
  codex.SetSleep("30");
  runner.Timeout = 100ms;
  room.CreateTask("agent-1");
  Status st;
  EXPECT_EQ(Handle(NextEvent(), &st), (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "TASK_COMMAND_TYPE_BLOCK"}));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST_F(CodexEventTest, EmptyAnswer) {
  codex.SetAnswer("  \n");
  std::string id = room.CreateTask("agent-1");
  EXPECT_EQ(Handle(NextEvent()), (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "TASK_COMMAND_TYPE_COMPLETE"}));
  EXPECT_EQ(room.model.Task(id)->result_json(), "{\"summary\":\"\"}");
}

TEST_F(CodexEventTest, CompletionReplyWithoutTaskEndsQuietly) {
  codex.SetAnswer("done");
  room.dropTaskOnComplete = true;
  room.CreateTask("agent-1", {"agent-2"});
  Status st;
  EXPECT_EQ(Handle(NextEvent(), &st),
            (std::vector<std::string>{"TASK_COMMAND_TYPE_START", "post: done", "TASK_COMMAND_TYPE_COMPLETE"}));
  EXPECT_TRUE(st);
}

TEST_F(CodexEventTest, ChangesRequestedIsWorkedAgainAndReviewAskedAgain) {
  codex.SetAnswer("v1");
  std::string id = room.CreateTask("agent-1", {"agent-2"});
  Handle(NextEvent());
  room.HumanCommand(v1::TASK_COMMAND_TYPE_REQUEST_CHANGES, id);
  auto event = NextEvent();
  ASSERT_EQ(event.Meta["event_type"], "changes_requested");
  codex.SetAnswer("v2");
  EXPECT_EQ(Handle(event), (std::vector<std::string>{"post: v2", "TASK_COMMAND_TYPE_COMPLETE",
                                                     "TASK_COMMAND_TYPE_REQUEST_REVIEW"}));
}

std::vector<std::string> CodexArgs(const testing::FakeRoom& room, const testing::FakeCodex& codex,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"codex", "--server", room.URL(), "--room", "room-1", "--instance-id", "codex-test",
                                   "--join-token", "t", "--command", codex.path(), "--workdir", codex.dir()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(CodexModeTest, FailuresAreLoggedAndReportedThenTheLoopGoesOn) {
  ModelRoom room;
  testing::FakeCodex codex;
  codex.SetStderr("boom");
  codex.SetStatus(1);
  testing::Child child(TARVEX_BINARY_PATH, CodexArgs(room.room, codex, {"--full-auto=false"}));
  auto conn = room.room.WaitConnection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
  room.Broadcast(room.model.MessageEvent(room.model.Post("human-1", "@codex hello")));
  auto post = conn->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE);
  ASSERT_TRUE(post);
  v1::RoomMessage m;
  m.ParseFromString(post->payload());
  EXPECT_EQ(m.text(), "Codex runner failed: exit status 1: boom");
  EXPECT_EQ(codex.Args(), "exec\n-\n");
  // The next event is handled too.
  codex.SetStatus(0);
  codex.SetAnswer("hi there");
  room.Broadcast(room.model.MessageEvent(room.model.Post("human-1", "@codex again")));
  post = conn->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE);
  ASSERT_TRUE(post);
  m.ParseFromString(post->payload());
  EXPECT_EQ(m.text(), "hi there");
  EXPECT_TRUE(child.WaitStderr("level=ERROR msg=\"Codex Tarvex event failed\" event_type=mention error=\"exit "
                               "status 1: boom\"\n"))
      << child.Stderr();
  if (testing::SignalsReachChildren()) {
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(10s), 0);
  }
}

TEST(CodexModeTest, CodexEndsWithTheProgram) {
  if (!testing::SignalsReachChildren()) GTEST_SKIP() << "no console to deliver the interrupt";
  struct Case {
    int signal;
    int exit_code;
  } cases[] = {
      {SIGINT, 0},
#ifndef _WIN32
      {SIGHUP, 0},             // the terminal went away: an orderly end
      {SIGKILL, 128 + SIGKILL},  // no chance to clean up at all
#endif
  };
  for (const auto& c : cases) {
    ModelRoom room;
    testing::FakeCodex codex;
    codex.SetSleep("30");
    codex.ExpectStart();
    testing::Child child(TARVEX_BINARY_PATH, CodexArgs(room.room, codex));
    auto conn = room.room.WaitConnection();
    ASSERT_TRUE(conn->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
    room.CreateTask("agent-1");
    std::string pid = codex.WaitStarted();
    ASSERT_FALSE(pid.empty());
    child.Signal(c.signal);
    auto code = child.Wait(10s);
    ASSERT_TRUE(code) << c.signal;
    EXPECT_EQ(*code, c.exit_code) << c.signal;
    EXPECT_EQ(child.Stderr().find("tarvex-local:"), std::string::npos) << c.signal;
    EXPECT_TRUE(testing::WaitGone(std::stoi(pid), 5s)) << c.signal;
  }
}

TEST(TaskRunsTest, ATaskRunsOncePerVersion) {
  auto task = [](const std::string& id, std::uint64_t version) {
    return localbridge::ChannelEvent{"", {{"event_type", "assigned_task"}, {"task_id", id}}, version};
  };
  localbridge::ChannelEvent mention{"", {{"event_type", "mention"}}};
  struct Step {
    localbridge::ChannelEvent event;
    bool take;
  } steps[] = {
      {task("a", 1), true},  {task("b", 1), true}, {task("a", 1), false}, {task("b", 1), false},
      {task("a", 3), true},  {task("a", 2), false}, {task("a", 3), false}, {mention, true},
      {mention, true},
  };
  TaskRuns runs;
  for (const auto& s : steps) {
    EXPECT_EQ(runs.Take(s.event), s.take) << s.event.Meta.at("event_type") << " " << s.event.TaskVersion;
  }
}

#ifndef _WIN32
TEST(CodexModeTest, ATaskAnnouncedAgainWhileCodexWorksRunsOnce) {
  ModelRoom room;
  testing::FakeCodex codex;
  codex.SetAnswer("ok ");
  codex.EchoPromptTail();
  codex.HoldRuns();
  codex.ExpectStart();
  testing::Child child(TARVEX_BINARY_PATH, CodexArgs(room.room, codex, {"--reconnect-min=10ms"}));
  auto conn = room.room.WaitConnection();
  ASSERT_TRUE(conn->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
  room.CreateTask("agent-1");
  ASSERT_FALSE(codex.WaitStarted().empty());
  // A second task waits while Codex works; every reconnect announces it again.
  room.CreateTask("agent-1");
  for (int i = 0; i < 3; ++i) {
    conn->Drop();
    conn = room.room.WaitConnection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(child.WaitStderr("msg=\"Tarvex connected\"", i + 2)) << child.Stderr();
  }
  room.Broadcast(room.model.MessageEvent(room.model.Post("human-1", "@codex last one")));
  codex.ReleaseRuns();
  // The mention comes after every announcement, so its answer means all of
  // them were dealt with.
  for (;;) {
    auto post = conn->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE);
    ASSERT_TRUE(post) << child.Stderr();
    v1::RoomMessage m;
    m.ParseFromString(post->payload());
    if (m.text().find("@codex last one") != std::string::npos) break;
  }
  EXPECT_EQ(codex.Runs(), 3);  // the first task, the second one once, the mention
}
#endif

}  // namespace
}  // namespace tarvex::app
