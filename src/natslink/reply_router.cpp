#include "natslink/reply_router.h"

#include <fmt/format.h>

#include <condition_variable>

#include "nats/connection.h"

namespace natslink {

struct ReplyRouter::Slot {
  Slot(std::string inbox, std::string subject) : inbox(std::move(inbox)), subject(std::move(subject)) {}

  const std::string inbox;
  const std::string subject;
  std::condition_variable_any cv;
  std::optional<base::Result<std::string>> outcome;  // guarded by the router's mu_
};

ReplyRouter::Waiter::Waiter(ReplyRouter& router, std::string inbox, std::string subject)
    : router_(router), slot_(std::make_shared<Slot>(std::move(inbox), std::move(subject))) {
  std::lock_guard lock(router_.mu_);
  others_waiting_ = !router_.waiters_.empty();
  router_.waiters_.emplace(slot_->inbox, slot_);
  // A subscription that has already ended brings no reply.
  if (router_.ended_) slot_->outcome = base::Fail(EndFailure(*router_.ended_, *slot_));
}

ReplyRouter::Waiter::~Waiter() {
  std::lock_guard lock(router_.mu_);
  router_.waiters_.erase(slot_->inbox);
}

base::Result<std::string> ReplyRouter::Waiter::Wait(const base::Context& ctx) {
  std::unique_lock lock(router_.mu_);
  if (!ctx.Wait(slot_->cv, lock, [this] { return slot_->outcome.has_value(); })) {
    return base::Fail(ctx.Err()->Wrap(fmt::format("await reply to {}", slot_->subject)));
  }
  return std::move(*slot_->outcome);
}

base::Error ReplyRouter::EndFailure(const base::Error& why, const Slot& slot) {
  if (why.Is(nats::kConnectionClosed)) return why.Wrap(fmt::format("await reply to {}", slot.subject));
  return why.Wrap("subscribe reply");
}

void ReplyRouter::Settle(const std::shared_ptr<Slot>& slot, base::Result<std::string> outcome,
                         std::vector<std::shared_ptr<Slot>>& woken) {
  if (slot->outcome) return;
  slot->outcome = std::move(outcome);
  woken.push_back(slot);
}

void ReplyRouter::Wake(const std::vector<std::shared_ptr<Slot>>& woken) {
  // The shared slot outlives a waiter that has gone meanwhile.
  for (const auto& slot : woken) slot->cv.notify_one();
}

void ReplyRouter::Deliver(base::Result<nats::Msg> event) {
  if (!event) {
    End(event.error());
    return;
  }
  std::vector<std::shared_ptr<Slot>> woken;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(event->subject); it != waiters_.end()) {
      Settle(it->second, std::move(event->data), woken);
    }
  }
  Wake(woken);
}

void ReplyRouter::PublishRefused(std::string_view subject, const base::Error& why) {
  std::vector<std::shared_ptr<Slot>> woken;
  {
    std::lock_guard lock(mu_);
    for (auto& [inbox, slot] : waiters_) {
      if (slot->subject == subject) Settle(slot, base::Fail(why.Wrap(fmt::format("publish {}", subject))), woken);
    }
  }
  Wake(woken);
}

void ReplyRouter::End(const base::Error& why) {
  std::vector<std::shared_ptr<Slot>> woken;
  {
    std::lock_guard lock(mu_);
    ended_ = why;
    for (auto& [inbox, slot] : waiters_) Settle(slot, base::Fail(EndFailure(why, *slot)), woken);
  }
  Wake(woken);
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
