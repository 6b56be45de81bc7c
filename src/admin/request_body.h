// Request bodies of the JSON API. A body is one JSON object (or null, read
// as an empty object); keys the handler knows are read, other keys ignored.
// A known key that is missing or null leaves its field as it was; a value of
// another type makes the whole body bad.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace admin {

// The body's object; nullopt when the body is not JSON or not an object.
std::optional<nlohmann::json> ParseBody(std::string_view body);

// Reads `key` of `object` into `out`; false when the value has another type.
template <typename T>
[[nodiscard]] bool ReadField(const nlohmann::json& object, std::string_view key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  try {
    it->get_to(out);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace admin
