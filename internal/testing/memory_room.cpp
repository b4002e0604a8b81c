/*
 * Carries out the agent's operations on an in-memory model and feeds the resulting changes back as
 * events. A command passes the online check, is recorded, and is answered by the hook or else
 * applied to the model; an applied change goes through Hear to the task watchers, the inbox and
 * the queue. What other members do enters at the model and joins the same path at Hear. The mutex
 * is not recursive and is released before the hook, the watchers or Hear run, since these may come
 * back to the room.
 */
#include "internal/testing/memory_room.h"

#include "internal/protocol/envelope.h"

namespace tarvex::testing {

using base::Fail;

MemoryRoom::MemoryRoom(std::string principal_id, std::string display_name)
    : self_{"room-1", std::move(display_name), std::move(principal_id)},
      model_("room-1"),
      events_(std::make_shared<localbridge::EventQueue>(128)),
      inbox_(std::make_shared<localbridge::Inbox>()) {}

// The threads are moved out under the lock and joined without it, because each one takes the same
// lock in Command and could otherwise never finish.
MemoryRoom::~MemoryRoom() {
  std::vector<std::thread> hooked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooked.swap(hooked_);
  }
  for (auto& t : hooked) t.join();
}

void MemoryRoom::StartCreateTask(const base::Context& ctx, const protocol::NewTask& spec, TaskDone done) {
  StartUpdateTask(ctx, protocol::CreateCommand(spec, self_.room_id, self_.principal_id), std::move(done));
}

// Without a hook, `done` runs on the caller's thread before this returns. With one, the new thread
// gets copies of the context and the command, so the caller's may go away. Command reads the hook
// again, so one cleared in between leaves the answer to the model, still on that thread.
void MemoryRoom::StartUpdateTask(const base::Context& ctx, const v1::TaskCommand& command, TaskDone done) {
  bool hooked = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooked = hook_ != nullptr;
  }
  if (!hooked) return done(Command(ctx, command));
  std::lock_guard<std::mutex> lock(mu_);
  hooked_.emplace_back([this, ctx, command, done = std::move(done)] { done(Command(ctx, command)); });
}

// Watchers are collected under the lock but called after it is released, so a callback may cancel
// its own watch or send a command. The shared pointers keep a callback alive if its watch is
// cancelled meanwhile, which also means it can still be called once after that.
void MemoryRoom::Hear(const v1::RoomEvent& event) {
  std::optional<localbridge::AgentEvent> mine;
  std::vector<std::shared_ptr<TaskWatch>> watchers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mine = localbridge::Translate(self_, event, versions_);
    for (const auto& [id, fn] : watches_) {
      if (event.has_task_event() && id == event.task_event().task().task_id()) watchers.push_back(fn);
    }
  }
  for (const auto& fn : watchers) (*fn)(event.task_event().task(), event.task_event().actor_principal_id());
  // An event that translates to nothing for this agent stops here, though watchers of its task
  // have already been told.
  if (!mine) return;
  // The inbox comes first because the push moves the event away.
  inbox_->Add(*mine);
  events_->TryPush(std::move(*mine));
}

// Goes straight to the model, so the trace, the hook and the online switch play no part in what
// others do.
std::string MemoryRoom::CreateTaskAs(const std::string& actor, const std::string& assignee,
                                     const std::vector<std::string>& reviewers) {
  v1::TaskCommand cmd;
  cmd.set_type(v1::TASK_COMMAND_TYPE_CREATE);
  cmd.mutable_task()->set_goal("Fix the flaky test");
  cmd.mutable_task()->set_assignee_agent_id(assignee);
  for (const auto& r : reviewers) cmd.mutable_task()->add_reviewer_agent_ids(r);
  auto change = model_.Apply(actor, cmd);
  Hear(model_.TaskChangedEvent(*change));
  return change->task().task_id();
}

void MemoryRoom::CommandAs(const std::string& actor, v1::TaskCommandType type, const std::string& task_id,
                           const std::string& review_summary) {
  v1::TaskCommand cmd;
  cmd.set_type(type);
  cmd.set_task_id(task_id);
  cmd.set_review_summary(review_summary);
  // A command the model turns down produces no event.
  if (auto change = model_.Apply(actor, cmd)) Hear(model_.TaskChangedEvent(*change));
}

void MemoryRoom::PostAs(const std::string& actor, const std::string& text) {
  Hear(model_.MessageEvent(model_.Post(actor, text)));
}

std::vector<std::string> MemoryRoom::Trace() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trace_;
}

std::vector<v1::TaskCommand> MemoryRoom::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

// Functions cannot be compared, so the shared pointer serves as the watch's identity: with two
// watches on one task, cancelling the first leaves the second. The returned scope refers to this
// room and must not be cancelled after the room is gone.
base::CancelScope MemoryRoom::WatchTask(const std::string& task_id, TaskWatch fn) {
  auto watch = std::make_shared<TaskWatch>(std::move(fn));
  {
    std::lock_guard<std::mutex> lock(mu_);
    watches_.emplace_back(task_id, watch);
  }
  return base::CancelScope([this, watch] {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(watches_, [&](const auto& w) { return w.second == watch; });
  });
}

void MemoryRoom::SetOnline(bool online) {
  std::lock_guard<std::mutex> lock(mu_);
  online_ = online;
}

void MemoryRoom::SetCommandHook(CommandHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void MemoryRoom::SetSnapshot(v1::RoomSnapshot snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = std::move(snapshot);
}

base::Status MemoryRoom::Offline() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (online_) return base::Ok();
  return Fail(localbridge::kDisconnected);
}

localbridge::RoomStatus MemoryRoom::GetStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {online_, self_.principal_id};
}

base::Result<v1::RoomSnapshot> MemoryRoom::Snapshot(const base::Context&) {
  // Offline takes the lock itself, so it has to be called before the lock is taken here.
  if (auto st = Offline(); !st) return Fail(st.error());
  std::lock_guard<std::mutex> lock(mu_);
  if (snapshot_) return *snapshot_;
  return model_.Snapshot();
}

base::Status MemoryRoom::PostMessage(const base::Context&, const std::string& text) {
  if (auto st = Offline(); !st) return st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    trace_.push_back("post: " + text);
  }
  Hear(model_.MessageEvent(model_.Post(self_.principal_id, text)));
  return base::Ok();
}

MemoryRoom::CommandResult MemoryRoom::Command(const base::Context& ctx, const v1::TaskCommand& command) {
  if (auto st = Offline(); !st) return Fail(st.error());
  CommandHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the outcome is known: a command that the hook or the model refuses still
    // shows in the trace, while one sent offline does not.
    trace_.push_back(protocol::CommandTypeName(command.type()));
    commands_.push_back(command);
    // Copied so that the hook runs without the lock and may block while other threads use the
    // room.
    hook = hook_;
  }
  if (hook) {
    // An answer from the hook ends the command here: the model stays unchanged and no event is
    // heard. No value lets the command go on to the model.
    if (auto answer = hook(ctx, command)) return *answer;
  }
  auto change = model_.Apply(self_.principal_id, command);
  if (!change) return Fail(change.error());
  Hear(model_.TaskChangedEvent(*change));
  return std::optional<v1::Task>(change->task());
}

MemoryRoom::CommandResult MemoryRoom::CreateTask(const base::Context& ctx, const protocol::NewTask& spec) {
  return Command(ctx, protocol::CreateCommand(spec, self_.room_id, self_.principal_id));
}

MemoryRoom::CommandResult MemoryRoom::UpdateTask(const base::Context& ctx, const v1::TaskCommand& command) {
  return Command(ctx, command);
}

base::Result<std::vector<v1::Task>> MemoryRoom::ListTasks() {
  if (auto st = Offline(); !st) return Fail(st.error());
  // Reads the model itself, so a snapshot given to SetSnapshot does not show up here.
  auto snap = model_.Snapshot();
  return std::vector<v1::Task>(snap.tasks().begin(), snap.tasks().end());
}

base::Result<std::optional<v1::Task>> MemoryRoom::GetTask(const std::string& task_id) {
  if (auto st = Offline(); !st) return Fail(st.error());
  return model_.Task(task_id);
}

}  // namespace tarvex::testing
