/*
 * Gives tests one set of calls for environment variables, processes and pipes, built on the
 * Windows API and C runtime on one side and on POSIX and Linux calls on the other. ScopedEnv rests
 * on SetEnv and UnsetEnv: it saves the old value when constructed and puts it back when destroyed.
 * The process helpers work on a bare process id and need no parent relation to it.
 */
#include "internal/testing/os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string_view>

namespace tarvex::testing {

#ifdef _WIN32
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }
bool ProcessAlive(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle becomes signalled when the process ends, so a wait of zero that times out
  // means it still runs.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}
bool WaitGone(int pid, std::chrono::milliseconds timeout) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  bool gone = WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}
bool SignalsReachChildren() {
  DWORD ids[1];
  // The call returns the number of attached processes even when the array is too small, so one
  // slot is enough; zero means it failed, as it does without a console.
  return GetConsoleProcessList(ids, 1) != 0;
}
#else
void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }
// Signal 0 delivers nothing and just checks that the process exists; one that ended but was not
// reaped still counts as alive here, unlike in WaitGone.
bool ProcessAlive(int pid) { return kill(pid, 0) == 0; }
bool WaitGone(int pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // no such process
  pollfd p{fd, POLLIN, 0};
  // A pidfd turns readable when its process ends, reaped or not; poll returns 0 on timeout.
  bool gone = poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  close(fd);
  return gone;
}
bool SignalsReachChildren() { return true; }
#endif

bool Pipe(int fds[2]) {
#ifdef _WIN32
  return _pipe(fds, 65536, _O_BINARY) == 0;
#else
  return pipe(fds) == 0;
#endif
}

bool WriteFd(int fd, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
#ifdef _WIN32
    int n = _write(fd, rest.data(), static_cast<unsigned>(rest.size()));
#else
    long n = write(fd, rest.data(), rest.size());
#endif
    if (n <= 0) return false;
    // A write may take part of the bytes: if 4 of 10 go out, the loop continues with the other 6.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void CloseFd(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

// The value is copied because later changes to the environment may invalidate getenv's pointer. An
// unset variable leaves `old_` empty, which makes the destructor remove it again.
ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
}

// Delegates first, so the old value is saved before Set replaces it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) {
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    SetEnv(name_, *value);
  } else {
    UnsetEnv(name_);
  }
}

}  // namespace tarvex::testing
