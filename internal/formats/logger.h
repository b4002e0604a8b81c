// A structured logger writing one key=value text line per record:
//   time=2026-01-02T15:04:05.000+01:00 level=WARN msg="text" key=value ...
// Texts are written bare unless they need quoting (empty, spaces, '=', '"',
// control or unprintable characters, invalid UTF-8), then in %q form. Records
// below INFO are dropped. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::formats {

struct Attr {
  Attr(std::string_view k, std::string_view v);
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const base::Error& e);
  Attr(std::string_view k, base::Duration d);
  Attr(std::string_view k, std::uint64_t n);
  Attr(std::string_view k, std::int64_t n);

  std::string key;
  std::string text;  // already formatted
};

enum class Level { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing each finished line (with its line feed) to `sink`.
  explicit Logger(Sink sink);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same, for attributes gathered as the line's facts allow.
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  void Write(Level level, std::string_view msg, const Attr* first, const Attr* last);
  std::mutex mu_;
  Sink sink_;
};

// A warning that may repeat once per event, written once and then
// summarised: the first of a burst is written at once; those within a
// second of the last line written are only counted, and the next line
// written (the next after that second, or Flush) carries their count as
// "repeated". For use by one thread.
class Repeats {
 public:
  static constexpr base::Duration kWindow = std::chrono::seconds(1);

  // Writes `msg` with `attrs` now, or counts it.
  void Warn(Logger& logger, std::string_view msg, std::vector<Attr> attrs);
  // Writes the last warning counted but not written, with the count, if any.
  void Flush(Logger& logger);

 private:
  void Write(Logger& logger);
  base::TimePoint next_{};  // no line before this
  std::uint64_t counted_ = 0;
  std::string msg_;
  std::vector<Attr> attrs_;  // the last one counted
};

// The text as the logger writes it: bare, or quoted when needed.
std::string LogText(std::string_view s);
// Local time as 2006-01-02T15:04:05.000-07:00 (Z for a zero offset).
std::string LogTime(std::chrono::system_clock::time_point t);

}  // namespace tarvex::formats
