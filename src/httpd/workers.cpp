#include "httpd/workers.h"

#include <algorithm>

namespace httpd {

Workers::Workers(std::chrono::milliseconds idle_life) : idle_life_(idle_life) {}

Workers::~Workers() {
  Join();
}

void Workers::Submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    ReapLocked(reaped);
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back([this] { Loop(); });
    }
  }
  for (std::thread& t : reaped) t.join();
}

void Workers::Join() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mu_);
  joining_ = false;
}

std::size_t Workers::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

void Workers::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait_for(lock, idle_life_, [this] { return !tasks_.empty() || joining_; });
    --idle_;
    if (tasks_.empty()) {
      // Idle too long, or joining with nothing left: this thread ends. Join
      // holds it already when joining; otherwise the next Submit joins it.
      if (!joining_) ended_.push_back(std::this_thread::get_id());
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
  }
}

void Workers::ReapLocked(std::vector<std::thread>& out) {
  for (const std::thread::id id : ended_) {
    auto it = std::ranges::find_if(threads_, [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace httpd
