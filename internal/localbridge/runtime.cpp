#include "internal/localbridge/runtime.h"

#include <mutex>

#include "internal/platform/stderr.h"

#include "internal/formats/text.h"

namespace tarvex::localbridge {

using namespace std::chrono_literals;
using formats::Attr;
using base::Fail;

namespace {

const char* kDisconnected = "Tarvex is temporarily disconnected";

}  // namespace

std::shared_ptr<Runtime> Runtime::New(Config config, std::shared_ptr<Logger> logger) {
  if (config.ReconnectMin <= Duration::zero()) config.ReconnectMin = 1s;
  if (config.ReconnectMax <= Duration::zero()) config.ReconnectMax = 30s;
  if (!logger) logger = platform::StderrLogger();
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(logger)));
}

Runtime::Runtime(Config config, std::shared_ptr<Logger> logger)
    : config_(std::move(config)), logger_(std::move(logger)), events_(std::make_shared<ChannelQueue>(kEventCapacity, kEventBytes)) {}

Status Runtime::Run(const Context& ctx) {
  struct CloseQueue {
    ChannelQueue* q;
    ~CloseQueue() { q->Close(); }
  } closeQueue{events_.get()};
  Duration wait = config_.ReconnectMin;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    agentclient::Config cc{config_.ServerURL,  config_.RoomID,     config_.DisplayName,
                           config_.JoinToken,  config_.InstanceID, "tarvex-local/0.1.0"};
    auto connected = agentclient::Client::Connect(ctx, logger_, cc);
    if (!connected) {
      logger_->Warn("Tarvex reconnect failed", {Attr("error", connected.error()), Attr("retry_in", wait)});
      if (auto st = base::SleepContext(ctx, wait); !st) return st;
      wait = wait > config_.ReconnectMax / 2 ? config_.ReconnectMax : std::min(wait * 2, config_.ReconnectMax);
      continue;
    }
    ClientPtr client = *connected;
    wait = config_.ReconnectMin;
    setClient(client);
    logger_->Info("Tarvex connected", {Attr("room_id", config_.RoomID), Attr("principal_id", client->PrincipalID())});
    emitPendingSnapshot(*client);
    const std::string principal = client->PrincipalID();
    const auto& roomEvents = client->Events();
    for (;;) {
      if (base::Select({ctx.waitable(), roomEvents.get()}) == 0) {
        clearClient(client);
        client->Close();
        return Fail(*ctx.Err());
      }
      // Everything already waiting is handled before waiting again.
      bool closed = false;
      while (auto event = roomEvents->TryPop(&closed)) handleEvent(principal, *event);
      if (closed) break;
    }
    clearClient(client);
    client->Close();
    logger_->Warn("Tarvex connection closed; reconnecting");
    if (auto st = base::SleepContext(ctx, wait); !st) return st;
  }
}

void Runtime::setClient(const ClientPtr& client) {
  std::unique_lock lock(mu_);
  client_ = client;
  principal_ = client->PrincipalID();
  online_ = true;
}

void Runtime::clearClient(const ClientPtr& client) {
  std::unique_lock lock(mu_);
  if (client_ != client) return;
  client_.reset();
  online_ = false;
}

Result<Runtime::ClientPtr> Runtime::current() const {
  std::shared_lock lock(mu_);
  if (!client_) return Fail(kDisconnected);
  return client_;
}

bool Runtime::Online() const {
  std::shared_lock lock(mu_);
  return online_;
}

std::string Runtime::PrincipalID() const {
  std::shared_lock lock(mu_);
  return principal_;
}

Result<v1::RoomSnapshot> Runtime::Snapshot(const Context& ctx) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->Snapshot(ctx);
}

Status Runtime::PostMessage(const Context& ctx, const std::string& text) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->PostMessage(ctx, text);
}

Result<std::optional<v1::Task>> Runtime::CreateTask(const Context& ctx, const std::string& parentTaskID,
                                                    const std::string& goal, const std::string& assigneeAgentID,
                                                    const std::string& targetNodeID, const std::string& inputJSON,
                                                    const std::vector<std::string>& collaboratorAgentIDs,
                                                    const std::vector<std::string>& reviewerAgentIDs) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->CreateTaskWithOptions(ctx, parentTaskID, goal, assigneeAgentID, targetNodeID, inputJSON,
                                     collaboratorAgentIDs, reviewerAgentIDs);
}

Result<std::optional<v1::Task>> Runtime::UpdateTask(const Context& ctx, const v1::TaskCommand& command) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->UpdateTask(ctx, command);
}

Result<std::vector<v1::Task>> Runtime::ListTasks() {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->ListTasks();
}

Result<std::optional<v1::Task>> Runtime::GetTask(const std::string& taskID) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->GetTask(taskID);
}

std::string wakeKind(const v1::Task& task, const std::string& principalID) {
  bool assignee = task.assignee_agent_id() == principalID;
  if (assignee && task.review_status() == v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED) return "changes_requested";
  if (assignee && task.status() == v1::TASK_STATUS_ASSIGNED) return "assigned_task";
  if (task.review_status() == v1::TASK_REVIEW_STATUS_REQUESTED) {
    for (const auto& r : task.reviewer_agent_ids()) {
      if (r == principalID) return "review_requested";
    }
  }
  return "";
}

bool mentioned(const std::string& text, const std::vector<std::string>& names) {
  // Lower-casing maps no other character to "@": without one, nobody is named.
  if (text.find('@') == std::string::npos) return false;
  const std::string lowered = formats::ToLower(text);
  for (const auto& name : names) {
    std::string n = formats::ToLower(formats::TrimSpace(name));
    if (n.empty()) continue;
    if (lowered.find("@" + n) != std::string::npos) return true;
  }
  return false;
}

void Runtime::emitPendingSnapshot(const agentclient::Client& client) {
  auto snap = client.InitialSnapshot();
  if (!snap) return;
  const std::string principal = client.PrincipalID();
  for (const auto& task : snap->tasks()) {
    rememberVersion(task);
    if (std::string kind = wakeKind(task, principal); !kind.empty()) emitTask(kind, task);
  }
}

void Runtime::handleEvent(const std::string& principalID, const v1::RoomEvent& event) {
  switch (event.type()) {
    case v1::ROOM_EVENT_TYPE_MESSAGE_POSTED: {
      if (!event.has_message()) return;
      const v1::RoomMessage& msg = event.message();
      if (msg.sender_principal_id() == principalID) return;
      bool all = msg.text().find('@') != std::string::npos &&
                 formats::ToLower(msg.text()).find("@all") != std::string::npos;
      if (!all && !mentioned(msg.text(), {config_.DisplayName, principalID})) return;
      emit("Tarvex message from " + msg.sender_principal_id() + " in room " + config_.RoomID + ":\n" + msg.text(),
           {{"event_type", "mention"},
            {"room_id", config_.RoomID},
            {"sender_id", msg.sender_principal_id()},
            {"message_id", msg.message_id()}});
      return;
    }
    case v1::ROOM_EVENT_TYPE_TASK_CHANGED: {
      if (!event.has_task_event() || !event.task_event().has_task()) return;
      const v1::Task& task = event.task_event().task();
      if (!isNewVersion(task)) return;
      std::string kind = wakeKind(task, principalID);
      if (kind.empty()) return;
      if (kind == "assigned_task" && event.task_event().actor_principal_id() == principalID) return;
      emitTask(kind, task);
      return;
    }
    default: return;
  }
}

void Runtime::emitTask(const std::string& kind, const v1::Task& task) {
  emit("Tarvex " + kind + " in room " + config_.RoomID + ".\nTask: " + task.task_id() + "\nGoal: " + task.goal() +
           "\nStatus: " + protocol::TaskStatusName(task.status()) +
           "\nReview: " + protocol::ReviewStatusName(task.review_status()) +
           "\nUse Tarvex tools to post progress and update the task as you work.",
       {{"event_type", kind}, {"room_id", config_.RoomID}, {"task_id", task.task_id()}}, task.version());
}

void Runtime::emit(std::string content, std::map<std::string, std::string> meta, std::uint64_t taskVersion) {
  std::string kind = meta["event_type"];
  std::size_t bytes = content.size();
  for (const auto& [k, v] : meta) bytes += k.size() + v.size();
  if (events_->TryPush(ChannelEvent{std::move(content), std::move(meta), taskVersion}, bytes) ==
      ChannelQueue::Push::kFull) {
    logger_->Warn("Tarvex local event queue full", {Attr("event_type", kind)});
  }
}

void Runtime::rememberVersion(const v1::Task& task) {
  std::unique_lock lock(mu_);
  versions_[task.task_id()] = task.version();
}

bool Runtime::isNewVersion(const v1::Task& task) {
  std::unique_lock lock(mu_);
  auto it = versions_.find(task.task_id());
  std::uint64_t seen = it == versions_.end() ? 0 : it->second;
  if (seen >= task.version()) return false;
  versions_[task.task_id()] = task.version();
  return true;
}

}  // namespace tarvex::localbridge
