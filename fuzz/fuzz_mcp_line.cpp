// One standard-input line -> the MCP server's handler, with a room that is
// offline, tools/call with arbitrary arguments included.
#include <cstddef>
#include <cstdint>

#include "internal/channelstdio/server.h"
#include "internal/formats/json.h"
#include "internal/testing/memory_room.h"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testing::MemoryRoom room("", "Claude");
  static bool offline = (room.SetOnline(false), true);
  (void)offline;
  static channelstdio::Server server(room, room.Events(), [](std::string_view out) -> base::Status {
    // Every message is one line of JSON ending in a line feed. Syntax only:
    // an id comes back byte for byte, a number too large for a double too.
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) __builtin_trap();
    if (!formats::json::ParseTop(out)) __builtin_trap();
    return base::Ok();
  });
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)server.Handle(base::Context::Background(), line);
  return 0;
}
