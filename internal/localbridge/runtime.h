// The Runtime keeps one room Client connected for the life of a mode,
// replacing it after every failure with a doubling wait between attempts.
// All of that runs on its I/O loop, one thread for the mode's life, as
// callbacks and timers: connecting, reading and translating never wait. It
// turns the room happenings that concern the local agent into AgentEvents on
// a bounded queue (see translate.h), and offers the room operations to the
// modes, failing them with "Tarvex is temporarily disconnected" while no
// connection is up.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/agentclient/client.h"
#include "internal/localbridge/event.h"
#include "internal/localbridge/inbox.h"
#include "internal/localbridge/room.h"
#include "internal/localbridge/translate.h"
#include "internal/platform/receiver.h"

namespace tarvex::localbridge {

namespace v1 = ::velmora::v1;

struct Config {
  // The room and who the agent is there; the client version is the
  // runtime's own.
  agentclient::Config room;
  base::Duration reconnect_min{};
  base::Duration reconnect_max{};
  // How far back the first connection's recent mentions are kept in the
  // inbox, not pushed (zero: none).
  base::Duration earlier_window{};
  // Channel mode pushes every announcement on the event queue as well as
  // keeping it in the inbox; codex mode takes its work from the inbox only.
  bool push_events = true;
  // Codex mode: a running task of the agent's that this run did not start
  // (its work was interrupted) is announced again, once a run.
  bool resume_running = false;
  // When set, only these members' mentions and task changes are announced:
  // a change the room names no actor for (a snapshot's, interrupted work)
  // counts as its task's creator's, and one with neither as the room's own.
  // The rest is logged once a sender and left to the tools.
  std::vector<std::string> allow_from;
  // Who may answer permission prompts (shown in the status; the channel
  // server relays them).
  std::vector<std::string> approvers;
};

class Runtime : public RoomOps, public std::enable_shared_from_this<Runtime> {
 public:
  static constexpr std::size_t kEventCapacity = 128;
  // The events waiting also hold at most this many bytes of text.
  static constexpr std::size_t kEventBytes = std::size_t{16} << 20;
  // How long the room may take to answer the close frame when the program
  // ends: short, since Claude Code kills its servers half a second after
  // the first signal.
  static constexpr base::Duration kLeaveGrace = std::chrono::milliseconds(100);

  // Non-positive back-off values become 1 s and 30 s; no logger means the
  // process's default one.
  static std::shared_ptr<Runtime> New(Config config, std::shared_ptr<formats::Logger> logger);
  ~Runtime() override;

  // Starts the supervisor on the runtime's I/O thread, without waiting: it
  // connects, reconnects after every failure, and ends once `ctx` is
  // cancelled, after leaving the room with a close frame. Then Done is ready
  // and Outcome says why it ended (the token's error). The event queue is
  // closed on every way out. Call once.
  void Start(const base::Context& ctx);
  const base::Waitable& Done() const { return done_; }
  // The supervisor's result, once Done is ready.
  base::Status Outcome() const;
  // Start, then waits for Done; returns Outcome.
  base::Status Run(const base::Context& ctx);

  const std::shared_ptr<EventQueue>& Events() const { return events_; }
  // In channel mode each event for the agent is offered to `take` first, on
  // the I/O thread, after the inbox has it: one it takes is not queued. Any
  // thread; an empty function ends the offers.
  using EventOffer = std::function<bool(const AgentEvent&)>;
  void OfferEvents(EventOffer take);
  // What was announced and not yet taken; closed when the supervisor ends.
  const std::shared_ptr<Inbox>& WorkInbox() const override { return inbox_; }
  // The settings in use: out-of-range reconnect bounds already replaced.
  const Config& config() const { return config_; }
  // The I/O thread's loop. The runtime owns the thread: it ends with the
  // runtime.
  const ioloop::Loop& loop() const { return thread_->loop(); }

  // How this process learns whether it receives its identity's work, and
  // tells the others what it announced and what of it the agent took. Set
  // before Start; without it, the process receives.
  struct Role {
    std::function<bool()> held;
    std::function<void(bool taken, const std::string& key)> tell;
  };
  void SetRole(Role role);
  // Another process of this identity receives its work: until TakeOver,
  // nothing is announced; what would have been is kept (the newest 256
  // entries, 4 MiB, one a task). Any thread.
  void Defer(long receiver_pid);
  // Another process took the identity's work over while this one could not
  // act: said once in the log, then as Defer.
  void Deposed(long receiver_pid);
  // This process receives the identity's work from now on. What it kept
  // while it waited is announced, but for what the old receiver announced
  // (put in the inbox only, marked maybe_handled_elsewhere) or its agent
  // took (dropped). In codex mode, after the old receiver's end, its
  // running tasks are taken up (one snapshot request, within `ctx`). Never
  // waits.
  void TakeOver(const base::Context& ctx, platform::Handover handover);

  RoomStatus GetStatus() const override;
  base::Result<v1::RoomSnapshot> Snapshot(const base::Context& ctx) override;
  base::Status PostMessage(const base::Context& ctx, const std::string& text) override;
  base::Result<std::optional<v1::Task>> CreateTask(const base::Context& ctx, const protocol::NewTask& task) override;
  base::Result<std::optional<v1::Task>> UpdateTask(const base::Context& ctx, const v1::TaskCommand& command) override;
  void StartSnapshot(const base::Context& ctx, SnapshotDone done) override;
  void StartPostMessage(const base::Context& ctx, const std::string& text, StatusDone done) override;
  void StartCreateTask(const base::Context& ctx, const protocol::NewTask& task, TaskDone done) override;
  void StartUpdateTask(const base::Context& ctx, const v1::TaskCommand& command, TaskDone done) override;
  base::Result<std::vector<v1::Task>> ListTasks() override;
  base::Result<std::optional<v1::Task>> GetTask(const std::string& task_id) override;
  LeftOut Incomplete() const override;
  base::CancelScope WatchTask(const std::string& task_id, TaskWatch fn) override;
  base::CancelScope WatchMessages(MessageWatch fn) override;

 private:
  using ClientPtr = std::shared_ptr<agentclient::Client>;
  Runtime(Config config, std::shared_ptr<formats::Logger> logger);

  // The supervisor's steps, on the I/O thread.
  void Attempt();
  void Connected(const base::Status& st);
  void Failed(const base::Error& err);
  void Lost(const ClientPtr& client);
  void Cancelled();
  void Stop(const base::Error& err);

  void SetClient(const ClientPtr& client);
  void ClearClient(const ClientPtr& client);
  base::Result<ClientPtr> Current() const;
  // Translates one room event (on the connection's thread).
  void OnRoomEvent(const Self& self, const v1::RoomEvent& event);
  // Announces what a new connection's snapshot holds for the agent.
  void AnnounceSnapshot(const Self& self, const v1::RoomSnapshot& snapshot);
  // Puts the event in the inbox and, unless it is from before this run, on
  // the queue, or reports a full queue. Kept instead while another process
  // receives.
  void Emit(AgentEvent event);
  // Whether this process receives now.
  bool Receiving() const;
  // Keeps work seen while another process receives (I/O thread).
  void Keep(AgentEvent event);
  // Announces what was kept, as the handover says (I/O thread).
  void HandOver(const platform::Handover& handover);
  // Notes the agent's own change of a task, from the room's answer.
  void RecordOwn(const base::Result<std::optional<v1::Task>>& answer);

  const Config config_;
  std::shared_ptr<formats::Logger> logger_;
  std::unique_ptr<ioloop::LoopThread> thread_;

  // The supervisor's, on the I/O thread.
  base::Context ctx_ = base::Context::Background();
  base::Context::Registration on_cancel_;
  base::Duration wait_{};
  ClientPtr attempt_;  // connecting
  ClientPtr live_;     // connected
  bool stopping_ = false;
  std::unique_ptr<ioloop::Timer> backoff_;
  base::Event done_;
  std::optional<base::Error> result_;  // written once, before done_ closes

  mutable std::shared_mutex mu_;  // guards client_ (none while offline) and principal_
  ClientPtr client_;
  std::string principal_;
  // The I/O thread's.
  TaskVersions versions_;
  SeenMessages seen_;                        // likewise
  std::unordered_set<std::string> resumed_;  // likewise: interrupted tasks announced
  std::size_t large_bytes_ = 0;              // likewise
  formats::Repeats queue_full_;              // likewise
  OwnChanges own_;                           // any thread
  std::atomic<bool> receiver_{true};
  std::atomic<long> receiver_pid_{0};
  Role role_;  // set before Start
  // Work seen while another process receives, with when it was seen (the
  // I/O thread's).
  struct Kept {
    AgentEvent event;
    base::TimePoint at;
  };
  static constexpr std::size_t kKeptEntries = 256;
  static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
  std::deque<Kept> kept_;
  // The last receiver's account, from the takeover on (the loop's): what it
  // announced or its agent took may still come in afterwards, read late
  // from this process's own connection, and is not announced again.
  std::unordered_set<std::string> handed_announced_, handed_taken_;
  std::size_t kept_bytes_ = 0;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Inbox> inbox_;
  // Whether the sender's work may wake the agent, decided from the event
  // alone; logs the first of each sender left out.
  bool Allowed(const AgentEvent& event);
  static constexpr std::size_t kToldSenders = 4096;   // senders left out that the log names
  std::mutex allow_mu_;                               // guards left_out_senders_
  std::unordered_set<std::string> left_out_senders_;  // told once each
  std::mutex message_mu_;                             // guards message_watch_ and offer_
  std::shared_ptr<MessageWatch> message_watch_;
  std::atomic<bool> watching_{false};  // message_watch_ is set: read without the lock
  std::shared_ptr<EventOffer> offer_;
  // Tells the watchers of the task of its new state.
  void NotifyWatchers(const v1::Task& task, const std::string& actor);
  std::mutex watch_mu_;                                                                // guards watches_
  std::unordered_multimap<std::string, std::pair<std::uint64_t, TaskWatch>> watches_;  // by task id
  std::uint64_t next_watch_ = 0;                                                       // likewise
};

}  // namespace tarvex::localbridge
