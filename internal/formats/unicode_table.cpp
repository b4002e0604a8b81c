#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/formats/unicode.h"

namespace tarvex::formats::unicode {

namespace {

// kGraphic: sorted, disjoint [first, last] ranges; kLower, kUpper, kFold:
// sorted {from, to} pairs for the characters that change.
#include "unicode_tables.inc"

template <std::size_t N>
char32_t Map(const std::uint32_t (&pairs)[N][2], char32_t r) {
  auto it = std::lower_bound(std::begin(pairs), std::end(pairs), static_cast<std::uint32_t>(r),
                             [](const std::uint32_t(&p)[2], std::uint32_t v) { return p[0] < v; });
  return it != std::end(pairs) && (*it)[0] == r ? static_cast<char32_t>((*it)[1]) : r;
}

}  // namespace

bool IsGraphic(char32_t r) {
  auto it = std::upper_bound(std::begin(kGraphic), std::end(kGraphic), static_cast<std::uint32_t>(r),
                             [](std::uint32_t v, const std::uint32_t(&range)[2]) { return v < range[0]; });
  return it != std::begin(kGraphic) && r <= (*std::prev(it))[1];
}

char32_t SimpleLower(char32_t r) { return Map(kLower, r); }
char32_t SimpleUpper(char32_t r) { return Map(kUpper, r); }
char32_t SimpleFold(char32_t r) { return Map(kFold, r); }

}  // namespace tarvex::formats::unicode
