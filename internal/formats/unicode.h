// The Unicode character properties the text helpers need: whether a
// character is graphic (a letter, mark, number, punctuation or symbol) and its
// simple case mappings. ICU answers them where it is installed; elsewhere a
// table made from ICU at build time does.
#pragma once

namespace tarvex::formats::unicode {

bool IsGraphic(char32_t r);
char32_t SimpleLower(char32_t r);
char32_t SimpleUpper(char32_t r);
char32_t SimpleFold(char32_t r);

}  // namespace tarvex::formats::unicode
