#include "internal/platform/process.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec Shell(const std::string& script, std::string* out, std::string* err) {
  ProcessSpec spec;
  spec.command = "sh";
  spec.args = {"-c", script};
  spec.env = EnvironWithout({});
  spec.onStdout = [out](std::string_view s) { out->append(s); };
  spec.onStderr = [err](std::string_view s) { err->append(s); };
  return spec;
}

TEST(ProcessTest, InputOutputAndExitStatus) {
  std::string out, err;
  auto spec = Shell("cat; echo oops >&2; exit 3", &out, &err);
  spec.input = "hello prompt";
  auto st = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(out, "hello prompt");
  EXPECT_EQ(err, "oops\n");
}

TEST(ProcessTest, LargeOutputNeverBlocksAndUnreadInputIsHarmless) {
  std::string out, err;
  auto spec = Shell("head -c 3000000 /dev/zero", &out, &err);
  spec.input = std::string(1 << 20, 'x');  // never read by the child
  ASSERT_TRUE(RunProcess(Context::Background(), spec));
  EXPECT_EQ(out.size(), 3000000u);
}

TEST(ProcessTest, DeadlineKillsTheProcessGroup) {
  std::string out, err;
  auto spec = Shell("sleep 30 & wait", &out, &err);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto started = Clock::now();
  auto st = RunProcess(ctx, spec);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(ProcessTest, StartFailures) {
  ProcessSpec spec;
  spec.command = "no-such-command-anywhere";
  auto st = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exec: \"no-such-command-anywhere\": executable file not found in $PATH");
}

TEST(ProcessTest, EnvironmentFilter) {
  setenv("TARVEX_PROCESS_TEST_SECRET", "x", 1);
  auto env = EnvironWithout({"TARVEX_PROCESS_TEST_SECRET"});
  for (const auto& e : env) EXPECT_NE(e.rfind("TARVEX_PROCESS_TEST_SECRET=", 0), 0u);
  EXPECT_FALSE(env.empty());
}

}  // namespace
}  // namespace tarvex::platform
