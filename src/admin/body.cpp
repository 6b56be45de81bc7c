/*
 * Wraps one parsed JSON object and reads typed keys from it; each reader treats null and absence
 * alike, returning true and leaving `out` as the caller set it.
 */
#include "admin/body.h"

#include "base/json.h"

namespace admin {

std::optional<Body> Body::Parse(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return std::nullopt;
  // A JSON null body such as "null" becomes an empty object, so every key reads as absent.
  if (doc->is_null()) return Body(nlohmann::json::object());
  if (!doc->is_object()) return std::nullopt;
  return Body(std::move(*doc));
}

const nlohmann::json& Body::at(std::string_view key) const {
  // A static null lets an absent key return a reference that outlives the call.
  static const nlohmann::json kNull;
  auto it = doc_.find(key);
  return it == doc_.end() ? kNull : *it;
}

bool Body::Text(std::string_view key, std::string& out) const {
  const nlohmann::json& v = at(key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool Body::Flag(std::string_view key, std::optional<bool>& out) const {
  const nlohmann::json& v = at(key);
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool Body::Object(std::string_view key, nlohmann::json& out) const {
  const nlohmann::json& v = at(key);
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  out = v;
  return true;
}

bool Body::Texts(std::string_view key, std::map<std::string, std::string>& out) const {
  const nlohmann::json& v = at(key);
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) continue;
    // Entries read before a non-string one are already in `out` when false is returned.
    if (!value.is_string()) return false;
    out[name] = value.get<std::string>();
  }
  return true;
}

}  // namespace admin
