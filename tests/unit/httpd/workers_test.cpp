#include "httpd/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace httpd {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Blocking tasks each get a thread of their own: none waits for another.
TEST(WorkersTest, BlockingTasksRunSideBySide) {
  Workers workers;
  constexpr int kTasks = 12;
  std::latch all_started(kTasks);
  std::latch release(1);
  for (int i = 0; i < kTasks; ++i) {
    workers.Submit([&] {
      all_started.count_down();
      release.wait();
    });
  }
  EXPECT_TRUE(Eventually([&] { return all_started.try_wait(); }));
  EXPECT_EQ(workers.Threads(), static_cast<std::size_t>(kTasks));
  release.count_down();
  workers.Join();
  EXPECT_EQ(workers.Threads(), 0u);
}

// Tasks that come one after another reuse one idle thread; an idle thread
// ends after its idle life and the next task starts a new one.
TEST(WorkersTest, IdleThreadsAreReusedThenEnd) {
  Workers workers(200ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    workers.Submit([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done == i + 1; }));
    std::this_thread::sleep_for(2ms);  // back to waiting
  }
  // A thread per task would make 20; one finishing just as the next task
  // came may add one.
  EXPECT_LE(workers.Threads(), 2u);
  EXPECT_TRUE(Eventually([&] { return workers.Threads() == 0; }));
  workers.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done == 21; }));
  EXPECT_EQ(workers.Threads(), 1u);
}

TEST(WorkersTest, JoinRunsEverySubmittedTask) {
  std::atomic<int> done{0};
  {
    Workers workers;
    for (int i = 0; i < 50; ++i) {
      workers.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }  // the destructor joins
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace httpd
