// An elastic thread pool for work that may block for minutes: a task runs
// on an idle thread, or on a new one when none is idle; a thread idle for
// `idle_life` ends. The callers bound how many tasks run at once (the HTTP
// server: one per connection), so the pool itself sets no ceiling.
//
// Safe for concurrent use. Join waits for every task, queued ones included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace httpd {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idle_life = std::chrono::minutes(1));
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);
  // Runs what was submitted to the end and joins every thread; later
  // submissions run on fresh threads again.
  void Join();
  // Threads alive right now (for tests and benchmarks).
  std::size_t Threads();

 private:
  void Loop();
  void ReapLocked(std::vector<std::thread>& out);

  const std::chrono::milliseconds idle_life_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left Loop, to be joined
  std::size_t idle_ = 0;
  bool joining_ = false;
};

}  // namespace httpd
