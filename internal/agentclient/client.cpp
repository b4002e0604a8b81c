#include "internal/agentclient/client.h"

#include <mutex>
#include <utility>

#include "internal/platform/stderr.h"

namespace tarvex::agentclient {

using formats::Attr;
using base::Fail;

Client::Client(Config config, std::unique_ptr<websocket::Connection> connection, std::shared_ptr<Logger> logger)
    : config_(std::move(config)),
      connection_(std::move(connection)),
      logger_(std::move(logger)),
      events_(std::make_shared<EventQueue>(kEventCapacity, kEventBytes)) {}

Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::Connect(const Context& ctx, std::shared_ptr<Logger> logger, Config config) {
  if (config.server_url.empty() || config.room_id.empty() || config.display_name.empty()) {
    return Fail("server URL, room ID, and display name are required");
  }
  if (config.client_version.empty()) config.client_version = "dev";
  if (config.setup_timeout <= base::Duration::zero()) config.setup_timeout = std::chrono::seconds(45);
  if (config.request_timeout <= base::Duration::zero()) config.request_timeout = std::chrono::seconds(60);
  if (!logger) logger = platform::StderrLogger();
  websocket::DialOptions options;
  options.write_timeout = std::chrono::seconds(10);
  auto conn = websocket::Connection::Dial(ctx, config.server_url, options);
  if (!conn) return Fail(Error::Context("connect", conn.error()));
  base::Duration setup_timeout = config.setup_timeout;
  std::shared_ptr<Client> client(new Client(std::move(config), std::move(*conn), std::move(logger)));
  client->connection_->Start(client.get());
  {
    // A server that accepts and never answers must not hold the caller: the
    // hello and the join share one time limit.
    auto [setup, release] = Context::WithTimeout(ctx, setup_timeout);
    Status st = client->Handshake(setup);
    if (st) st = client->Join(setup);
    release();
    if (!st) {
      client->connection_->Close();
      if (auto err = ctx.Err()) return Fail(*err);
      if (base::Clock::now() >= *setup.Deadline()) return Fail(base::DeadlineExceeded());
      return Fail(st.error());
    }
  }
  return client;
}

Status Client::Handshake(const Context& ctx) {
  v1::HelloRequest hello;
  hello.set_subject_type(v1::SUBJECT_TYPE_AGENT);
  hello.set_display_name(config_.display_name);
  hello.set_client_version(config_.client_version);
  hello.set_join_token(config_.join_token);
  hello.set_instance_id(config_.instance_id);
  for (const char* cap : {"task.plan", "task.coordinate", "action.request"}) hello.add_capabilities(cap);
  hello.set_resume_from_sequence(0);
  auto env = protocol::NewEnvelope(v1::ENVELOPE_KIND_HELLO_REQUEST, hello);
  if (!env) return Fail(env.error());
  if (auto st = connection_->Send(ctx, *env); !st) return st;
  auto reply = SetupReply(ctx);
  if (!reply) return Fail(reply.error());
  switch (reply->kind()) {
    case v1::ENVELOPE_KIND_ERROR: return Fail(RemoteError(*reply));
    case v1::ENVELOPE_KIND_HELLO_RESPONSE: {
      v1::HelloResponse res;
      if (auto st = protocol::DecodePayload(&*reply, &res); !st) return st;
      if (!res.has_principal()) return Fail("server returned no principal");
      principal_ = res.principal();
      return base::Ok();
    }
    default: return Fail("unexpected handshake response " + protocol::KindName(reply->kind()));
  }
}

Status Client::Join(const Context& ctx) {
  v1::JoinRoomRequest req;
  req.set_room_id(config_.room_id);
  auto env = protocol::NewEnvelope(v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST, req);
  if (!env) return Fail(env.error());
  env->set_room_id(config_.room_id);
  if (auto st = connection_->Send(ctx, *env); !st) return st;
  // The connection's thread skips the events before the snapshot and fills
  // the caches from it (see OnJoinReply).
  auto reply = SetupReply(ctx);
  if (!reply) return Fail(reply.error());
  switch (reply->kind()) {
    case v1::ENVELOPE_KIND_ROOM_SNAPSHOT: return base::Ok();
    case v1::ENVELOPE_KIND_ERROR: return Fail(RemoteError(*reply));
    default: return Fail("unexpected join response " + protocol::KindName(reply->kind()));
  }
}

Result<v1::Envelope> Client::SetupReply(const Context& ctx) {
  if (auto reply = setup_.Receive(*ctx.waitable())) return std::move(*reply);
  if (auto err = ctx.Err()) return Fail(*err);
  if (setup_.Ready()) return Fail(ConnectionError());  // closed: the connection ended
  return Fail(base::DeadlineExceeded());
}

Status Client::Leave(base::TimePoint until) {
  connection_->Leave(until);
  return Close();
}

Status Client::Close() { return connection_->Close(); }

void Client::Start(EventSink sink) {
  connection_->Post([this, sink = std::move(sink)]() mutable {
    sink_ = std::move(sink);
    while (auto event = events_->TryPop()) sink_(*event);
    phase_ = Phase::kStarted;
  });
}

std::optional<v1::RoomSnapshot> Client::TakeInitialSnapshot() {
  std::unique_lock lock(mu_);
  return std::exchange(initial_, std::nullopt);
}

std::string Client::PrincipalID() const { return principal_.principal_id(); }

void Client::StoreTask(const v1::Task* task) {
  if (task == nullptr) return;
  // The map holds the id a second time, as its key.
  const std::size_t cost = task->ByteSizeLong() + task->task_id().size() + protocol::kSnapshotEntryOverhead;
  {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(task->task_id());
    const std::size_t old_cost = it == tasks_.end() ? 0 : it->second.cost;
    if (task_bytes_ - old_cost + cost <= kTaskCacheBytes) {
      task_bytes_ = task_bytes_ - old_cost + cost;
      if (it == tasks_.end()) {
        tasks_.emplace(task->task_id(), CachedTask{*task, cost});
      } else {
        it->second = CachedTask{*task, cost};
      }
      return;
    }
    // No room: an older copy would be wrong, so it goes too.
    if (it != tasks_.end()) {
      task_bytes_ -= old_cost;
      tasks_.erase(it);
    }
    ++tasks_left_out_;
  }
  logger_->Warn("Tarvex task cache full; task left out", {formats::Attr("task_id", task->task_id())});
}

Error Client::RemoteError(const v1::Envelope& env) {
  v1::ErrorResponse res;
  if (auto st = protocol::DecodePayload(&env, &res); !st) return st.error();
  return Error(res.code() + ": " + res.message());
}

Error Client::ConnectionError() const {
  std::shared_lock lock(mu_);
  return read_err_ ? *read_err_ : Error("velmora connection closed");
}

Result<v1::Envelope> Client::Request(const Context& ctx, v1::EnvelopeKind kind,
                                     const google::protobuf::Message& payload) {
  auto env = protocol::NewEnvelope(kind, payload);
  if (!env) return Fail(env.error());
  env->set_room_id(config_.room_id);
  const std::string id = env->message_id();
  auto replies = std::make_shared<ReplyQueue>(1);
  {
    std::unique_lock lock(mu_);
    pending_[id] = replies;
  }
  struct Unregister {
    Client* c;
    const std::string& id;
    ~Unregister() {
      std::unique_lock lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};
  if (auto st = connection_->Send(ctx, *env); !st) return Fail(st.error());
  // A reply that never comes must not hold the caller (and every request
  // queued behind it) for ever.
  auto [wait, release] = Context::WithTimeout(ctx, config_.request_timeout);
  const base::Waitable* ready = base::Select({replies.get(), &done_, wait.waitable()});
  release();
  if (ready == replies.get()) {
    v1::Envelope reply = std::move(*replies->TryPop());
    if (reply.kind() == v1::ENVELOPE_KIND_ERROR) return Fail(RemoteError(reply));
    return reply;
  }
  if (ready == &done_) return Fail(ConnectionError());
  return Fail(ctx.Err() ? *ctx.Err() : base::DeadlineExceeded());
}

void Client::OnMessage(Result<v1::Envelope> envelope) {
  if (ended_) return;
  if (phase_ == Phase::kHello) {
    // The first message answers the hello, whatever it is.
    setup_.TryPush(std::move(envelope));
    phase_ = Phase::kJoin;
    return;
  }
  if (!envelope) {
    // After the hello, a message that is not an envelope ends the reading.
    if (phase_ == Phase::kJoin) setup_.TryPush(Fail(envelope.error()));
    EndReading(envelope.error());
    return;
  }
  switch (phase_) {
    case Phase::kJoin: return OnJoinReply(std::move(*envelope));
    case Phase::kJoinFailed: return;
    default: break;
  }
  if (DeliverReply(*envelope)) return;
  if (envelope->kind() == v1::ENVELOPE_KIND_ROOM_EVENT) OnRoomEvent(*envelope);
}

void Client::OnJoinReply(v1::Envelope env) {
  switch (env.kind()) {
    case v1::ENVELOPE_KIND_ROOM_EVENT: return;  // events before the snapshot are skipped
    case v1::ENVELOPE_KIND_ROOM_SNAPSHOT: {
      v1::RoomSnapshot snap;
      if (auto st = DecodeSnapshot(env, &snap); !st) {
        phase_ = Phase::kJoinFailed;
        setup_.TryPush(Fail(st.error()));
        return;
      }
      for (const auto& task : snap.tasks()) StoreTask(&task);
      {
        std::unique_lock lock(mu_);
        initial_ = std::move(snap);
      }
      phase_ = Phase::kJoined;
      env.clear_payload();  // the caller needs only its kind
      setup_.TryPush(std::move(env));
      return;
    }
    default:
      phase_ = Phase::kJoinFailed;
      setup_.TryPush(std::move(env));
  }
}

bool Client::DeliverReply(v1::Envelope& env) {
  if (env.correlation_id().empty()) return false;
  std::shared_ptr<ReplyQueue> replies;
  {
    std::shared_lock lock(mu_);
    if (auto it = pending_.find(env.correlation_id()); it != pending_.end()) replies = it->second;
  }
  if (!replies) return false;
  replies->TryPush(std::move(env));  // a second reply is dropped
  return true;
}

void Client::OnRoomEvent(const v1::Envelope& env) {
  v1::RoomEvent event;
  if (auto st = protocol::DecodePayload(&env, &event); !st) {
    logger_->Warn("invalid room event", {Attr("error", st.error())});
    return;
  }
  if (event.type() == v1::ROOM_EVENT_TYPE_TASK_CHANGED && event.has_task_event()) {
    StoreTask(event.task_event().has_task() ? &event.task_event().task() : nullptr);
  }
  if (phase_ == Phase::kStarted) return sink_(event);
  std::string room_id = event.room_id();
  std::uint64_t sequence = event.sequence();
  if (events_->TryPush(std::move(event), env.payload().size()) != EventQueue::Push::kOk) {
    logger_->Warn("agent event queue is full", {Attr("room_id", room_id), Attr("sequence", sequence)});
  }
}

void Client::OnEnd(const Error& err) { EndReading(err); }

void Client::EndReading(const Error& err) {
  if (std::exchange(ended_, true)) return;
  {
    std::unique_lock lock(mu_);
    read_err_ = err;
  }
  setup_.Close();
  events_->Close();
  done_.Close();
}

Result<v1::RoomSnapshot> Client::Snapshot(const Context& ctx) {
  v1::RoomSnapshotRequest req;
  req.set_room_id(config_.room_id);
  auto reply = Request(ctx, v1::ENVELOPE_KIND_ROOM_SNAPSHOT_REQUEST, req);
  if (!reply) return Fail(reply.error());
  v1::RoomSnapshot snap;
  if (auto st = DecodeSnapshot(*reply, &snap); !st) return Fail(st.error());
  return snap;
}

Status Client::DecodeSnapshot(const v1::Envelope& env, v1::RoomSnapshot* snap) {
  std::size_t left_out = 0;
  if (auto st = protocol::DecodeSnapshot(&env, snap, &left_out); !st) return st;
  {
    std::unique_lock lock(mu_);
    snapshot_left_out_ = left_out;
  }
  if (left_out > 0) {
    logger_->Warn("Tarvex snapshot too large; members and tasks left out",
                  {formats::Attr("count", static_cast<std::uint64_t>(left_out))});
  }
  return base::Ok();
}

Client::LeftOut Client::Incomplete() const {
  std::shared_lock lock(mu_);
  return {tasks_left_out_, snapshot_left_out_};
}

Status Client::PostMessage(const Context& ctx, const std::string& text) {
  v1::RoomMessage msg;
  msg.set_room_id(config_.room_id);
  msg.set_text(text);
  auto env = protocol::NewEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, msg);
  if (!env) return Fail(env.error());
  env->set_room_id(config_.room_id);
  return connection_->Send(ctx, *env);
}

Result<std::optional<v1::Task>> Client::CreateTask(const Context& ctx, const protocol::NewTask& spec) {
  return TaskCommand(ctx, protocol::CreateCommand(spec, config_.room_id, PrincipalID()));
}

Result<std::optional<v1::Task>> Client::UpdateTask(const Context& ctx, const v1::TaskCommand& command) {
  return TaskCommand(ctx, command);
}

Result<std::optional<v1::Task>> Client::TaskCommand(const Context& ctx, const v1::TaskCommand& command) {
  auto reply = Request(ctx, v1::ENVELOPE_KIND_TASK_COMMAND, command);
  if (!reply) return Fail(reply.error());
  v1::TaskEvent event;
  if (auto st = protocol::DecodePayload(&*reply, &event); !st) return Fail(st.error());
  if (!event.has_task()) return std::optional<v1::Task>();
  StoreTask(&event.task());
  return std::optional<v1::Task>(event.task());
}

std::vector<v1::Task> Client::ListTasks() const {
  std::shared_lock lock(mu_);
  std::vector<v1::Task> out;
  out.reserve(tasks_.size());
  for (const auto& [id, cached] : tasks_) out.push_back(cached.task);
  return out;
}

std::optional<v1::Task> Client::GetTask(const std::string& task_id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

}  // namespace tarvex::agentclient
