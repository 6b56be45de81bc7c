// The guest link: the connection that carries every request the connector
// sends to the middleware, with the request/reply envelope.
//
// A request is the payload object plus "reply", naming a per-request inbox
// "_INBOX.<guest id>.<n>" (n counts the link's requests from 1); it is
// published on the subject without a NATS reply subject, and the first
// message on the inbox is the reply. While the connection is down the client
// reconnects forever, 2 s apart, and holds what requests publish meanwhile.
//
// Safe for concurrent use: each request has its own inbox subscription, and
// the counter is atomic. Close (or destruction) drains the connection.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "natslink/requester.h"

namespace nats {
class Connection;
}

namespace natslink {

class Link : public Requester {
 public:
  Link(std::unique_ptr<nats::Connection> conn, std::string gid, base::Duration timeout);
  ~Link() override;

  // Without a context the wait is bounded by the link's timeout.
  base::Result<nlohmann::json> Request(std::string_view subject, nlohmann::json payload);
  base::Result<nlohmann::json> Request(const base::Context& ctx, std::string_view subject,
                                       nlohmann::json payload) override;
  // Drains the connection: no new subscriptions, pending replies may arrive,
  // then it closes. Idempotent.
  void Close();

  const std::string& gid() const { return gid_; }
  base::Duration timeout() const { return timeout_; }

 private:
  std::unique_ptr<nats::Connection> conn_;
  const std::string gid_;
  std::atomic<std::uint64_t> seq_{0};
  const base::Duration timeout_;
  std::atomic<bool> closed_{false};
};

// Opens the guest link to `url` (nats://, ws:// or wss://) with the token
// "guest." + a fresh guest id; a timeout below 1 ns means 30 s. A server
// that is not reachable yet is retried in the background.
base::Result<std::unique_ptr<Link>> ConnectGuest(const std::string& url, base::Duration timeout);

// The request envelope: `payload` with "reply" set to `inbox` (replacing any
// "reply" of the payload).
nlohmann::json Envelope(nlohmann::json payload, std::string_view inbox);

// Decodes a reply and applies the reply conventions ("parse reply: %w" for
// anything but a JSON object; then "error" and "ok": false).
base::Result<nlohmann::json> ReadReply(std::string_view subject, std::string_view data);

}  // namespace natslink
