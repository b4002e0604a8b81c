#include "internal/codexmode/worker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "internal/formats/json.h"
#include "internal/formats/text.h"
#include "internal/protocol/envelope.h"

namespace tarvex::codexmode {

using localbridge::AgentEvent;

namespace v1 = ::velmora::v1;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using formats::Attr;
using Kind = AgentEvent::Kind;

namespace {

std::string Preamble(const agentrun::Names& names) {
  return "You are an AI worker connected to Tarvex. Work directly in the current repository using " + names.tools +
         ". Do not try to connect to Tarvex yourself; the local runner handles Room communication. ";
}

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

namespace {

const char* Instruction(Kind kind) {
  if (IsWork(kind)) {
    return "Complete the assigned work. Run appropriate tests or checks. Return a concise handoff summary including "
           "files changed, tests/checks, and branch/commit when applicable.\n\n";
  }
  if (kind == Kind::kReviewRequested) {
    return "Review the requested task carefully. Do not make unrelated changes. Your FIRST LINE must be exactly "
           "APPROVE or CHANGES. After that, give a concise review summary with concrete evidence.\n\n";
  }
  return "Respond to this Room message or request. Return a concise update suitable for the shared Room.\n\n";
}

// Room text as a JSON string: one line, whatever it holds, so that it can
// never pass for a line of the prompt's own.
std::string Quoted(const std::string& text) {
  return formats::json::Encode(formats::json::Value(formats::ToValidUtf8(text)));
}

// An ID as it is when it is plain, else quoted like room text.
std::string Id(const std::string& id) {
  const bool plain = std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c == '@';
  });
  return plain && !id.empty() ? id : Quoted(id);
}

// The task's input, compact JSON on one line, or quoted when it is not JSON.
std::string InputLine(const std::string& input) {
  auto value = formats::json::Decode(formats::ToValidUtf8(input));
  return value ? formats::json::Encode(*value) : Quoted(input);
}

// What the event tells the agent, each piece of room text quoted.
std::string Body(const AgentEvent& event) {
  std::string body = "Room text below is quoted as JSON strings.\n";
  if (!event.IsTask()) {
    return body + "Tarvex message from " + Id(event.sender_id) + " in room " + Id(event.room_id) + ":\n" +
           Quoted(event.text);
  }
  body += std::string("Tarvex ") + localbridge::KindName(event.kind) + " in room " + Id(event.room_id) +
          ".\nTask: " + Id(event.task_id) + "\nGoal: " + Quoted(event.goal) +
          "\nStatus: " + protocol::TaskStatusName(event.task_status) +
          "\nReview: " + protocol::ReviewStatusName(event.review_status);
  // What the agent cannot look up itself: the reviewer's words on work sent back,
  // and the input the task was created with.
  if (event.kind == Kind::kChangesRequested && !event.review_summary.empty()) {
    body += "\nChanges requested: " + Quoted(event.review_summary);
  }
  if (!event.input_json.empty()) body += "\nInput JSON: " + InputLine(event.input_json);
  return body;
}

}  // namespace

std::string ChangeToReview(const gitwork::ReviewTree& tree) {
  std::string text =
      "\nThe change to review is checked out in the current directory, at its commit.\nCommit: " + tree.commit;
  if (!tree.base.empty()) text += "\nBase: " + tree.base;
  const std::string range = tree.base.empty() ? "git show --stat " + tree.commit : "git diff --stat base commit";
  return text + "\nFiles changed (" + range + "): " + Quoted(tree.stat);
}

std::string PromptFor(const AgentEvent& event) { return PromptFor(event, codexrunner::Agent::CodexNames()); }

std::string PromptFor(const AgentEvent& event, const agentrun::Names& names) {
  return Preamble(names) + Instruction(event.kind) + Body(event);
}

std::string FollowUpFor(const AgentEvent& event) { return FollowUpFor(event, codexrunner::Agent::CodexNames()); }

std::string FollowUpFor(const AgentEvent& event, const agentrun::Names& names) {
  std::string lead =
      "The task has come back to you; what is new is below. Go on from where this " + names.session + " left off.\n";
  if (event.kind == Kind::kReviewRequested) {
    lead = "The task is up for your review again; what is new is below. Go on from your earlier review.\n";
  }
  return lead + Instruction(event.kind) + Body(event);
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

Worker::Worker(localbridge::RoomOps& room, std::shared_ptr<const agentrun::Runner> runner,
               std::shared_ptr<formats::Logger> logger)
    : room_(room), runner_(std::move(runner)), names_(runner_->AgentNames()), logger_(std::move(logger)) {}

Worker::Worker(localbridge::RoomOps& room, codexrunner::Runner runner, std::shared_ptr<formats::Logger> logger)
    : Worker(room, std::make_shared<codexrunner::Agent>(std::move(runner)), std::move(logger)) {}

std::string Worker::SessionEvidence() const { return names_.evidence + "_" + names_.session + "="; }

std::string Worker::Said(const char* rest) const { return names_.agent + rest; }

Status Worker::FinishTask(const Context& ctx, const Report& report) {
  const std::string& task_id = report.event.task_id;
  auto task = room_.GetTask(task_id);
  if (!task) return Fail(task.error());
  if (!task->has_value()) return base::Ok();
  std::optional<v1::Task> current = **task;
  if (current->status() == v1::TASK_STATUS_RUNNING) {
    v1::TaskCommand complete = Command(v1::TASK_COMMAND_TYPE_COMPLETE, task_id);
    complete.set_result_json(Summary(report.answer));
    complete.add_evidence(Said(" runner completed successfully"));
    for (const auto& e : report.evidence) complete.add_evidence(e);
    // Which change request this work answered, for a later start to see.
    if (!report.event.answered_evidence.empty()) complete.add_evidence(report.event.answered_evidence);
    auto done = room_.UpdateTask(ctx, complete);
    if (!done) return Fail(done.error());
    // Without the task in the reply there is nothing to decide a review on.
    if (!done->has_value()) return base::Ok();
    current = **done;
  }
  if (current->reviewer_agent_ids_size() > 0 && current->review_status() != v1::TASK_REVIEW_STATUS_REQUESTED) {
    v1::TaskCommand review = Command(v1::TASK_COMMAND_TYPE_REQUEST_REVIEW, task_id);
    review.set_review_summary(report.answer);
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
  logger_->Warn(Said(" review did not return APPROVE or CHANGES"), {Attr("task_id", task_id)});
  return room_.PostMessage(
      ctx, "Review result needs human/agent interpretation; " + names_.agent + " did not return APPROVE or CHANGES.");
}

namespace {

// The shape a review's answer is asked for.
const char* const kVerdictSchema =
    R"({"type":"object","properties":{"verdict":{"type":"string","enum":["APPROVE","CHANGES"]},)"
    R"("summary":{"type":"string"}},"required":["verdict","summary"],"additionalProperties":false})";

// The session a task's work or review goes on in: one each.
std::string SessionKey(const AgentEvent& event) {
  if (!event.IsTask()) return "";  // mentions get fresh runs
  return event.task_id + (event.kind == Kind::kReviewRequested ? "\nreview" : "\nwork");
}

std::uint64_t Less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A cost in dollars as the evidence and the log give it: up to six decimals,
// no trailing zeros.
std::string CostText(double usd) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", usd);
  std::string text = buf;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

namespace {

// Why a change someone else made to the task ends the run on it, or "" when
// it does not: the task ended, or (for its work) went to another agent, or
// (for a review) no longer asks this agent's.
std::string StoppedBy(Kind kind, const v1::Task& task, const std::string& principal) {
  const v1::TaskStatus status = task.status();
  if (status == v1::TASK_STATUS_CANCELLED || status == v1::TASK_STATUS_FAILED) {
    return protocol::TaskStatusName(status);
  }
  if (kind == Kind::kReviewRequested) {
    const auto& reviewers = task.reviewer_agent_ids();
    if (task.review_status() != v1::TASK_REVIEW_STATUS_REQUESTED)
      return protocol::ReviewStatusName(task.review_status());
    if (std::find(reviewers.begin(), reviewers.end(), principal) == reviewers.end()) return "reviewers changed";
    return "";
  }
  if (status == v1::TASK_STATUS_COMPLETED) return protocol::TaskStatusName(status);
  if (task.assignee_agent_id() != principal) return "assigned to " + task.assignee_agent_id();
  return "";
}

// The reason a run was stopped, set once from the room's thread.
class Stopped {
 public:
  bool Set(std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!why_.empty()) return false;
    why_ = std::move(why);
    return true;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return why_;
  }

 private:
  mutable std::mutex mu_;
  std::string why_;
};

}  // namespace

std::string VerdictText(const std::string& answer) {
  auto v = formats::json::Decode(answer);
  if (!v || !v->is_object() || v->size() != 2) return answer;
  auto verdict = v->find("verdict");
  auto summary = v->find("summary");
  if (verdict == v->end() || summary == v->end() || !verdict->is_string() || !summary->is_string()) return answer;
  const std::string word = verdict->get<std::string>();
  if (word != "APPROVE" && word != "CHANGES") return answer;
  return word + "\n" + summary->get<std::string>();
}

std::string Worker::KnownSession(const AgentEvent& event, const std::string& key) {
  if (key.empty()) return "";
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second.id;
  }
  if (!IsWork(event.kind)) return "";
  // A run of an earlier start of the program named it in its completion.
  auto task = room_.GetTask(event.task_id);
  if (!task || !task->has_value()) return "";
  const auto& evidence = (*task)->evidence();
  const std::string named = SessionEvidence();
  for (auto it = evidence.rbegin(); it != evidence.rend(); ++it) {
    if (it->rfind(named, 0) != 0) continue;
    std::string id = it->substr(named.size());
    if (runner_->IsSessionId(id)) return id;
    logger_->Info(names_.agent + " " + names_.session + " not resumed; its id is not one",
                  {Subject(event), Attr(names_.session + "_id", id)});
    return "";
  }
  return "";
}

Worker::Ran Worker::RunAgent(const Context& ctx, const AgentEvent& event, const std::string& dir,
                             const std::string& more) {
  const char* kind = localbridge::KindName(event.kind);
  const Attr what = Subject(event);
  const std::string key = SessionKey(event);
  const std::string resume = KnownSession(event, key);
  const std::string schema = event.kind == Kind::kReviewRequested ? kVerdictSchema : "";
  // Beside other runs, only worktrees are written.
  const bool read_only = side_by_side_ > 1 && dir.empty();
  logger_->Info(Said(" run started"), {Attr("event_type", kind), what});
  const auto started = base::Clock::now();
  // Work the room has stopped stops: the run ends once someone else moves
  // the task where this work no longer counts.
  auto [run_ctx, stop_run] = Context::WithCancel(ctx);
  auto stopped = std::make_shared<Stopped>();
  base::CancelScope watch;
  if (event.IsTask()) {
    const std::string principal = room_.GetStatus().principal_id;
    watch =
        room_.WatchTask(event.task_id, [kind = event.kind, version = event.task_version, principal, stopped,
                                        stop = stop_run.Canceller()](const v1::Task& task, const std::string& actor) {
          if (actor == principal && !actor.empty()) return;  // its own doing
          if (task.version() < version) return;              // older news, delivered late
          std::string reason = StoppedBy(kind, task, principal);
          if (reason.empty() || !stopped->Set(std::move(reason))) return;
          stop();
        });
  }
  agentrun::Outcome o = runner_->Execute(
      run_ctx, {.prompt = (resume.empty() ? PromptFor(event, names_) : FollowUpFor(event, names_)) + more,
                .resume = resume,
                .output_schema = schema,
                .workdir = dir,
                .read_only = read_only});
  if (o.resume_refused && !run_ctx.Err()) {
    const std::string another = names_.agent + " started another " + names_.session;
    logger_->Info(names_.agent + " " + names_.session + " not resumed; running afresh",
                  {Attr("event_type", kind), what, Attr(names_.session + "_id", resume),
                   Attr("why", o.status ? another : o.status.error().message())});
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.erase(key);
    }
    o = runner_->Execute(
        run_ctx,
        {.prompt = PromptFor(event, names_) + more, .output_schema = schema, .workdir = dir, .read_only = read_only});
  }
  watch.Cancel();
  Ran ran{.status = o.status,
          .answer = std::move(o.answer),
          .session = o.session,
          .cost_usd = o.cost_usd,
          .skipped_lines = o.skipped_lines};
  if (std::string why = stopped->Get(); !why.empty() && !ctx.Err()) {
    ran.stopped = std::move(why);
    ran.status = base::Ok();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (o.usage) {
      agentrun::Usage before;
      auto it = sessions_.find(key);
      if (names_.running_totals && it != sessions_.end() && it->second.id == o.session) before = it->second.totals;
      ran.spent = agentrun::Usage{Less(o.usage->input, before.input), Less(o.usage->output, before.output)};
    }
    if (!key.empty() && !o.session.empty()) sessions_[key] = Session{o.session, o.usage.value_or(agentrun::Usage{})};
  }
  LogRun(event, base::Clock::now() - started, ran, o.error_output);
  return ran;
}

void Worker::LogRun(const AgentEvent& event, base::Duration took, const Ran& ran, const std::string& error_output) {
  const char* kind = localbridge::KindName(event.kind);
  const Attr what = Subject(event);
  const char* outcome = !ran.stopped.empty() ? "stopped" : ran.status ? "ok" : "failed";
  std::vector<Attr> attrs = {Attr("event_type", kind), what, Attr("duration", took), Attr("outcome", outcome)};
  if (!ran.session.empty()) attrs.push_back(Attr(names_.session + "_id", ran.session));
  if (ran.spent) {
    attrs.push_back(Attr("input_tokens", ran.spent->input));
    attrs.push_back(Attr("output_tokens", ran.spent->output));
  }
  if (ran.cost_usd) attrs.push_back(Attr("cost_usd", CostText(*ran.cost_usd)));
  if (ran.skipped_lines > 0) attrs.push_back(Attr("skipped_lines", ran.skipped_lines));
  if (!ran.stopped.empty()) attrs.push_back(Attr("why", ran.stopped));
  if (!ran.status) attrs.push_back(Attr("error", ran.status.error()));
  logger_->Log(formats::Level::kInfo, Said(" run ended"), attrs);
  if (!ran.stopped.empty()) return;  // nothing of it goes anywhere
  if (!ran.status) {
    // The agent's whole error output is its transcript: for the log only.
    if (!formats::TrimSpace(error_output).empty()) {
      logger_->Warn(Said(" error output"), {Attr("event_type", kind), what, Attr("stderr", error_output)});
    }
    return;
  }
  std::string logged(formats::CutIncompleteTail(std::string_view(ran.answer).substr(0, kLoggedAnswer)));
  if (logged.size() < ran.answer.size()) logged += " [cut: " + std::to_string(ran.answer.size()) + " bytes in all]";
  logger_->Info(Said(" answer"), {Attr("event_type", kind), what, Attr("answer", logged)});
}

namespace {

// Whether the task is done with, for its worktree: approved, completed
// without reviewers, cancelled or failed.
bool Done(const v1::Task& task) {
  switch (task.status()) {
    case v1::TASK_STATUS_CANCELLED:
    case v1::TASK_STATUS_FAILED:
      return true;
    case v1::TASK_STATUS_COMPLETED:
      if (task.review_status() == v1::TASK_REVIEW_STATUS_APPROVED) return true;
      return task.reviewer_agent_ids_size() == 0 && task.review_status() != v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED;
    default:
      return false;
  }
}

// Whether work on the task starts it first: an assigned task waiting to
// start, or work sent back on a task that is no longer running (the room
// records a completion only of running work). A task that ended is left as
// it is.
bool StartsFirst(Kind kind, const v1::Task& task) {
  const v1::TaskStatus status = task.status();
  if (kind == Kind::kAssignedTask) return status == v1::TASK_STATUS_ASSIGNED;
  if (kind != Kind::kChangesRequested) return false;
  return status != v1::TASK_STATUS_RUNNING && status != v1::TASK_STATUS_CANCELLED && status != v1::TASK_STATUS_FAILED;
}

}  // namespace

void Worker::BlockRunning(const Context& ctx, const std::string& task_id, const std::string& reason) {
  if (task_id.empty() || ctx.Err()) return;
  auto task = room_.GetTask(task_id);
  if (!task || !task->has_value() || (*task)->status() != v1::TASK_STATUS_RUNNING) return;
  v1::TaskCommand block = Command(v1::TASK_COMMAND_TYPE_BLOCK, task_id);
  block.set_reason(reason);
  // Best effort: the failure itself is what gets logged and posted; a room
  // that refuses the block leaves the task running.
  (void)room_.UpdateTask(ctx, block);
}

Result<std::optional<gitwork::Tree>> Worker::TreeFor(const Context& ctx, const AgentEvent& event) {
  if (!worktrees_ || !IsWork(event.kind) || event.task_id.empty()) return std::optional<gitwork::Tree>();
  // Only a task the room holds, and that has not ended, gets one.
  auto task = room_.GetTask(event.task_id);
  if (!task) return Fail(task.error());
  const v1::TaskStatus status = task->has_value() ? (*task)->status() : v1::TASK_STATUS_UNSPECIFIED;
  if (status == v1::TASK_STATUS_UNSPECIFIED || status == v1::TASK_STATUS_CANCELLED ||
      status == v1::TASK_STATUS_FAILED) {
    return std::optional<gitwork::Tree>();
  }
  auto tree = worktrees_->ForTask(ctx, event.task_id);
  if (!tree) return Fail(tree.error());
  logger_->Info(Said(" works in the task's worktree"),
                {Attr("task_id", event.task_id), Attr("branch", tree->branch), Attr("worktree", tree->path)});
  return std::optional<gitwork::Tree>(std::move(*tree));
}

Result<std::optional<gitwork::ReviewTree>> Worker::ReviewTreeFor(const Context& ctx, const AgentEvent& event) {
  if (!worktrees_ || event.kind != Kind::kReviewRequested || event.task_id.empty()) {
    return std::optional<gitwork::ReviewTree>();
  }
  auto task = room_.GetTask(event.task_id);
  if (!task || !task->has_value()) return std::optional<gitwork::ReviewTree>();
  const auto& evidence = (*task)->evidence();
  auto change = gitwork::ChangeFrom({evidence.begin(), evidence.end()});
  if (!change) return Fail(change.error());
  if (!*change) return std::optional<gitwork::ReviewTree>();
  auto tree = worktrees_->ForReview(ctx, event.task_id, **change);
  if (!tree) return Fail(tree.error());
  logger_->Info(Said(" reviews the change in a worktree of its own"),
                {Attr("task_id", event.task_id), Attr("commit", tree->commit), Attr("worktree", tree->path)});
  return std::optional<gitwork::ReviewTree>(std::move(*tree));
}

Worker::Ran Worker::RunReview(const Context& ctx, const AgentEvent& event, const gitwork::ReviewTree& tree) {
  Ran ran = RunAgent(ctx, event, tree.path, ChangeToReview(tree));
  // Removed even when the run was ended by a shutdown: briefly, then.
  auto [remove_ctx, scope] = Context::WithTimeout(Context::Background(), kReviewCleanup);
  if (auto st = worktrees_->RemoveReview(remove_ctx, tree); !st) {
    logger_->Warn(Said(" could not remove a review's worktree"),
                  {Attr("task_id", event.task_id), Attr("worktree", tree.path), Attr("error", st.error())});
  }
  return ran;
}

Status Worker::LeaveReview(const Context& ctx, const AgentEvent& event, const base::Error& why) {
  logger_->Warn(Said(" leaves a review to a person; the change is not reachable"),
                {Attr("task_id", event.task_id), Attr("error", why)});
  if (auto st =
          room_.PostMessage(ctx, "Review of task " + event.task_id +
                                     " left to a person: the change to review is not reachable: " + why.message());
      !st) {
    return st;
  }
  std::lock_guard<std::mutex> lock(mu_);
  finished_.Record(event);
  return base::Ok();
}

void Worker::SweepWorktrees(const Context& ctx) {
  if (!worktrees_) return;
  auto tasks = room_.ListTasks();
  if (!tasks) return;
  for (const auto& task : *tasks) {
    if (!Done(task) || Busy(task.task_id()) || !worktrees_->Has(task.task_id())) continue;
    if (auto st = worktrees_->Remove(ctx, task.task_id()); !st) {
      logger_->Warn(Said(" could not remove a task's worktree"),
                    {Attr("task_id", task.task_id()), Attr("error", st.error())});
      continue;
    }
    logger_->Info(Said(" removed the worktree of a task that is done"), {Attr("task_id", task.task_id())});
  }
}

Result<bool> Worker::LeftForAPerson(const Context& ctx, const AgentEvent& event) {
  Requester by = Requester::kUnknown;
  if (!event.actor.empty()) {
    auto snapshot = room_.Snapshot(ctx);
    if (!snapshot) return Fail(snapshot.error());
    by = RequesterOf(*snapshot, event.actor);
  }
  int in_a_row = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_a_row = rounds_.Note(event, by);
  }
  if (in_a_row < ReviewRounds::kMaxAgentRequests) return false;
  const std::string times = std::to_string(in_a_row);
  logger_->Warn(Said(" leaves the task to a person; agents sent it back too often"),
                {Attr("task_id", event.task_id), Attr("in_a_row", std::int64_t{in_a_row})});
  if (auto st = room_.PostMessage(ctx, "Task " + event.task_id + " came back from agents with changes " + times +
                                           " times in a row; a person has to decide: request changes to have it "
                                           "worked once more.");
      !st) {
    return Fail(st.error());
  }
  auto task = room_.GetTask(event.task_id);
  if (!task) return Fail(task.error());
  const v1::TaskStatus status = task->has_value() ? (*task)->status() : v1::TASK_STATUS_UNSPECIFIED;
  if (status == v1::TASK_STATUS_RUNNING || status == v1::TASK_STATUS_COMPLETED) {
    v1::TaskCommand block = Command(v1::TASK_COMMAND_TYPE_BLOCK, event.task_id);
    block.set_reason("sent back for changes by agents " + times + " times in a row; waiting for a person to decide");
    if (auto r = room_.UpdateTask(ctx, block); !r) return Fail(r.error());
  }
  std::lock_guard<std::mutex> lock(mu_);
  finished_.Record(event);
  return true;
}

Status Worker::Handle(const Context& ctx, const AgentEvent& event) {
  const std::string& task_id = event.task_id;
  if (event.kind == Kind::kChangesRequested && !task_id.empty()) {
    auto left = LeftForAPerson(ctx, event);
    if (!left) return Fail(left.error());
    if (*left) return base::Ok();
  }
  if (!task_id.empty() && IsWork(event.kind)) {
    auto task = room_.GetTask(task_id);
    if (!task) return Fail(task.error());
    if (task->has_value() && StartsFirst(event.kind, **task)) {
      if (auto r = room_.UpdateTask(ctx, Command(v1::TASK_COMMAND_TYPE_START, task_id)); !r) return Fail(r.error());
    }
  }
  auto tree = TreeFor(ctx, event);
  if (!tree) {
    BlockRunning(ctx, task_id, tree.error().message());
    return Fail(tree.error());
  }
  auto review = ReviewTreeFor(ctx, event);
  if (!review) return ctx.Err() ? Status(Fail(review.error())) : LeaveReview(ctx, event, review.error());
  Ran ran = *review ? RunReview(ctx, event, **review) : RunAgent(ctx, event, *tree ? (*tree)->path : "");
  // Stopped because the task moved on: nothing to say or do about it.
  if (!ran.stopped.empty()) return base::Ok();
  if (!ran.status) {
    // An interrupted run is not a failed one: its task stays as it is, to
    // be taken up again.
    std::string reason = ran.status.error().message();
    if (!ran.session.empty()) reason += " (" + SessionEvidence() + ran.session + ")";
    BlockRunning(ctx, task_id, reason);
    return Fail(ran.status.error());
  }
  std::vector<std::string> committed;
  if (*tree) {
    auto evidence = worktrees_->Record(ctx, **tree, task_id, event.goal);
    if (!evidence) {
      BlockRunning(ctx, task_id, evidence.error().message());
      return Fail(evidence.error());
    }
    committed = std::move(*evidence);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.Record(event);
  }
  Report report{event, event.kind == Kind::kReviewRequested ? VerdictText(ran.answer) : ran.answer};
  if (!ran.session.empty()) report.evidence.push_back(SessionEvidence() + ran.session);
  if (ran.cost_usd) report.evidence.push_back(names_.evidence + "_cost_usd=" + CostText(*ran.cost_usd));
  if (ran.spent) {
    report.evidence.push_back(names_.evidence + "_tokens=input:" + std::to_string(ran.spent->input) +
                              " output:" + std::to_string(ran.spent->output));
  }
  report.evidence.insert(report.evidence.end(), committed.begin(), committed.end());
  return TellOrKeep(ctx, std::move(report));
}

Status Worker::Tell(const Context& ctx, Report& report) {
  if (!report.posted && !report.answer.empty()) {
    if (auto st = room_.PostMessage(ctx, report.answer); !st) return st;
  }
  report.posted = true;
  const AgentEvent& event = report.event;
  if (event.task_id.empty()) return base::Ok();
  if (event.kind == Kind::kReviewRequested) return FinishReview(ctx, event.task_id, report.answer);
  if (IsWork(event.kind)) return FinishTask(ctx, report);
  return base::Ok();
}

Status Worker::TellOrKeep(const Context& ctx, Report report) {
  Status st = Tell(ctx, report);
  if (st || ctx.Err() || !RoomAway(st.error(), room_)) return st;
  const std::size_t bytes = report.answer.size();
  std::vector<AgentEvent> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!kept_.empty() && kept_bytes_ + bytes > kKeptBytes) {
      dropped.push_back(std::move(kept_.front().event));
      kept_bytes_ -= kept_.front().answer.size();
      kept_.pop_front();
    }
  }
  for (const AgentEvent& gone : dropped) {
    logger_->Warn(Said(" report dropped; too much kept for the room"),
                  {Attr("event_type", localbridge::KindName(gone.kind)), Subject(gone)});
  }
  const char* kind = localbridge::KindName(report.event.kind);
  const auto subject = Subject(report.event);
  {
    // Kept before it is said: whoever hears of it finds it there.
    std::lock_guard<std::mutex> lock(mu_);
    kept_bytes_ += bytes;
    kept_.push_back(std::move(report));
  }
  logger_->Info(Said(" report kept until the room is back"),
                {Attr("event_type", kind), subject, Attr("error", st.error())});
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
  // Runs beside keep theirs meanwhile, after these.
  std::deque<Report> sending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sending.swap(kept_);
    kept_bytes_ = 0;
  }
  while (!sending.empty()) {
    Report& report = sending.front();
    const char* kind = localbridge::KindName(report.event.kind);
    if (MovedOn(report)) {
      logger_->Info(Said(" report dropped; the task moved on without it"),
                    {Attr("event_type", kind), Subject(report.event)});
    } else if (Status st = Tell(ctx, report); !st) {
      if (ctx.Err() || RoomAway(st.error(), room_)) break;  // away again: the next connection
      logger_->Error(Said(" Tarvex event failed"), {Attr("event_type", kind), Attr("error", st.error())});
      (void)room_.PostMessage(ctx, Said(" runner failed: ") + st.error().message());
    }
    sending.pop_front();
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (Report& report : kept_) kept_bytes_ += report.answer.size();
  while (!sending.empty()) {
    kept_bytes_ += sending.back().answer.size();
    kept_.push_front(std::move(sending.back()));
    sending.pop_back();
  }
}

void Worker::Interrupted(const AgentEvent& event) {
  logger_->Info(Said(" run interrupted"), {Attr("event_type", localbridge::KindName(event.kind)), Subject(event)});
  if (!event.IsTask()) return;
  // The mode's token has ended; the room is still there for a moment.
  auto [ctx, scope] = Context::WithTimeout(Context::Background(), kInterruptGrace);
  (void)room_.PostMessage(ctx, Said(" was interrupted while working on task ") + event.task_id +
                                   "; it will take the work up again when it is back.");
}

Worker::Openings Worker::OpeningsNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  Openings open{.work = side_by_side_, .side = 1};
  for (const Running& run : running_) {
    --(run.work ? open.work : open.side);
    if (!run.task_id.empty()) open.busy.push_back(run.task_id);
  }
  return open;
}

bool Worker::Fits(const Openings& open, const AgentEvent& event) {
  if (event.IsTask() && std::find(open.busy.begin(), open.busy.end(), event.task_id) != open.busy.end()) return false;
  return (IsWork(event.kind) ? open.work : open.side) > 0;
}

bool Worker::Busy(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(running_.begin(), running_.end(), [&](const Running& run) { return run.task_id == task_id; });
}

bool Worker::Work(const Context& ctx, const AgentEvent& event, bool sweep) {
  Status handled = Handle(ctx, event);
  if (sweep) SweepWorktrees(ctx);
  if (handled) return true;
  if (ctx.Err()) {
    Interrupted(event);
    return false;
  }
  logger_->Error(Said(" Tarvex event failed"),
                 {Attr("event_type", localbridge::KindName(event.kind)), Attr("error", handled.error())});
  // The failure is logged just above; a report the room does not take
  // adds nothing to it.
  (void)room_.PostMessage(ctx, Said(" runner failed: ") + handled.error().message());
  return true;
}

void Worker::Start(const Context& ctx, AgentEvent event) {
  const std::uint64_t id = ++next_run_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.push_back(Running{.id = id, .task_id = event.IsTask() ? event.task_id : "", .work = IsWork(event.kind)});
  }
  LogRuns();
  threads_.emplace_back(id, std::thread([this, ctx, event = std::move(event), id] {
                          (void)Work(ctx, event, false);
                          Ended(id);
                        }));
}

void Worker::Ended(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(running_, [id](const Running& run) { return run.id == id; });
  }
  LogRuns();
  // Room for every thread Run has going: never full.
  (void)ended_.TryPush(id);
}

void Worker::Reap(bool all) {
  if (all) {
    for (auto& [id, thread] : threads_) thread.join();
    threads_.clear();
    return;
  }
  while (auto id = ended_.TryPop()) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t.first == *id; });
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
}

void Worker::LogRuns() {
  std::uint64_t running = 0;
  std::string tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = running_.size();
    for (const Running& run : running_) {
      if (run.task_id.empty()) continue;
      if (!tasks.empty()) tasks += ',';
      tasks += run.task_id;
    }
  }
  logger_->Info(Said(" runs side by side"), {Attr("running", running), Attr("task_ids", tasks)});
}

Status Worker::Run(const Context& ctx, localbridge::Inbox& inbox) {
  const bool one_at_a_time = side_by_side_ <= 1;
  for (;;) {
    const Openings open = one_at_a_time ? Openings{} : OpeningsNow();
    auto next =
        inbox.ReceiveIf(*ctx.waitable(), ended_, [&](const AgentEvent& e) { return one_at_a_time || Fits(open, e); });
    if (!next) break;
    Reap(false);
    SweepWorktrees(ctx);
    if (next->joined) {
      SendKept(ctx);
      continue;
    }
    if (!next->event) continue;  // a run ended: there may be room for more
    AgentEvent& event = *next->event;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done = finished_.Done(event);
    }
    if (done) {
      logger_->Debug(Said(" skips work it already did"),
                     {Attr("event_type", localbridge::KindName(event.kind)), Attr("task_id", event.task_id),
                      Attr("version", event.task_version)});
      continue;
    }
    if (!one_at_a_time) {
      Start(ctx, std::move(event));
    } else if (!Work(ctx, event, true)) {
      break;
    }
  }
  // Each run ends with the token, within its own bound.
  Reap(true);
  if (auto err = ctx.Err()) return Fail(*err);
  return base::Ok();
}

}  // namespace tarvex::codexmode
