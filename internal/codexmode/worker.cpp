#include "internal/codexmode/worker.h"

#include <algorithm>

#include "internal/formats/json.h"
#include "internal/formats/text.h"

namespace tarvex::codexmode {

using localbridge::AgentEvent;

namespace v1 = ::velmora::v1;
using base::Context;
using base::Fail;
using base::Status;
using formats::Attr;
using Kind = AgentEvent::Kind;

namespace {

const char* kPreamble =
    "You are an AI worker connected to Tarvex. Work directly in the current repository using your normal Codex "
    "tools. Do not try to connect to Tarvex yourself; the local runner handles Room communication. ";

v1::TaskCommand Command(v1::TaskCommandType type, const std::string& task_id) {
  v1::TaskCommand cmd;
  cmd.set_type(type);
  cmd.set_task_id(task_id);
  return cmd;
}

std::string Summary(const std::string& answer) {
  return formats::json::ObjectWriter().AddString("summary", answer).Finish();
}

bool IsWork(Kind kind) { return kind == Kind::kAssignedTask || kind == Kind::kChangesRequested; }

}  // namespace

std::string PromptFor(const AgentEvent& event) {
  const char* instruction =
      "Respond to this Room message or request. Return a concise update suitable for the shared Room.\n\n";
  if (IsWork(event.kind)) {
    instruction =
        "Complete the assigned work. Run appropriate tests or checks. Return a concise handoff summary including "
        "files changed, tests/checks, and branch/commit when applicable.\n\n";
  } else if (event.kind == Kind::kReviewRequested) {
    instruction =
        "Review the requested task carefully. Do not make unrelated changes. Your FIRST LINE must be exactly APPROVE "
        "or CHANGES. After that, give a concise review summary with concrete evidence.\n\n";
  }
  std::string prompt = kPreamble + std::string(instruction) + event.content;
  // What Codex cannot look up itself: the reviewer's words on work sent back,
  // and the input the task was created with.
  if (event.kind == Kind::kChangesRequested && !event.review_summary.empty()) {
    prompt += "\nChanges requested: " + event.review_summary;
  }
  if (!event.input_json.empty()) prompt += "\nInput JSON: " + formats::ToValidUtf8(event.input_json);
  return prompt;
}

Decision ReviewDecision(const std::string& answer) {
  const std::string first = answer.substr(0, answer.find('\n'));
  const std::string verdict = formats::ToUpper(formats::TrimSpace(first));
  if (verdict == "APPROVE") return {true, true};
  if (verdict == "CHANGES") return {false, true};
  return {};
}

bool FinishedWork::Done(const AgentEvent& event) const {
  if (!event.IsTask()) return false;
  auto it = versions_.find(event.task_id);
  return it != versions_.end() && it->second.version == event.task_version &&
         it->second.created_ms == event.task_created_ms;
}

void FinishedWork::Record(const AgentEvent& event) {
  if (!event.IsTask()) return;
  if (versions_.size() >= kMaxTasks && !versions_.contains(event.task_id)) versions_ = {};
  versions_[event.task_id] = Finished{event.task_version, event.task_created_ms};
}

namespace {

// A failure that says the room was away, not that it refused: what it was
// to hear can wait for the next connection.
bool RoomAway(const base::Error& err, const localbridge::RoomOps& room) {
  if (base::IsCancellation(err)) return false;
  if (err.message() == localbridge::kDisconnected) return true;
  const base::ErrorKind kind = err.kind();
  return kind == base::ErrorKind::kNetwork || kind == base::ErrorKind::kAborted || !room.GetStatus().online;
}

// An answer as the log keeps it: the first few KiB.
constexpr std::size_t kLoggedAnswer = 4 << 10;

Attr Subject(const AgentEvent& event) {
  return event.IsTask() ? Attr("task_id", event.task_id) : Attr("message_id", event.message_id);
}

}  // namespace

Worker::Worker(localbridge::RoomOps& room, codexrunner::Runner runner, std::shared_ptr<formats::Logger> logger)
    : room_(room), runner_(std::move(runner)), logger_(std::move(logger)) {}

Status Worker::FinishTask(const Context& ctx, const std::string& task_id, const std::string& answer) {
  auto task = room_.GetTask(task_id);
  if (!task) return Fail(task.error());
  if (!task->has_value()) return base::Ok();
  std::optional<v1::Task> current = **task;
  if (current->status() == v1::TASK_STATUS_RUNNING) {
    v1::TaskCommand complete = Command(v1::TASK_COMMAND_TYPE_COMPLETE, task_id);
    complete.set_result_json(Summary(answer));
    complete.add_evidence("Codex runner completed successfully");
    auto done = room_.UpdateTask(ctx, complete);
    if (!done) return Fail(done.error());
    // Without the task in the reply there is nothing to decide a review on.
    if (!done->has_value()) return base::Ok();
    current = **done;
  }
  if (current->reviewer_agent_ids_size() > 0 && current->review_status() != v1::TASK_REVIEW_STATUS_REQUESTED) {
    v1::TaskCommand review = Command(v1::TASK_COMMAND_TYPE_REQUEST_REVIEW, task_id);
    review.set_review_summary(answer);
    if (auto r = room_.UpdateTask(ctx, review); !r) return Fail(r.error());
  }
  return base::Ok();
}

Status Worker::FinishReview(const Context& ctx, const std::string& task_id, const std::string& answer) {
  const Decision d = ReviewDecision(answer);
  if (d.decided) {
    v1::TaskCommand cmd =
        Command(d.approved ? v1::TASK_COMMAND_TYPE_APPROVE_REVIEW : v1::TASK_COMMAND_TYPE_REQUEST_CHANGES, task_id);
    cmd.set_review_summary(answer);
    if (auto r = room_.UpdateTask(ctx, cmd); !r) return Fail(r.error());
    return base::Ok();
  }
  logger_->Warn("Codex review did not return APPROVE or CHANGES", {Attr("task_id", task_id)});
  return room_.PostMessage(ctx,
                           "Review result needs human/agent interpretation; Codex did not return APPROVE or CHANGES.");
}

base::Result<std::string> Worker::RunCodex(const Context& ctx, const AgentEvent& event) {
  const char* kind = localbridge::KindName(event.kind);
  const Attr what = Subject(event);
  logger_->Info("Codex run started", {Attr("event_type", kind), what});
  const auto started = base::Clock::now();
  auto answer = runner_.Run(ctx, PromptFor(event));
  const base::Duration took = base::Clock::now() - started;
  if (answer) {
    logger_->Info("Codex run ended", {Attr("event_type", kind), what, Attr("duration", took), Attr("outcome", "ok")});
    std::string logged(formats::CutIncompleteTail(std::string_view(*answer).substr(0, kLoggedAnswer)));
    if (logged.size() < answer->size()) logged += " [cut: " + std::to_string(answer->size()) + " bytes in all]";
    logger_->Info("Codex answer", {Attr("event_type", kind), what, Attr("answer", logged)});
  } else {
    logger_->Info("Codex run ended", {Attr("event_type", kind), what, Attr("duration", took), Attr("outcome", "failed"),
                                      Attr("error", answer.error())});
  }
  return answer;
}

Status Worker::Handle(const Context& ctx, const AgentEvent& event) {
  const std::string& task_id = event.task_id;
  if (!task_id.empty() && event.kind == Kind::kAssignedTask) {
    auto task = room_.GetTask(task_id);
    if (!task) return Fail(task.error());
    if (task->has_value() && (*task)->status() == v1::TASK_STATUS_ASSIGNED) {
      if (auto r = room_.UpdateTask(ctx, Command(v1::TASK_COMMAND_TYPE_START, task_id)); !r) return Fail(r.error());
    }
  }
  auto answer = RunCodex(ctx, event);
  if (!answer) {
    // An interrupted run is not a failed one: its task stays as it is, to
    // be taken up again.
    if (!task_id.empty() && !ctx.Err()) {
      auto task = room_.GetTask(task_id);
      if (task && task->has_value() && (*task)->status() == v1::TASK_STATUS_RUNNING) {
        v1::TaskCommand block = Command(v1::TASK_COMMAND_TYPE_BLOCK, task_id);
        block.set_reason(answer.error().message());
        // Best effort: the run's own failure is what gets logged and posted
        // below; a room that refuses the block leaves the task running.
        (void)room_.UpdateTask(ctx, block);
      }
    }
    return Fail(answer.error());
  }
  finished_.Record(event);
  return TellOrKeep(ctx, Report{event, std::move(*answer)});
}

Status Worker::Tell(const Context& ctx, Report& report) {
  if (!report.posted && !report.answer.empty()) {
    if (auto st = room_.PostMessage(ctx, report.answer); !st) return st;
  }
  report.posted = true;
  const AgentEvent& event = report.event;
  if (event.task_id.empty()) return base::Ok();
  if (event.kind == Kind::kReviewRequested) return FinishReview(ctx, event.task_id, report.answer);
  if (IsWork(event.kind)) return FinishTask(ctx, event.task_id, report.answer);
  return base::Ok();
}

Status Worker::TellOrKeep(const Context& ctx, Report report) {
  Status st = Tell(ctx, report);
  if (st || ctx.Err() || !RoomAway(st.error(), room_)) return st;
  const std::size_t bytes = report.answer.size();
  while (!kept_.empty() && kept_bytes_ + bytes > kKeptBytes) {
    logger_->Warn("Codex report dropped; too much kept for the room",
                  {Attr("event_type", localbridge::KindName(kept_.front().event.kind)), Subject(kept_.front().event)});
    kept_bytes_ -= kept_.front().answer.size();
    kept_.pop_front();
  }
  logger_->Info(
      "Codex report kept until the room is back",
      {Attr("event_type", localbridge::KindName(report.event.kind)), Subject(report.event), Attr("error", st.error())});
  kept_bytes_ += bytes;
  kept_.push_back(std::move(report));
  return base::Ok();
}

bool Worker::MovedOn(const Report& report) const {
  const AgentEvent& event = report.event;
  if (event.task_id.empty()) return false;
  auto task = room_.GetTask(event.task_id);
  if (!task || !task->has_value()) return false;
  const v1::Task& t = **task;
  const std::string principal = room_.GetStatus().principal_id;
  if (event.kind == Kind::kReviewRequested) {
    const auto& reviewers = t.reviewer_agent_ids();
    return t.review_status() != v1::TASK_REVIEW_STATUS_REQUESTED ||
           std::find(reviewers.begin(), reviewers.end(), principal) == reviewers.end();
  }
  return t.assignee_agent_id() != principal ||
         (t.status() != v1::TASK_STATUS_RUNNING && t.status() != v1::TASK_STATUS_COMPLETED);
}

void Worker::SendKept(const Context& ctx) {
  while (!kept_.empty()) {
    Report& report = kept_.front();
    const char* kind = localbridge::KindName(report.event.kind);
    if (MovedOn(report)) {
      logger_->Info("Codex report dropped; the task moved on without it",
                    {Attr("event_type", kind), Subject(report.event)});
    } else if (Status st = Tell(ctx, report); !st) {
      if (ctx.Err() || RoomAway(st.error(), room_)) return;  // away again: the next connection
      logger_->Error("Codex Tarvex event failed", {Attr("event_type", kind), Attr("error", st.error())});
      (void)room_.PostMessage(ctx, "Codex runner failed: " + st.error().message());
    }
    kept_bytes_ -= report.answer.size();
    kept_.pop_front();
  }
}

void Worker::Interrupted(const AgentEvent& event) {
  logger_->Info("Codex run interrupted", {Attr("event_type", localbridge::KindName(event.kind)), Subject(event)});
  if (!event.IsTask()) return;
  // The mode's token has ended; the room is still there for a moment.
  auto [ctx, scope] = Context::WithTimeout(Context::Background(), kInterruptGrace);
  (void)room_.PostMessage(ctx, "Codex was interrupted while working on task " + event.task_id +
                                   "; it will take the work up again when it is back.");
}

Status Worker::Run(const Context& ctx, localbridge::Inbox& inbox) {
  while (auto next = inbox.Receive(*ctx.waitable())) {
    if (next->joined) {
      SendKept(ctx);
      continue;
    }
    const AgentEvent& event = *next->event;
    const char* kind = localbridge::KindName(event.kind);
    if (finished_.Done(event)) {
      logger_->Debug("Codex skips work it already did",
                     {Attr("event_type", kind), Attr("task_id", event.task_id), Attr("version", event.task_version)});
      continue;
    }
    if (auto st = Handle(ctx, event); !st) {
      if (ctx.Err()) {
        Interrupted(event);
        break;
      }
      logger_->Error("Codex Tarvex event failed", {Attr("event_type", kind), Attr("error", st.error())});
      // The failure is logged just above; a report the room does not take
      // adds nothing to it.
      (void)room_.PostMessage(ctx, "Codex runner failed: " + st.error().message());
    }
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return base::Ok();
}

}  // namespace tarvex::codexmode
