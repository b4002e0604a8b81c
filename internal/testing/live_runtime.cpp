/*
 * Runs a runtime on a thread of its own against the fake room and lets a test take its events. The
 * constructor configures it with the room's URL, Connect scripts the room and then starts the
 * thread, and Next pops from the runtime's queue. Stop cancels the context that Run was given and
 * joins the thread.
 */
#include "internal/testing/live_runtime.h"

namespace tarvex::testing {

LiveRuntime::LiveRuntime(base::Duration reconnect_min, base::Duration reconnect_max, std::string name) {
  Reset({.room = {.server_url = room.URL(),
                  .room_id = "room-1",
                  .display_name = std::move(name),
                  .join_token = "token",
                  .instance_id = "inst"},
         .reconnect_min = reconnect_min,
         .reconnect_max = reconnect_max});
  std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
}

LiveRuntime::~LiveRuntime() { Stop(); }

void LiveRuntime::Reset(localbridge::Config config) { rt = localbridge::Runtime::New(std::move(config), log.logger()); }

void LiveRuntime::Start() {
  runner_ = std::thread([this] {
    // Stored before the event closes, so a test that waits on `finished` finds the result in
    // place.
    result = rt->Run(ctx);
    finished.Close();
  });
}

void LiveRuntime::Stop() {
  cancel.Cancel();
  if (runner_.joinable()) runner_.join();
}

// Serve must come before Start: a script covers connections accepted after it was set, and the
// runtime may connect at once.
std::shared_ptr<RoomConn> LiveRuntime::Connect(FakeRoom::Script script) {
  room.Serve(std::move(script));
  Start();
  auto conn = room.WaitConnection();
  if (!log.WaitFor("msg=\"Tarvex connected\"")) return nullptr;
  return conn;
}

std::shared_ptr<RoomConn> LiveRuntime::Connect(std::string principal, v1::RoomSnapshot snapshot) {
  return Connect(FakeRoom::Script{std::move(principal), [snapshot] { return snapshot; }, nullptr});
}

std::optional<localbridge::AgentEvent> LiveRuntime::Next(Millis timeout) {
  const auto& q = rt->Events();
  if (!base::WaitUntil(*q, base::After(timeout))) return std::nullopt;
  return q->TryPop();
}

}  // namespace tarvex::testing
