// The room as the modes see it: the operations the local agent may perform.
// The runtime implements it over the live connection; tests use an
// in-memory room. Every operation fails with "Tarvex is temporarily
// disconnected" while no connection is up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/localbridge/inbox.h"
#include "internal/protocol/task.h"
#include "velmora/v1/velmora.pb.h"

namespace tarvex::localbridge {

namespace v1 = ::velmora::v1;

// The error of every operation while no connection is up.
inline constexpr const char* kDisconnected = "Tarvex is temporarily disconnected";

// What the local copies left out to stay within their memory bounds: tasks
// the task cache could not keep, members and tasks the latest snapshot did
// not hold.
struct LeftOut {
  std::size_t tasks = 0;
  std::size_t snapshot = 0;
};

struct RoomStatus {
  bool online = false;
  std::string principal_id;  // of the most recent connection; kept while offline
  // False while another process of the same identity on this machine
  // receives its work (then `receiver_pid` is that one's, 0 if unknown).
  bool receiver = true;
  long receiver_pid = 0;
  // Whose mentions and task changes wake the agent (empty: everyone's), and
  // who may answer its permission prompts from the room (empty: nobody).
  std::vector<std::string> allow_from;
  std::vector<std::string> approvers;
};

class RoomOps {
 public:
  virtual ~RoomOps() = default;

  virtual RoomStatus GetStatus() const = 0;
  // The room's members and tasks, fresh from the room.
  virtual base::Result<v1::RoomSnapshot> Snapshot(const base::Context& ctx) = 0;
  virtual base::Status PostMessage(const base::Context& ctx, const std::string& text) = 0;
  // The task as the room created it, or none when its answer held no task.
  virtual base::Result<std::optional<v1::Task>> CreateTask(const base::Context& ctx, const protocol::NewTask& task) = 0;
  virtual base::Result<std::optional<v1::Task>> UpdateTask(const base::Context& ctx,
                                                           const v1::TaskCommand& command) = 0;

  // The four operations above without waiting: `done` runs once with what
  // the waiting form returns, on the room's own thread, or on the caller's
  // when the outcome is known at once. The token's end ends the wait as it
  // does there. By default they wait on the caller's thread.
  using SnapshotDone = std::function<void(base::Result<v1::RoomSnapshot>)>;
  using StatusDone = std::function<void(base::Status)>;
  using TaskDone = std::function<void(base::Result<std::optional<v1::Task>>)>;
  virtual void StartSnapshot(const base::Context& ctx, SnapshotDone done) { done(Snapshot(ctx)); }
  virtual void StartPostMessage(const base::Context& ctx, const std::string& text, StatusDone done) {
    done(PostMessage(ctx, text));
  }
  virtual void StartCreateTask(const base::Context& ctx, const protocol::NewTask& task, TaskDone done) {
    done(CreateTask(ctx, task));
  }
  virtual void StartUpdateTask(const base::Context& ctx, const v1::TaskCommand& command, TaskDone done) {
    done(UpdateTask(ctx, command));
  }

  // The tasks as last seen on this connection, without asking the room.
  virtual base::Result<std::vector<v1::Task>> ListTasks() = 0;
  // The task, or none when the local copy does not hold it.
  virtual base::Result<std::optional<v1::Task>> GetTask(const std::string& task_id) = 0;
  virtual LeftOut Incomplete() const { return {}; }
  // What was announced to the agent and not yet taken.
  virtual const std::shared_ptr<Inbox>& WorkInbox() const = 0;

  // Calls `fn` with the task and the change's actor (empty when the room
  // does not say, as in a snapshot) each time the room shows the task
  // changed, until the returned scope ends. `fn` runs on the room's own
  // thread and must not wait.
  using TaskWatch = std::function<void(const v1::Task& task, const std::string& actor)>;
  virtual base::CancelScope WatchTask(const std::string& task_id, TaskWatch fn) = 0;

  // Calls `fn` with every message posted in the room (the agent's own too)
  // until the returned scope ends; on the room's own thread, and it must not
  // wait. Only one watcher at a time; by default none is ever called.
  using MessageWatch = std::function<void(const v1::RoomMessage& message)>;
  virtual base::CancelScope WatchMessages(MessageWatch fn) {
    (void)fn;  // a room that shows no messages
    return base::CancelScope();
  }
};

}  // namespace tarvex::localbridge
