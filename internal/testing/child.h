// A child process for process-level tests: its standard input is written
// piece by piece, its standard output read line by line and its standard
// error collected, with bounded waits throughout. The destructor kills the
// child if it still runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::testing {

class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
        const std::vector<std::string>& drop_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Write(const std::string& data);
  void CloseStdin();
  // The next line of standard output without its line feed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Delivers a signal (Linux). On Windows every signal number sends the
  // child's process group a Ctrl-Break event, the console's interrupt.
  void Signal(int sig);
  // The exit code (or 128 + signal), or nullopt if still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Everything written to standard error so far (drained while waiting).
  std::string Stderr();
  // Waits until standard error holds `needle` `count` times.
  bool WaitStderr(const std::string& needle, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  int pid() const { return pid_; }
#ifndef _WIN32
  // Stops reading standard output or error, as a host that no longer reads
  // them would: once the pipe is full, the child's writes block.
  void StopReading(bool out, bool err) {
    ignore_out_ = out;
    ignore_err_ = err;
  }
  // Waits until standard output or error holds unread bytes, without
  // reading them.
  bool WaitUnread(bool err, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
#endif

 private:
  int pid_ = -1;
#ifdef _WIN32
  struct Impl;
  std::unique_ptr<Impl> impl_;
#else
  void Drain(int timeout_ms);
  int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
  std::string out_buf_, err_buf_;
  std::size_t out_pos_ = 0;  // where the unread part of out_buf_ begins
  std::optional<int> status_;
  bool ignore_out_ = false, ignore_err_ = false;
#endif
};

}  // namespace tarvex::testing
