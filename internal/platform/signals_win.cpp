#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/platform/signals.h"
#include "internal/platform/win32.h"

namespace tarvex::platform {

namespace {

// Console control events (Ctrl-C, Ctrl-Break, closing the console, logging off,
// shutting down) arrive on a thread the system starts for the handler; the
// handler cancels every watching token there.
struct Watchers {
  std::mutex mu;
  std::vector<std::pair<int, Context::CancelFunc>> list;
  int next = 0;
  bool installed = false;
};

Watchers& TheWatchers() {
  static Watchers* w = new Watchers();  // lives for the whole process
  return *w;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  Watchers& w = TheWatchers();
  std::vector<Context::CancelFunc> fns;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    for (auto& entry : w.list) fns.push_back(entry.second);
  }
  if (fns.empty()) return FALSE;  // nobody watches: the default action ends the process
  for (auto& fn : fns) fn();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this handler returns; holding it
    // here gives the program until the system's limit to finish its work.
    // The handler's thread ends with the process.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::pair<Context, Context::CancelFunc> NotifyContext(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  Watchers& w = TheWatchers();
  int id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    if (!w.installed) {
      w.installed = true;
      SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }
    id = w.next++;
    w.list.emplace_back(id, cancel);
  }
  Context::CancelFunc release = [id, cancel] {
    Watchers& all = TheWatchers();
    {
      std::lock_guard<std::mutex> lock(all.mu);
      std::erase_if(all.list, [id](const auto& e) { return e.first == id; });
    }
    cancel();
  };
  return {ctx, release};
}

// Windows has no broken-pipe signal: a write to a closed pipe fails.
void IgnoreBrokenPipe() {}

}  // namespace tarvex::platform
