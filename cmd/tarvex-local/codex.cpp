#include "cmd/tarvex-local/app.h"
#include "internal/codexmode/worker.h"
#include "internal/platform/stderr.h"

namespace tarvex::app {

using base::Status;

using namespace std::chrono_literals;

Status RunCodex(const std::vector<std::string>& args) {
  auto flags = NewModeFlags("codex");
  CommonFlags common = AddCommonFlags(flags, "Codex");
  const std::string* workdir = flags.String("workdir", ".", "project directory where Codex should work");
  const std::string* command = flags.String("command", EnvOr("TARVEX_CODEX_COMMAND", "codex"), "Codex CLI executable");
  const base::Duration* timeout = flags.DurationFlag("timeout", 30min, "maximum duration for one Codex run");
  const bool* full_auto = flags.Bool("full-auto", true, "run codex exec unattended, with --sandbox workspace-write");
  const bool* json_events =
      flags.Bool("json-events", true, "read codex exec --json events (off for a command that does not write them)");
  if (auto st = ParseModeFlags(flags, args); !st) return st;
  CommonOptions opts = common.Values();
  if (auto st = ValidateCommon(opts); !st) return st;

  if (auto st = ValidateServer(opts); !st) return st;

  // What would make every run fail is said before the room is joined.
  const codexrunner::Runner runner{*command, *workdir, *timeout, 0, *full_auto, *json_events};
  runner.WarnIfUnready(*platform::StderrLogger());
  ModeRun mode(opts, Mode::kCodex);
  codexmode::Worker worker(mode.runtime(), runner, mode.logger());
  Status worked = worker.Run(mode.ctx(), *mode.runtime().WorkInbox());
  return mode.Finish(worked, base::After(2s));
}

}  // namespace tarvex::app
