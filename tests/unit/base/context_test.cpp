/*
 * Tests Context, a handle for cancellation and deadlines. WithCancel, WithTimeout and WithDeadline
 * derive children that end when their parent ends, when their canceler is called or destroyed, or
 * when a shared timer reaches their deadline. OnDone registers callbacks for the end, and Wait and
 * Sleep block until a predicate, a time or the end. WithValue attaches values that are looked up
 * by type along the parent chain. The first reason to end is kept as the error, and
 * detail::PendingDeadlines counts the deadlines the timer still holds.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.Check());
  // Background has no deadline, so Deadline() is empty.
  EXPECT_FALSE(ctx.Deadline());
}

TEST(ContextTest, CancelEndsChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // Cancelling the middle context ends its descendants with kCanceled, including the one with its
  // own later deadline, while the parent stays alive.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.Check().error().Is(kCanceled));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
}

TEST(ContextTest, DeadlineEndsByItselfAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  // The registration is held in a variable; resetting it would unregister the callback, as
  // UnregisteredCallbackDoesNotRun shows.
  auto registration = ctx.OnDone([&] { fired = true; });
  // Nobody polls the context: the timer must end it.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}


// The timer sleeps until the first deadline it knows and is woken only for
// an earlier one; deadlines that come and go meanwhile must still end on time.
TEST(ContextTest, DeadlinesFireWhateverTheTimerSleepsOn) {
  // Waits up to five seconds for OnDone to fire without anyone polling the context.
  auto ends_by_itself = [](const Context& ctx) {
    std::atomic<bool> fired{false};
    auto registration = ctx.OnDone([&] { fired = true; });
    for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
    return fired.load();
  };
  auto [distant, cancel_distant] = WithTimeout(Context::Background(), 1h);
  // earlier arrives while the timer knows only the one-hour deadline, so the timer must be woken
  // for the sooner one.
  auto [earlier, c1] = WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ends_by_itself(earlier)) << "earlier than the deadline the timer sleeps on";

  auto [gone, cancel_gone] = WithTimeout(Context::Background(), 100ms);
  cancel_gone.Cancel();  // the timer may still sleep until this deadline
  // later must fire at 300 ms even though the timer may still be sleeping toward the released 100
  // ms point.
  auto [later, c2] = WithTimeout(Context::Background(), 300ms);
  EXPECT_TRUE(ends_by_itself(later)) << "later than a released deadline";

  cancel_distant.Cancel();
  auto [after_distant, c3] = WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(ends_by_itself(after_distant)) << "after the deadline the timer slept on was released";
  // distant was ended by its canceler, so its error is not a deadline error.
  EXPECT_FALSE(distant.Err()->Is(kDeadlineExceeded));
}
TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  // A child's deadline is the earlier of its own and its parent's: the one-minute child keeps its
  // own, and the two-hour child is cut to the parent's hour.
  auto [shorter, c2] = WithTimeout(parent, 1min);
  auto [longer, c3] = WithTimeout(parent, 2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
}

TEST(ContextTest, PastDeadlineIsAlreadyDone) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, FirstEndWins) {
  // The 1 ms deadline passes during the sleep, so the later cancel does not replace the
  // kDeadlineExceeded error.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, CancelerCancelsWhenDestroyed) {
  Context kept = Context::Background();
  {
    // The copy in kept outlives the canceler, whose destructor ends the shared context.
    auto [ctx, cancel] = WithCancel(Context::Background());
    kept = ctx;
  }
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, OnDoneRunsAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto registration = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  // Resetting the returned registration before the end unregisters the callback.
  ctx.OnDone([&] { ran = true; }).reset();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ConditionWaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lock(mu);
  // The predicate never holds, so Wait returns false only because the context ended.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, ConditionWaitHonoursDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, ConditionWaitReturnsWhenPredicateHolds) {
  auto ctx = Context::Background();
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard g(mu);
      ready = true;
    }
    // ready is set under the mutex before notifying, so the woken Wait sees it and returns true.
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return ready; }));
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Clock::now();
  auto slept = ctx.Sleep(1h);
  EXPECT_FALSE(slept);
  EXPECT_LT(Clock::now() - start, 10s);
  // A Sleep on a context that never ends runs its full time and returns a value.
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(ContextTest, DeadlineCancelsAnAsioOperation) {
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io, std::chrono::hours(1));
  boost::system::error_code result;
  timer.async_wait([&](boost::system::error_code ec) { result = ec; });

  // The timer's one-hour wait is cut to the 30 ms deadline by cancelling it from the OnDone
  // callback.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The callback runs on the timer thread; Asio objects are touched only on
  // their own executor.
  auto stop = ctx.OnDone([&] { boost::asio::post(io, [&] { timer.cancel(); }); });
  // run_for bounds the test at 10 s in case the cancel never arrives.
  io.run_for(10s);
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

struct PinnedAddress {
  std::string address;
};
struct CallId {
  std::string id;
};

TEST(ContextTest, ValuesAreFoundByTypeAndInherited) {
  // Values are keyed by their type, so two distinct structs are held side by side and a child
  // inherits both.
  auto base_ctx = Context::Background().WithValue(PinnedAddress{"203.0.113.7"});
  auto [child, cancel] = WithCancel(base_ctx);
  auto with_call = child.WithValue(CallId{"c1"});
  ASSERT_NE(with_call.Value<PinnedAddress>(), nullptr);
  EXPECT_EQ(with_call.Value<PinnedAddress>()->address, "203.0.113.7");
  EXPECT_EQ(with_call.Value<CallId>()->id, "c1");
  // A value added on a child is not visible from its parent.
  EXPECT_EQ(child.Value<CallId>(), nullptr);
  // A newer value of the same type shadows the older one.
  auto shadowed = with_call.WithValue(CallId{"c2"});
  EXPECT_EQ(shadowed.Value<CallId>()->id, "c2");
  // Values do not change how the context ends.
  cancel();
  EXPECT_TRUE(shadowed.Done());
}

TEST(ContextTest, ManyConcurrentChildren) {
  auto [root, cancel] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread's own deadline is an hour or more away, so only the root's cancel can end its
      // wait, with kCanceled.
      auto [ctx, c] = WithTimeout(root, std::chrono::hours(1 + i));
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      ctx.Wait(cv, lock, [] { return false; });
      if (ctx.Err()->Is(kCanceled)) ++ended;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  // Clearing the vector joins every jthread before the count is read.
  threads.clear();
  EXPECT_EQ(ended.load(), 8);
}

TEST(ContextTest, EndedContextsReleaseTheirDeadlineAtOnce) {
  const std::size_t before = detail::PendingDeadlines();
  {
    auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30s);
    std::vector<std::pair<Context, Canceler>> children;
    // The parent and its 1000 children make 1001 pending entries, and the 10000 contexts cancelled
    // at once add none.
    for (int i = 0; i < 1000; ++i) children.push_back(WithTimeout(parent, 30s));
    for (int i = 0; i < 10000; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      cancel();
    }
    EXPECT_EQ(detail::PendingDeadlines(), before + 1001);
    cancel_parent();  // ends the children too
    // After the parent ends, the entries of all its children are gone too.
    EXPECT_EQ(detail::PendingDeadlines(), before);
    EXPECT_TRUE(children.back().first.Done());
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // The 5 s sleep ends at the 20 ms deadline and returns no value.
  EXPECT_FALSE(ctx.Sleep(5s));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(detail::PendingDeadlines(), before) << "a deadline that fired leaves no entry";
}

}  // namespace
}  // namespace base
