// Arbitrary argument lists (split at NUL bytes) -> the option parser with the
// codex mode's options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/formats/flags.h"

using namespace tarvex::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string out;
  FlagSet flags("codex", [&](std::string_view t) { out.append(t); });
  flags.String("room", "", "room ID");
  flags.String("join-token", "", "room join token");
  flags.DurationFlag("timeout", std::chrono::minutes(30), "maximum duration for one Codex run");
  flags.Bool("full-auto", true, "run codex exec with --full-auto");
  auto st = flags.Parse(args);
  // A failure always explains itself on the output.
  if (!st && out.empty()) __builtin_trap();
  return 0;
}
