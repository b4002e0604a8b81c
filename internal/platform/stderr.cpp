#include "internal/platform/stderr.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "internal/formats/text.h"
#include "internal/platform/stdio.h"

namespace tarvex::platform {

using base::TimePoint;
using formats::LogTime;

namespace {

// Standard error for a process whose host may stop reading it: writers only
// append to a bounded buffer, and a thread of its own does the writing. When
// the buffer is full, lines are dropped and counted, and the count is
// reported in a line of its own as soon as the writer has caught up. A line
// over 64 KiB is cut, with a note of its length.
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
    std::string cut;
    if (text.size() > kMaxLine) {
      cut = CutLine(text);
      text = cut;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.size() + text.size() > kBudget) {
        ++dropped_;
        return;
      }
      ReportDroppedLocked();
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
  // A longer line is cut, so that it can still fit.
  static constexpr std::size_t kMaxLine = 64 << 10;

  // The start of a line too long to keep, at a character boundary, and a
  // note of its full length.
  static std::string CutLine(std::string_view text) {
    return std::string(formats::CutIncompleteTail(text.substr(0, kMaxLine))) +
           "... [log line cut: " + std::to_string(text.size()) + " bytes]\n";
  }

  // Notes the lines dropped since the last line written, if any.
  void ReportDroppedLocked() {
    if (dropped_ == 0) return;
    pending_ += "time=" + LogTime(std::chrono::system_clock::now()) +
                " level=WARN msg=\"log lines dropped\" count=" + std::to_string(dropped_) + "\n";
    dropped_ = 0;
  }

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
      (void)out_(out);  // a log that cannot be written has nowhere to say so
      lock.lock();
      writing_ = false;
      // Caught up with what fitted: the loss is told at once, not with the
      // next line.
      ReportDroppedLocked();
      cv_.notify_all();
    }
  }

  const Writer out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;        // guarded by mu_
  std::uint64_t dropped_ = 0;  // guarded by mu_
  bool writing_ = false;       // guarded by mu_
  bool started_ = false;       // guarded by mu_
};

}  // namespace

void WriteStderr(std::string_view text) { StderrLines::Get().Write(text); }

bool FlushStderr(TimePoint until) { return StderrLines::Get().Flush(until); }

std::shared_ptr<formats::Logger> StderrLogger() {
  static const auto logger = std::make_shared<formats::Logger>([](std::string_view line) { WriteStderr(line); });
  return logger;
}

}  // namespace tarvex::platform
