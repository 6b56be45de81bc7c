/*
 * Run reserves a slot, queues the task and starts a worker when workers are fewer than slots in
 * use; workers run tasks with the pool's context until stopping_.
 */
#include "plugin/request_pool.h"

namespace plugin {

RequestPool::RequestPool(std::size_t max_in_flight)
    : max_(max_in_flight), ctx_(base::WithCancel(base::Context::Background())) {}

RequestPool::~RequestPool() {
  // Cancelling first ends the running tasks' context, so the joins below can finish.
  ctx_.second.Cancel();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  workers_.clear();  // joins
}

bool RequestPool::Run(Task& task, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [this] { return in_flight_ < max_; })) return false;
  ++in_flight_;
  queue_.push_back(std::move(task));
  // With two workers and in_flight_ now 3, a third starts; with three workers, an idle one is
  // woken instead.
  if (workers_.size() < in_flight_) {
    workers_.emplace_back([this] { Work(); });
  } else {
    cv_.notify_all();
  }
  return true;
}

void RequestPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(ctx_.first);
    task = nullptr;
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

}  // namespace plugin
