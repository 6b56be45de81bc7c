#include "natslink/reply_router.h"

#include <fmt/format.h>

#include "nats/connection.h"

namespace natslink {

ReplyRouter::Waiter::Waiter(ReplyRouter& router, std::string inbox, std::string subject)
    : router_(router), inbox_(std::move(inbox)), subject_(std::move(subject)) {
  std::lock_guard lock(router_.mu_);
  others_waiting_ = !router_.waiters_.empty();
  router_.waiters_.emplace(inbox_, this);
  // A subscription that has already ended brings no reply.
  if (router_.ended_) outcome_ = base::Fail(EndFailure(*router_.ended_, *this));
}

ReplyRouter::Waiter::~Waiter() {
  std::lock_guard lock(router_.mu_);
  router_.waiters_.erase(inbox_);
}

base::Result<std::string> ReplyRouter::Waiter::Wait(const base::Context& ctx) {
  std::unique_lock lock(router_.mu_);
  if (!ctx.Wait(cv_, lock, [this] { return outcome_.has_value(); })) {
    return base::Fail(ctx.Err()->Wrap(fmt::format("await reply to {}", subject_)));
  }
  return std::move(*outcome_);
}

base::Error ReplyRouter::EndFailure(const base::Error& why, const Waiter& waiter) {
  if (why.Is(nats::kConnectionClosed)) return why.Wrap(fmt::format("await reply to {}", waiter.subject_));
  return why.Wrap("subscribe reply");
}

void ReplyRouter::Settle(Waiter& waiter, base::Result<std::string> outcome) {
  if (waiter.outcome_) return;
  waiter.outcome_ = std::move(outcome);
  // Under the lock: the waiter may be gone once it is released.
  waiter.cv_.notify_one();
}

void ReplyRouter::Deliver(base::Result<nats::Msg> event) {
  if (!event) {
    End(event.error());
    return;
  }
  std::lock_guard lock(mu_);
  if (auto it = waiters_.find(event->subject); it != waiters_.end()) Settle(*it->second, std::move(event->data));
}

void ReplyRouter::PublishRefused(std::string_view subject, const base::Error& why) {
  std::lock_guard lock(mu_);
  for (auto& [inbox, waiter] : waiters_) {
    if (waiter->subject_ == subject) Settle(*waiter, base::Fail(why.Wrap(fmt::format("publish {}", subject))));
  }
}

void ReplyRouter::End(const base::Error& why) {
  std::lock_guard lock(mu_);
  ended_ = why;
  for (auto& [inbox, waiter] : waiters_) Settle(*waiter, base::Fail(EndFailure(why, *waiter)));
}

bool ReplyRouter::Ended() const {
  std::lock_guard lock(mu_);
  return ended_.has_value();
}

void ReplyRouter::Reopen() {
  std::lock_guard lock(mu_);
  ended_.reset();
}

std::size_t ReplyRouter::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace natslink
