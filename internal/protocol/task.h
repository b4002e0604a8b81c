// What it takes to create a task in the room. The room fills in the rest
// (identifier, owner, status, version, times).
#pragma once

#include <string>
#include <vector>

#include "velmora/v1/velmora.pb.h"

namespace tarvex::protocol {

struct NewTask {
  std::string parent_task_id;  // empty for a root task
  std::string goal;
  std::string assignee_agent_id;  // empty: the creating agent itself
  std::string target_node_id;
  std::string input_json;  // the task's input as JSON text
  std::vector<std::string> collaborator_agent_ids;
  std::vector<std::string> reviewer_agent_ids;
};

// The create command for `task` in `room_id`; an empty assignee becomes
// `self`, the creating agent.
::velmora::v1::TaskCommand CreateCommand(const NewTask& task, const std::string& room_id, const std::string& self);

}  // namespace tarvex::protocol
