// Writes the Unicode tables the program is built with: the graphic
// character ranges and the simple case mappings, read from the build
// machine's ICU so both builds answer alike.
//
//   g++ -std=c++20 gen.cpp unicode_icu.cpp -licuuc -o gen && ./gen > unicode_tables.inc
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>

#include "internal/formats/unicode.h"

namespace {

void Pairs(const char* name, char32_t (*map)(char32_t)) {
  std::printf("const std::uint32_t %s[][2] = {\n", name);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    char32_t m = map(c);
    if (m != c) std::printf("    {0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(m));
  }
  std::printf("};\n");
}

}  // namespace

int main() {
  using namespace tarvex::formats::unicode;
  std::printf("// Made by tools/unicode-tables from ICU %s (Unicode %s). Do not edit.\n", U_ICU_VERSION,
              U_UNICODE_VERSION);
  std::printf("const std::uint32_t kGraphic[][2] = {\n");
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!IsGraphic(c)) continue;
    char32_t last = c;
    while (last < 0x10FFFF && IsGraphic(last + 1)) ++last;
    std::printf("    {0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(last));
    c = last;
  }
  std::printf("};\n");
  Pairs("kLower", SimpleLower);
  Pairs("kUpper", SimpleUpper);
  Pairs("kFold", SimpleFold);
  return 0;
}
