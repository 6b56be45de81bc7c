// The run loop's waker: webhook callbacks mark instances for an early poll
// from their own threads; the loop waits for the signal and takes the marked
// ids in one go, so callbacks that arrive before it wakes share one poll.
//
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"

namespace agent {

class Waker {
 public:
  // Marks the instance and queues the signal (at most one is queued).
  void Wake(const std::string& instance_id) {
    {
      std::lock_guard lock(mu_);
      pending_.insert(instance_id);
      signaled_ = true;
    }
    cv_.notify_one();
  }

  // Takes the marked ids, leaving none.
  std::set<std::string> Drain() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, {});
  }

  // Waits until the signal is queued (and takes it: true), `until` passes or
  // `ctx` ends (false).
  bool Wait(const base::Context& ctx, base::Clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, ctx.Token(), until, [this] { return signaled_; })) return false;
    signaled_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> pending_;
  bool signaled_ = false;
};

}  // namespace agent
