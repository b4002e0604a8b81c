#include "internal/codexrunner/runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/testing/fake_codex.h"
#include "internal/testing/os.h"

namespace tarvex::codexrunner {

using base::Context;
namespace {

using namespace std::chrono_literals;
using base::Clock;

TEST(LimitedBufferTest, KeepsTheFirstBytes) {
  LimitedBuffer zero(0);
  auto r = zero.Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "buffer limit must be positive");
  LimitedBuffer b(5);
  EXPECT_EQ(*b.Write("abc"), 3u);
  EXPECT_EQ(*b.Write("defgh"), 5u);
  EXPECT_EQ(*b.Write("ij"), 2u);
  EXPECT_EQ(b.String(), "abcde");
  LimitedBuffer cut(4);
  cut.Write("abc\xc3\xa9");  // the limit falls inside "é"
  EXPECT_EQ(cut.String(), "abc");
}

#ifdef _WIN32
const std::string kPathName = "%PATH%";
#else
const std::string kPathName = "$PATH";
#endif

struct RunnerFixture : ::testing::Test {
  testing::FakeCodex codex;
  Runner runner{codex.path(), "", 10s, 0, true};
};

TEST_F(RunnerFixture, RunsWithArgumentsPromptAndDirectory) {
  codex.SetAnswer("\n  Done: changed foo.cc  \n\n");
  runner.workdir = codex.dir();
  testing::SetEnv("TARVEX_JOIN_TOKEN", "room-secret");
  auto answer = runner.Run(Context::Background(), "the prompt\nTask: t1");
  testing::UnsetEnv("TARVEX_JOIN_TOKEN");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Done: changed foo.cc");
  EXPECT_EQ(codex.Args(), "exec\n--sandbox\nworkspace-write\n-\n");
  EXPECT_EQ(codex.Cwd(), codex.dir() + "\n");
  EXPECT_EQ(codex.Stdin(), "the prompt\nTask: t1");
  EXPECT_EQ(codex.Env().find("TARVEX_JOIN_TOKEN"), std::string::npos);
  EXPECT_NE(codex.Env().find("PATH="), std::string::npos);

  Runner plain{"  " + codex.path() + "  ", "", 10s, 0, false};
  ASSERT_TRUE(plain.Run(Context::Background(), "Task: t1"));
  EXPECT_EQ(codex.Args(), "exec\n-\n");
  EXPECT_EQ(codex.Cwd(), std::filesystem::current_path().string() + "\n");
}

TEST_F(RunnerFixture, FailuresCarryTheTrimmedErrorOutput) {
  codex.SetAnswer("ignored on failure");
  codex.SetStderr("\n\n  model unavailable \n\n");
  codex.SetStatus(2);
  auto r = runner.Run(Context::Background(), "Task: t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2: model unavailable");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 2");

  codex.SetStderr("");
  codex.SetStatus(1);
  EXPECT_EQ(runner.Run(Context::Background(), "Task: t1").error().message(), "exit status 1: ");

  Runner missing{"no-such-codex-here", "", 1s, 0, true};
  EXPECT_EQ(missing.Run(Context::Background(), "Task: t1").error().message(),
            "exec: \"no-such-codex-here\": executable file not found in " + kPathName + ": ");
}

TEST_F(RunnerFixture, StrayBytesBecomeReplacementCharacters) {
  const std::string bad = "caf\xe9 \xff";
  const std::string fixed = "caf\xef\xbf\xbd \xef\xbf\xbd";
  codex.SetAnswer(bad);
  auto r = runner.Run(Context::Background(), "Task: t1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fixed);
  codex.SetStderr(bad);
  codex.SetStatus(1);
  r = runner.Run(Context::Background(), "Task: t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1: " + fixed);
}

TEST_F(RunnerFixture, TimeLimitAndCancellationKill) {
  codex.SetSleep("30");
  runner.timeout = 100ms;
  auto started = Clock::now();
  auto r = runner.Run(Context::Background(), "Task: t1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - started, 5s);

  runner.timeout = 1h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  codex.ExpectStart();
  std::string pid;
  std::thread canceller([c = cancel.Canceller(), &pid, this] {
    pid = codex.WaitStarted();  // cancel once Codex is running
    c();
  });
  auto c = runner.Run(ctx, "Task: t1");
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(testing::ProcessAlive(std::stoi(pid)));  // no process left behind
}

TEST_F(RunnerFixture, OutputBeyondTheLimitIsCut) {
  std::string big(1 << 20, 'a');
  big[(1 << 20) - 1] = '\xc3';  // "é" straddles the limit
  codex.SetAnswer(big + "\xa9 and more text");
  auto r = runner.Run(Context::Background(), "Task: t1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string((1 << 20) - 1, 'a'));
  codex.SetAnswer(std::string(3 << 20, 'b'));
  EXPECT_EQ(runner.Run(Context::Background(), "Task: t1")->size(), 1u << 20);
}

}  // namespace
}  // namespace tarvex::codexrunner
