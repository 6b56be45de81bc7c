// Runs the requests a plugin sends to the host, each in a task of its own,
// with a bound on how many are in flight.
//
// Workers are started on demand (at most `max_in_flight`) and kept until the
// pool dies. Run waits while `max_in_flight` requests are queued or running,
// so a plugin that floods the host is slowed down instead of growing a queue
// without end. Every task gets the pool's context, which ends when the pool is
// destroyed; the destructor then waits for the running tasks and drops the
// queued ones. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/context.h"

namespace plugin {

class RequestPool {
 public:
  using Task = std::function<void(const base::Context&)>;

  explicit RequestPool(std::size_t max_in_flight);
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  ~RequestPool();

  // Queues `task` (moving it out), waiting for a free slot first; false when
  // `stop` is requested during that wait, and `task` is left as it was.
  bool Run(Task& task, std::stop_token stop);

 private:
  void Work();

  const std::size_t max_;
  std::pair<base::Context, base::Canceler> ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;
  std::size_t in_flight_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace plugin
