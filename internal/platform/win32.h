// Helpers shared by the Windows implementations of the platform layer:
// UTF-8 and UTF-16 conversion, system error texts and an owned handle.
// Included only by Windows sources.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvex::platform::win32 {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The extension of a path's last element, lowercased (".cmd"), or "".
std::string Extension(const std::string& path);

// The system's text for an error code, without its trailing line break.
std::string ErrorText(DWORD code);

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One end of an anonymous pipe for a child, one for us.
struct Pipe {
  Handle read, write;
};

// A pipe whose `child_end` (0: the reading end, 1: the writing end) a child
// can inherit; our end cannot be inherited.
base::Result<Pipe> MakePipe(int child_end);

// A started child: its process, and a job holding it (and whatever it
// starts) that is ended when the job handle closes. The job is empty when
// the system refused one; the process alone can be ended then.
struct Spawned {
  Handle process;
  Handle job;
};

// Starts `path` with `args` (quoted for the C runtime's parser; a .bat or
// .cmd file runs under cmd.exe and refuses arguments cmd.exe would change),
// the NAME=value environment `env`, working directory `dir` (empty: ours)
// and the given standard handles, which are the only handles it inherits.
// The child gets a process group of its own, so our console's Ctrl-C does
// not reach it.
base::Result<Spawned> Spawn(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::string& dir, HANDLE in, HANDLE out,
                            HANDLE err);

// Ends the child and everything in its job.
void Kill(const Spawned& child);

}  // namespace tarvex::platform::win32
