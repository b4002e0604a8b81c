#include "internal/localbridge/runtime.h"

#include <algorithm>
#include <mutex>

#include "internal/base/version.h"
#include "internal/platform/console.h"
#include "internal/platform/stderr.h"
#include "internal/transport/ioloop/loop.h"

namespace tarvex::localbridge {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;
using base::Status;
using formats::Logger;

using namespace std::chrono_literals;

namespace {
// Large room events, this many bytes of them together, leave the heap worth
// trimming; small ones hardly spread it.
constexpr std::size_t kLargeEvent = 64 << 10;
constexpr std::size_t kTrimAfter = 1 << 20;
}  // namespace
using base::Fail;
using formats::Attr;

std::shared_ptr<Runtime> Runtime::New(Config config, std::shared_ptr<Logger> logger) {
  if (config.reconnect_min <= Duration::zero()) config.reconnect_min = 1s;
  if (config.reconnect_max <= Duration::zero()) config.reconnect_max = 30s;
  if (!logger) logger = platform::StderrLogger();
  config.room.client_version = std::string("tarvex-local/") + base::kVersion;
  return std::shared_ptr<Runtime>(new Runtime(std::move(config), std::move(logger)));
}

Runtime::Runtime(Config config, std::shared_ptr<Logger> logger)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      thread_(std::make_unique<ioloop::LoopThread>(
          [this](const std::string& what) { Stop(Error("supervisor failed: " + what)); })),
      backoff_(std::make_unique<ioloop::Timer>(thread_->loop())),
      events_(std::make_shared<EventQueue>(kEventCapacity, kEventBytes)),
      inbox_(std::make_shared<Inbox>()) {}

Runtime::~Runtime() {
  // The timer and the loop go before what the loop's functions touch; the
  // clients, closed after, close on this thread.
  backoff_.reset();
  thread_.reset();
}

void Runtime::Start(const Context& ctx) {
  ctx_ = ctx;
  wait_ = config_.reconnect_min;
  auto self = shared_from_this();
  // The loop holds the runtime until the supervisor has ended. The
  // registration stands before the loop's first step, which may end it.
  on_cancel_ = ctx.OnCancel([self] { self->loop().Post([self] { self->Cancelled(); }); });
  loop().Post([self] { self->Attempt(); });
}

Status Runtime::Outcome() const {
  if (result_) return Fail(*result_);
  return base::Ok();
}

Status Runtime::Run(const Context& ctx) {
  Start(ctx);
  done_.Wait();
  return Outcome();
}

void Runtime::Attempt() {
  if (stopping_) return;
  if (auto err = ctx_.Err()) return Stop(*err);
  auto began = agentclient::Client::Begin(loop(), logger_, config_.room,
                                          [self = shared_from_this()](Status st) { self->Connected(st); });
  if (!began) return Failed(began.error());
  attempt_ = *began;
}

void Runtime::Connected(const Status& st) {
  if (result_) return;
  ClientPtr client = std::exchange(attempt_, nullptr);
  if (!st) return Failed(ctx_.Err() ? *ctx_.Err() : st.error());
  if (stopping_) {
    // The token ended while the join was on its way: the room is told so.
    client->Leave(base::After(kLeaveGrace), [self = shared_from_this()] { self->Stop(*self->ctx_.Err()); });
    return;
  }
  wait_ = config_.reconnect_min;
  SetClient(client);
  live_ = client;
  logger_->Info("Tarvex connected",
                {Attr("room_id", config_.room.room_id), Attr("principal_id", client->PrincipalID())});
  const Self self{config_.room.room_id, config_.room.display_name, client->PrincipalID()};
  // Work kept for the room (codex mode's reports) goes before what the
  // snapshot announces.
  inbox_->Joined();
  if (auto snapshot = client->TakeInitialSnapshot()) {
    AnnounceSnapshot(self, *snapshot);
    snapshot.reset();
    platform::TrimHeap();  // a large room leaves many small blocks freed
  }
  // From here on the room's events are translated on this thread as they
  // arrive.
  client->Start([this, self](const v1::RoomEvent& event) { OnRoomEvent(self, event); },
                [rt = shared_from_this(), client] { rt->Lost(client); });
}

base::CancelScope Runtime::WatchTask(const std::string& task_id, TaskWatch fn) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    id = ++next_watch_;
    watches_.emplace(task_id, std::make_pair(id, std::move(fn)));
  }
  return base::CancelScope([self = shared_from_this(), task_id, id] {
    std::lock_guard<std::mutex> lock(self->watch_mu_);
    auto [first, last] = self->watches_.equal_range(task_id);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id) {
        self->watches_.erase(it);
        return;
      }
    }
  });
}

void Runtime::NotifyWatchers(const v1::Task& task, const std::string& actor) {
  std::vector<TaskWatch> fns;
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (watches_.empty()) return;
    auto [first, last] = watches_.equal_range(task.task_id());
    for (auto it = first; it != last; ++it) fns.push_back(it->second.second);
  }
  for (const auto& fn : fns) fn(task, actor);
}

void Runtime::AnnounceSnapshot(const Self& self, const v1::RoomSnapshot& snapshot) {
  // What changed while the room was away reaches the watchers too.
  for (const auto& task : snapshot.tasks()) NotifyWatchers(task, "");
  // Mentions posted while away come first, oldest first; on the first
  // connection, the recent ones are only kept for the agent to pull.
  std::optional<std::int64_t> since;
  if (config_.earlier_window > Duration::zero()) {
    since = std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::system_clock::now() - config_.earlier_window).time_since_epoch())
                .count();
  }
  for (auto& event : SnapshotMentions(self, snapshot, seen_, since)) Emit(std::move(event));
  for (auto& event : PendingWork(self, snapshot, versions_, &own_)) Emit(std::move(event));
  if (!config_.resume_running || !Receiving()) return;
  for (auto& event : InterruptedWork(self, snapshot, own_)) {
    if (resumed_.insert(event.task_id).second) Emit(std::move(event));
  }
}

void Runtime::Failed(const Error& err) {
  logger_->Warn("Tarvex reconnect failed", {Attr("error", err), Attr("retry_in", wait_)});
  if (auto cancelled = ctx_.Err()) return Stop(*cancelled);
  backoff_->At(base::After(wait_), [self = shared_from_this()] { self->Attempt(); });
  wait_ = wait_ > config_.reconnect_max / 2 ? config_.reconnect_max : std::min(wait_ * 2, config_.reconnect_max);
}

void Runtime::Lost(const ClientPtr& client) {
  if (live_ != client) return;  // left on purpose
  live_.reset();
  ClearClient(client);
  (void)client->Close();  // already ended: its reading told why
  logger_->Warn("Tarvex connection closed; reconnecting");
  backoff_->At(base::After(wait_), [self = shared_from_this()] { self->Attempt(); });
}

void Runtime::Cancelled() {
  if (std::exchange(stopping_, true)) return;
  if (attempt_) {
    (void)attempt_->Close();  // Connected hears of it
    return;
  }
  backoff_->Cancel();
  if (ClientPtr client = std::exchange(live_, nullptr)) {
    // The program is ending: the room is told so, briefly.
    ClearClient(client);
    client->Leave(base::After(kLeaveGrace), [self = shared_from_this()] { self->Stop(*self->ctx_.Err()); });
    return;
  }
  Stop(*ctx_.Err());
}

void Runtime::Stop(const Error& err) {
  if (result_) return;
  stopping_ = true;
  backoff_->Cancel();
  // The supervisor's own error is the one to tell; a close that fails has
  // nothing left to close.
  if (attempt_) (void)std::exchange(attempt_, nullptr)->Close();
  if (ClientPtr client = std::exchange(live_, nullptr)) {
    ClearClient(client);
    (void)client->Close();
  }
  result_ = err;
  on_cancel_ = {};  // it holds the runtime
  events_->Close();
  inbox_->Close();
  // Done comes after the loop's functions queued so far, and after the one
  // running now: none holds the runtime then, so the owner lets go of it
  // last, on its own thread.
  loop().Post([this] { done_.Close(); });
}

void Runtime::SetClient(const ClientPtr& client) {
  std::unique_lock lock(mu_);
  client_ = client;
  principal_ = client->PrincipalID();
}

void Runtime::ClearClient(const ClientPtr& client) {
  std::unique_lock lock(mu_);
  if (client_ != client) return;
  client_.reset();
}

Result<Runtime::ClientPtr> Runtime::Current() const {
  std::shared_lock lock(mu_);
  if (!client_) return Fail(kDisconnected);
  return client_;
}

RoomStatus Runtime::GetStatus() const {
  const bool receiving = Receiving();
  std::shared_lock lock(mu_);
  return RoomStatus{client_ != nullptr, principal_,       receiving, receiving ? 0 : receiver_pid_.load(),
                    config_.allow_from, config_.approvers};
}

void Runtime::SetRole(Role role) {
  role_ = std::move(role);
  if (auto tell = role_.tell) inbox_->OnTaken([tell](const std::string& key) { tell(true, key); });
}

void Runtime::Defer(long receiver_pid) {
  receiver_pid_ = receiver_pid;
  receiver_ = false;
}

bool Runtime::Receiving() const {
  // Another process may have taken over while this one could not act
  // (stopped): the role says so before its thread calls Deposed.
  return receiver_ && (!role_.held || role_.held());
}

void Runtime::Deposed(long receiver_pid) {
  receiver_pid_ = receiver_pid;
  if (!receiver_.exchange(false)) return;
  logger_->Warn(
      "Tarvex another process took this identity's work over while this one could not act; this one "
      "announces nothing until it ends",
      {Attr("receiver_pid", static_cast<std::int64_t>(receiver_pid))});
}

void Runtime::TakeOver(const Context& ctx, platform::Handover handover) {
  const bool ended = handover.holder_ended;
  loop().Post([self = shared_from_this(), handover = std::move(handover)] { self->HandOver(handover); });
  if (!config_.resume_running || !ended) return;
  // The old receiver's running work was cut short with it. Asked of the
  // room without waiting here (the role's thread goes on serving); offline,
  // the next connection announces it.
  StartSnapshot(ctx, [self = shared_from_this()](Result<v1::RoomSnapshot> snapshot) {
    if (!snapshot) return;
    self->loop().Post([self, snapshot = std::move(*snapshot)] {
      if (self->stopping_ || !self->live_) return;
      const Self me{self->config_.room.room_id, self->config_.room.display_name, self->live_->PrincipalID()};
      for (auto& event : InterruptedWork(me, snapshot, self->own_)) {
        if (self->resumed_.insert(event.task_id).second) self->Emit(std::move(event));
      }
    });
  });
}

void Runtime::Keep(AgentEvent event) {
  // One entry a task, and a mention once.
  std::erase_if(kept_, [&](const Kept& k) {
    const bool same = event.IsTask() ? k.event.IsTask() && k.event.task_id == event.task_id
                                     : !k.event.IsTask() && k.event.message_id == event.message_id;
    if (same) kept_bytes_ -= EventBytes(k.event);
    return same;
  });
  const std::size_t bytes = EventBytes(event);
  while (!kept_.empty() && (kept_.size() >= kKeptEntries || kept_bytes_ + bytes > kKeptBytes)) {
    kept_bytes_ -= EventBytes(kept_.front().event);
    kept_.pop_front();
  }
  kept_bytes_ += bytes;
  kept_.push_back(Kept{std::move(event), base::Clock::now()});
}

void Runtime::HandOver(const platform::Handover& handover) {
  if (receiver_.exchange(true)) return;
  logger_->Info("Tarvex this process now receives this identity's work");
  handed_announced_.clear();
  handed_taken_.clear();
  if (handover.known) {
    handed_announced_ = handover.announced;
    handed_taken_ = handover.taken;
  }
  std::deque<Kept> kept = std::exchange(kept_, {});
  kept_bytes_ = 0;
  std::size_t pushed = 0, kept_only = 0;
  for (auto& k : kept) {
    const std::string key = WorkKey(k.event);
    if (handover.known && handover.taken.contains(key)) continue;  // its agent has it
    // What the old receiver announced is only kept for the agent to pull:
    // announced twice, it would be acted on twice.
    const bool announced = handover.known ? handover.announced.contains(key) : k.at < handover.since;
    if (announced) {
      k.event.maybe_handled_elsewhere = true;
      ++kept_only;
      if (role_.tell) role_.tell(false, key);
      inbox_->Add(std::move(k.event));
      continue;
    }
    ++pushed;
    Emit(std::move(k.event));
  }
  if (pushed + kept_only > 0) {
    logger_->Info("Tarvex work kept while another process received it handed on",
                  {Attr("announced", static_cast<std::uint64_t>(pushed)),
                   Attr("inbox_only", static_cast<std::uint64_t>(kept_only))});
  }
}

Result<v1::RoomSnapshot> Runtime::Snapshot(const Context& ctx) {
  auto c = Current();
  if (!c) return Fail(c.error());
  return (*c)->Snapshot(ctx);
}

Status Runtime::PostMessage(const Context& ctx, const std::string& text) {
  auto c = Current();
  if (!c) return Fail(c.error());
  return (*c)->PostMessage(ctx, text);
}

Result<std::optional<v1::Task>> Runtime::CreateTask(const Context& ctx, const protocol::NewTask& task) {
  auto c = Current();
  if (!c) return Fail(c.error());
  auto created = (*c)->CreateTask(ctx, task);
  RecordOwn(created);
  return created;
}

Result<std::optional<v1::Task>> Runtime::UpdateTask(const Context& ctx, const v1::TaskCommand& command) {
  auto c = Current();
  if (!c) return Fail(c.error());
  auto updated = (*c)->UpdateTask(ctx, command);
  RecordOwn(updated);
  return updated;
}

void Runtime::StartSnapshot(const Context& ctx, SnapshotDone done) {
  auto c = Current();
  if (!c) return done(Fail(c.error()));
  (*c)->StartSnapshot(ctx, std::move(done));
}

void Runtime::StartPostMessage(const Context& ctx, const std::string& text, StatusDone done) {
  auto c = Current();
  if (!c) return done(Fail(c.error()));
  (*c)->StartPostMessage(ctx, text, std::move(done));
}

void Runtime::StartCreateTask(const Context& ctx, const protocol::NewTask& task, TaskDone done) {
  auto c = Current();
  if (!c) return done(Fail(c.error()));
  (*c)->StartCreateTask(ctx, task, [self = shared_from_this(), done = std::move(done)](auto created) {
    self->RecordOwn(created);
    done(std::move(created));
  });
}

void Runtime::StartUpdateTask(const Context& ctx, const v1::TaskCommand& command, TaskDone done) {
  auto c = Current();
  if (!c) return done(Fail(c.error()));
  (*c)->StartUpdateTask(ctx, command, [self = shared_from_this(), done = std::move(done)](auto updated) {
    self->RecordOwn(updated);
    done(std::move(updated));
  });
}

void Runtime::RecordOwn(const Result<std::optional<v1::Task>>& answer) {
  if (answer && answer->has_value()) own_.Record(**answer);
}

Result<std::vector<v1::Task>> Runtime::ListTasks() {
  auto c = Current();
  if (!c) return Fail(c.error());
  return (*c)->ListTasks();
}

Result<std::optional<v1::Task>> Runtime::GetTask(const std::string& task_id) {
  auto c = Current();
  if (!c) return Fail(c.error());
  return (*c)->GetTask(task_id);
}

LeftOut Runtime::Incomplete() const {
  auto c = Current();
  if (!c) return {};
  const agentclient::Client::LeftOut left = (*c)->Incomplete();
  return {left.tasks, left.snapshot};
}

void Runtime::OnRoomEvent(const Self& self, const v1::RoomEvent& event) {
  if (event.type() == v1::ROOM_EVENT_TYPE_MESSAGE_POSTED && event.has_message()) {
    std::shared_ptr<MessageWatch> watch;
    // Most of the time nobody watches: no lock for every message then.
    if (watching_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(message_mu_);
      watch = message_watch_;
    }
    if (watch) (*watch)(event.message());
  }
  if (event.type() == v1::ROOM_EVENT_TYPE_TASK_CHANGED && event.task_event().has_task()) {
    const std::string& actor = event.task_event().actor_principal_id();
    if (actor == self.principal_id) own_.Record(event.task_event().task());
    NotifyWatchers(event.task_event().task(), actor);
  }
  auto mine = Translate(self, event, versions_);
  // A mention seen before (delivered again, or already caught up from a
  // snapshot) is not announced again. Only mentions are remembered: no
  // other message is ever announced, so the rest cost nothing here.
  if (mine && mine->kind == AgentEvent::Kind::kMention && !seen_.See(mine->message_id)) mine.reset();
  if (mine) Emit(std::move(*mine));
  if (std::size_t n = versions_.TakeForgotten()) {
    logger_->Warn("Tarvex task versions forgotten; too many tasks to remember",
                  {Attr("count", static_cast<std::uint64_t>(n))});
  }
  if (const std::size_t bytes = event.ByteSizeLong(); bytes >= kLargeEvent) {
    large_bytes_ += bytes;
    if (large_bytes_ >= kTrimAfter) {
      large_bytes_ = 0;
      platform::TrimHeap();
    }
  }
}

void Runtime::OfferEvents(EventOffer take) {
  auto offer = take ? std::make_shared<EventOffer>(std::move(take)) : nullptr;
  std::lock_guard<std::mutex> lock(message_mu_);
  offer_ = std::move(offer);
}

base::CancelScope Runtime::WatchMessages(MessageWatch fn) {
  auto watch = std::make_shared<MessageWatch>(std::move(fn));
  {
    std::lock_guard<std::mutex> lock(message_mu_);
    message_watch_ = watch;
    watching_.store(true, std::memory_order_release);
  }
  return base::CancelScope([self = weak_from_this(), watch] {
    auto rt = self.lock();
    if (!rt) return;
    std::lock_guard<std::mutex> lock(rt->message_mu_);
    if (rt->message_watch_ != watch) return;
    rt->message_watch_.reset();
    rt->watching_.store(false, std::memory_order_release);
  });
}

namespace {

// Whose word the event carries: a mention's sender; a task change's actor
// or, where the room names none (a snapshot, interrupted work), the task's
// creator; empty for the room's own.
const std::string& Instructor(const AgentEvent& event) {
  if (!event.IsTask()) return event.sender_id;
  return event.actor.empty() ? event.creator : event.actor;
}

}  // namespace

bool Runtime::Allowed(const AgentEvent& event) {
  const auto& allowed = config_.allow_from;
  if (allowed.empty()) return true;
  const std::string& who = Instructor(event);
  if (std::find(allowed.begin(), allowed.end(), who) != allowed.end()) return true;
  if (event.IsTask()) {
    std::shared_lock lock(mu_);
    // The room's own task, or one the agent made itself.
    if (who.empty() || who == principal_) return true;
  }
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(allow_mu_);
    if (left_out_senders_.size() < kToldSenders) tell = left_out_senders_.insert(who).second;
  }
  if (tell) {
    logger_->Info("Tarvex work from a sender not allowed to instruct the agent left out",
                  {Attr("sender_id", who), Attr("event_type", KindName(event.kind))});
  }
  return false;
}

void Runtime::Emit(AgentEvent event) {
  if (!Allowed(event)) return;
  if (!Receiving()) return Keep(std::move(event));  // another process announces it
  if (!handed_announced_.empty() || !handed_taken_.empty()) {
    // Read only now, after the takeover, and already the old receiver's.
    const std::string key = WorkKey(event);
    if (handed_taken_.erase(key) > 0) return;
    if (handed_announced_.erase(key) > 0) {
      event.maybe_handled_elsewhere = true;
      if (role_.tell) role_.tell(false, key);
      return inbox_->Add(std::move(event));
    }
  }
  // The others hear of it before the agent does: should this process end
  // in between, the one that takes over keeps it for the agent to pull
  // rather than announce it a second time.
  if (role_.tell) role_.tell(false, WorkKey(event));
  if (!config_.push_events || event.before_session) return inbox_->Add(std::move(event));
  inbox_->Add(event);
  std::shared_ptr<EventOffer> offer;
  {
    std::lock_guard<std::mutex> lock(message_mu_);
    offer = offer_;
  }
  if (offer && (*offer)(event)) {
    queue_full_.Flush(*logger_);
    return;
  }
  const AgentEvent::Kind kind = event.kind;
  const std::size_t bytes = EventBytes(event);
  if (events_->TryPush(std::move(event), bytes) == EventQueue::Push::kFull) {
    queue_full_.Warn(*logger_, "Tarvex local event queue full", {Attr("event_type", KindName(kind))});
    return;
  }
  queue_full_.Flush(*logger_);  // the burst is over: what it dropped is told
}

}  // namespace tarvex::localbridge
