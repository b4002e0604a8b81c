// Duration parsing and writing, and %q quoting.
#include <cstddef>
#include <cstdint>

#include "internal/formats/text.h"

using namespace tarvex::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDuration(s)) {
    // What is written parses back to the same value.
    auto again = ParseDuration(FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  std::string q = Quote(s);
  if (!ValidUtf8(q) || q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  (void)TrimSpace(s);
  (void)ToLower(s);
  (void)CutIncompleteTail(s);
  return 0;
}
