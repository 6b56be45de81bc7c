// The guest link: the connection that carries every request the connector
// sends to the middleware, with the request/reply envelope.
//
// A request is the payload object plus "reply", naming a per-request inbox
// "_INBOX.<guest id>.<n>" (n counts the link's requests from 1); it is
// published on the subject without a NATS reply subject, and the first
// message on the inbox is the reply. One wildcard subscription,
// "_INBOX.<guest id>.*", made as the link connects and kept across
// reconnections, receives the replies of all requests, which are routed to
// their waiters by subject. While the connection is down the client
// reconnects forever, 2 s apart, and holds what requests publish meanwhile.
//
// Safe for concurrent use. Close (or destruction) drains the connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "natslink/connection_state.h"
#include "natslink/requester.h"

namespace nats {
class Connection;
class Subscription;
}  // namespace nats

namespace natslink {

class ReplyRouter;

class Link : public Requester {
 public:
  ~Link() override;

  // Without a context the wait is bounded by the link's timeout.
  base::Result<nlohmann::json> Request(std::string_view subject, const nlohmann::json& payload);
  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                       const nlohmann::json& payload) override;
  // Drains the connection: no new subscriptions, pending replies may arrive,
  // then it closes. Idempotent.
  void Close();

  const std::string& gid() const { return gid_; }
  base::Duration timeout() const { return timeout_; }
  // Requests waiting for their replies right now.
  std::size_t Waiting() const;

 private:
  friend base::Result<std::unique_ptr<Link>> ConnectGuest(const std::string& url, base::Duration timeout,
                                                          StateFunc on_state);

  // `replies` must be the router that `conn` reports refused publishes to.
  Link(std::unique_ptr<nats::Connection> conn, std::shared_ptr<ReplyRouter> replies, std::string gid,
       base::Duration timeout);
  // Subscribes the inbox again when its subscription has ended (the server
  // refused it, or it could not be made).
  base::Status EnsureInbox();
  base::Result<nlohmann::json> Exchange(const base::Context& ctx, std::string_view subject,
                                        const nlohmann::json& payload);

  const std::shared_ptr<ReplyRouter> replies_;
  std::unique_ptr<nats::Connection> conn_;
  const std::string gid_;
  std::atomic<std::uint64_t> seq_{0};
  const base::Duration timeout_;
  std::atomic<bool> closed_{false};
  std::mutex inbox_mu_;
  std::unique_ptr<nats::Subscription> inbox_;  // guarded by inbox_mu_
};

// Opens the guest link to `url` (nats://, ws:// or wss://) with the token
// "guest." + a fresh guest id; a timeout below 1 ns means 30 s. A server
// that is not reachable yet is retried in the background. `on_state`, when
// given, is told each time the connection comes up or goes down.
base::Result<std::unique_ptr<Link>> ConnectGuest(const std::string& url, base::Duration timeout,
                                                 StateFunc on_state = {});

// The request envelope's text: `payload` with "reply" set to `inbox`
// (replacing any "reply" of the payload).
std::string Envelope(const nlohmann::json& payload, std::string_view inbox);

// Decodes a reply and applies the reply conventions ("parse reply: %w" for
// anything but a JSON object; then "error" and "ok": false).
base::Result<nlohmann::json> ReadReply(std::string_view subject, std::string_view data);

}  // namespace natslink
