// A Runtime running on a thread of its own against a FakeRoom, for tests and
// benchmarks of the whole path from socket to event queue. Its log lines are
// captured. Destroying it cancels the runtime and waits for its thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/localbridge/runtime.h"
#include "internal/testing/fake_room.h"
#include "internal/testing/log_capture.h"

namespace tarvex::testing {

class LiveRuntime {
 public:
  // A runtime of an agent named `name` in "room-1" with the given back-off;
  // not started.
  explicit LiveRuntime(base::Duration reconnect_min = Millis(10), base::Duration reconnect_max = Millis(40),
                       std::string name = "Codex");
  ~LiveRuntime();
  LiveRuntime(const LiveRuntime&) = delete;
  LiveRuntime& operator=(const LiveRuntime&) = delete;

  // Replaces the runtime before Start, e.g. with another configuration.
  void Reset(localbridge::Config config);
  void Start();
  // Cancels the runtime and waits for its thread; safe to repeat.
  void Stop();
  // Plays `script` on the room, starts, and waits for "Tarvex connected";
  // the room's side of the connection, or null when it did not connect.
  std::shared_ptr<RoomConn> Connect(FakeRoom::Script script);
  // The same, with a room that answers hello as `principal` and join with
  // `snapshot`.
  std::shared_ptr<RoomConn> Connect(std::string principal = "agent-1", v1::RoomSnapshot snapshot = {});
  // The next event of the runtime's queue, waiting at most `timeout`.
  std::optional<localbridge::AgentEvent> Next(Millis timeout = kWait);

  FakeRoom room;
  LogCapture log;
  std::shared_ptr<localbridge::Runtime> rt;
  base::Context ctx = base::Context::Background();
  base::CancelScope cancel;
  std::optional<base::Status> result;  // Run's result, once finished
  base::Event finished;

 private:
  std::thread runner_;
};

}  // namespace tarvex::testing
