#include "internal/localbridge/runtime.h"

#include <mutex>

#include "internal/platform/stderr.h"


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
    : config_(std::move(config)), logger_(std::move(logger)), events_(std::make_shared<EventQueue>(kEventCapacity, kEventBytes)) {}

Status Runtime::Run(const Context& ctx) {
  struct CloseQueue {
    EventQueue* q;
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
    const Self self{config_.RoomID, config_.DisplayName, client->PrincipalID()};
    if (auto snapshot = client->InitialSnapshot()) {
      for (auto& event : PendingWork(self, *snapshot, versions_)) emit(std::move(event));
    }
    const auto& roomEvents = client->Events();
    for (;;) {
      if (base::Select({ctx.waitable(), roomEvents.get()}) == 0) {
        clearClient(client);
        client->Close();
        return Fail(*ctx.Err());
      }
      // Everything already waiting is handled before waiting again.
      bool closed = false;
      while (auto event = roomEvents->TryPop(&closed)) {
        if (auto mine = Translate(self, *event, versions_)) emit(std::move(*mine));
      }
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

RoomStatus Runtime::GetStatus() const {
  std::shared_lock lock(mu_);
  return RoomStatus{online_, principal_};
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

Result<std::optional<v1::Task>> Runtime::CreateTask(const Context& ctx, const protocol::NewTask& task) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->CreateTask(ctx, task);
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

Result<std::optional<v1::Task>> Runtime::GetTask(const std::string& task_id) {
  auto c = current();
  if (!c) return Fail(c.error());
  return (*c)->GetTask(task_id);
}

void Runtime::emit(AgentEvent event) {
  const AgentEvent::Kind kind = event.kind;
  const std::size_t bytes = EventBytes(event);
  if (events_->TryPush(std::move(event), bytes) == EventQueue::Push::kFull) {
    logger_->Warn("Tarvex local event queue full", {Attr("event_type", KindName(kind))});
  }
}

}  // namespace tarvex::localbridge
