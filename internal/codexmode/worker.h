// Codex mode's worker: for each AgentEvent it claims an assigned task, runs
// Codex once with a prompt made from the event, posts the answer to the room
// and moves the task on (complete and ask for review, or give the review's
// verdict). A failed run blocks the running task and is reported in the room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codexrunner/runner.h"
#include "internal/formats/logger.h"
#include "internal/localbridge/event.h"
#include "internal/localbridge/room.h"

namespace tarvex::codexmode {

// The prompt for an event: preamble, the instruction for its kind, then its
// content; then, each on a labelled line of its own, the changes asked for
// (work sent back) and the task's input JSON, when there are any.
std::string PromptFor(const localbridge::AgentEvent& event);

// The verdict on the first line of a review answer.
struct Decision {
  bool approved = false;
  bool decided = false;
};
Decision ReviewDecision(const std::string& answer);

// Remembers, for work that has ended, how many events were still queued
// behind it: those were announced while the work was queued or running. An
// announcement of the same task version among them is skipped; a later one
// means the task still waits (its work failed, or the room is a new one) and
// is taken up afresh. Unlike the translation's TaskVersions, which drops a
// change the room repeats, it never drops a version because it was seen
// before: only because its work was already queued or running.
class TaskRuns {
 public:
  // Called for each event taken from the queue, in order: false when the
  // event announces a task version whose work ended after it was queued.
  bool Take(const localbridge::AgentEvent& event);
  // The work on `event` has ended with `queued` events waiting behind it.
  void Ended(const localbridge::AgentEvent& event, std::size_t queued);

 private:
  struct Run {
    std::string task_id;
    std::uint64_t version;
    std::size_t queued;  // events still to be taken that predate the end
  };
  std::vector<Run> ended_;
};

class Worker {
 public:
  // `room` must outlive the worker.
  Worker(localbridge::RoomOps& room, codexrunner::Runner runner, std::shared_ptr<formats::Logger> logger);

  // Handles one event: claims, runs, posts, moves the task on.
  base::Status Handle(const base::Context& ctx, const localbridge::AgentEvent& event);

  // Handles the queue's events one at a time until the token ends (its
  // error) or the queue is closed and drained (no error). A failed event is
  // logged and reported in the room, and the loop goes on; a task version
  // announced again while its work was queued or running is skipped.
  base::Status Run(const base::Context& ctx, localbridge::EventQueue& events);

 private:
  // One Codex run, logged when it starts and when it ends.
  base::Result<std::string> RunCodex(const base::Context& ctx, const localbridge::AgentEvent& event);
  base::Status FinishTask(const base::Context& ctx, const std::string& task_id, const std::string& answer);
  base::Status FinishReview(const base::Context& ctx, const std::string& task_id, const std::string& answer);

  localbridge::RoomOps& room_;
  const codexrunner::Runner runner_;
  std::shared_ptr<formats::Logger> logger_;
  TaskRuns taken_;
};

}  // namespace tarvex::codexmode
