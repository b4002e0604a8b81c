// A server's bytes -> frame reading, handed in the way reads from a socket
// hand them: the first byte says how large each piece is. Whatever the
// bytes, the reader stays within them, takes no more than it is given, and
// what it delivers is no larger than its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/transport/websocket/frames.h"

using namespace tarvex::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t kLimit = 4096;
  FrameReader reader(kLimit);
  std::string kept;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    const auto item = reader.Next(kept, &used);
    if (used > kept.size()) __builtin_trap();
    if (item.payload.size() > kLimit) __builtin_trap();
    if (item.kind == FrameReader::Kind::kClose || item.kind == FrameReader::Kind::kFault) return 0;
    kept.erase(0, used);
    if (item.kind != FrameReader::Kind::kNeedMore) continue;
    if (reader.Wanted() <= kept.size()) __builtin_trap();  // it asked for more than it had
    if (fed == bytes.size()) return 0;
    kept.append(bytes.substr(fed, piece));
    fed = std::min(bytes.size(), fed + piece);
  }
}
