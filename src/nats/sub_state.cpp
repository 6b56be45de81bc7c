/*
 * Holds one subscription's messages between the connection that pushes them and whoever consumes
 * them: callers of Next, the thread StartHandler starts, or a direct handler called inline.
 * Everything is guarded by mu, and cv wakes Next, WaitIdle, AwaitRefusal and the worker whenever a
 * message arrives, the subscription ends or a handler call finishes. End runs once and records an
 * optional refusal that later readers report in place of kConnectionClosed.
 */
#include "nats/sub_state.h"

namespace nats {

void SubState::Push(Msg msg) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Under the lock, so that the end is the direct handler's last call and
    // comes only after a call in progress has returned.
    if (direct) {
      direct(std::move(msg));
      return;
    }
    // With max_pending messages waiting, the new one is dropped and the queued ones are kept.
    if (pending.size() >= max_pending) return;
    pending.push_back(std::move(msg));
  }
  cv.notify_all();
}

void SubState::Close() {
  End(std::nullopt);
}

void SubState::Refuse(base::Error why) {
  End(std::move(why));
}

void SubState::End(std::optional<base::Error> why) {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    refusal = std::move(why);
    if (direct) direct(base::Fail(refusal.value_or(base::Error(kConnectionClosed))));
  }
  cv.notify_all();
}

bool SubState::WaitIdle(base::Clock::time_point deadline) {
  std::unique_lock lock(mu);
  // False when the deadline passes first; busy covers a message already taken off the queue but
  // still inside the handler.
  return cv.wait_until(lock, deadline, [this] { return pending.empty() && !busy; });
}

base::Result<Msg> SubState::Next(const base::Context& ctx) {
  std::unique_lock lock(mu);
  if (!ctx.Wait(cv, lock, [this] { return !pending.empty() || closed; })) {
    return base::Fail(*ctx.Err());
  }
  // After a close, queued messages are still handed out; the error comes only once the queue is
  // empty.
  if (pending.empty()) return base::Fail(refusal.value_or(base::Error(kConnectionClosed)));
  Msg msg = std::move(pending.front());
  pending.pop_front();
  return msg;
}

base::Status SubState::AwaitRefusal(const base::Context& ctx) {
  std::unique_lock lock(mu);
  // The wait's result is ignored: if ctx ends with no refusal recorded, success is returned.
  ctx.Wait(cv, lock, [this] { return refusal.has_value(); });
  if (refusal) return base::Fail(*refusal);
  return {};
}

void SubState::StartHandler(MsgHandler handler) {
  // The thread keeps its state alive: a handler may drop the last other
  // reference by ending its own subscription.
  worker = std::jthread([self = shared_from_this(), this, handler = std::move(handler)](std::stop_token stop) {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, stop, [this] { return !pending.empty() || closed; });
      // After a close the worker empties the queue before returning; a stop request ends it even
      // with messages left.
      if (pending.empty() || stop.stop_requested()) return;
      Msg msg = std::move(pending.front());
      pending.pop_front();
      busy = true;
      // The handler runs without the lock, so Push and Next can proceed during a long call.
      lock.unlock();
      handler(std::move(msg));
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  });
}

void SubState::StopHandler() {
  if (!worker.joinable()) return;
  worker.request_stop();
  if (worker.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, so it is detached to finish the current call while the captured
    // self keeps the state alive.
    worker.detach();
  } else {
    worker.join();
  }
}

}  // namespace nats
