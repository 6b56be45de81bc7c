#include "natslink/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace natslink {
namespace {

// An idle thread that takes in a call itself while it waits (as a thread
// reading the connection does) runs it, although other threads are idle
// too: the call needs no hand-over. A thread's first call never has it wait.
TEST(CallPoolTest, ACallTakenInByAnIdleThreadRunsOnIt) {
  constexpr int kThreads = 3;
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::thread::id>> submitted_ran;
  std::atomic<int> idle_waits{0};
  std::latch all_idle(kThreads);
  CallPool* pool_ptr = nullptr;
  CallPool pool(kThreads, 4, [&](nats::Wake& wake, const std::function<bool()>& ready) {
    // Once every thread is idle, each takes in one call of its own.
    if (idle_waits.fetch_add(1) < kThreads) {
      all_idle.arrive_and_wait();
      const auto submitter = std::this_thread::get_id();
      EXPECT_TRUE(pool_ptr->Submit([&, submitter] {
        std::lock_guard lock(mu);
        submitted_ran.emplace_back(submitter, std::this_thread::get_id());
      }));
    }
    while (!ready()) wake.Wait();
  });
  pool_ptr = &pool;
  // Three calls running at once start three threads.
  std::latch running(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] { running.arrive_and_wait(); }));
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (submitted_ran.size() == kThreads) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pool.WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_EQ(submitted_ran.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [submitter, ran] : submitted_ran) EXPECT_EQ(submitter, ran);
}

}  // namespace
}  // namespace natslink
