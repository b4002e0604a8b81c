/*
 * Answers each graphic test or case mapping from ICU's character data, one code point at a time.
 */
#include <unicode/uchar.h>

#include <cstdint>

#include "internal/formats/unicode.h"

namespace tarvex::formats::unicode {

bool IsGraphic(char32_t r) {
  // Separators are left out, so a space (U+0020) is not graphic.
  constexpr std::uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kGraphic) != 0;
}

char32_t SimpleLower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }
char32_t SimpleUpper(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }
char32_t SimpleFold(char32_t r) {
  // Simple folding never expands: U+00DF stays itself, not "ss".
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace tarvex::formats::unicode
