#include "cmd/tarvex-local/app.h"
#include "internal/formats/json.h"

namespace tarvex::app {

using namespace std::chrono_literals;
namespace v1 = ::velmora::v1;
using formats::Attr;
using base::Fail;

namespace {

std::string MetaValue(const localbridge::ChannelEvent& event, const std::string& key) {
  auto it = event.Meta.find(key);
  return it == event.Meta.end() ? "" : it->second;
}

v1::TaskCommand Command(v1::TaskCommandType type, const std::string& taskID) {
  v1::TaskCommand cmd;
  cmd.set_type(type);
  cmd.set_task_id(taskID);
  return cmd;
}

std::string Summary(const std::string& answer) {
  std::string out = "{\"summary\":";
  formats::json::AppendString(out, answer);
  out += "}";
  return out;
}

Status FinishTask(const base::Context& ctx, localbridge::Runtime& rt, const std::string& taskID,
                  const std::string& answer) {
  auto task = rt.GetTask(taskID);
  if (!task) return Fail(task.error());
  if (!task->has_value()) return base::Ok();
  std::optional<v1::Task> current = **task;
  if (current->status() == v1::TASK_STATUS_RUNNING) {
    v1::TaskCommand complete = Command(v1::TASK_COMMAND_TYPE_COMPLETE, taskID);
    complete.set_result_json(Summary(answer));
    complete.add_evidence("Codex runner completed successfully");
    auto done = rt.UpdateTask(ctx, complete);
    if (!done) return Fail(done.error());
    // Without the task in the reply there is nothing to decide a review on.
    if (!done->has_value()) return base::Ok();
    current = **done;
  }
  if (current->reviewer_agent_ids_size() > 0 && current->review_status() != v1::TASK_REVIEW_STATUS_REQUESTED) {
    v1::TaskCommand review = Command(v1::TASK_COMMAND_TYPE_REQUEST_REVIEW, taskID);
    review.set_review_summary(answer);
    if (auto r = rt.UpdateTask(ctx, review); !r) return Fail(r.error());
  }
  return base::Ok();
}

Status FinishReview(const base::Context& ctx, localbridge::Runtime& rt, const std::string& taskID,
                    const std::string& answer, formats::Logger& logger) {
  codexrunner::Decision d = codexrunner::ReviewDecision(answer);
  if (d.decided) {
    v1::TaskCommand cmd =
        Command(d.approved ? v1::TASK_COMMAND_TYPE_APPROVE_REVIEW : v1::TASK_COMMAND_TYPE_REQUEST_CHANGES, taskID);
    cmd.set_review_summary(answer);
    if (auto r = rt.UpdateTask(ctx, cmd); !r) return Fail(r.error());
    return base::Ok();
  }
  logger.Warn("Codex review did not return APPROVE or CHANGES", {Attr("task_id", taskID)});
  return rt.PostMessage(ctx,
                        "Review result needs human/agent interpretation; Codex did not return APPROVE or CHANGES.");
}

}  // namespace

Status HandleCodexEvent(const base::Context& ctx, localbridge::Runtime& rt, const codexrunner::Runner& runner,
                        const localbridge::ChannelEvent& event, formats::Logger& logger) {
  const std::string kind = MetaValue(event, "event_type");
  const std::string taskID = MetaValue(event, "task_id");
  if (!taskID.empty() && kind == "assigned_task") {
    auto task = rt.GetTask(taskID);
    if (!task) return Fail(task.error());
    if (task->has_value() && (*task)->status() == v1::TASK_STATUS_ASSIGNED) {
      if (auto r = rt.UpdateTask(ctx, Command(v1::TASK_COMMAND_TYPE_START, taskID)); !r) return Fail(r.error());
    }
  }
  auto answer = runner.Run(ctx, event);
  if (!answer) {
    if (!taskID.empty()) {
      auto task = rt.GetTask(taskID);
      if (task && task->has_value() && (*task)->status() == v1::TASK_STATUS_RUNNING) {
        v1::TaskCommand block = Command(v1::TASK_COMMAND_TYPE_BLOCK, taskID);
        block.set_reason(answer.error().message());
        (void)rt.UpdateTask(ctx, block);
      }
    }
    return Fail(answer.error());
  }
  if (!answer->empty()) {
    if (auto st = rt.PostMessage(ctx, *answer); !st) return st;
  }
  if (taskID.empty()) return base::Ok();
  if (kind == "review_requested") return FinishReview(ctx, rt, taskID, *answer, logger);
  if (kind == "assigned_task" || kind == "changes_requested") return FinishTask(ctx, rt, taskID, *answer);
  return base::Ok();
}

bool TaskRuns::Take(const localbridge::ChannelEvent& event) {
  const std::string taskID = MetaValue(event, "task_id");
  if (taskID.empty()) return true;
  auto [it, fresh] = taken_.try_emplace(taskID, event.TaskVersion);
  if (fresh) return true;
  if (event.TaskVersion <= it->second) return false;
  it->second = event.TaskVersion;
  return true;
}

Status RunCodex(const std::vector<std::string>& args) {
  auto flags = NewModeFlags("codex");
  CommonFlags common = AddCommonFlags(flags, "Codex");
  const std::string* workdir = flags.String("workdir", ".", "project directory where Codex should work");
  const std::string* command =
      flags.String("command", EnvOr("TARVEX_CODEX_COMMAND", "codex"), "Codex CLI executable");
  const base::Duration* timeout = flags.DurationFlag("timeout", 30min, "maximum duration for one Codex run");
  const bool* fullAuto = flags.Bool("full-auto", true, "run codex exec with --full-auto");
  if (auto st = flags.Parse(args); !st) return st;
  CommonOptions opts = common.Values();
  if (auto st = ValidateCommon(opts); !st) return st;

  ModeRun mode(opts);
  // The supervisor is not waited for: the process ends right after the mode.
  mode.Abandon();
  codexrunner::Runner runner{*command, *workdir, *timeout, 0, *fullAuto};
  const base::Context& ctx = mode.ctx;
  auto& runtime = mode.runtime;
  auto& logger = mode.logger;
  const auto& result = mode.result;

  const auto& events = runtime->Events();
  TaskRuns taken;
  for (;;) {
    switch (base::Select({ctx.waitable(), result.get(), events.get()})) {
      case 0: return Fail(*ctx.Err());
      case 1: {
        std::optional<base::Error> err = *result->TryPop();
        return err ? base::Fail(*err) : base::Ok();
      }
      default: break;
    }
    bool closed = false;
    auto event = events->TryPop(&closed);
    if (!event) {
      if (closed) return base::Ok();
      continue;
    }
    if (!taken.Take(*event)) {
      logger->Debug("Codex skips a task it already took up",
                    {Attr("event_type", MetaValue(*event, "event_type")), Attr("task_id", MetaValue(*event, "task_id")),
                     Attr("version", event->TaskVersion)});
      continue;
    }
    if (auto st = HandleCodexEvent(ctx, *runtime, runner, *event, *logger); !st) {
      logger->Error("Codex Tarvex event failed",
                    {Attr("event_type", MetaValue(*event, "event_type")), Attr("error", st.error())});
      (void)runtime->PostMessage(ctx, "Codex runner failed: " + st.error().message());
    }
  }
}

}  // namespace tarvex::app
