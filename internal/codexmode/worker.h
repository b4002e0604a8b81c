// Codex mode's worker: for each AgentEvent it claims an assigned task, runs
// Codex once with a prompt made from the event, posts the answer to the room
// and moves the task on (complete and ask for review, or give the review's
// verdict). A failed run blocks the running task and is reported in the room.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codexrunner/runner.h"
#include "internal/formats/logger.h"
#include "internal/localbridge/event.h"
#include "internal/localbridge/room.h"

namespace tarvex::codexmode {

using localbridge::AgentEvent;

// The prompt for an event: preamble, the instruction for its kind, then its
// content; then, each on a labelled line of its own, the changes asked for
// (work sent back) and the task's input JSON, when there are any.
std::string PromptFor(const AgentEvent& event);

// The verdict on the first line of a review answer.
struct Decision {
  bool approved = false;
  bool decided = false;
};
Decision ReviewDecision(const std::string& answer);

// Remembers which task versions have been taken up, so that a task announced
// again (after every reconnect while it waits) runs at most once per version.
class TaskRuns {
 public:
  // True the first time a task event is seen at its version or a newer one;
  // always true for mentions.
  bool Take(const AgentEvent& event);

 private:
  std::unordered_map<std::string, std::uint64_t> taken_;  // task id -> version
};

class Worker {
 public:
  // `room` must outlive the worker.
  Worker(localbridge::RoomOps& room, codexrunner::Runner runner, std::shared_ptr<formats::Logger> logger);

  // Handles one event: claims, runs, posts, moves the task on.
  base::Status Handle(const base::Context& ctx, const AgentEvent& event);

  // Handles the queue's events one at a time until the token ends (its
  // error) or the queue is closed and drained (no error). A failed event is
  // logged and reported in the room, and the loop goes on; a task already
  // taken up at its version is skipped.
  base::Status Run(const base::Context& ctx, localbridge::EventQueue& events);

 private:
  // One Codex run, logged when it starts and when it ends.
  base::Result<std::string> RunCodex(const base::Context& ctx, const AgentEvent& event);
  base::Status FinishTask(const base::Context& ctx, const std::string& task_id, const std::string& answer);
  base::Status FinishReview(const base::Context& ctx, const std::string& task_id, const std::string& answer);

  localbridge::RoomOps& room_;
  const codexrunner::Runner runner_;
  std::shared_ptr<formats::Logger> logger_;
  TaskRuns taken_;
};

}  // namespace tarvex::codexmode
