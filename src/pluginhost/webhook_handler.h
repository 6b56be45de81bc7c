// The webhook callback handler that every listener shares, apart from the
// wire: which route a request names, whether it proves itself, and what is
// done with it. The listener reads the body between Route and Check, so a
// request with a wrong path or secret is answered before its body is read.
//
// Immutable after construction; safe for concurrent use when the wake and
// deliver functions are.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "pluginhost/webhook_routes.h"
#include "pluginhost/webhook_signature.h"

namespace pluginhost {

// The largest body a callback may carry.
inline constexpr std::size_t kMaxCallbackBody = 1 << 20;

// What the sender is told: the status and, for a refusal, its text.
struct WebhookAnswer {
  int status = 200;
  std::string_view text;
};

inline constexpr WebhookAnswer kCallbackTaken{200, ""};
inline constexpr WebhookAnswer kNoRoute{404, "404 page not found"};
inline constexpr WebhookAnswer kForbidden{403, "forbidden"};
inline constexpr WebhookAnswer kUnreadable{400, "bad request"};
inline constexpr WebhookAnswer kTooLarge{413, "callback too large"};
inline constexpr WebhookAnswer kBadSignature{403, "bad signature"};
// The callback reached no plugin (or its events no middleware): the sender
// should deliver it again later.
inline constexpr WebhookAnswer kNotDelivered{503, "callback not delivered; try again later"};

// Marks the instance for an early poll; false when there is nothing that
// could poll it now (not configured, disabled, not running, no "vorn/poll").
using WakeFunc = std::function<bool(const std::string& instance_id)>;
// Hands one callback (the carried headers and the body) to the instance's
// plugin and forwards the events it returns; false when the callback or one
// of its events went nowhere. Ends early when `ctx` ends.
using DeliverFunc = std::function<bool(const base::Context& ctx, const std::string& instance_id,
                                       const nlohmann::json& headers, const std::string& body)>;

class WebhookHandler {
 public:
  // A later route with the same path replaces an earlier one. Without a
  // deliver function every route wakes.
  WebhookHandler(const std::vector<webhookRoute>& routes, WakeFunc wake, DeliverFunc deliver);

  struct Found {
    const webhookRoute* route = nullptr;  // null: answer `refusal`
    WebhookAnswer refusal;
  };
  // The route named by the request target "/plugin/<id>/<secret>[?query]",
  // if the secret in it is the route's.
  Found Route(std::string_view target) const;
  // Whether a callback with this body may go on: the X-Gitlab-Token header
  // and the signature headers; the refusal otherwise.
  std::optional<WebhookAnswer> Check(const webhookRoute& route, const HeaderLookup& headers,
                                     std::string_view body) const;
  // Whether the route hands callbacks to the plugin (which may take up to
  // 30 s) rather than waking the instance (at once).
  bool Delivers(const webhookRoute& route) const { return route.deliver && deliver_; }
  WebhookAnswer Wake(const webhookRoute& route) const;
  WebhookAnswer Deliver(const base::Context& ctx, const webhookRoute& route,
                        const nlohmann::json& headers, const std::string& body) const;

 private:
  std::map<std::string, webhookRoute, std::less<>> routes_;
  WakeFunc wake_;
  DeliverFunc deliver_;
};

}  // namespace pluginhost
