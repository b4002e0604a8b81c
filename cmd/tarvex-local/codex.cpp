#include "cmd/tarvex-local/app.h"

namespace tarvex::app {

using namespace std::chrono_literals;

Status RunCodex(const std::vector<std::string>& args) {
  auto flags = NewModeFlags("codex");
  CommonFlags common = AddCommonFlags(flags, "Codex");
  flags.String("workdir", ".", "project directory where Codex should work");
  flags.String("command", EnvOr("TARVEX_CODEX_COMMAND", "codex"), "Codex CLI executable");
  flags.DurationFlag("timeout", 30min, "maximum duration for one Codex run");
  flags.Bool("full-auto", true, "run codex exec with --full-auto");
  if (auto st = flags.Parse(args); !st) return st;
  if (auto st = ValidateCommon(common.Values()); !st) return st;
  return platform::Fail("codex mode is not available yet");
}

}  // namespace tarvex::app
