#include "internal/platform/receiver.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/sync.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tarvex::platform {
namespace {

using namespace std::chrono_literals;

long OwnPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

TEST(ReceiverTest, OneHolderAKeyAndTheNextTakesOverWhenItEnds) {
  const std::string key =
      "ws://127.0.0.1:1/v1/connect\nroom-1\ninst-" + std::to_string(base::Clock::now().time_since_epoch().count());
  auto first = Receiver::Open(key, [] { ADD_FAILURE() << "the first holds it at once"; });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE((*first)->Held());
  base::Event taken;
  auto second = Receiver::Open(key, [&] { taken.Close(); });
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Held());
  EXPECT_EQ((*second)->HolderPid(), OwnPid());
  // Another key is another identity.
  auto other = Receiver::Open(key + "-other", [] {});
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Held());

  first->reset();
  ASSERT_TRUE(base::WaitUntil(taken, base::After(2s)));
  EXPECT_TRUE((*second)->Held());
  // A third comes after the second.
  auto third = Receiver::Open(key, [] {});
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->Held());
  // Ending a waiter ends its wait at once.
  third->reset();
}

}  // namespace
}  // namespace tarvex::platform
