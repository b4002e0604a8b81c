// Received bytes -> envelope decode -> validation -> room event decode ->
// event translation, as the read loop and the supervisor do them.
#include <cstddef>
#include <cstdint>

#include "internal/localbridge/runtime.h"

namespace v1 = ::velmora::v1;
using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool init = (protocol::SilenceLibraryLogs(), true);
  (void)init;
  static auto quiet = std::make_shared<formats::Logger>([](std::string_view) {});
  static auto rt = localbridge::Runtime::New({"ws://127.0.0.1:1/", "room-1", "Codex", "t", "i", {}, {}}, quiet);
  v1::Envelope env;
  if (!protocol::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), &env)) return 0;
  if (!protocol::Validate(&env)) return 0;
  if (env.kind() != v1::ENVELOPE_KIND_ROOM_EVENT) return 0;
  v1::RoomEvent event;
  if (!protocol::DecodePayload(&env, &event)) return 0;
  rt->handleEvent("agent-1", event);
  rt->handleEvent("", event);
  while (rt->Events()->TryPop()) {
  }
  return 0;
}
