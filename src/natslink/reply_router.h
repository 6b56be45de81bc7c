// Routes what arrives on a link's one inbox subscription ("_INBOX.<guest
// id>.*") to the requests waiting for it, by subject.
//
// A request registers a Waiter for its own inbox before it publishes and
// keeps it until it has its reply or gives up; a reply that finds no waiter
// (its request gave up) is dropped. When the subscription ends (the
// connection closed, or the server refused it) or the server refuses a
// request's publish, the waiters concerned fail at once with the reason.
//
// Safe for concurrent use. Deliver and PublishRefused run on the thread
// reading the connection and never block.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nats/parser.h"

namespace nats {
class Connection;
}  // namespace nats

namespace natslink {

class ReplyRouter {
  struct Slot;  // what a waiting request shares with the router

 public:
  class Waiter {
   public:
    // Waits for the reply on `inbox` to a request published on `subject`.
    Waiter(ReplyRouter& router, std::string inbox, std::string subject);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Whether other requests were waiting when this one registered.
    bool others_waiting() const { return others_waiting_; }
    // The reply's data, bounded by `ctx`; or why none will come, as the
    // request reports it ("await reply to %s: %w", "subscribe reply: %w",
    // "publish %s: %w"). A request that waits alone reads `conn` (the
    // connection the router's subscription is on) itself meanwhile. Called
    // by the thread that made the Waiter.
    base::Result<std::string> Wait(const base::Context& ctx, nats::Connection& conn);

   private:
    ReplyRouter& router_;
    const std::shared_ptr<Slot> slot_;
    bool others_waiting_ = false;
  };

  // A message on the inbox subscription, or its end.
  void Deliver(base::Result<nats::Msg> event);
  // The server refused a publish to `subject`.
  void PublishRefused(std::string_view subject, const base::Error& why);
  // The subscription has ended, or could not be made: `why`.
  void End(const base::Error& why);
  // Whether the subscription has ended (or was never made) since the last
  // Reopen.
  bool Ended() const;
  // A new subscription takes over.
  void Reopen();
  // Requests waiting for their replies.
  std::size_t Waiting() const;

 private:
  // What a request reports when the subscription has ended for `why`.
  static base::Error EndFailure(const base::Error& why, const Slot& slot);
  // Gives `slot` its outcome unless it has one, and wakes its request.
  static void Settle(Slot& slot, base::Result<std::string> outcome);
  // The slots whose request was published on `subject` (all when empty).
  std::vector<std::shared_ptr<Slot>> SlotsLocked(std::string_view subject) const;

  mutable std::mutex mu_;
  // Keyed by the slot's own inbox text.
  std::unordered_map<std::string_view, std::shared_ptr<Slot>> waiters_;
  std::optional<base::Error> ended_ = base::Error("no inbox subscription");
};

}  // namespace natslink
