// The MCP server of channel mode: JSON-RPC 2.0, one message per line, on the
// process's standard input and output. It answers initialize, ping,
// tools/list and tools/call, and once the client has sent
// notifications/initialized it pushes every AgentEvent of the queue as a
// notifications/claude/channel notification. All output goes through one
// locked writer, one whole line per message, flushed at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/formats/json.h"
#include "internal/localbridge/event.h"
#include "internal/localbridge/room.h"
#include "internal/platform/stdio.h"
#include "internal/transport/websocket/loop.h"

namespace tarvex::channelstdio {

class Server {
 public:
  // Tool calls go to `room`, which must outlive the server; notifications
  // come from `events`.
  Server(localbridge::RoomOps& room, std::shared_ptr<localbridge::EventQueue> events, platform::Writer output);
  // Stops the forwarder as StopForwarder does, giving it a few seconds.
  ~Server();

  // Serves until the input ends (no error), reading it or writing a
  // response fails, or the token ends (its error: the client stopped the
  // program with a signal; the call in progress is dropped unanswered).
  // Starts the forwarder first. Lines are read on a thread of their own (or
  // on the loop given to ReadOn), which keeps reading while requests wait
  // their turn (up to 64 MiB of them), so that cancellations and the end of
  // input are seen at once; a line over 8 MiB is answered with error -32600
  // and not kept. Once the
  // input has ended, calls still waiting on the room get one second before
  // they are cancelled, since nobody will read the answer.
  // Requests are handled one at a time; a notifications/cancelled for the
  // tool call in progress stops its wait on the room, and that request gets
  // no response.
  base::Status Serve(const base::Context& ctx, const platform::Reader& input);

  // Waits until the forwarder has ended (it ends once the token is cancelled
  // or the event queue is closed) or `until` passes. False when it is
  // still stuck in a write that nobody reads: it is then left to end with
  // the process.
  bool StopForwarder(base::TimePoint until);

  // Reads the input from descriptor `fd` on `loop` where it can (a pipe or a
  // socket) instead of on a thread of its own; Serve's reader is then used
  // only elsewhere. The loop must outlive Serve. Set before Serve.
  void ReadOn(std::shared_ptr<websocket::Loop> loop, int fd) {
    loop_ = std::move(loop);
    input_fd_ = fd;
  }

  // Called (on another thread) when, two seconds after the input's end and
  // the cancellation of the calls in progress, the handler has still not
  // finished: it is stuck writing to a client that no longer reads. Set
  // before Serve.
  void OnStuck(std::function<void()> fn) { stuck_ = std::move(fn); }

  // For testing: runs `fn` on the reading thread each time the backlog is
  // full and reading waits for the handler. Set before Serve.
  void TEST_OnBacklogFull(std::function<void()> fn) { backlog_full_ = std::move(fn); }

  // Decodes and answers one line; fails only when writing fails.
  base::Status Handle(const base::Context& ctx, std::string_view line);

  // Runs one tools/call; the result object, or the tool's error.
  base::Result<std::string> CallTool(const base::Context& ctx, std::string_view params);

 private:
  // The output and what the forwarder shares with the server; the
  // forwarder keeps it alive if it has to be left behind.
  struct Shared {
    std::mutex write_mu;  // one message at a time
    platform::Writer output;
    base::Event ready;      // notifications/initialized has come
    base::Event forwarded;  // the forwarder has ended
    base::Status Write(const std::string& message);
  };
  // The tool call in progress, which the input reader may cancel.
  struct InFlight;
  // Serve's input and its reader.
  struct Input;

  base::Status Write(const std::string& message) { return shared_->Write(message); }
  base::Status Reply(std::string_view id, const std::string& result);
  base::Status ReplyError(std::string_view id, int code, const std::string& message);
  // Serve's steps: the forwarder, reading, handling what was read, and
  // the end of reading.
  void StartForwarder(const base::Context& ctx);
  void StartInput(Input& in, const platform::Reader& input, std::function<void()> cancel_calls);
  base::Status HandleLines(const base::Context& ctx, const base::Context& call_ctx, Input& in);
  base::Status EndInput(const base::Context& ctx, Input& in, base::Status result);
  static void ForwardEvents(std::shared_ptr<localbridge::EventQueue> events, std::shared_ptr<Shared> shared,
                            base::Context ctx);

  localbridge::RoomOps& room_;
  std::shared_ptr<localbridge::EventQueue> events_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<InFlight> in_flight_;
  std::function<void()> stuck_;
  std::shared_ptr<websocket::Loop> loop_;
  int input_fd_ = -1;
  std::function<void()> backlog_full_;
  base::Context stopping_ = base::Context::Background();  // Serve's token: ended by a signal
  std::thread forwarder_;
};

// The instructions text returned by initialize.
extern const char* const kInstructions;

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
// The notification line for an event.
std::string NotificationLine(const localbridge::AgentEvent& event);
// The tool catalogue as the tools/list result object.
std::string ToolListJSON();
// The command type for an operation name, trimmed and lower-cased.
base::Result<velmora::v1::TaskCommandType> TaskCommandType(const std::string& operation);

}  // namespace tarvex::channelstdio
