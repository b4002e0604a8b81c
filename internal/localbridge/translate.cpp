#include "internal/localbridge/translate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/formats/text.h"
#include "internal/protocol/envelope.h"

namespace tarvex::localbridge {

// These names appear in the agent's text and are counted by EventBytes, so changing one changes
// both. The final return serves values outside the enumeration.
const char* KindName(AgentEvent::Kind kind) {
  switch (kind) {
    case AgentEvent::Kind::kMention:
      return "mention";
    case AgentEvent::Kind::kAssignedTask:
      return "assigned_task";
    case AgentEvent::Kind::kChangesRequested:
      return "changes_requested";
    case AgentEvent::Kind::kReviewRequested:
      return "review_requested";
  }
  return "mention";
}

namespace {
// What one remembered task costs besides its id: the map's node and bucket.
constexpr std::size_t kEntryOverhead = 64;
}  // namespace

// Finds or creates the entry for a task; a new one starts at 0 and the caller fills it in. The
// reference holds only until the map is next cleared, which another call may do.
std::uint64_t& TaskVersions::Entry(const std::string& task_id, bool* fresh) {
  if (auto it = versions_.find(task_id); it != versions_.end()) {
    *fresh = false;
    return it->second;
  }
  const std::size_t cost = task_id.size() + kEntryOverhead;
  // When the budget would be exceeded, everything is forgotten at once. An ID that is too large by
  // itself is still stored, since an empty map has nothing to give up.
  if (bytes_ + cost > kBudget && !versions_.empty()) {
    forgotten_ += versions_.size();
    Clear();
  }
  bytes_ += cost;
  *fresh = true;
  return versions_[task_id];
}

void TaskVersions::Remember(const v1::Task& task) {
  bool fresh = false;
  // Overwrites even a higher version, unlike TakeNew: what a snapshot shows is taken as the
  // current state.
  Entry(task.task_id(), &fresh) = task.version();
}

// Accepts a change only if its version is above the remembered one: after 5, both 4 and 5 are
// refused and 6 passes. For an unknown task any version above 0 is news.
bool TaskVersions::TakeNew(const v1::Task& task) {
  bool fresh = false;
  std::uint64_t& version = Entry(task.task_id(), &fresh);
  if (fresh) {
    version = task.version();
    return task.version() > 0;
  }
  if (version >= task.version()) return false;
  version = task.version();
  return true;
}

// Leaves the count of forgotten tasks alone, so it survives until TakeForgotten reads and resets
// it.
void TaskVersions::Clear() {
  versions_ = {};
  bytes_ = 0;
}

std::size_t TaskVersions::TakeForgotten() { return std::exchange(forgotten_, 0); }

// The order sets the priority. A request for changes wins whatever the status, so a COMPLETED task
// can wake its assignee again; a plain RUNNING task wakes nobody.
std::optional<AgentEvent::Kind> WakeKind(const v1::Task& task, std::string_view principal_id) {
  const bool assignee = task.assignee_agent_id() == principal_id;
  if (assignee && task.review_status() == v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED) {
    return AgentEvent::Kind::kChangesRequested;
  }
  if (assignee && task.status() == v1::TASK_STATUS_ASSIGNED) return AgentEvent::Kind::kAssignedTask;
  if (task.review_status() == v1::TASK_REVIEW_STATUS_REQUESTED) {
    for (const auto& reviewer : task.reviewer_agent_ids()) {
      if (reviewer == principal_id) return AgentEvent::Kind::kReviewRequested;
    }
  }
  return std::nullopt;
}

namespace {

// FNV-1a, 64 bits: the same on every system and in every run.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string Hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xf];
  return out;
}

}  // namespace

std::string ChangesAnsweredEvidence(const v1::Task& task) {
  return kChangesAnswered + Hex16(Fnv1a(task.review_summary()));
}

bool ChangesAnswered(const v1::Task& task) {
  if (task.status() != v1::TASK_STATUS_COMPLETED) return false;
  if (task.review_status() != v1::TASK_REVIEW_STATUS_CHANGES_REQUESTED) return false;
  const auto& evidence = task.evidence();
  for (auto it = evidence.rbegin(); it != evidence.rend(); ++it) {
    if (it->rfind(kChangesAnswered, 0) == 0) return *it == ChangesAnsweredEvidence(task);
  }
  return false;
}

namespace {

// Simple lower-casing, without the Unicode tables when the text is ASCII
// (most room messages are), where the result is the same.
std::string Lowered(std::string_view s) {
  // The bytes must be unsigned: where char is signed, no value would reach 0x80 and non-ASCII text
  // would miss the full lower-casing.
  for (unsigned char c : s) {
    if (c >= 0x80) return formats::ToLower(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names, trimmed and lower-cased, blank ones left out.
std::vector<std::string> MentionNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string wanted = Lowered(formats::TrimSpace(name));
    // " Codex " becomes "@codex". A blank name would leave a bare "@", which would match any text
    // containing one.
    if (!wanted.empty()) out.push_back("@" + wanted);
  }
  return out;
}

// Whether text already lowered holds one of the mention names.
bool NamedIn(const std::string& lowered, const std::vector<std::string>& mention_names) {
  for (const auto& name : mention_names) {
    if (lowered.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Self::Self(std::string room, std::string display, std::string principal)
    : room_id(std::move(room)),
      display_name(std::move(display)),
      principal_id(std::move(principal)),
      mention_names(MentionNames({display_name, principal_id})) {}

namespace {

// Eight bytes at a time: every message the room sends is looked at.
bool IsAscii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    high |= chunk;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Whether `s` begins with `lowered` once its ASCII letters are lower-cased.
bool StartsLowered(std::string_view s, std::string_view lowered) {
  if (s.size() < lowered.size()) return false;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowered[i]) return false;
  }
  return true;
}

// Whether the text, lower-cased, holds one of the mention names, or "@all"
// when `all` counts. Lower-casing maps no other character to "@", so a text
// without one names nobody; ASCII text is compared where each "@" stands,
// without making a lower-cased copy.
bool Names(std::string_view text, const std::vector<std::string>& mention_names, bool all) {
  if (text.find('@') == std::string_view::npos) return false;
  if (!IsAscii(text)) {
    const std::string lowered = formats::ToLower(text);
    return (all && lowered.find("@all") != std::string::npos) || NamedIn(lowered, mention_names);
  }
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (all && StartsLowered(rest, "@all")) return true;
    for (const auto& name : mention_names) {
      if (StartsLowered(rest, name)) return true;
    }
  }
  return false;
}

}  // namespace

bool Mentioned(std::string_view text, const std::vector<std::string>& names) {
  return Names(text, MentionNames(names), false);
}

namespace {

// Room text longer than this reaches the agent cut, with a note of its full
// length: what an agent can read at once, and what the program can hold
// while it waits to be read.
constexpr std::size_t kMaxEventText = 1 << 20;

std::string Cut(const std::string& text) {
  if (text.size() <= kMaxEventText) return text;
  // A cut at a fixed byte can split a character, so its incomplete tail is dropped and the kept
  // part may be slightly below the limit. The note comes on top of it.
  const std::string_view kept = formats::CutIncompleteTail(std::string_view(text).substr(0, kMaxEventText));
  return std::string(kept) + "\n[cut: " + std::to_string(text.size()) + " bytes in all]";
}

AgentEvent TaskEvent(const Self& self, AgentEvent::Kind kind, const v1::Task& task) {
  AgentEvent event;
  event.kind = kind;
  event.room_id = self.room_id;
  event.task_id = task.task_id();
  event.task_version = task.version();
  event.task_created_ms = task.created_at_unix_ms();
  event.creator = task.creator_principal_id();
  event.review_summary = Cut(task.review_summary());
  event.input_json = Cut(task.input_json());
  event.goal = Cut(task.goal());
  event.task_status = task.status();
  event.review_status = task.review_status();
  if (kind == AgentEvent::Kind::kChangesRequested) event.answered_evidence = ChangesAnsweredEvidence(task);
  event.content = std::string("Tarvex ") + KindName(kind) + " in room " + self.room_id + ".\nTask: " + task.task_id() +
                  "\nGoal: " + Cut(task.goal()) + "\nStatus: " + protocol::TaskStatusName(task.status()) +
                  "\nReview: " + protocol::ReviewStatusName(task.review_status()) +
                  "\nUse Tarvex tools to post progress and update the task as you work.";
  return event;
}

std::optional<AgentEvent> MessageEvent(const Self& self, const v1::RoomMessage& message) {
  const std::string& text = message.text();
  if (message.sender_principal_id() == self.principal_id) return std::nullopt;
  if (!Names(text, self.mention_names, true)) return std::nullopt;
  AgentEvent event;
  event.kind = AgentEvent::Kind::kMention;
  event.room_id = self.room_id;
  event.sender_id = message.sender_principal_id();
  event.message_id = message.message_id();
  event.text = Cut(text);
  event.content = "Tarvex message from " + event.sender_id + " in room " + self.room_id + ":\n" + event.text;
  return event;
}

}  // namespace

std::optional<AgentEvent> Translate(const Self& self, const v1::RoomEvent& event, TaskVersions& versions) {
  switch (event.type()) {
    case v1::ROOM_EVENT_TYPE_MESSAGE_POSTED:
      if (!event.has_message()) return std::nullopt;
      return MessageEvent(self, event.message());
    case v1::ROOM_EVENT_TYPE_TASK_CHANGED: {
      if (!event.has_task_event() || !event.task_event().has_task()) return std::nullopt;
      const v1::Task& task = event.task_event().task();
      // This comes before the check for the agent's own change, so that such a change still
      // advances the remembered version and a repeat of it is stale.
      if (!versions.TakeNew(task)) return std::nullopt;
      // A change the agent made itself is not news to it: its own start or
      // completion of a task sent back for changes, its own assignment, its
      // own block of a task it reviews.
      if (event.task_event().actor_principal_id() == self.principal_id) return std::nullopt;
      auto kind = WakeKind(task, self.principal_id);
      if (!kind) return std::nullopt;
      AgentEvent out = TaskEvent(self, *kind, task);
      out.actor = event.task_event().actor_principal_id();
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::vector<AgentEvent> PendingWork(const Self& self, const v1::RoomSnapshot& snapshot, TaskVersions& versions,
                                    const OwnChanges* own) {
  std::vector<AgentEvent> out;
  versions.Clear();
  for (const auto& task : snapshot.tasks()) {
    versions.Remember(task);
    if (own != nullptr && own->IsOwn(task)) continue;
    auto kind = WakeKind(task, self.principal_id);
    if (!kind || (*kind == AgentEvent::Kind::kChangesRequested && ChangesAnswered(task))) continue;
    out.push_back(TaskEvent(self, *kind, task));
  }
  return out;
}

std::vector<AgentEvent> InterruptedWork(const Self& self, const v1::RoomSnapshot& snapshot, const OwnChanges& own) {
  std::vector<AgentEvent> out;
  for (const auto& task : snapshot.tasks()) {
    if (task.assignee_agent_id() != self.principal_id || task.status() != v1::TASK_STATUS_RUNNING) continue;
    // Tasks that WakeKind reports are left to PendingWork; a RUNNING task with changes requested
    // would otherwise be announced twice.
    if (WakeKind(task, self.principal_id) || own.IsOwn(task)) continue;
    out.push_back(TaskEvent(self, AgentEvent::Kind::kAssignedTask, task));
  }
  return out;
}

void OwnChanges::Record(const v1::Task& task) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = versions_.find(task.task_id());
  if (it != versions_.end()) {
    // Records may arrive out of order: after 5, a late 4 must not lower the entry.
    it->second = std::max(it->second, task.version());
    return;
  }
  // At the limit the whole record is dropped, after which an earlier change of the agent's no
  // longer counts as its own.
  if (versions_.size() >= kMaxTasks) versions_ = {};
  versions_.emplace(task.task_id(), task.version());
}

bool OwnChanges::IsOwn(const v1::Task& task) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = versions_.find(task.task_id());
  // Only the exact version counts. With 5 recorded, a snapshot at 6 holds a later change that the
  // agent may need to hear about.
  return it != versions_.end() && it->second == task.version();
}

namespace {

// FNV-1a over the ID's bytes, then a finalizer (MurmurHash3's) so that the
// low bits, which pick the slot, depend on every byte. Never 0: that marks
// an empty slot.
std::uint64_t IdHash(std::string_view id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

}  // namespace

SeenMessages::SeenMessages()
    : pages_((kSlots + kIds) * sizeof(std::uint64_t)),
      slots_(static_cast<std::uint64_t*>(pages_.Data())),
      ring_(slots_ + kSlots) {}

std::size_t SeenMessages::Find(std::uint64_t hash) const {
  std::size_t i = hash & (kSlots - 1);
  while (slots_[i] != 0 && slots_[i] != hash) i = (i + 1) & (kSlots - 1);
  return i;
}

void SeenMessages::Erase(std::uint64_t hash) {
  std::size_t hole = Find(hash);
  if (slots_[hole] == 0) return;
  slots_[hole] = 0;
  // Entries after the hole that probed past it move back into it, so that
  // every entry stays reachable from its home slot without tombstones.
  for (std::size_t j = (hole + 1) & (kSlots - 1); slots_[j] != 0; j = (j + 1) & (kSlots - 1)) {
    const std::size_t home = slots_[j] & (kSlots - 1);
    if (((j - home) & (kSlots - 1)) >= ((j - hole) & (kSlots - 1))) {
      slots_[hole] = slots_[j];
      slots_[j] = 0;
      hole = j;
    }
  }
}

bool SeenMessages::See(std::string_view message_id) {
  if (message_id.empty()) return true;
  const std::uint64_t hash = IdHash(message_id);
  if (slots_[Find(hash)] == hash) return false;
  if (size_ == kIds) {
    Erase(ring_[next_]);  // the oldest goes
  } else {
    ++size_;
  }
  ring_[next_] = hash;
  next_ = (next_ + 1) % kIds;
  slots_[Find(hash)] = hash;
  return true;
}

bool SeenMessages::Has(std::string_view message_id) const {
  if (message_id.empty()) return false;
  const std::uint64_t hash = IdHash(message_id);
  return slots_[Find(hash)] == hash;
}

std::vector<AgentEvent> SnapshotMentions(const Self& self, const v1::RoomSnapshot& snapshot, SeenMessages& seen,
                                         std::optional<std::int64_t> since_ms) {
  const bool again = seen.Started();
  std::vector<AgentEvent> out;
  for (const v1::RoomMessage& m : snapshot.recent_messages()) {
    auto event = MessageEvent(self, m);
    if (!event || !seen.See(m.message_id())) continue;
    const bool wanted = again ? !m.message_id().empty() : since_ms && m.created_at_unix_ms() >= *since_ms;
    if (!wanted) continue;
    (again ? event->missed_offline : event->before_session) = true;
    out.push_back(std::move(*event));
  }
  seen.Start();
  return out;
}

std::size_t EventBytes(const AgentEvent& event) {
  // The text and the names the agent is shown with it.
  return event.content.size() + event.room_id.size() + event.sender_id.size() + event.message_id.size() +
         event.text.size() + event.goal.size() + event.task_id.size() + event.review_summary.size() +
         event.input_json.size() + event.answered_evidence.size() +
         std::char_traits<char>::length(KindName(event.kind));
}

}  // namespace tarvex::localbridge
