/*
 * Turns log calls into finished text lines and thins out repeated warnings. An Attr formats its
 * key and value when it is built, so Logger::Write has only to join the pieces, end the line and
 * pass it to the sink under the logger's mutex. Repeats sits on top of Logger::Log: it keeps the
 * latest warning and a count between calls, with no lock of its own.
 */
#include "internal/formats/logger.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

#include "internal/formats/text.h"

namespace tarvex::formats {

using base::Duration;
using base::Error;
using base::TimePoint;

namespace {

// A backslash alone does not ask for quotes, and neither does 0x7F. A genuine U+FFFD in the text
// does, just like a byte that fails to decode.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (!r.valid || r.value == 0xFFFD || IsSpace(r.value) || !IsPrint(r.value)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// Seconds since 1970-01-01T00:00:00 of the calendar fields, read as UTC
// (Howard Hinnant's days-from-civil).
std::int64_t SecondsFromCivil(const std::tm& tm) {
  std::int64_t y = tm.tm_year + 1900;
  const std::int64_t m = tm.tm_mon + 1;
  // January and February count as the end of the year before, which puts the leap day last. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is day 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm.tm_mday - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The local calendar time; std::localtime shares one buffer, hence the lock.
std::tm LocalTime(std::time_t secs) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const std::tm* local = std::localtime(&secs);
  return local ? *local : std::tm{};
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string LogText(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string LogTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // The remainder takes the sign of ms, so times before 1970 borrow a second: -1 ms becomes second
  // -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm = LocalTime(secs);
  // The local clock's offset from UTC: the local fields read as UTC, less
  // the instant itself.
  long off = static_cast<long>(SecondsFromCivil(tm) - static_cast<std::int64_t>(secs));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  std::snprintf(buf, sizeof buf, ".%03ld", millis);
  out += buf;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is already split off, so both parts are non-negative: 19800 seconds gives +05:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Attr::Attr(std::string_view k, std::string_view v) : key(LogText(k)), text(LogText(v)) {}
Attr::Attr(std::string_view k, const Error& e) : key(LogText(k)), text(LogText(e.message())) {}
Attr::Attr(std::string_view k, Duration d) : key(LogText(k)), text(FormatDuration(d)) {}
Attr::Attr(std::string_view k, std::uint64_t n) : key(LogText(k)), text(std::to_string(n)) {}
Attr::Attr(std::string_view k, std::int64_t n) : key(LogText(k)), text(std::to_string(n)) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(level, msg, attrs.begin(), attrs.end());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  Write(level, msg, attrs.data(), attrs.data() + attrs.size());
}

void Logger::Write(Level level, std::string_view msg, const Attr* first, const Attr* last) {
  // Dropped records return before the clock is read or the line is built, though the caller has
  // already formatted the attributes.
  if (level < Level::kInfo) return;
  std::string line = "time=" + LogTime(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogText(msg);
  for (const Attr* a = first; a != last; ++a) {
    line += ' ';
    line += a->key;
    line += '=';
    line += a->text;
  }
  line += '\n';
  // Lines reach the sink one at a time. The mutex is not recursive, so the sink must not log to
  // this same Logger. The time was taken before the lock, so concurrent lines may arrive slightly
  // out of time order.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void Repeats::Warn(Logger& logger, std::string_view msg, std::vector<Attr> attrs) {
  // Stored even when the warning is only counted, so the latest text and attributes replace those
  // of earlier counted ones.
  msg_ = std::string(msg);
  attrs_ = std::move(attrs);
  const base::TimePoint now = base::Clock::now();
  if (now < next_) {
    ++counted_;
    return;
  }
  Write(logger);
}

void Repeats::Flush(Logger& logger) {
  if (counted_ == 0) return;
  // Counted warnings are the ones still to be told: the last stands for them.
  --counted_;
  // Goes out even inside the quiet window, and starts a new window.
  Write(logger);
}

void Repeats::Write(Logger& logger) {
  std::vector<Attr> attrs = std::move(attrs_);
  // Added last, after the caller's attributes. The count leaves out the warning this line itself
  // shows.
  if (counted_ > 0) attrs.emplace_back("repeated", counted_);
  logger.Log(Level::kWarn, msg_, attrs);
  counted_ = 0;
  attrs_.clear();
  // The window runs from after the sink call, not from when the warning arrived.
  next_ = base::Clock::now() + kWindow;
}

}  // namespace tarvex::formats
