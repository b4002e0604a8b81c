// Cancellation tokens. A Context is a cheap handle to shared state; copies see
// the same token. A token ends when its owner cancels it, when its parent ends,
// or when its deadline passes; after that Err() returns one of the two fixed
// cancellation errors. A token is a Waitable, so Select can wait on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::base {

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // A token that never ends.
  static Context Background();
  // A child token with its own cancel function.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child token that also ends at `deadline` (or earlier with its parent).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done; nullopt before.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest of this token's and its parents').
  std::optional<TimePoint> Deadline() const;

  // The token as a Select source.
  const Waitable* waitable() const;

  // Runs `fn` once when the token is cancelled (by its owner or a parent), or
  // at once if it already was. Deadlines do not run callbacks: whoever waits
  // applies the deadline itself. The returned handle removes the callback
  // when destroyed, waiting for it if it is running on another thread (so a
  // callback must not destroy its own registration).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) = default;
    // Removes the callback this registration held, as its end would, then
    // takes over `other`'s.
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    void Release();
    struct State;
    std::shared_ptr<State> state_;
  };
  Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Waits `d` or until `ctx` ends. Returns the token's error if it ended first.
Status SleepContext(const Context& ctx, Duration d);

}  // namespace tarvex::base
