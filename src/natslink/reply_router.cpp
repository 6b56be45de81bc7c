#include "natslink/reply_router.h"

#include <fmt/format.h>

#include "nats/connection.h"
#include "nats/wake.h"

namespace natslink {

// Shared by a waiting request and the router, so that the router can wake
// the request after letting go of every lock while the request may end.
struct ReplyRouter::Slot {
  Slot(std::string inbox, std::string subject)
      : inbox(std::move(inbox)), subject(std::move(subject)), wake(nats::ThisThreadWake()) {}

  bool Settled() {
    std::lock_guard lock(mu);
    return outcome.has_value();
  }

  const std::string inbox;
  const std::string subject;
  const std::shared_ptr<nats::Wake> wake;  // the waiting thread's
  std::mutex mu;
  std::optional<base::Result<std::string>> outcome;  // guarded by mu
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

base::Result<std::string> ReplyRouter::Waiter::Wait(const base::Context& ctx, nats::Connection& conn) {
  Slot& slot = *slot_;
  const auto settled = [&slot] { return slot.Settled(); };
  // While other requests wait, the I/O thread reads for them anyway and
  // takes all the replies of a read in one go; a request waiting alone reads
  // its reply itself.
  if (others_waiting_) {
    nats::AwaitWoken(ctx, *slot.wake, settled);
  } else {
    conn.AwaitReading(ctx, *slot.wake, settled);
  }
  std::lock_guard lock(slot.mu);
  if (slot.outcome) return std::move(*slot.outcome);
  return base::Fail(ctx.Err()->Wrap(fmt::format("await reply to {}", slot.subject)));
}

base::Error ReplyRouter::EndFailure(const base::Error& why, const Slot& slot) {
  if (why.Is(nats::kConnectionClosed)) return why.Wrap(fmt::format("await reply to {}", slot.subject));
  return why.Wrap("subscribe reply");
}

void ReplyRouter::Settle(Slot& slot, base::Result<std::string> outcome) {
  {
    std::lock_guard lock(slot.mu);
    if (slot.outcome) return;
    slot.outcome = std::move(outcome);
  }
  // After the lock is released: woken under it, the request would only
  // wake to wait for it.
  slot.wake->Notify();
}

std::vector<std::shared_ptr<ReplyRouter::Slot>> ReplyRouter::SlotsLocked(std::string_view subject) const {
  std::vector<std::shared_ptr<Slot>> slots;
  for (const auto& [inbox, slot] : waiters_) {
    if (subject.empty() || slot->subject == subject) slots.push_back(slot);
  }
  return slots;
}

void ReplyRouter::Deliver(base::Result<nats::Msg> event) {
  if (!event) {
    End(event.error());
    return;
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(event->subject);
    if (it == waiters_.end()) return;  // its request has given up
    slot = it->second;
  }
  Settle(*slot, std::move(event->data));
}

void ReplyRouter::PublishRefused(std::string_view subject, const base::Error& why) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots = SlotsLocked(subject);
  }
  for (const auto& slot : slots) Settle(*slot, base::Fail(why.Wrap(fmt::format("publish {}", subject))));
}

void ReplyRouter::End(const base::Error& why) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    ended_ = why;
    slots = SlotsLocked({});
  }
  for (const auto& slot : slots) Settle(*slot, base::Fail(EndFailure(why, *slot)));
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
