// Received bytes -> envelope decode -> validation -> room event decode ->
// event translation, as the read loop and the supervisor do them.
#include <cstddef>
#include <cstdint>

#include "internal/localbridge/translate.h"
#include "internal/protocol/envelope.h"

namespace v1 = ::velmora::v1;
using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool init = (protocol::SilenceLibraryLogs(), true);
  (void)init;
  static localbridge::TaskVersions versions;
  v1::Envelope env;
  if (!protocol::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), &env)) return 0;
  if (!protocol::Validate(&env)) return 0;
  if (env.kind() != v1::ENVELOPE_KIND_ROOM_EVENT) return 0;
  v1::RoomEvent event;
  if (!protocol::DecodePayload(&env, &event)) return 0;
  (void)localbridge::Translate({"room-1", "Codex", "agent-1"}, event, versions);
  (void)localbridge::Translate({"room-1", "Codex", ""}, event, versions);
  return 0;
}
