// A logger whose lines a test can read and wait for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/formats/logger.h"

namespace tarvex::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(std::make_shared<formats::Logger>([this](std::string_view line) {
          // Woken under the lock: a test that sees its line may end and
          // destroy the capture at once.
          std::lock_guard<std::mutex> lock(mu_);
          text_ += line;
          cv_.notify_all();
        })) {}

  const std::shared_ptr<formats::Logger>& logger() const { return logger_; }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

  // Waits until `needle` occurs at least `count` times.
  bool WaitFor(const std::string& needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return Count(needle) >= count; });
  }

  // How many times the warning `msg` was logged in all, counting each
  // line written once and the repeats it summarised ("repeated=N") besides;
  // and how many lines that took.
  struct Told {
    std::uint64_t lines = 0;
    std::uint64_t all = 0;
  };
  Told CountTold(const std::string& msg) const { return CountTold(Text(), msg); }
  static Told CountTold(const std::string& log, const std::string& msg) {
    Told told;
    const std::string needle = "msg=\"" + msg + "\"";
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++told.lines;
      ++told.all;
      const auto end = log.find('\n', at);
      if (auto r = log.rfind(" repeated=", end); r != std::string::npos && r > at) {
        told.all += std::stoull(log.substr(r + 10));
      }
    }
    return told;
  }

  int Count(const std::string& needle) const {
    int n = 0;
    for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  std::shared_ptr<formats::Logger> logger_;
};

}  // namespace tarvex::testing
