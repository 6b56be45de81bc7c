/*
 * Carries out the webhook steps over a map keyed by route path. Route checks the path secret,
 * Check checks the header token and signatures, and Wake or Deliver hands the outcome to the
 * injected functions. A false from either function becomes a 503, so the sender retries. The map's
 * transparent comparator lets Route look up a string_view slice without copying it.
 */
#include "pluginhost/webhook_handler.h"

#include <boost/url/parse.hpp>

namespace pluginhost {
namespace {

// The decoded path of an origin-form target ("/a/b?q"); nullopt when the
// target is not one (a bad escape, an absolute URL).
std::optional<std::string> PathOf(std::string_view target) {
  // path() is percent-decoded and leaves out the query, so a secret sent escaped is compared in
  // its decoded form.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  return url->path();
}

}  // namespace

WebhookHandler::WebhookHandler(const std::vector<webhookRoute>& routes, WakeFunc wake,
                               DeliverFunc deliver)
    : wake_(std::move(wake)), deliver_(std::move(deliver)) {
  // insert_or_assign makes a later route with the same path win.
  for (const webhookRoute& route : routes) routes_.insert_or_assign(route.path, route);
}

// Splits at the last slash. "/plugin/abc/xyz" looks up "/plugin/abc" and compares "xyz" with that
// route's secret. A slash at position 0 or at the end, which would leave no prefix or an empty
// secret, gives 404. An unknown prefix is 404 and a wrong secret is 403.
WebhookHandler::Found WebhookHandler::Route(std::string_view target) const {
  const auto path = PathOf(target);
  if (!path) return {.refusal = kNoRoute};
  const std::size_t slash = path->rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path->size()) {
    return {.refusal = kNoRoute};
  }
  auto route = routes_.find(std::string_view(*path).substr(0, slash));
  if (route == routes_.end()) return {.refusal = kNoRoute};
  if (!constantTimeEqual(std::string_view(*path).substr(slash + 1), route->second.secret)) {
    return {.refusal = kForbidden};
  }
  // On success refusal is only filler; callers go by route being non-null.
  return {.route = &route->second, .refusal = kCallbackTaken};
}

std::optional<WebhookAnswer> WebhookHandler::Check(const webhookRoute& route,
                                                   const HeaderLookup& headers,
                                                   std::string_view body) const {
  const std::string_view gitlab = headers("X-Gitlab-Token");
  // An absent or empty token header skips this check and leaves only the signatures.
  if (!gitlab.empty() && !constantTimeEqual(gitlab, route.secret)) return kForbidden;
  if (!signaturesHold(headers, route.secret, body)) return kBadSignature;
  return std::nullopt;
}

WebhookAnswer WebhookHandler::Wake(const webhookRoute& route) const {
  return wake_(route.instance_id) ? kCallbackTaken : kNotDelivered;
}

WebhookAnswer WebhookHandler::Deliver(const base::Context& ctx, const webhookRoute& route,
                                      const nlohmann::json& headers,
                                      const std::string& body) const {
  return deliver_(ctx, route.instance_id, headers, body) ? kCallbackTaken : kNotDelivered;
}

}  // namespace pluginhost
