// A writer whose output a test can read and wait for, line by line.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/platform/stdio.h"

namespace tarvex::testing {

class OutputCapture {
 public:
  // The writer to hand over; it must not outlive the capture.
  platform::Writer Sink() {
    return [this](std::string_view bytes) -> base::Status {
      // Woken under the lock: a test that sees its bytes may end and
      // destroy the capture at once.
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(bytes);
      cv_.notify_all();
      return base::Ok();
    };
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

  // Waits until at least `n` whole lines have been written.
  bool WaitLines(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(text_.begin(), text_.end(), '\n') >= n; });
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace tarvex::testing
