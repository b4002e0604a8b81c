/*
 * Checks the logger's line layout, its quoting rules and the summarising of repeated warnings.
 * Sinks that collect into local strings stand in for real output, and the time field is cut off
 * before exact comparisons because it changes from run to run.
 */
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
  // Below INFO, so the five calls here leave four lines.
  log.Log(Level::kDebug, "dropped");
  // The integer type is spelled out because a plain int would fit the signed and unsigned Attr
  // constructors equally well and not compile.
  log.Warn("agent event queue is full", {Attr("room_id", "a=b"), Attr("sequence", std::uint64_t{42})});
  log.Error("x", {Attr("k", "back\\slash"), Attr("t", "tab\there"), Attr("del", "a\x7f")});

  // The zone may be Z or an offset, so the test passes in any local time zone.
  std::regex line(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=.*\n)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start + 1));
    start = nl + 1;
  }
  // Stops the test here on a wrong count, since the checks below index lines directly.
  ASSERT_EQ(lines.size(), 4u);
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  auto tail = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(tail(lines[0]),
            " level=WARN msg=\"Tarvex reconnect failed\" error=\"connect: dial tcp 127.0.0.1:1: "
            "connection refused\" retry_in=1m4s\n");
  EXPECT_EQ(tail(lines[1]), " level=INFO msg=\"Tarvex connected\" room_id=r1 principal_id=\"\"\n");
  EXPECT_EQ(tail(lines[2]), " level=WARN msg=\"agent event queue is full\" room_id=\"a=b\" sequence=42\n");
  // The backslash and 0x7F stay bare, while the tab forces quotes and is then escaped.
  EXPECT_EQ(tail(lines[3]), " level=ERROR msg=x k=back\\slash t=\"tab\\there\" del=a\x7f\n");
}

TEST(LoggerTest, TextNeedsQuotingRules) {
  EXPECT_EQ(LogText("hello"), "hello");
  EXPECT_EQ(LogText(""), "\"\"");
  EXPECT_EQ(LogText("a b"), "\"a b\"");
  EXPECT_EQ(LogText("q\""), "\"q\\\"\"");
  // A no-break space counts as white space, so it forces quotes, and it is written as an escape
  // because it is not printable.
  EXPECT_EQ(LogText("nbsp\u00a0"), "\"nbsp\\u00a0\"");
  EXPECT_EQ(LogText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(LogText("日本"), "日本");
}

// A burst of one warning is a few lines, and none of it goes untold.
TEST(RepeatsTest, TheFirstAtOnceTheRestCountedThenTold) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) {
    std::string l(line);
    // Drops the time field and the space before "level=".
    lines.push_back(l.substr(l.find(" level=") + 1));
  });
  Repeats repeats;
  repeats.Flush(log);  // nothing counted: nothing written
  EXPECT_TRUE(lines.empty());
  // The first is written and the other four are counted, provided the loop finishes within one
  // second of that first line.
  for (std::uint64_t i = 1; i <= 5; ++i) repeats.Warn(log, "queue full", {Attr("n", i)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=WARN msg=\"queue full\" n=1\n");
  // The last counted stands for the others when the burst is over.
  repeats.Flush(log);
  ASSERT_EQ(lines.size(), 2u);
  // Four were counted; this line is the fifth warning itself, which leaves three as repeated.
  EXPECT_EQ(lines[1], "level=WARN msg=\"queue full\" n=5 repeated=3\n");
  repeats.Flush(log);
  EXPECT_EQ(lines.size(), 2u);
  // Within the second after a line, even one more is only counted.
  repeats.Warn(log, "queue full", {Attr("n", std::uint64_t{6})});
  EXPECT_EQ(lines.size(), 2u);
  repeats.Flush(log);
  // A single counted warning is told by its own line, so no "repeated" attribute appears.
  EXPECT_EQ(lines.back(), "level=WARN msg=\"queue full\" n=6\n");
}
}  // namespace
}  // namespace tarvex::formats
