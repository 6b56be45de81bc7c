// The settings schema a plugin declares under `config_schema`: a documented
// subset of JSON Schema that the connector enforces whole. `Check` refuses a
// schema using anything outside that subset; `Validate` checks settings.
//
// Plain value, immutable once parsed: safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace bundle {

struct Schema {
  std::string type{};  // "object", "array", "string", "integer", "number", "boolean"
  std::string format{};  // "uri" is enforced on strings; others are ignored
  std::string title{};
  std::string desc{};
  std::vector<std::string> enum_values{};
  std::string pattern{};  // RE2; a value must contain a match
  std::optional<std::int64_t> min_length{};  // in characters
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  bool secret = false;
  std::optional<config::Value> default_value{};
  std::vector<std::string> required{};
  std::map<std::string, Schema> properties{};
  std::shared_ptr<const Schema> items{};  // shared: the tree is never changed after parsing
  // Keys outside the subset, kept only so that Check can name them.
  std::map<std::string, config::Value> unsupported{};

  // Whether the schema asks only for what Validate enforces. `path` names the
  // node below "config_schema" (".url", ".urls[]"); empty at the root.
  base::Status Check(const std::string& path = "") const;
  // Whether `value` satisfies the schema; the error names the value by its
  // path ("url", "auth.user", "urls[2]"; "the settings" for the root).
  base::Status Validate(const std::string& path, const config::Value& value) const;
  // The schema as the admin page reads it: every key but "type" left out
  // when empty, unsupported keys never written.
  config::Value ToJSON() const;
};

}  // namespace bundle
