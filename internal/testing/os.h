// Small operating-system helpers for tests that run on Linux and Windows.
#pragma once

#include <chrono>
#include <string>

namespace tarvex::testing {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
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
