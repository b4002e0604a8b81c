#include "internal/transport/ioloop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tarvex::ioloop {
namespace {

using namespace std::chrono_literals;
using base::After;
using base::Event;

// What the timers of one case ran, in order, and on which thread.
struct Record {
  std::mutex mu;
  std::vector<std::string> ran;
  bool off_loop = false;
  void Add(const Loop& loop, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(name);
    if (!loop.InLoop()) off_loop = true;
  }
};

TEST(TimerTest, RunsOnTheLoopUnlessReplacedCancelledOrGone) {
  LoopThread thread;
  const Loop& loop = thread.loop();
  Record record;
  Event last;
  Timer replaced(loop), cancelled(loop), kept(loop), ender(loop);
  auto gone = std::make_unique<Timer>(loop);
  replaced.At(After(10ms), [&] { record.Add(loop, "replaced, first"); });
  replaced.At(After(20ms), [&] { record.Add(loop, "replaced, second"); });
  cancelled.At(After(10ms), [&] { record.Add(loop, "cancelled"); });
  cancelled.Cancel();
  gone->At(After(10ms), [&] { record.Add(loop, "gone"); });
  gone.reset();
  kept.At(After(30ms), [&] { record.Add(loop, "kept"); });
  // Set from the loop's own thread, after the others.
  loop.Post([&] {
    ender.At(After(60ms), [&] {
      record.Add(loop, "ender");
      last.Close();
    });
  });
  ASSERT_TRUE(base::WaitUntil(last, After(10s)));
  std::lock_guard<std::mutex> lock(record.mu);
  EXPECT_EQ(record.ran, (std::vector<std::string>{"replaced, second", "kept", "ender"}));
  EXPECT_FALSE(record.off_loop);
}

TEST(LoopTest, AFunctionThatThrowsIsReportedAndTheLoopGoesOn) {
  std::mutex mu;
  std::string fault;
  LoopThread thread([&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    fault = what;
  });
  Event after;
  thread.loop().Post([] { throw std::runtime_error("out of paper"); });
  thread.loop().Post([&] { after.Close(); });
  ASSERT_TRUE(base::WaitUntil(after, After(10s)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fault, "out of paper");
}

// The owner may let the loop go on the loop's own thread (a callback that
// held it): the thread then ends by itself instead of waiting for itself.
TEST(LoopTest, LetGoOnItsOwnThread) {
  auto thread = std::make_shared<LoopThread>();
  const Loop loop = thread->loop();
  auto released = std::make_shared<Event>();
  loop.Post([held = std::move(thread), released]() mutable {
    held.reset();
    released->Close();
  });
  ASSERT_TRUE(base::WaitUntil(*released, After(10s)));
  // The thread ends by itself; then what comes later is dropped.
  ASSERT_TRUE(base::WaitUntil(loop.Ended(), After(10s)));
  EXPECT_FALSE(loop.Post([] {}));
}

// A reference may outlive the thread: what it posts then is dropped at once
// (what it held goes with it), and Call runs on the caller's thread.
TEST(LoopTest, AReferenceOutlivesItsThread) {
  std::optional<Loop> loop;
  Event ran_on_loop;
  {
    LoopThread thread;
    loop = thread.loop();
    loop->Call([&] {
      if (loop->InLoop()) ran_on_loop.Close();
    });
  }
  EXPECT_TRUE(ran_on_loop.IsClosed());
  EXPECT_TRUE(loop->Ended().Ready());
  auto held = std::make_shared<int>(1);
  EXPECT_FALSE(loop->Post([held] {}));
  EXPECT_EQ(held.use_count(), 1);
  bool here = false;
  loop->Call([&] { here = !loop->InLoop(); });
  EXPECT_TRUE(here);
}

}  // namespace
}  // namespace tarvex::ioloop
