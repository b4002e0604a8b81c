#include "internal/ids/ids.h"

#include <gtest/gtest.h>

namespace tarvex::ids {
namespace {

TEST(IdsTest, PrefixAndHexDigits) {
  std::string a = New("msg"), b = New("msg");
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 4), "msg_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex::ids
