#include "internal/base/sync.h"

#include <algorithm>

namespace tarvex::base {

class Waiter {
 public:
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      signaled_ = true;
    }
    cv_.notify_one();
  }

  // Sleeps until signalled or `until` passes; clears the signal.
  void Wait(std::optional<TimePoint> until) {
    std::unique_lock<std::mutex> lock(mu_);
    if (until) {
      cv_.wait_until(lock, *until, [&] { return signaled_; });
    } else {
      cv_.wait(lock, [&] { return signaled_; });
    }
    signaled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

void Waitable::Subscribe(Waiter* w) const {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(w);
}

void Waitable::Unsubscribe(Waiter* w) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::NotifyAll() const {
  // Signalling under mu_ guarantees that a waiter which has unsubscribed is
  // never touched afterwards.
  std::lock_guard<std::mutex> lock(mu_);
  for (Waiter* w : waiters_) w->Signal();
}

const Waitable* Select(std::initializer_list<const Waitable*> sources, std::optional<TimePoint> deadline) {
  Waiter waiter;
  for (const Waitable* s : sources) s->Subscribe(&waiter);
  const Waitable* chosen = nullptr;
  for (;;) {
    std::optional<TimePoint> wake = deadline;
    for (const Waitable* s : sources) {
      if (s->Ready()) {
        chosen = s;
        break;
      }
      if (auto at = s->WakeAt(); at && (!wake || *at < *wake)) wake = at;
    }
    if (chosen != nullptr) break;
    if (deadline && Clock::now() >= *deadline) break;
    waiter.Wait(wake);
  }
  for (const Waitable* s : sources) s->Unsubscribe(&waiter);
  return chosen;
}

bool Event::Close() {
  // The waiters are woken before the lock goes: whoever sees the event
  // closed may destroy it at once (an event on a waiter's stack, say), so
  // nothing here may touch it after that.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  NotifyAll();
  return true;
}

bool Event::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool WaitUntil(const Waitable& source, TimePoint deadline) { return Select({&source}, deadline) != nullptr; }

void Event::Wait() const { Select({this}); }

}  // namespace tarvex::base
