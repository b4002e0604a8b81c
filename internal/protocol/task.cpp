/*
 * Builds a create command by copying the spec into the command's embedded task, with the room and
 * default assignee supplied by the caller.
 */
#include "internal/protocol/task.h"

namespace tarvex::protocol {

::velmora::v1::TaskCommand CreateCommand(const NewTask& spec, const std::string& room_id, const std::string& self) {
  ::velmora::v1::TaskCommand cmd;
  // Nothing is validated here: an empty goal or a repeated agent id goes into the command as
  // given.
  cmd.set_type(::velmora::v1::TASK_COMMAND_TYPE_CREATE);
  ::velmora::v1::Task* task = cmd.mutable_task();
  task->set_room_id(room_id);
  task->set_parent_task_id(spec.parent_task_id);
  task->set_goal(spec.goal);
  task->set_assignee_agent_id(spec.assignee_agent_id.empty() ? self : spec.assignee_agent_id);
  task->set_target_node_id(spec.target_node_id);
  task->set_input_json(spec.input_json);
  for (const auto& id : spec.collaborator_agent_ids) task->add_collaborator_agent_ids(id);
  for (const auto& id : spec.reviewer_agent_ids) task->add_reviewer_agent_ids(id);
  return cmd;
}

}  // namespace tarvex::protocol
