#include "internal/localbridge/translate.h"

#include <gtest/gtest.h>

namespace tarvex::localbridge {
namespace {

TEST(TranslationTest, NamesAreTrimmedAndCaseFolded) {
  EXPECT_TRUE(Mentioned("hey @codex", {"  Codex  ", "agent-1"}));
  EXPECT_TRUE(Mentioned("@кОДЕКС, глянь", {"Кодекс"}));
  EXPECT_TRUE(Mentioned("@ΣΟΦΙΑ", {"σοφια"}));
  EXPECT_FALSE(Mentioned("@ hello", {"", " "}));
  EXPECT_TRUE(Mentioned("@agent-1", {"", "agent-1"}));
  // ASCII text against names that lower-case to ASCII only through the
  // Unicode tables (KELVIN SIGN), and the other way round.
  EXPECT_TRUE(Mentioned("@kate", {"\u212Aate"}));
  EXPECT_TRUE(Mentioned("@\u212Aate", {"KATE"}));
  EXPECT_FALSE(Mentioned("@KAT", {"kate"}));
}

}  // namespace
}  // namespace tarvex::localbridge
