// A bounded set of threads with a bounded queue, for calls that may each
// take long.
//
// Threads are started as calls need them, up to `max_threads`, and stay
// until the pool ends. A call goes straight to the thread that became idle
// last (its stack and caches are the warmest), woken on a lock of its own so
// that it never contends with the submitter for the pool's lock. A call
// that finds every thread busy waits in the queue; a call that finds the
// queue full, or needs a thread the system refuses to start while the pool
// has none, is not taken.
//
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "nats/wake.h"

namespace natslink {

class CallPool {
 public:
  // How the thread that goes idle last, when no other call is running or
  // queued, waits for its next call: until `ready()` holds, woken through
  // `wake` (its own). It may take in that call itself meanwhile (a thread
  // reading the connection the calls come from): as the last idle thread it
  // is the one the call goes to. Other idle threads simply sleep.
  using IdleWait = std::function<void(nats::Wake& wake, const std::function<bool()>& ready)>;

  CallPool(std::size_t max_threads, std::size_t max_queued, IdleWait idle_wait = {});
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  // Runs what is queued, then ends the threads.
  ~CallPool();

  // Runs `call` on a pool thread, at once or after the calls queued before
  // it; an error saying why when it is not taken (`call` never runs then).
  base::Status Submit(std::function<void()> call);
  // Counts as a call running, until the last copy of what it returns is
  // gone: for a call answered later without a pool thread. Null once the
  // pool ends.
  std::shared_ptr<void> Hold();
  // Whether no call is queued or running.
  bool Quiet();
  // Waits until no call is queued or running.
  void WaitIdle();

 private:
  struct Worker;

  // One call fewer queued or running.
  void Finished();
  // Runs `worker`'s calls until the pool ends.
  void Work(Worker& worker);
  // After a call: the next queued call, else the next one handed to
  // `worker` once it is idle; none when the pool ends.
  std::function<void()> Next(Worker& worker);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const IdleWait idle_wait_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Worker*> idle_;        // waiting threads, the last idle on top
  std::size_t unfinished_ = 0;       // calls queued or running
  bool ending_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace natslink
