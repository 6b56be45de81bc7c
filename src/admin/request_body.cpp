/*
 * Parses a body into one JSON object, reading null as an empty object and refusing non-JSON or
 * non-objects.
 */
#include "admin/request_body.h"

#include "base/json.h"

namespace admin {

std::optional<nlohmann::json> ParseBody(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace admin
