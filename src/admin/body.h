// Reading the API's request bodies: one JSON object whose known keys have
// the types the route expects. Other keys are ignored and null stands for
// an absent key; anything else (not JSON, not an object, a known key of
// another type) makes the request a bad one.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

class Body {
 public:
  // Nullopt when `text` is not one JSON object (or null).
  static std::optional<Body> Parse(std::string_view text);

  // Each reads `key` into `out` when present; false when it has another type.
  bool Text(std::string_view key, std::string& out) const;
  bool Flag(std::string_view key, std::optional<bool>& out) const;
  bool Object(std::string_view key, nlohmann::json& out) const;
  bool Texts(std::string_view key, std::map<std::string, std::string>& out) const;

 private:
  explicit Body(nlohmann::json doc) : doc_(std::move(doc)) {}
  // The value under `key`; null when absent.
  const nlohmann::json& at(std::string_view key) const;

  nlohmann::json doc_;
};

}  // namespace admin
