/*
 * A per-thread wake-up point that sleeps either on a condition variable or, in WaitReadable, on a
 * socket together with a poke descriptor. notified_ latches each Notify so one sent before the
 * wait still counts, and watching_ tells Notify which way the waiter is sleeping.
 */
#include "nats/wake.h"

#include <stop_token>
#include <utility>

namespace nats {

Wake::Wake() : poke_(poke::Open()) {}

Wake::~Wake() {
  if (poke_ >= 0) poke::Close(poke_);
}

void Wake::Notify() {
  bool watching = false;
  {
    std::lock_guard lock(mu_);
    notified_ = true;
    watching = watching_;
  }
  // A waiter inside poke::WaitEither cannot see cv_, so it is poked instead.
  if (watching) {
    poke::Send(poke_);
  } else {
    cv_.notify_one();
  }
}

void Wake::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

bool Wake::WaitReadable(NativeSocket socket) {
  if (poke_ < 0) {
    Wait();
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // A notification already pending returns at once, without polling.
    if (std::exchange(notified_, false)) return false;
    watching_ = true;
  }
  const bool readable = poke::WaitEither(socket, poke_);
  std::lock_guard lock(mu_);
  watching_ = false;
  notified_ = false;  // seen: the waiter looks again at what it waits for
  return readable;
}

void AwaitWoken(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready) {
  const std::stop_callback on_end(ctx.Token(), [&wake] { wake.Notify(); });
  while (!ready() && !ctx.Done()) wake.Wait();
}

std::shared_ptr<Wake> ThisThreadWake() {
  thread_local const auto wake = std::make_shared<Wake>();
  return wake;
}

}  // namespace nats
