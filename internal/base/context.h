// Cancellation tokens. A Context is a cheap handle to shared state; copies see
// the same token. A token ends when its owner cancels it, when its parent ends,
// or when its deadline passes; after that Err() returns one of the two fixed
// cancellation errors. A token is a Waitable, so Select can wait on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tarvex::base {

// Owns a cancellation: Cancel() runs it, and so does the scope's end when
// nobody did, so no way out of a function leaves a child token (or a watch)
// behind. Movable, not copyable. The function it holds must be harmless to
// run more than once, since Canceller() hands out copies.
class CancelScope {
 public:
  CancelScope() = default;
  explicit CancelScope(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  CancelScope(CancelScope&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  // Cancels what this scope held, then takes over `other`'s.
  CancelScope& operator=(CancelScope&& other) noexcept;
  ~CancelScope() { Cancel(); }

  // Runs the cancellation now; later calls and the scope's end do nothing.
  void Cancel();
  // A copy of the cancellation, for a thread that must be able to cancel
  // while this scope keeps the ownership. Empty once cancelled.
  std::function<void()> Canceller() const { return cancel_; }

 private:
  std::function<void()> cancel_;
};

class Context {
 public:
  // A token that never ends.
  static Context Background();
  // A child token, cancelled when the returned scope cancels or ends.
  static std::pair<Context, CancelScope> WithCancel(const Context& parent);
  // A child token that also ends at `deadline` (or earlier with its parent).
  static std::pair<Context, CancelScope> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelScope> WithTimeout(const Context& parent, Duration timeout);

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
