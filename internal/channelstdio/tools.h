// The tools channel mode offers the agent: their catalogue as tools/list
// shows it, and a call of one by name against the room. A call's answer is
// the tools/call result object; the tool's error becomes an error result
// (isError) in the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/formats/json.h"
#include "internal/localbridge/event.h"
#include "internal/localbridge/room.h"

namespace tarvex::channelstdio {

// Takes a call's result object, or the tool's error; once.
using ToolDone = std::function<void(base::Result<std::string>)>;

// Runs the tools/call whose params are `params` without waiting: `done`
// runs on the room's thread, or on the caller's when the answer is known at
// once (a local read, a bad argument, no connection). `params` is read
// before StartTool returns.
void StartTool(localbridge::RoomOps& room, const base::Context& ctx, std::string_view params, ToolDone done);
// The same, waiting for the answer.
base::Result<std::string> CallTool(localbridge::RoomOps& room, const base::Context& ctx, std::string_view params);

// The tool catalogue as the tools/list result object.
std::string ToolListJSON();

// Argument readers of the tools.
std::string StringValue(const formats::json::Value* v);
std::vector<std::string> StringsFrom(const formats::json::Value* v);
double NumberFrom(const formats::json::Value* v);
// The expected version: fraction dropped; negative or NaN give 0, values of
// 2^64 or more the largest version.
std::uint64_t VersionFrom(double d);
// A task as the agent sees it; null for none.
formats::json::Value TaskJSON(const std::optional<velmora::v1::Task>& task);
// The meta object of an event, as its notification and the inbox show it.
std::string MetaJSON(const localbridge::AgentEvent& event);
// The command type for an operation name, trimmed and lower-cased.
base::Result<velmora::v1::TaskCommandType> TaskCommandType(const std::string& operation);

}  // namespace tarvex::channelstdio
