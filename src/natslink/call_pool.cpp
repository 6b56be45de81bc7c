#include "natslink/call_pool.h"

#include <system_error>
#include <utility>

namespace natslink {

// One thread and its wake-up: `call` is handed over under `mu`, and an
// empty call with `woken` set tells the thread to end.
struct CallPool::Worker {
  std::mutex mu;
  bool woken = false;
  std::function<void()> call;
  std::thread thread;
  // The thread's own, set as it starts, before it is ever idle.
  std::shared_ptr<nats::Wake> wake;

  void Hand(std::function<void()> next) {
    {
      std::lock_guard lock(mu);
      call = std::move(next);
      woken = true;
    }
    wake->Notify();
  }

  bool Woken() {
    std::lock_guard lock(mu);
    return woken;
  }

  // Waits for the next call through `idle_wait`, when given.
  std::function<void()> Await(const IdleWait* idle_wait) {
    const auto ready = [this] { return Woken(); };
    // A thread's first call is handed over as it starts: it never waits idle for it.
    if (!ready()) {
      if (idle_wait != nullptr) {
        (*idle_wait)(*wake, ready);
      } else {
        nats::AwaitWoken(base::Context::Background(), *wake, ready);
      }
    }
    std::lock_guard lock(mu);
    woken = false;
    return std::exchange(call, nullptr);
  }
};

CallPool::CallPool(std::size_t max_threads, std::size_t max_queued, IdleWait idle_wait)
    : max_threads_(max_threads), max_queued_(max_queued), idle_wait_(std::move(idle_wait)) {}

CallPool::~CallPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    idle.swap(idle_);
  }
  // Busy threads run the queue dry and end by themselves.
  for (Worker* worker : idle) worker->Hand(nullptr);
  for (auto& worker : workers_) worker->thread.join();
}

base::Status CallPool::Submit(std::function<void()> call) {
  std::unique_lock lock(mu_);
  if (ending_) return base::Failf("calls are no longer taken");
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    ++unfinished_;
    lock.unlock();
    worker->Hand(std::move(call));
    return {};
  }
  if (workers_.size() < max_threads_) {
    auto worker = std::make_unique<Worker>();
    worker->call = std::move(call);
    worker->woken = true;
    try {
      Worker& w = *worker;
      worker->thread = std::thread([this, &w] { Work(w); });
      workers_.push_back(std::move(worker));
      ++unfinished_;
      return {};
    } catch (const std::system_error& e) {
      // With a thread already running, the call waits for it.
      if (workers_.empty()) return base::Failf("cannot start a thread for the call: {}", e.what());
      call = std::move(worker->call);
    }
  }
  if (queue_.size() >= max_queued_) {
    return base::Failf("{} calls are running and {} waiting", unfinished_ - queue_.size(), queue_.size());
  }
  queue_.push_back(std::move(call));
  ++unfinished_;
  return {};
}

std::shared_ptr<void> CallPool::Hold() {
  {
    std::lock_guard lock(mu_);
    if (ending_) return nullptr;
    ++unfinished_;
  }
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { Finished(); });
}

void CallPool::Finished() {
  std::lock_guard lock(mu_);
  if (--unfinished_ == 0) idle_cv_.notify_all();
}

bool CallPool::Quiet() {
  std::lock_guard lock(mu_);
  return unfinished_ == 0;
}

void CallPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return unfinished_ == 0; });
}

void CallPool::Work(Worker& worker) {
  worker.wake = nats::ThisThreadWake();
  std::function<void()> call = worker.Await(nullptr);
  while (call) {
    call();
    call = nullptr;  // what the call holds goes before WaitIdle can return
    call = Next(worker);
  }
}

std::function<void()> CallPool::Next(Worker& worker) {
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    if (--unfinished_ == 0) idle_cv_.notify_all();
    if (!queue_.empty()) {
      std::function<void()> call = std::move(queue_.front());
      queue_.pop_front();
      return call;
    }
    if (ending_) return nullptr;
    idle_.push_back(&worker);
    // The last thread to go idle, with nothing else running, waits through
    // idle_wait_ (so it may take in the next call itself); under load the
    // calls are handed out to idle threads as they come.
    quiet = unfinished_ == 0 && idle_wait_ != nullptr;
  }
  return worker.Await(quiet ? &idle_wait_ : nullptr);
}

}  // namespace natslink
