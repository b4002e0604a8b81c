// The Runtime keeps one room Client connected for the life of a mode,
// replacing it after every failure with a doubling wait between attempts. It
// turns the room happenings that concern the local agent into ChannelEvents on
// a bounded queue, and offers the room operations to the modes, failing them
// with "Tarvex is temporarily disconnected" while no connection is up.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agentclient/client.h"

namespace tarvex::localbridge {

namespace v1 = ::velmora::v1;
using base::Context;
using base::Duration;
using formats::Logger;
using base::Result;
using base::Status;

struct Config {
  std::string ServerURL;
  std::string RoomID;
  std::string DisplayName;
  std::string JoinToken;
  std::string InstanceID;
  Duration ReconnectMin{};
  Duration ReconnectMax{};
};

// One piece of work or news for the agent. Meta always has "event_type":
// "mention", "assigned_task", "changes_requested" or "review_requested".
struct ChannelEvent {
  std::string Content;
  std::map<std::string, std::string> Meta;
  std::uint64_t TaskVersion = 0;  // the task's version, for task events
};

using ChannelQueue = base::Queue<ChannelEvent>;

class Runtime {
 public:
  static constexpr std::size_t kEventCapacity = 128;
  // The events waiting also hold at most this many bytes of text.
  static constexpr std::size_t kEventBytes = std::size_t{64} << 20;

  // Non-positive back-off values become 1 s and 30 s; no logger means the
  // process's default one.
  static std::shared_ptr<Runtime> New(Config config, std::shared_ptr<Logger> logger);

  // The supervisor loop; returns the token's error once it is cancelled. The
  // event queue is closed on every way out. Call once.
  Status Run(const Context& ctx);

  const std::shared_ptr<ChannelQueue>& Events() const { return events_; }
  bool Online() const;
  // The principal of the most recent connection; kept while offline.
  std::string PrincipalID() const;
  const Config& config() const { return config_; }

  Result<v1::RoomSnapshot> Snapshot(const Context& ctx);
  Status PostMessage(const Context& ctx, const std::string& text);
  Result<std::optional<v1::Task>> CreateTask(const Context& ctx, const std::string& parentTaskID,
                                             const std::string& goal, const std::string& assigneeAgentID,
                                             const std::string& targetNodeID, const std::string& inputJSON,
                                             const std::vector<std::string>& collaboratorAgentIDs,
                                             const std::vector<std::string>& reviewerAgentIDs);
  Result<std::optional<v1::Task>> UpdateTask(const Context& ctx, const v1::TaskCommand& command);
  Result<std::vector<v1::Task>> ListTasks();
  // The task, or none when the local copy does not hold it.
  Result<std::optional<v1::Task>> GetTask(const std::string& taskID);

  // Event translation, exposed for tests and benchmarks; called on the
  // supervisor's task.
  void emitPendingSnapshot(const agentclient::Client& client);
  void handleEvent(const std::string& principalID, const v1::RoomEvent& event);

 private:
  using ClientPtr = std::shared_ptr<agentclient::Client>;
  Runtime(Config config, std::shared_ptr<Logger> logger);

  void setClient(const ClientPtr& client);
  void clearClient(const ClientPtr& client);
  Result<ClientPtr> current() const;
  void emitTask(const std::string& kind, const v1::Task& task);
  void emit(std::string content, std::map<std::string, std::string> meta, std::uint64_t taskVersion = 0);
  void rememberVersion(const v1::Task& task);
  bool isNewVersion(const v1::Task& task);

  const Config config_;
  std::shared_ptr<Logger> logger_;
  mutable std::shared_mutex mu_;  // guards client_, principal_, online_, versions_
  ClientPtr client_;
  std::string principal_;
  std::unordered_map<std::string, std::uint64_t> versions_;
  std::shared_ptr<ChannelQueue> events_;
  bool online_ = false;
};

// Which wake-up a task means for the agent: "changes_requested",
// "assigned_task", "review_requested", or "" for none.
std::string wakeKind(const v1::Task& task, const std::string& principalID);
// True when the lower-cased text contains "@" and one of the trimmed,
// lower-cased names.
bool mentioned(const std::string& text, const std::vector<std::string>& names);

}  // namespace tarvex::localbridge
