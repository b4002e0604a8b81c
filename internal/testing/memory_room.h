// A room in memory for tests of what the modes do with it: a RoomModel
// behind the RoomOps interface, acting as one agent. Every change, by the
// agent or by another member, is translated for the agent as the runtime
// would and lands on its event queue. It records what the agent did, and
// lets a test take the room offline or answer commands itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/localbridge/room.h"
#include "internal/localbridge/translate.h"
#include "internal/testing/room_model.h"

namespace tarvex::testing {

class MemoryRoom : public localbridge::RoomOps {
 public:
  using CommandResult = base::Result<std::optional<v1::Task>>;
  // Answers a command in place of the model when it returns a value.
  using CommandHook = std::function<std::optional<CommandResult>(const base::Context&, const v1::TaskCommand&)>;

  explicit MemoryRoom(std::string principal_id = "agent-1", std::string display_name = "Codex");

  RoomModel& model() { return model_; }
  const std::shared_ptr<localbridge::EventQueue>& Events() const { return events_; }
  // Every event also lands here, as the runtime's do.
  const std::shared_ptr<localbridge::Inbox>& WorkInbox() const override { return inbox_; }
  base::CancelScope WatchTask(const std::string& task_id, TaskWatch fn) override;

  // Another member's doings, which the agent hears of.
  std::string CreateTaskAs(const std::string& actor, const std::string& assignee,
                           const std::vector<std::string>& reviewers = {});
  void CommandAs(const std::string& actor, v1::TaskCommandType type, const std::string& task_id,
                 const std::string& review_summary = "");
  void PostAs(const std::string& actor, const std::string& text);

  // What the agent did, in order: command type names and "post: <text>".
  std::vector<std::string> Trace() const;
  std::vector<v1::TaskCommand> Commands() const;

  // Offline, every operation fails with "Tarvex is temporarily disconnected".
  void SetOnline(bool online);
  void SetCommandHook(CommandHook hook);
  // Replaces the model's snapshot in Snapshot's answers.
  void SetSnapshot(v1::RoomSnapshot snapshot);

  localbridge::RoomStatus GetStatus() const override;
  base::Result<v1::RoomSnapshot> Snapshot(const base::Context& ctx) override;
  base::Status PostMessage(const base::Context& ctx, const std::string& text) override;
  CommandResult CreateTask(const base::Context& ctx, const protocol::NewTask& task) override;
  CommandResult UpdateTask(const base::Context& ctx, const v1::TaskCommand& command) override;
  // A command answered by the hook runs on a thread of its own, which the
  // room's end waits for: the hook may wait on the token. Others answer at
  // once.
  void StartCreateTask(const base::Context& ctx, const protocol::NewTask& task, TaskDone done) override;
  void StartUpdateTask(const base::Context& ctx, const v1::TaskCommand& command, TaskDone done) override;
  ~MemoryRoom() override;
  base::Result<std::vector<v1::Task>> ListTasks() override;
  base::Result<std::optional<v1::Task>> GetTask(const std::string& task_id) override;

 private:
  void Hear(const v1::RoomEvent& event);
  CommandResult Command(const base::Context& ctx, const v1::TaskCommand& command);
  base::Status Offline() const;

  const localbridge::Self self_;
  RoomModel model_;
  std::shared_ptr<localbridge::EventQueue> events_;
  std::shared_ptr<localbridge::Inbox> inbox_;
  mutable std::mutex mu_;  // guards the fields below
  localbridge::TaskVersions versions_;
  std::vector<std::string> trace_;
  std::vector<v1::TaskCommand> commands_;
  bool online_ = true;
  CommandHook hook_;
  std::optional<v1::RoomSnapshot> snapshot_;
  std::vector<std::pair<std::string, std::shared_ptr<TaskWatch>>> watches_;  // by task id
  std::vector<std::thread> hooked_;                                          // commands the hook answers
};

}  // namespace tarvex::testing
