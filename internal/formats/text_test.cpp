#include "internal/formats/text.h"

#include <gtest/gtest.h>

namespace tarvex::formats {

using base::Duration;
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\u200b", R"("\u200b")"},
      {"\xff", R"("\xff")"},
      {"é and 日本", "\"é and 日本\""},
      {"\u00a0", R"("\u00a0")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"--room", R"("--room")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1s, "1s"},
      {1500ms, "1.5s"},  {64s, "1m4s"},
      {60s, "1m0s"},     {30min, "30m0s"},
      {1h, "1h0m0s"},    {2h + 45min, "2h45m0s"},
      {300ms, "300ms"},  {1500us, "1.5ms"},
      {1us, "1\u00b5s"}, {42ns, "42ns"},
      {-5s, "-5s"},      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    Duration want;
  } ok[] = {
      {"300ms", 300ms},  {"1.5h", 90min}, {"2h45m", 2h + 45min}, {"-5s", -5s}, {"0", 0ns},
      {"+1s", 1s},       {".5s", 500ms},  {"5.s", 5s},           {"1us", 1us}, {"1\u00b5s", 1us},
      {"1\u03bcs", 1us}, {"10ns", 10ns},  {"1m30s", 90s},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  for (std::string bad : {"", "5", "1x", "1h-5m", "-", ".s", "abc", "9999999999999999999h", "2562048h", "1.5.5s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

TEST(TextTest, TrimAndCase) {
  EXPECT_EQ(TrimSpace("\u3000 \t x y\u00a0\u2029"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(ToLower("@CODEX Ωμέγα İ"), "@codex ωμέγα i");
  EXPECT_EQ(ToLower("ДЖОН"), "джон");
  EXPECT_EQ(ToUpper("straße approve"), "STRAßE APPROVE");
  EXPECT_TRUE(EqualFold("ID", "id"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));
  EXPECT_TRUE(EqualFold("param\u017f", "params"));
  EXPECT_FALSE(EqualFold("id", "idx"));
}

TEST(TextTest, Utf8Helpers) {
  EXPECT_TRUE(ValidUtf8("héllo"));
  EXPECT_FALSE(ValidUtf8("\xc3"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(CutIncompleteTail("ab\xe6\x97"), "ab");
  EXPECT_EQ(CutIncompleteTail("ab\xe6\x97\xa5"), "ab\xe6\x97\xa5");
  EXPECT_EQ(CutIncompleteTail("ab\xf0\x9f\x98"), "ab");
  EXPECT_EQ(CutIncompleteTail("ab\xc3"), "ab");
  EXPECT_EQ(CutIncompleteTail("abc"), "abc");
  EXPECT_EQ(CutIncompleteTail(""), "");
}

TEST(RedactURLTest, PasswordsAndQueryValuesAreMasked) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ws://127.0.0.1:19050/v1/connect", "ws://127.0.0.1:19050/v1/connect"},
      {"wss://user:pass@host/v1/connect?token=abc", "wss://user:***@host/v1/connect?token=***"},
      {"wss://user@host/v1/connect", "wss://user@host/v1/connect"},
      {"wss://u:p@ss@host", "wss://u:***@host"},
      {"wss://host?a=1&b&c=&&d=2#frag", "wss://host?a=***&***&c=***&&d=***#***"},
      {"wss://host/p?", "wss://host/p?"},
      {"not a url at all", "not a url at all"},
      {"host:1/x?key=v", "host:1/x?key=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
    EXPECT_EQ(URLHasSecrets(c.url), c.url != c.want) << c.url;
  }
}
}  // namespace
}  // namespace tarvex::formats
