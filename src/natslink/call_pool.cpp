#include "natslink/call_pool.h"

#include <system_error>

namespace natslink {

CallPool::CallPool(std::size_t max_threads, std::size_t max_queued)
    : max_threads_(max_threads), max_queued_(max_queued) {}

CallPool::~CallPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  // Joined as `threads` goes; each ends once the queue is empty.
}

base::Status CallPool::Submit(std::function<void()> call) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= max_queued_) {
    return base::Failf("{} calls are running and {} waiting", unfinished_ - queue_.size(), queue_.size());
  }
  // A call that no waiting thread will take needs a thread of its own.
  if (queue_.size() >= waiting_threads_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { Work(stop); });
    } catch (const std::system_error& e) {
      // With a thread already running, the call waits for it.
      if (threads_.empty()) return base::Failf("cannot start a thread for the call: {}", e.what());
    }
  }
  queue_.push_back(std::move(call));
  ++unfinished_;
  work_cv_.notify_one();
  return {};
}

void CallPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return unfinished_ == 0; });
}

void CallPool::Work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    ++waiting_threads_;
    work_cv_.wait(lock, stop, [this] { return !queue_.empty(); });
    --waiting_threads_;
    if (queue_.empty()) return;  // stopped, and nothing left to run
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
    if (--unfinished_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace natslink
