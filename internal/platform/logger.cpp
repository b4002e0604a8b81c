#include "internal/platform/logger.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

#include "internal/platform/stdio.h"
#include "internal/platform/text.h"

namespace tarvex::platform {

namespace {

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

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string LogText(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string LogTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
  std::tm asUTC = tm;
  long off = static_cast<long>(_mkgmtime(&asUTC) - secs);
#else
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
#endif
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

namespace {

// Standard error for a process whose host may stop reading it: writers only
// append to a bounded buffer, and a thread of its own does the writing. When
// the buffer is full, lines are dropped and counted, and the count is
// reported in a line of its own before the next line that fits.
class StderrLines {
 public:
  static StderrLines& Get() {
    static StderrLines* lines = new StderrLines();  // lives as long as the process
    return *lines;
  }

  // Descriptor writes, not the C library's stream: a write stuck on a full
  // pipe must hold no lock that the process's exit would wait for.
  StderrLines() : out_(FdWriter(2)) {}

  void Write(std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.size() + text.size() > kBudget) {
        ++dropped_;
        return;
      }
      if (dropped_ > 0) {
        pending_ += "time=" + LogTime(std::chrono::system_clock::now()) +
                    " level=WARN msg=\"log lines dropped\" count=" + std::to_string(dropped_) + "\n";
        dropped_ = 0;
      }
      pending_.append(text);
      StartLocked();
    }
    cv_.notify_all();
  }

  bool Flush(TimePoint until) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, until, [this] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr std::size_t kBudget = 1 << 20;

  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !pending_.empty(); });
      std::string out;
      out.swap(pending_);
      writing_ = true;
      lock.unlock();
      (void)out_(out);
      lock.lock();
      writing_ = false;
      cv_.notify_all();
    }
  }

  const Writer out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;       // guarded by mu_
  std::uint64_t dropped_ = 0;  // guarded by mu_
  bool writing_ = false;       // guarded by mu_
  bool started_ = false;       // guarded by mu_
};

}  // namespace

void WriteStderr(std::string_view text) { StderrLines::Get().Write(text); }

bool FlushStderr(TimePoint until) { return StderrLines::Get().Flush(until); }

Logger::Logger() : sink_([](std::string_view line) { WriteStderr(line); }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  std::string line = "time=" + LogTime(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += LogText(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += a.text;
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

std::shared_ptr<Logger> Logger::Default() {
  static const std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  return logger;
}

}  // namespace tarvex::platform
