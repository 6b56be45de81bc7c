#include "natslink/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace natslink {
namespace {

using namespace std::chrono_literals;

// Only the thread that goes idle last, with no other call running, waits
// through the pool's idle wait, and a call it takes in meanwhile (as a
// thread reading the connection does) runs on it. A thread's first call
// never has it wait.
TEST(CallPoolTest, OnlyTheLastIdleThreadOfAQuietPoolTakesInCalls) {
  std::mutex mu;
  std::vector<std::thread::id> idle_waiters;
  std::vector<std::pair<std::thread::id, std::thread::id>> submitted_ran;
  CallPool* pool_ptr = nullptr;
  CallPool pool(3, 4, [&](nats::Wake& wake, const std::function<bool()>& ready) {
    const auto me = std::this_thread::get_id();
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = idle_waiters.empty();
      idle_waiters.push_back(me);
    }
    if (first) {
      EXPECT_TRUE(pool_ptr->Submit([&, me] {
        std::lock_guard lock(mu);
        submitted_ran.emplace_back(me, std::this_thread::get_id());
      }));
    }
    while (!ready()) wake.Wait();
  });
  pool_ptr = &pool;
  // Three calls running at once start three threads; they end one by one.
  std::latch running(3);
  std::vector<std::unique_ptr<std::latch>> release;
  for (int i = 0; i < 3; ++i) release.push_back(std::make_unique<std::latch>(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      running.arrive_and_wait();
      release[i]->wait();
    }));
  }
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    release[i]->count_down();
  }
  // Until the thread that took in a call has run it and gone idle again.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (idle_waiters.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pool.WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_EQ(submitted_ran.size(), 1u);
  EXPECT_EQ(submitted_ran[0].first, submitted_ran[0].second) << "the call ran on the thread that took it in";
  // The last of the three to end, and the same thread again after the call
  // it took in: nothing else ran then either.
  ASSERT_EQ(idle_waiters.size(), 2u);
  EXPECT_EQ(idle_waiters[0], idle_waiters[1]);
}

}  // namespace
}  // namespace natslink
