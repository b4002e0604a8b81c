// Codex mode as a process, against a room server that keeps real task state.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "cmd/tarvex-local/app.h"
#include "internal/testing/child.h"
#include "internal/testing/fake_codex.h"
#include "internal/testing/fake_room.h"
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
};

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

// What would make every run fail is said at start-up, and the mode starts all
// the same (the command may be installed, or the folder made a repository,
// while it runs).
TEST(CodexModeTest, StartUpWarnsOfWhatWouldFailEveryRun) {
  const std::string missing = "level=WARN msg=\"Codex command not found\" command=tarvex-no-such-codex error=";
  const std::string no_git =
      "level=WARN msg=\"Codex work directory is not inside a Git repository; Codex refuses to run there\" workdir=";
  ModelRoom room;
  testing::FakeCodex codex;
  {
    std::vector<std::string> args = CodexArgs(room.room, codex, {"--command", "tarvex-no-such-codex"});
    testing::Child child(TARVEX_BINARY_PATH, args);
    ASSERT_TRUE(child.WaitStderr("msg=\"Tarvex connected\"")) << child.Stderr();
    EXPECT_NE(child.Stderr().find(missing), std::string::npos) << child.Stderr();
    EXPECT_NE(child.Stderr().find(no_git), std::string::npos) << child.Stderr();
  }
  std::filesystem::create_directories(std::filesystem::path(codex.dir()) / ".git");
  testing::Child child(TARVEX_BINARY_PATH, CodexArgs(room.room, codex));
  ASSERT_TRUE(child.WaitStderr("msg=\"Tarvex connected\"")) << child.Stderr();
  EXPECT_EQ(child.Stderr().find("level=WARN"), std::string::npos) << child.Stderr();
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

#ifndef _WIN32
// Codex runs as the same user: it must not find the join token in what the
// system shows of the processes above it, however the token was given.
TEST(CodexModeTest, CodexCannotReadTheJoinToken) {
  struct Case {
    std::vector<std::string> token_args;
    std::string env_token;
    std::string token;
  } cases[] = {
      {{"--join-token", "arg-secret-1"}, "", "arg-secret-1"},
      {{"-join-token=arg-secret-2"}, "", "arg-secret-2"},
      {{}, "env-secret-3", "env-secret-3"},
      {{"--join-token=arg-secret-4"}, "env-secret-5", "arg-secret-4"},
  };
  for (const auto& c : cases) {
    ModelRoom room;
    testing::FakeCodex codex;
    codex.LookForSecrets("arg-secret\nenv-secret\n");
    codex.SetAnswer("done");
    std::vector<std::string> args = {"codex", "--server", room.room.URL(), "--room", "room-1", "--instance-id",
                                     "codex-test", "--command", codex.path(), "--workdir", codex.dir()};
    args.insert(args.end(), c.token_args.begin(), c.token_args.end());
    std::vector<std::string> env;
    if (!c.env_token.empty()) env.push_back("TARVEX_JOIN_TOKEN=" + c.env_token);
    testing::Child child(TARVEX_BINARY_PATH, args, env);
    auto conn = room.room.WaitConnection();
    ASSERT_TRUE(conn) << c.token;
    auto hello = conn->NextOfKind(v1::ENVELOPE_KIND_HELLO_REQUEST);
    ASSERT_TRUE(hello) << c.token;
    v1::HelloRequest req;
    req.ParseFromString(hello->payload());
    EXPECT_EQ(req.join_token(), c.token);  // still the one in use
    ASSERT_TRUE(conn->NextOfKind(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST));
    room.Broadcast(room.model.MessageEvent(room.model.Post("human-1", "@codex look around")));
    ASSERT_TRUE(conn->NextOfKind(v1::ENVELOPE_KIND_ROOM_MESSAGE)) << child.Stderr();
    EXPECT_EQ(codex.SecretsSeen(), "checked\n") << c.token;
    EXPECT_EQ(codex.Env().find("secret"), std::string::npos) << c.token;
  }
}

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
