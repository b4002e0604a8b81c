// Small operating-system helpers for tests that run on Linux and Windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvex::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Keeps an environment variable as it was: Set changes it (no value removes
// it), and the end of the scope puts back what was there, also when the test
// failed in between.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name);
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};
// Whether a process with this id still runs.
bool ProcessAlive(int pid);
// Waits until the process has ended (an unreaped one counts as ended); false
// when it still runs after `timeout`.
bool WaitGone(int pid, std::chrono::milliseconds timeout);

// Whether Child::Signal can reach a child: always on Linux; on Windows only
// from a console, which a test run under Wine has none of.
bool SignalsReachChildren();

// A pipe of C runtime descriptors (binary on Windows): fds[0] reads, fds[1]
// writes. WriteFd writes everything or fails.
bool Pipe(int fds[2]);
bool WriteFd(int fd, const std::string& bytes);
void CloseFd(int fd);

}  // namespace tarvex::testing
