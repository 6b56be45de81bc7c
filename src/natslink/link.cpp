/*
 * Connects the process to the middleware as a guest and runs request-reply over that connection.
 * ConnectGuest makes a random guest id that goes into the token and the inbox prefix, routes
 * refused publishes and connection changes to a shared ReplyRouter and the process metrics, and
 * wraps the connection in a Link. Each request gets its own inbox, written into the JSON body
 * under kKeyReply; a ReplyRouter::Waiter is registered, the body is published, and the caller
 * waits until the router delivers the matching reply or the context ends. One direct subscription
 * on the inbox wildcard feeds every reply into the router, and EnsureInbox remakes it whenever the
 * router has ended.
 */
#include "natslink/link.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "metrics/registry.h"
#include "nats/connection.h"
#include "natslink/client_options.h"
#include "natslink/reply_router.h"
#include "natslink/service.h"
#include "natslink/ws_dial.h"

namespace natslink {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultTimeout = 30s;
// Longest time Close lets the connection drain.
constexpr base::Duration kDrainLimit = 10s;

// 16 random bytes as 32 lowercase hexadecimal characters. Without a working
// random source no identity can be trusted, so the process stops.
std::string NewGuestId() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    base::Log("{}", bytes.error().message());
    // Exits the process rather than returning an error.
    std::exit(1);
  }
  // 16 bytes give 32 hexadecimal characters.
  return base::HexEncode(*bytes);
}

metrics::Family<metrics::Gauge, 0>& LinkConnected() {
  // Each family is a function-local static, so it is registered once, at first use, with C++
  // making that initialisation thread-safe.
  static auto& family = metrics::Process().Gauges<0>(
      "connector_link_connected", "Whether the link to the middleware is connected (1) or not (0).", {});
  return family;
}

metrics::Family<metrics::Counter, 0>& LinkReconnects() {
  static auto& family = metrics::Process().Counters<0>(
      "connector_link_reconnects_total", "Times the link to the middleware came back after a loss.", {});
  return family;
}

metrics::Family<metrics::Counter, 1>& Requests() {
  static auto& family = metrics::Process().Counters<1>(
      "connector_requests_total", "Requests sent to the middleware, by operation.", {"operation"});
  return family;
}

metrics::Family<metrics::Counter, 1>& RequestFailures() {
  static auto& family = metrics::Process().Counters<1>(
      "connector_request_failures_total",
      "Requests to the middleware that failed (no reply, or a reply reporting a failure), by operation.",
      {"operation"});
  return family;
}

// The operation a request subject names; other subjects stand as they are.
std::string_view OperationOf(std::string_view subject) {
  constexpr std::string_view kCommandPrefix = "data.cmd.";
  // Example: "data.cmd.user.get" gives "user.get"; "status" stays "status".
  return subject.starts_with(kCommandPrefix) ? subject.substr(kCommandPrefix.size()) : subject;
}

}  // namespace

nats::Options ClientOptions(const std::string& url) {
  const WsAddress address = WsDial(url);
  nats::Options options;
  options.url = address.url;
  options.ws_path = address.path;
  options.reconnect_wait = 2s;
  options.retry_on_failed_connect = true;
  return options;
}

std::string Envelope(const nlohmann::json& payload, std::string_view inbox) {
  return base::DumpJSONWith(payload, kKeyReply, inbox);
}

base::Result<nlohmann::json> ReadReply(std::string_view subject, std::string_view data) {
  auto reply = base::ParseJSON(data);
  // Unparsable data, a non-object and a reply reporting a failure each become errors.
  if (!reply) return base::Fail(reply.error().Wrap("parse reply"));
  if (!reply->is_object()) return base::Fail(base::Error("parse reply: reply is not a JSON object"));
  if (auto failure = ReplyFailure(subject, *reply)) return base::Fail(*failure);
  return std::move(*reply);
}

Link::Link(std::unique_ptr<nats::Connection> conn, std::shared_ptr<ReplyRouter> replies, std::string gid,
           base::Duration timeout)
    : replies_(std::move(replies)), conn_(std::move(conn)), gid_(std::move(gid)), timeout_(timeout) {
  // A failure here is tried again by the first request.
  (void)EnsureInbox();
}

Link::~Link() {
  Close();
}

base::Result<nlohmann::json> Link::Request(std::string_view subject, const nlohmann::json& payload) {
  // Each request gets the Link's default timeout; cancel goes when this function returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout_);
  return Request(ctx, subject, payload);
}

base::Result<nlohmann::json> Link::Request(const base::Context& ctx, std::string_view subject,
                                           const nlohmann::json& payload) {
  auto reply = Exchange(ctx, subject, payload);
  // Counted after the exchange, so a failed request adds to both the total and the failure
  // counter.
  Requests().With({OperationOf(subject)}).Inc();
  if (!reply) RequestFailures().With({OperationOf(subject)}).Inc();
  return reply;
}

base::Result<nlohmann::json> Link::Exchange(const base::Context& ctx, std::string_view subject,
                                            const nlohmann::json& payload) {
  // The counter gives each request a distinct inbox; the third request's inbox ends in "3".
  const std::uint64_t n = ++seq_;
  std::string inbox = conn_->Inbox(std::to_string(n));
  std::string body = Envelope(payload, inbox);
  // A failure here returns before anything is published.
  TRY(EnsureInbox());
  // The waiter is registered before the publish below, so the router knows the inbox before any
  // reply can come back.
  ReplyRouter::Waiter waiter(*replies_, std::move(inbox), std::string(subject));
  {
    // The request is one PUB, and its write is the flush. No PING goes with
    // it, because the reply itself shows that the server has read the
    // request, and while the connection is down the client holds it until
    // it is back. The batch's payload leaves without a copy.
    const nats::WriteBatch batch =
        conn_->BatchWrites(waiter.others_waiting() ? nats::BatchSend::kEventLoop : nats::BatchSend::kCallerWhenIdle);
    // The publish happens while the batch is alive; leaving this scope ends the batch.
    if (auto published = conn_->Publish(subject, std::move(body)); !published) {
      return base::Fail(published.error().Wrap(fmt::format("publish {}", subject)));
    }
  }
  auto data = TRY(waiter.Wait(ctx, *conn_));
  return ReadReply(subject, data);
}

base::Status Link::EnsureInbox() {
  // Checked without the lock first, and again under it so that only one request remakes the
  // subscription.
  if (!replies_->Ended()) return {};
  std::lock_guard lock(inbox_mu_);
  if (!replies_->Ended()) return {};  // another request has made it again
  replies_->Reopen();
  // The handler holds the router by shared pointer, so late deliveries find it even after the Link
  // is gone.
  auto sub = conn_->SubscribeDirect(conn_->Inbox("*"), "", [replies = replies_](base::Result<nats::Msg> event) {
    replies->Deliver(std::move(event));
  });
  if (!sub) {
    // The router is ended again with the error, so the next request tries once more.
    replies_->End(sub.error());
    return base::Fail(sub.error().Wrap("subscribe reply"));
  }
  inbox_ = std::move(*sub);
  return {};
}

std::size_t Link::Waiting() const {
  return replies_->Waiting();
}

void Link::Close() {
  // exchange makes Close run once, whether it is called directly, from the destructor or both.
  if (closed_.exchange(true)) return;
  (void)conn_->Drain(kDrainLimit);
}

base::Result<std::unique_ptr<Link>> ConnectGuest(const std::string& url, base::Duration timeout,
                                                 StateFunc on_state) {
  std::string gid = NewGuestId();
  nats::Options options = ClientOptions(url);
  options.token = std::string(kGuestTokenPrefix) + gid;
  options.name = std::string(kGuestConnectionName);
  // The guest id in the prefix keeps each guest's inboxes apart.
  options.inbox_prefix = std::string(kInboxPrefix) + gid;
  auto replies = std::make_shared<ReplyRouter>();
  options.publish_refused = [replies](std::string_view subject, const base::Error& why) {
    // Refused publishes are passed to the router with the subject and the reason.
    replies->PublishRefused(subject, why);
  };
  // Taken here, so that a scrape shows both from the start.
  options.connection_changed = [&connected = LinkConnected().With({}),
                                &reconnects = LinkReconnects().With({}),
                                on_state = std::move(on_state), seen = false](bool up) mutable {
    connected.Set(up ? 1 : 0);
    // seen starts false, so the first up only sets it; up, down, up counts one reconnect.
    if (up && std::exchange(seen, true)) reconnects.Inc();
    if (on_state) on_state(up);
  };
  auto conn = TRY_WRAP(nats::Connection::Connect(std::move(options)), "connect middleware");
  // A zero or negative timeout falls back to 30 s.
  if (timeout < 1ns) timeout = kDefaultTimeout;
  return std::unique_ptr<Link>(new Link(std::move(conn), std::move(replies), std::move(gid), timeout));
}

}  // namespace natslink
