/*
 * Builds the subjects on which the connector publishes requests and listens for middleware calls,
 * and turns a decoded reply into a failure or nothing. The functions hold no state: a request's
 * subject comes from CommandSubject, CarriesAccessToken decides whether it gets a token, and each
 * reply then goes through ReplyFailure.
 */
#include "natslink/service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace natslink {

std::string CommandSubject(std::string_view op) {
  return fmt::format("data.cmd.{}", op);
}

std::string ConnectorCallPrefix(std::string_view cid) {
  return fmt::format("events.connector.{}.", cid);
}

std::string ConnectorCallSubject(std::string_view cid) {
  return ConnectorCallPrefix(cid) + ">";
}

bool CarriesAccessToken(std::string_view op) {
  return op != kOpClaim && op != kOpRefresh;
}

std::optional<base::Error> ReplyFailure(std::string_view subject, const nlohmann::json& reply) {
  // A reply that is not an object, such as an array or a bare string, counts as a success.
  if (!reply.is_object()) return std::nullopt;
  if (auto it = reply.find(kKeyError); it != reply.end() && !it->is_null()) {
    const std::string reason = it->is_string() ? it->get<std::string>() : base::DumpJSON(*it);
    return base::Error(fmt::format("{}: {}", subject, reason));
  }
  // Checked after "error", so a reply carrying both a non-null error and "ok": false reports the
  // error text.
  if (auto it = reply.find(kKeyOk); it != reply.end() && it->is_boolean() && !it->get<bool>()) {
    return base::Error(fmt::format("{} failed", subject));
  }
  return std::nullopt;
}

}  // namespace natslink
