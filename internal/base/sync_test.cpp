/*
 * These tests cover tokens, queues and Select, with real threads where one side has to wait for
 * another. The threaded cases are built so that their checks hold whichever thread gets there
 * first: a wait may begin before or after the event that ends it. Events serve as handshakes where
 * the order matters, and short deadlines are used where time itself is under test.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/context.h"

namespace tarvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTokenAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  cancel.Cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  // The parent's Cancel hands its reason down to the child.
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  cancel_child.Cancel();  // safe to repeat
  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel_late.Cancel();
}

TEST(ContextTest, ScopeCancelsOnceAtItsEndOrWhenAssignedOver) {
  // Context has no default constructor, hence the optionals. The copies outlive the scopes, so the
  // tokens can be examined after the block.
  std::optional<Context> kept, replaced;
  {
    auto [ctx, scope] = Context::WithCancel(Context::Background());
    kept = ctx;
    auto [other, other_scope] = Context::WithCancel(Context::Background());
    replaced = other;
    other_scope = std::move(scope);  // cancels `other`, takes over `ctx`
    EXPECT_TRUE(replaced->Err()->Is(Canceled()));
    EXPECT_FALSE(kept->Done());
    CancelScope moved = std::move(other_scope);
    EXPECT_FALSE(kept->Done());
  }
  EXPECT_TRUE(kept->Err()->Is(Canceled()));

  int runs = 0;
  {
    CancelScope scope([&] { ++runs; });
    scope.Cancel();
    // The held function was given up by Cancel, so the copy is empty.
    EXPECT_FALSE(scope.Canceller());
  }
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, DeadlinePassesAndIsInherited) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  // The child asked for 1 h but takes the parent's earlier deadline, exactly.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Nobody cancels here; Select wakes by the time that the token's WakeAt reports.
  EXPECT_EQ(Select({child.waitable()}), child.waitable());
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));  // cancel after expiry keeps the deadline error
  cancel_child.Cancel();
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  auto reg = ctx.OnCancel([&] { ++runs; });
  {
    auto gone = ctx.OnCancel([&] { ++removed_runs; });
  }
  // A registration assigned over removes the callback it held.
  auto replaced = ctx.OnCancel([&] { ++removed_runs; });
  replaced = ctx.OnCancel([&] { ++runs; });
  Context::Registration emptied = ctx.OnCancel([&] { ++removed_runs; });
  // Assigning an empty registration is enough to remove the callback held before.
  emptied = Context::Registration();
  cancel.Cancel();
  cancel.Cancel();
  // One run from `reg` and one from the second callback given to `replaced`; the repeated cancel
  // adds none.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(removed_runs, 0);
  auto after = ctx.OnCancel([&] { ++runs; });
  // The token has already ended, so OnCancel ran the callback before it returned.
  EXPECT_EQ(runs, 3);
}

TEST(ContextTest, RemovingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Event entered, release, removed;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    entered.Close();
    release.Wait();
    finished = true;
  }));
  // The thread gets a copy of the cancellation while the scope stays with this one.
  std::thread canceller([c = cancel.Canceller()] { c(); });
  // Without this wait the remover could take the callback out before it started, and there would
  // be nothing to wait for.
  entered.Wait();
  std::thread remover([&] {
    reg.reset();
    removed.Close();
  });
  // The removal must not complete while the callback still runs.
  EXPECT_FALSE(WaitUntil(removed, Clock::now() + 20ms));
  release.Close();
  remover.join();
  // Checked before the canceller is joined, so it is the removal, not that join, which shows the
  // callback had finished.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, HugeDurationsDoNotWrapAround) {
  const Duration longest = Duration::max();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), longest);
  EXPECT_FALSE(ctx.Done());
  // After() cuts the duration to a century, so the deadline lies well beyond a year instead of
  // wrapping into the past.
  EXPECT_GT(*ctx.Deadline(), Clock::now() + std::chrono::hours(24 * 365));
  std::thread t([c = cancel.Canceller()] { c(); });
  auto st = SleepContext(ctx, longest);  // ends with the cancel, not at once
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled()));
  // The shortest duration is cut to minus a century: the deadline has passed, and the sleep ends
  // at once without an error.
  EXPECT_TRUE(SleepContext(Context::Background(), Duration::min()));
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may come before or during the sleep; both give the same result.
  std::thread t([c = cancel.Canceller()] { c(); });
  auto st = SleepContext(ctx, 1h);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled()));
  EXPECT_TRUE(SleepContext(Context::Background(), 0ns));
  EXPECT_TRUE(SleepContext(Context::Background(), -5s));
}

TEST(QueueTest, BoundedOfferAndCloseSemantics) {
  Queue<int> q(2);
  EXPECT_EQ(q.TryPush(1), Queue<int>::Push::kOk);
  EXPECT_EQ(q.TryPush(2), Queue<int>::Push::kOk);
  EXPECT_EQ(q.TryPush(3), Queue<int>::Push::kFull);
  q.Close();
  q.Close();
  // The queue is still full as well, but the close is tested first.
  EXPECT_EQ(q.TryPush(4), Queue<int>::Push::kClosed);
  bool closed = false;
  EXPECT_EQ(q.TryPop(&closed), 1);
  // Closed but not yet drained: the flag turns true only for a pop that finds the queue empty.
  EXPECT_FALSE(closed);
  EXPECT_EQ(q.TryPop(&closed), 2);
  EXPECT_FALSE(q.TryPop(&closed).has_value());
  EXPECT_TRUE(closed);
  // A closed queue stays ready, so a consumer that waits on it wakes and sees the close.
  EXPECT_TRUE(q.Ready());
}

TEST(QueueTest, ByteBudget) {
  Queue<std::string> q(10, 100);
  EXPECT_EQ(q.TryPush(std::string(500, 'a'), 500), Queue<std::string>::Push::kOk);  // an empty queue takes anything
  // The oversized item is still held, and 500 + 1 exceeds the budget of 100.
  EXPECT_EQ(q.TryPush("b", 1), Queue<std::string>::Push::kFull);
  EXPECT_EQ(q.TryPop()->size(), 500u);
  EXPECT_EQ(q.TryPush(std::string(60, 'c'), 60), Queue<std::string>::Push::kOk);
  // 60 + 40 is exactly 100, which still fits; the next byte would make 101.
  EXPECT_EQ(q.TryPush(std::string(40, 'd'), 40), Queue<std::string>::Push::kOk);
  EXPECT_EQ(q.TryPush("e", 1), Queue<std::string>::Push::kFull);
  // Takes out the 60-byte item and leaves 40, so another 60 just fits.
  q.TryPop();
  EXPECT_EQ(q.TryPush(std::string(60, 'f'), 60), Queue<std::string>::Push::kOk);  // the bytes were given back
}

TEST(QueueTest, SendWaitsForRoomAndReceiveForItems) {
  Queue<int> q(1);
  Event stop;
  ASSERT_TRUE(q.Send(1, stop));
  // The second waits until the consumer has taken the first.
  std::thread producer([&] { EXPECT_TRUE(q.Send(2, stop)); });
  EXPECT_EQ(q.Receive(stop), 1);
  EXPECT_EQ(q.Receive(stop), 2);
  producer.join();
  // A full queue: the stop ends the wait and nothing is pushed.
  ASSERT_TRUE(q.Send(3, stop));
  std::thread stopper([&] { stop.Close(); });
  EXPECT_FALSE(q.Send(4, stop));
  stopper.join();
  EXPECT_EQ(q.Receive(stop), std::nullopt);  // the stop comes first
  // The stop discarded nothing: 3 is still queued, and the next pop shows that 4 never went in.
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);

  // A close ends a waiting Send and, once drained, Receive.
  Event never;
  Queue<int> r(1);
  ASSERT_TRUE(r.Send(5, never));
  std::thread closer([&] { r.Close(); });
  // The queue is full with 5, so this Send can end only by the close.
  EXPECT_FALSE(r.Send(6, never));
  closer.join();
  EXPECT_EQ(r.Receive(never), 5);
  EXPECT_EQ(r.Receive(never), std::nullopt);
}

TEST(QueueTest, ReceiveAllTakesABurstInOrder) {
  Queue<int> q(3);
  Event never;
  // The old content shows that ReceiveAll clears the vector before filling it.
  std::vector<int> batch{99};
  // A consumer asleep on an empty queue is woken by the first push; the
  // pushes after it wake nobody, yet nothing is missed.
  std::thread producer([&] {
    // Six items through three places: the producer has to wait if the consumer falls behind.
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(q.Send(i, never));
    q.Close();
  });
  std::vector<int> got;
  while (q.ReceiveAll(never, &batch)) {
    EXPECT_FALSE(batch.empty());
    // One hand-over cannot hold more than the queue's capacity.
    EXPECT_LE(batch.size(), 3u);
    got.insert(got.end(), batch.begin(), batch.end());
  }
  producer.join();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  // The stop comes first, even with items waiting.
  Queue<int> r(2);
  Event stop;
  ASSERT_EQ(r.TryPush(1), Queue<int>::Push::kOk);
  stop.Close();
  EXPECT_FALSE(r.ReceiveAll(stop, &batch));
  // The item stays in the queue for a later pop.
  EXPECT_EQ(r.Size(), 1u);
}

TEST(SelectTest, EndsOnWhicheverComesFirst) {
  Queue<int> q(1);
  Event ev;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  // Deadline only.
  EXPECT_EQ(Select({ctx.waitable(), &q, &ev}, Clock::now() + 10ms), nullptr);

  // A value pushed from another thread wakes the wait.
  std::thread producer([&] { q.TryPush(7); });
  EXPECT_EQ(Select({ctx.waitable(), &q, &ev}), &q);
  producer.join();
  // This also empties the queue; otherwise the next Select would choose `q`, which is listed
  // before `ev`.
  EXPECT_EQ(q.TryPop(), 7);

  std::thread closer([&] { ev.Close(); });
  EXPECT_EQ(Select({ctx.waitable(), &q, &ev}), &ev);
  closer.join();
  EXPECT_FALSE(ev.Close());

  // A fresh event is needed because `ev` is closed for good and would be chosen first.
  Event never;
  std::thread canceller([c = cancel.Canceller()] { c(); });
  EXPECT_EQ(Select({&never, ctx.waitable()}), ctx.waitable());
  canceller.join();
}

TEST(SelectTest, TokenDeadlineWakesWithoutOtherEvents) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15ms);
  Event never;
  // No thread signals either source; only the token's own deadline can end this wait.
  EXPECT_EQ(Select({&never, ctx.waitable()}), ctx.waitable());
  cancel.Cancel();
}

}  // namespace
}  // namespace tarvex::base
