// A bounded set of threads with a bounded queue, for calls that may each
// take long.
//
// Threads are started as calls need them, up to `max_threads`, and stay
// until the pool ends. A call that finds every thread busy waits in the
// queue; a call that finds the queue full, or needs a thread the system
// refuses to start while the pool has none, is not taken.
//
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace natslink {

class CallPool {
 public:
  CallPool(std::size_t max_threads, std::size_t max_queued);
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // Runs what is queued, then ends the threads.
  ~CallPool();

  // Runs `call` on a pool thread, at once or after the calls queued before
  // it; an error saying why when it is not taken (`call` never runs then).
  base::Status Submit(std::function<void()> call);
  // Waits until no call is queued or running.
  void WaitIdle();

 private:
  void Work(std::stop_token stop);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_threads_ = 0;  // threads waiting for a call
  std::size_t unfinished_ = 0;       // calls queued or running
  std::vector<std::jthread> threads_;
};

}  // namespace natslink
