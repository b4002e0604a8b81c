#include "internal/transport/ioloop/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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
  void Add(const std::shared_ptr<Loop>& loop, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(name);
    if (!loop->InLoop()) off_loop = true;
  }
};

TEST(TimerTest, RunsOnTheLoopUnlessReplacedCancelledOrGone) {
  auto loop = Loop::New();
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
  loop->Post([&] {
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
  auto loop = Loop::New([&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    fault = what;
  });
  Event after;
  loop->Post([] { throw std::runtime_error("out of paper"); });
  loop->Post([&] { after.Close(); });
  ASSERT_TRUE(base::WaitUntil(after, After(10s)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fault, "out of paper");
}

// The last owner may let the loop go on the loop's own thread (a callback
// that held it): the thread then ends by itself instead of waiting for
// itself.
TEST(LoopTest, LetGoOnItsOwnThread) {
  auto loop = Loop::New();
  std::weak_ptr<Loop> weak = loop;
  auto released = std::make_shared<Event>();
  loop->Post([held = std::move(loop), released]() mutable {
    held.reset();
    released->Close();
  });
  ASSERT_TRUE(base::WaitUntil(*released, After(10s)));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tarvex::ioloop
