#include "internal/platform/signals.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/platform/interrupts.h"

namespace tarvex::platform {

using base::Context;

namespace {

// The tokens watching for interrupts, each under an id for its release.
struct Watchers {
  std::mutex mu;
  std::vector<std::pair<int, Context::CancelFunc>> list;
  int next = 0;
};

Watchers& TheWatchers() {
  static Watchers* w = new Watchers();  // lives for the whole process
  return *w;
}

}  // namespace

bool interrupts::Deliver() {
  Watchers& w = TheWatchers();
  std::vector<Context::CancelFunc> fns;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    for (auto& entry : w.list) fns.push_back(entry.second);
  }
  for (auto& fn : fns) fn();
  return !fns.empty();
}

std::pair<Context, Context::CancelFunc> NotifyContext(const Context& parent) {
  static std::once_flag started;
  std::call_once(started, interrupts::Start);
  auto [ctx, cancel] = Context::WithCancel(parent);
  Watchers& w = TheWatchers();
  int id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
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

}  // namespace tarvex::platform
