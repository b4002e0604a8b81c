// Event-driven waiting. Every source a task may wait on (a cancellation token,
// a queue, a closed-once event) is a Waitable. Select waits on several at once
// and returns as soon as any is ready, or when an optional deadline passes.
// Nothing here polls: waiters sleep on a condition variable until a source
// they subscribed to changes state or the earliest deadline arrives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvex::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Waiter;

// Now plus `d`, without overflow: a duration beyond a century counts as a
// century, which no wait outlasts.
inline TimePoint After(Duration d) {
  constexpr Duration kCentury = std::chrono::hours(24 * 365 * 100);
  return Clock::now() + std::clamp(d, -kCentury, kCentury);
}

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this source would end now.
  virtual bool Ready() const = 0;
  // A time at which the source becomes ready by itself, if any.
  virtual std::optional<TimePoint> WakeAt() const { return std::nullopt; }

  void Subscribe(Waiter* w) const;
  void Unsubscribe(Waiter* w) const;

 protected:
  // Wakes every subscribed waiter. Call after a state change; a subclass
  // may hold its own lock meanwhile (the order is always its lock, then this
  // one), never the other way round.
  void NotifyAll() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Waiter*> waiters_;
};

// Waits until one of `sources` is ready and returns it (the first ready one
// in list order), or returns nullptr when `deadline` passes first. Callers
// name the case by comparing: `if (Select({&a, &b}) == &a)`.
const Waitable* Select(std::initializer_list<const Waitable*> sources,
                       std::optional<TimePoint> deadline = std::nullopt);
// True when `source` is ready before `deadline` passes.
bool WaitUntil(const Waitable& source, TimePoint deadline);

// A signal that is closed once and stays closed (a channel of capacity 0 that
// is only ever closed).
class Event : public Waitable {
 public:
  // Closes the event; returns false if it was already closed.
  bool Close();
  bool IsClosed() const;
  bool Ready() const override { return IsClosed(); }
  // Blocks until closed.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
};

// A bounded queue, the one way items cross between threads. Producers either
// never wait (TryPush reports a full queue) or wait for room (Send);
// consumers either never wait (TryPop) or wait for an item (Receive). Close is
// called by the producer; consumers still receive what was queued before,
// then see the close. Besides the count of items, a queue may bound the bytes
// it holds, as the producers count them; an empty queue always takes an item,
// however large. The queue itself is a Waitable: ready when an item is
// waiting or it is closed.
template <typename T>
class Queue : public Waitable {
 public:
  explicit Queue(std::size_t capacity, std::size_t byte_budget = 0)
      : capacity_(capacity), byte_budget_(byte_budget), space_(this) {}

  enum class Push { kOk, kFull, kClosed };

  Push TryPush(T value, std::size_t bytes = 0) { return Put(value, bytes, bytes); }
  // Pushes as Send does, without waiting: on a full or closed queue,
  // `value` is left as it was.
  Push Offer(T& value, std::size_t bytes = 0) { return Put(value, bytes, 0); }

  // Waits while the queue is full (at its count of items, or holding its
  // byte budget or more), then pushes: the bytes held may pass the budget by
  // this one item. False, with nothing pushed, once the queue is closed or
  // `stop` is ready.
  bool Send(T value, const Waitable& stop, std::size_t bytes = 0) {
    for (;;) {
      if (Select({&stop, &space_}) == &stop) return false;
      switch (Put(value, bytes, 0)) {
        case Push::kOk:
          return true;
        case Push::kClosed:
          return false;
        case Push::kFull:
          continue;  // another producer was quicker
      }
    }
  }

  // Closes the queue; later pushes fail. Safe to repeat.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    NotifyAll();
    space_.Changed();
  }

  // Takes the next value without waiting. Returns nullopt when empty; then
  // *closed tells whether the queue is also closed (drained for good).
  std::optional<T> TryPop(bool* closed = nullptr) {
    std::optional<T> value;
    bool was_full = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed != nullptr) *closed = closed_ && items_.empty();
      if (items_.empty()) return std::nullopt;
      was_full = FullLocked(0);
      value.emplace(std::move(items_.front().value));
      bytes_ -= items_.front().bytes;
      items_.pop_front();
    }
    if (was_full) space_.Changed();  // only a full queue has senders waiting
    return value;
  }

  // The next value, waiting for one. Nullopt once `stop` is ready (checked
  // first) or the queue is closed and drained.
  std::optional<T> Receive(const Waitable& stop) {
    for (;;) {
      // A consumer that keeps up finds an item waiting and never subscribes.
      if (stop.Ready()) return std::nullopt;
      bool closed = false;
      if (auto value = TryPop(&closed)) return value;
      if (closed) return std::nullopt;
      if (Select({&stop, this}) == &stop) return std::nullopt;
    }
  }

  // Like Receive, but takes every value waiting at once, in order, into
  // `out` (which it clears): one hand-over for a burst. False, with `out`
  // empty, once `stop` is ready or the queue is closed and drained.
  bool ReceiveAll(const Waitable& stop, std::vector<T>* out) {
    out->clear();
    for (;;) {
      if (stop.Ready()) return false;
      bool was_full = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!items_.empty()) {
          was_full = FullLocked(0);
          for (Item& item : items_) out->push_back(std::move(item.value));
          items_.clear();
          bytes_ = 0;
        } else if (closed_) {
          return false;
        }
      }
      if (!out->empty()) {
        if (was_full) space_.Changed();
        return true;
      }
      if (Select({&stop, this}) == &stop) return false;
    }
  }

  // How many items wait now; another thread may change it at once.
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || !items_.empty();
  }

 private:
  struct Item {
    T value;
    std::size_t bytes;
  };
  // Ready when a push would not find the queue full.
  class Space : public Waitable {
   public:
    explicit Space(const Queue* queue) : queue_(queue) {}
    bool Ready() const override {
      std::lock_guard<std::mutex> lock(queue_->mu_);
      return queue_->closed_ || !queue_->FullLocked(0);
    }
    void Changed() const { NotifyAll(); }

   private:
    const Queue* queue_;
  };

  // Moves `value` (counted as `bytes`) in unless the queue is closed or has
  // no room for `fit` more bytes.
  Push Put(T& value, std::size_t bytes, std::size_t fit) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Push::kClosed;
      if (FullLocked(fit)) return Push::kFull;
      items_.push_back(Item{std::move(value), bytes});
      bytes_ += bytes;
      // A consumer sleeps only on an empty queue: later pushes need not
      // wake anyone.
      if (items_.size() > 1) return Push::kOk;
    }
    NotifyAll();
    return Push::kOk;
  }

  bool FullLocked(std::size_t bytes) const {
    if (items_.size() >= capacity_) return true;
    if (byte_budget_ == 0 || items_.empty()) return false;
    return bytes == 0 ? bytes_ >= byte_budget_ : bytes_ + bytes > byte_budget_;
  }

  mutable std::mutex mu_;
  std::deque<Item> items_;
  const std::size_t capacity_;
  const std::size_t byte_budget_;  // 0: no bound
  std::size_t bytes_ = 0;
  bool closed_ = false;
  Space space_;
};

// Waits for the outcome of an operation started without waiting: `start`
// starts it, handing it the function that takes its outcome (on any thread,
// once). The operation must end by itself: this waits for as long as it runs.
template <typename T, typename Start>
T Await(Start start) {
  struct Outcome {
    std::optional<T> value;
    Event done;
  };
  auto outcome = std::make_shared<Outcome>();
  start([outcome](T value) {
    outcome->value.emplace(std::move(value));
    outcome->done.Close();
  });
  outcome->done.Wait();
  return std::move(*outcome->value);
}

}  // namespace tarvex::base
