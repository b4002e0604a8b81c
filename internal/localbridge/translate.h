// Which room happenings concern the local agent, as plain functions: a room
// event or a pending task in, an AgentEvent or nothing out. They hold no lock
// and no queue; the only memory is the task versions already seen, which the
// caller keeps and passes in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/localbridge/event.h"
#include "internal/platform/pages.h"
#include "velmora/v1/velmora.pb.h"

namespace tarvex::localbridge {

namespace v1 = ::velmora::v1;

// Who the agent is in the room, with the names a message may call it by
// trimmed and lower-cased once (per connection, not per message).
struct Self {
  Self(std::string room, std::string display, std::string principal);

  std::string room_id;
  std::string display_name;
  std::string principal_id;
  std::vector<std::string> mention_names;  // non-blank, lower-cased
};

// The newest version of each task seen so far, within a byte budget: when a
// new task would pass it, everything remembered is forgotten first (a task
// seen again then counts as new) and the loss is counted for a warning.
// It tells a task change from a repeat of one the room already sent, for
// both modes, as events are read; codex mode's TaskRuns decides later, as
// work is taken from the queue, whether an announcement repeats work that
// was queued or running.
class TaskVersions {
 public:
  static constexpr std::size_t kBudget = 4 << 20;

  // Records the task's version.
  void Remember(const v1::Task& task);
  // True, and records it, when the task's version is newer than any seen.
  bool TakeNew(const v1::Task& task);
  // Forgets every task.
  void Clear();
  // How many tasks were forgotten to stay within the budget since the last
  // call.
  std::size_t TakeForgotten();

 private:
  // The entry for the task, made room for within the budget.
  std::uint64_t& Entry(const std::string& task_id, bool* fresh);

  std::unordered_map<std::string, std::uint64_t> versions_;  // task id -> version
  std::size_t bytes_ = 0;
  std::size_t forgotten_ = 0;
};

// The version of each task as the agent itself last left it, for the life of
// a run: a snapshot that still shows a task at that version tells the agent
// nothing it did not do itself. Filled from the room's task events whose
// actor is the agent and from the room's answers to its own commands; safe
// to use from any thread.
class OwnChanges {
 public:
  static constexpr std::size_t kMaxTasks = 1 << 16;

  // Records the task's version as the agent's own (a lower one than already
  // recorded is ignored). Past kMaxTasks, everything is forgotten first.
  void Record(const v1::Task& task);
  // True when the task is at the version the agent last left it at.
  bool IsOwn(const v1::Task& task) const;

 private:
  mutable std::mutex mu_;  // guards versions_
  std::unordered_map<std::string, std::uint64_t> versions_;
};

// The mentions of the agent a run has seen or announced, by ID: a new
// connection's recent messages tell which mentions the agent missed while
// it was away, and a mention the room delivers again is not announced
// twice. Other messages are never announced and need no place here. Only IDs are compared, never the times the messages
// carry, so a sender's clock cannot hide anything. The last kIds IDs are kept, each as a 64-bit hash, in a table of
// fixed size made once: seeing a message allocates nothing, and the table holds memory only where IDs have been. Two
// IDs of the same hash would count as one: a new message would be taken for a kept one about once in 2^51 (2^64 /
// kIds), which is negligible.
class SeenMessages {
 public:
  static constexpr std::size_t kIds = 8192;

  SeenMessages();

  // Records the ID; true when it was not among those kept. An empty ID is
  // never kept: a message without one is new every time.
  bool See(std::string_view message_id);
  bool Has(std::string_view message_id) const;
  // False until the first snapshot has been looked at.
  bool Started() const { return started_; }
  void Start() { started_ = true; }

 private:
  static constexpr std::size_t kSlots = 2 * kIds;  // a power of two, half full at most

  // The slot that holds the hash, or the empty one where it would go.
  std::size_t Find(std::uint64_t hash) const;
  void Erase(std::uint64_t hash);

  platform::ZeroedPages pages_;  // slots_ and ring_
  std::uint64_t* slots_;         // kSlots, open-addressed, linear probing; 0 is empty
  std::uint64_t* ring_;          // kIds, the hashes in the order seen
  std::size_t next_ = 0;         // the ring's oldest entry once full
  std::size_t size_ = 0;
  bool started_ = false;
};

// The mentions among a new connection's recent messages, in the snapshot's
// order (the room's, oldest first). After an earlier connection of this
// run: every one whose ID this run has not seen, whatever time it carries,
// marked missed_offline (one without an ID cannot be told from a repeat and
// is left out). On the run's first connection: those posted at `since_ms`
// or later (none without it), marked before_session. Every recent mention
// counts as seen afterwards.
std::vector<AgentEvent> SnapshotMentions(const Self& self, const v1::RoomSnapshot& snapshot, SeenMessages& seen,
                                         std::optional<std::int64_t> since_ms);

// The wake-up a task means for the principal, if any: changes requested or
// assigned (for its assignee), review requested (for one of its reviewers).
std::optional<AgentEvent::Kind> WakeKind(const v1::Task& task, std::string_view principal_id);

// The evidence entry that records work on a task's current change request:
// "changes_answered=" and 16 hex digits of a hash of the request's review
// summary. A completion of work sent back carries it, so that a later run
// can tell the request was worked.
inline constexpr const char* kChangesAnswered = "changes_answered=";
std::string ChangesAnsweredEvidence(const v1::Task& task);

// True when the task's change request has been worked already: the task is
// completed, its review status is still changes requested, and the newest
// changes_answered entry of its evidence names the request it holds. A
// request made again with the same words while no run watched cannot be
// told from the one answered.
bool ChangesAnswered(const v1::Task& task);

// True when the text contains "@" followed by one of the trimmed names,
// compared under simple lower-casing. Blank names never match.
bool Mentioned(std::string_view text, const std::vector<std::string>& names);

// The event a room event means for the agent: a message from someone else
// that mentions it or @all, or a task change at a new version that wakes it
// (not an assignment the agent made itself).
std::optional<AgentEvent> Translate(const Self& self, const v1::RoomEvent& event, TaskVersions& versions);

// The events for the tasks of a fresh snapshot that wait for the agent,
// leaving out those still as the agent itself left them (`own`, if given)
// and change requests already answered (ChangesAnswered).
// The snapshot's task versions replace what was remembered: a task it shows
// at a lower version, or does not show, belongs to a room that started anew.
std::vector<AgentEvent> PendingWork(const Self& self, const v1::RoomSnapshot& snapshot, TaskVersions& versions,
                                    const OwnChanges* own = nullptr);

// Codex mode's own work cut short: the snapshot's tasks assigned to the agent
// and running, waking it by no other rule, and not as it left them itself in
// this run, announced as assigned work to be taken up again.
std::vector<AgentEvent> InterruptedWork(const Self& self, const v1::RoomSnapshot& snapshot, const OwnChanges& own);

// The bytes an event holds, as the event queue's budget counts them.
std::size_t EventBytes(const AgentEvent& event);

}  // namespace tarvex::localbridge
