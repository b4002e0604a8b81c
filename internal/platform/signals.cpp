#include "internal/platform/signals.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/platform/interrupts.h"

namespace tarvex::platform {

using base::Context;

namespace {

struct StuckWatch {
  std::shared_ptr<const base::Waitable> done;
  base::Duration grace;
  std::function<void()> stuck;
};

// The tokens watching for interrupts, and the watches for what must end
// after one, each under an id for its release.
struct Watchers {
  std::mutex mu;
  std::vector<std::pair<int, std::function<void()>>> list;
  std::vector<std::pair<int, std::shared_ptr<StuckWatch>>> stuck;
  int next = 0;
};

Watchers& TheWatchers() {
  static Watchers* w = new Watchers();  // lives for the whole process
  return *w;
}

}  // namespace

bool interrupts::Deliver() {
  Watchers& w = TheWatchers();
  std::vector<std::function<void()>> fns;
  std::vector<std::shared_ptr<StuckWatch>> watches;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    for (auto& entry : w.list) fns.push_back(entry.second);
    for (auto& entry : w.stuck) watches.push_back(entry.second);
  }
  for (auto& fn : fns) fn();
  if (fns.empty()) return false;
  for (auto& watch : watches) {
    if (!base::WaitUntil(*watch->done, base::After(watch->grace))) watch->stuck();
  }
  return true;
}

base::CancelScope AfterSignal(std::shared_ptr<const base::Waitable> done, base::Duration grace,
                              std::function<void()> stuck) {
  Watchers& w = TheWatchers();
  int id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    id = w.next++;
    w.stuck.emplace_back(id, std::make_shared<StuckWatch>(StuckWatch{std::move(done), grace, std::move(stuck)}));
  }
  return base::CancelScope([id] {
    Watchers& all = TheWatchers();
    std::lock_guard<std::mutex> lock(all.mu);
    std::erase_if(all.stuck, [id](const auto& e) { return e.first == id; });
  });
}

std::pair<Context, base::CancelScope> NotifyContext(const Context& parent) {
  static std::once_flag started;
  std::call_once(started, interrupts::Start);
  auto [ctx, scope] = Context::WithCancel(parent);
  std::function<void()> cancel = scope.Canceller();
  Watchers& w = TheWatchers();
  int id;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    id = w.next++;
    w.list.emplace_back(id, cancel);
  }
  // The token's own scope goes with the release, so that it ends when the
  // last copy of the release does, if nobody called it.
  base::CancelScope release([id, cancel, owner = std::make_shared<base::CancelScope>(std::move(scope))] {
    Watchers& all = TheWatchers();
    {
      std::lock_guard<std::mutex> lock(all.mu);
      std::erase_if(all.list, [id](const auto& e) { return e.first == id; });
    }
    cancel();
  });
  return {ctx, std::move(release)};
}

}  // namespace tarvex::platform
