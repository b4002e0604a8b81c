#include "internal/formats/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarvex::formats {

using base::Error;

using base::Duration;
namespace {

using namespace std::chrono_literals;

TEST(LoggerTest, LineFormatAndQuoting) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  log.Warn("Tarvex reconnect failed", {Attr("error", Error("connect: dial tcp 127.0.0.1:1: connection refused")),
                                       Attr("retry_in", Duration(64s))});
  log.Info("Tarvex connected", {Attr("room_id", "r1"), Attr("principal_id", "")});
  log.Log(Level::kDebug, "dropped");
  log.Warn("agent event queue is full", {Attr("room_id", "a=b"), Attr("sequence", std::uint64_t{42})});
  log.Error("x", {Attr("k", "back\\slash"), Attr("t", "tab\there"), Attr("del", "a\x7f")});

  std::regex line(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=.*\n)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start + 1));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(tail(lines[0]),
            " level=WARN msg=\"Tarvex reconnect failed\" error=\"connect: dial tcp 127.0.0.1:1: "
            "connection refused\" retry_in=1m4s\n");
  EXPECT_EQ(tail(lines[1]), " level=INFO msg=\"Tarvex connected\" room_id=r1 principal_id=\"\"\n");
  EXPECT_EQ(tail(lines[2]), " level=WARN msg=\"agent event queue is full\" room_id=\"a=b\" sequence=42\n");
  EXPECT_EQ(tail(lines[3]), " level=ERROR msg=x k=back\\slash t=\"tab\\there\" del=a\x7f\n");
}

TEST(LoggerTest, TextNeedsQuotingRules) {
  EXPECT_EQ(LogText("hello"), "hello");
  EXPECT_EQ(LogText(""), "\"\"");
  EXPECT_EQ(LogText("a b"), "\"a b\"");
  EXPECT_EQ(LogText("q\""), "\"q\\\"\"");
  EXPECT_EQ(LogText("nbsp\u00a0"), "\"nbsp\\u00a0\"");
  EXPECT_EQ(LogText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(LogText("日本"), "日本");
}

}  // namespace
}  // namespace tarvex::formats
