/*
 * Tests Waker, which collects named wake requests into a set and lets the loop block in Wait until
 * a wake, a time point or the end of a context. Drain returns and empties the set. Several Wake
 * calls before one Wait leave a single pending signal.
 */
#include "agent/waker.h"

#include <gtest/gtest.h>

#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(WakerTest, CallbacksBeforeTheLoopWakesShareOneSignal) {
  Waker waker;
  waker.Wake("A");
  waker.Wake("B");
  waker.Wake("A");
  const auto now = base::Clock::now();
  // Three wakes with two distinct names: Wait returns true at once, and Drain yields each name
  // once.
  EXPECT_TRUE(waker.Wait(base::Context::Background(), now + 1s));
  EXPECT_EQ(waker.Drain(), (std::set<std::string>{"A", "B"}));
  // One signal was queued, and it is taken.
  EXPECT_FALSE(waker.Wait(base::Context::Background(), base::Clock::now() + 50ms));
  EXPECT_TRUE(waker.Drain().empty());
}

TEST(WakerTest, WaitEndsAtTheSignalTheTimeOrTheContext) {
  Waker waker;
  const auto start = base::Clock::now();
  EXPECT_FALSE(waker.Wait(base::Context::Background(), start + 100ms));
  EXPECT_GE(base::Clock::now() - start, 100ms);

  std::jthread waking([&] {
    std::this_thread::sleep_for(50ms);
    waker.Wake("C");
  });
  EXPECT_TRUE(waker.Wait(base::Context::Background(), base::Clock::now() + 10s));
  EXPECT_EQ(waker.Drain(), (std::set<std::string>{"C"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceling([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto waited = base::Clock::now();
  // Cancelling the context ends Wait with false, long before the 10 s time point.
  EXPECT_FALSE(waker.Wait(ctx, base::Clock::now() + 10s));
  EXPECT_LT(base::Clock::now() - waited, 5s);
}

}  // namespace
}  // namespace agent
