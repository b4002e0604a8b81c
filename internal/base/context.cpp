/*
 * Cancellation is a tree of shared states. A derived state holds its parent strongly, while the
 * parent lists its children weakly, so a handle keeps its ancestors alive but not its descendants.
 * Cancelling marks a state under its lock, then, with that lock released, wakes waiters, cancels
 * the children and runs the callbacks. A deadline that passes changes no state: Done and Err
 * compare it with the clock on each call. Each registration has a lock of its own, where running a
 * callback and removing it meet.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace tarvex::base {

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    Cancel();
    cancel_ = std::exchange(other.cancel_, nullptr);
  }
  return *this;
}

void CancelScope::Cancel() {
  // Emptied before the call, so a nested or later Cancel finds nothing to run.
  if (auto fn = std::exchange(cancel_, nullptr)) fn();
}

struct Context::Registration::State {
  std::weak_ptr<Context::State> owner;  // the token whose list holds this
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;  // cleared once taken to run, or removed
  bool running = false;      // the callback is being run right now

  void Run() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The swap claims the callback: a second Run, or one that comes after Release cleared it,
      // gets an empty function.
      f.swap(fn);
      if (!f) return;
      // Set in the same locked step as the claim; otherwise Release could find no callback and
      // nothing running, and return just before the call begins.
      running = true;
    }
    f();
    {
      std::lock_guard<std::mutex> lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

// `deadline` and `parent` are set before the state is shared and so are read without `mu`; the
// lock guards the other fields.
struct Context::State : Waitable {
  mutable std::mutex mu;
  bool canceled = false;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Registration::State>> callbacks;

  bool Ready() const override { return Done(); }
  // Nothing notifies waiters when a deadline passes, so Select has to learn the time from here.
  std::optional<TimePoint> WakeAt() const override { return deadline; }

  bool Done() const {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return true;
    }
    return deadline && Clock::now() >= *deadline;
  }

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::shared_ptr<Registration::State>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return;
      canceled = true;
      bool expired = deadline && Clock::now() >= *deadline;
      // A cancel at 25 ms on a 20 ms deadline records the deadline error, so Err() does not change
      // its answer afterwards.
      err = expired ? DeadlineExceeded() : why;
      // Both lists are taken out so that children and callbacks run without `mu`; a callback may
      // then query this token or drop a registration on it.
      kids.swap(children);
      fns.swap(callbacks);
    }
    NotifyAll();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
    for (auto& reg : fns) reg->Run();
  }

  void Forget(const State* child) {
    std::lock_guard<std::mutex> lock(mu);
    // Entries whose state is already gone are swept out as well.
    std::erase_if(children, [&](const std::weak_ptr<State>& w) {
      auto p = w.lock();
      return !p || p.get() == child;
    });
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

namespace {

std::pair<std::shared_ptr<Context::State>, CancelScope> Derive(const std::shared_ptr<Context::State>& parent,
                                                               std::optional<TimePoint> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent;
  state->deadline = parent->deadline;
  // With a parent ending in 20 ms, a request for 1 h keeps the 20 ms.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  std::optional<Error> parent_err;
  {
    // Check and insertion share one lock, so a concurrent cancel of the parent either finds the
    // child in its list or is seen here.
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->canceled) {
      parent_err = parent->err;
    } else {
      parent->children.push_back(state);
    }
  }
  if (parent_err) state->Cancel(*parent_err);
  std::weak_ptr<Context::State> weak = state;
  CancelScope release([weak] {
    if (auto s = weak.lock()) {
      s->Cancel(Canceled());
      if (s->parent) s->parent->Forget(s.get());
    }
  });
  return {state, std::move(release)};
}

}  // namespace

std::pair<Context, CancelScope> Context::WithCancel(const Context& parent) {
  auto [state, release] = Derive(parent.state_, std::nullopt);
  return {Context(state), std::move(release)};
}

std::pair<Context, CancelScope> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto [state, release] = Derive(parent.state_, deadline);
  return {Context(state), std::move(release)};
}

std::pair<Context, CancelScope> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, After(timeout));
}

bool Context::Done() const { return state_->Done(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The recorded error goes first: a token cancelled early keeps Canceled() after its deadline
    // has passed too.
    if (state_->canceled) return state_->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

const Waitable* Context::waitable() const { return state_.get(); }

Context::Registration::~Registration() { Release(); }

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Context::Registration::Release() {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  // Leave the token's list, so that a long-lived token does not collect the
  // registrations of everything that ever watched it.
  if (auto owner = state->owner.lock()) {
    std::lock_guard<std::mutex> lock(owner->mu);
    std::erase(owner->callbacks, state);
  }
  // After this returns the callback neither runs nor is still running, so it
  // may use whatever the registration's owner is about to free.
  std::unique_lock<std::mutex> lock(state->mu);
  // Cancel may have taken the list already and be about to call Run; clearing `fn` makes that Run
  // do nothing.
  state->fn = nullptr;
  state->cv.wait(lock, [&] { return !state->running; });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  reg.state_ = std::make_shared<Registration::State>();
  reg.state_->owner = state_;
  reg.state_->fn = std::move(fn);
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    already = state_->canceled;
    if (!already) state_->callbacks.push_back(reg.state_);
  }
  // Runs on the caller's thread, after the token's lock is released.
  if (already) reg.state_->Run();
  return reg;
}

Status SleepContext(const Context& ctx, Duration d) {
  // A true result means the token is done, and a done token stays done, so Err() has a value here.
  if (WaitUntil(*ctx.waitable(), After(d))) return Fail(*ctx.Err());
  return Ok();
}

}  // namespace tarvex::base
