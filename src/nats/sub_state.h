// The delivery queue behind one subscription (internal to the client).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nats/connection.h"

namespace nats {

struct SubState : std::enable_shared_from_this<SubState> {
  SubState(std::uint64_t sid, std::string subject, std::string queue, std::size_t max_pending,
           std::uint64_t max_msgs, DirectHandler direct)
      : sid(sid),
        subject(std::move(subject)),
        queue_group(std::move(queue)),
        max_pending(max_pending),
        max_msgs(max_msgs),
        direct(std::move(direct)) {}

  const std::uint64_t sid;
  const std::string subject;
  const std::string queue_group;
  const std::size_t max_pending;
  const std::uint64_t max_msgs;  // 0: no limit
  // Set for a direct subscription: messages are handed to it instead of
  // being queued.
  const DirectHandler direct;
  std::uint64_t delivered = 0;  // guarded by the connection's lock

  // Queues a message, or hands it to the direct handler; dropped when closed
  // or when max_pending are waiting.
  void Push(Msg msg);
  // Ends the subscription: waiters wake with kConnectionClosed; a handler
  // thread handles what is already queued, then ends; a direct handler is
  // told. Only the first end counts.
  void Close();
  // Ends the subscription because the server refused it: waiters, the
  // direct handler and AwaitRefusal get `why`.
  void Refuse(base::Error why);
  // Waits until the queue is empty and no handler runs, or `deadline`.
  bool WaitIdle(base::Clock::time_point deadline);
  base::Result<Msg> Next(const base::Context& ctx);
  base::Status AwaitRefusal(const base::Context& ctx);
  // Starts the handler thread.
  void StartHandler(MsgHandler handler);
  // Stops the handler thread after the call in progress and joins it; from
  // the handler itself (a handler that ends its own subscription) the thread
  // is let go and ends after that call.
  void StopHandler();

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Msg> pending;
  bool closed = false;
  std::optional<base::Error> refusal;
  bool busy = false;  // a handler call is running
  std::jthread worker;

 private:
  void End(std::optional<base::Error> why);
};

}  // namespace nats
