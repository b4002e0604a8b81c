#include "internal/transport/ioloop/loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "internal/transport/ioloop/loop_impl.h"

namespace tarvex::ioloop {

namespace asio = boost::asio;

namespace {

// Runs the loop until it is stopped. A function that throws (out of memory,
// say) is reported and the loop goes on; it never ends the process.
void RunLoop(Loop::Impl& impl) {
  for (;;) {
    try {
      impl.ioc.run();
      return;
    } catch (const boost::system::system_error& e) {
      if (impl.fault) impl.fault(e.code().message());  // what() would name the library's source file
    } catch (const std::exception& e) {
      if (impl.fault) impl.fault(e.what());
    } catch (...) {
      if (impl.fault) impl.fault("unknown exception");
    }
  }
}

// After the loop has stopped: the operations still on their way end at once,
// their sockets being closed, and free what they hold (a pending operation of
// the WebSocket keeps the stream's state alive, and that state keeps the
// operation). Each round may start the next step of a composed operation.
void Drain(Loop::Impl& impl) {
  impl.ioc.restart();
  for (int round = 0; round < 64; ++round) {
    try {
      if (impl.ioc.poll() == 0) return;
    } catch (...) {
      // The loop is ending: what failed here has nobody left to tell.
    }
  }
}

}  // namespace

LoopThread::LoopThread(std::function<void(const std::string&)> fault) : loop_(std::make_shared<Loop::Impl>()) {
  Loop::Impl& impl = loop_.impl();
  impl.fault = std::move(fault);
  // The thread holds the inside too, so that a loop let go on its own thread
  // is freed when that thread ends.
  impl.thread = std::thread([held = loop_.impl_] {
    RunLoop(*held);
    Drain(*held);
    held->gone = true;
    held->ended.Close();
  });
}

LoopThread::~LoopThread() {
  Loop::Impl& impl = loop_.impl();
  impl.work.reset();
  impl.ioc.stop();
  if (loop_.InLoop()) {
    impl.thread.detach();
  } else if (impl.thread.joinable()) {
    impl.thread.join();
  }
}

Loop::Loop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool Loop::Post(std::function<void()> fn) const {
  if (impl_->gone.load()) return false;
  asio::post(impl_->ioc, std::move(fn));
  return true;
}

void Loop::Call(std::function<void()> fn) const {
  if (InLoop()) return fn();
  // Run once, by the loop or, if it ends without running it, here.
  struct Once {
    std::function<void()> fn;
    std::atomic<bool> taken{false};
    base::Event ran;
    void Run() {
      if (taken.exchange(true)) return;
      fn();
      ran.Close();
    }
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  Post([once] { once->Run(); });
  if (base::Select({&once->ran, &impl_->ended}) != &once->ran) once->Run();
  once->ran.Wait();
}

const base::Waitable& Loop::Ended() const { return impl_->ended; }

bool Loop::InLoop() const { return impl_->ioc.get_executor().running_in_this_thread(); }

struct Timer::State {
  explicit State(asio::io_context& ioc) : timer(ioc), rearm(ioc) {}
  asio::steady_timer timer;
  asio::steady_timer rearm;
  std::uint64_t armed = 0;  // counts the waits, to tell a stale expiry from the live one

  void At(const std::shared_ptr<State>& self, base::TimePoint when, std::function<void()> fn) {
    const std::uint64_t mine = ++armed;
    timer.expires_at(when);
    timer.async_wait([self, mine, fn = std::move(fn)](boost::system::error_code ec) {
      // A wait that expired just as it was replaced or cancelled is not the
      // live one.
      if (ec || mine != self->armed) return;
      fn();
    });
  }

  // Asio leaves its timer descriptor set for a cancelled wait and would wake
  // the idle thread when that time comes; a far wait scheduled and cancelled
  // at once makes it set the descriptor again from the waits still live.
  void Cancel() {
    ++armed;
    timer.cancel();
    rearm.expires_after(std::chrono::hours(1));
    rearm.async_wait([](boost::system::error_code) {});
    rearm.cancel();
  }
};

Timer::Timer(const Loop& loop) : loop_(loop), state_(std::make_shared<State>(loop.impl().ioc)) {}

Timer::~Timer() { Cancel(); }

void Timer::At(base::TimePoint when, std::function<void()> fn) {
  if (loop_.InLoop()) return state_->At(state_, when, std::move(fn));
  loop_.Post([state = state_, when, fn = std::move(fn)]() mutable { state->At(state, when, std::move(fn)); });
}

void Timer::Cancel() {
  if (loop_.InLoop()) return state_->Cancel();
  loop_.Post([state = state_] { state->Cancel(); });
}

}  // namespace tarvex::ioloop
