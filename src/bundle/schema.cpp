/*
 * Enforces the subset of JSON Schema that a plugin declares for its settings. Check runs on a
 * parsed schema tree through properties and items. It refuses unsupported keywords, unknown types,
 * patterns RE2 cannot compile, and defaults that fail Validate. Validate checks a settings value
 * against the tree. Objects and arrays recurse through the helpers here, building paths like
 * "auth.user" or "urls[2]". Scalars are checked by type, length, pattern, enum, format and range.
 * The first failure found is returned. ToJSON writes the tree back out, leaving unsupported keys
 * out.
 */
#include "bundle/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

namespace bundle {
namespace {

constexpr std::array<std::string_view, 6> kTypes = {"object", "array",  "string",
                                                    "integer", "number", "boolean"};

std::string Name(const std::string& path) {
  // Only the root has an empty path, so its errors say "the settings".
  return path.empty() ? "the settings" : path;
}

std::string Child(const std::string& path, const std::string& name) {
  // Builds a dotted child path: ("", "auth") gives "auth", and ("auth", "user") gives "auth.user".
  return path.empty() ? name : path + "." + name;
}

// Counts characters, not bytes. NextRune returns how many bytes the next character uses. For
// example, "héllo" is 6 bytes in UTF-8 but counts as 5.
std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::NextRune(s).second);
    ++n;
  }
  return n;
}

bool IsFullURL(const std::string& text) {
  auto url = base::Url::Parse(text);
  return url && !url->Scheme().empty() && !url->Host().empty();
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

base::Status ValidateString(const Schema& s, const std::string& name, const config::Value& v) {
  if (!v.is_string()) return base::Failf("{} must be text", name);
  const std::string& text = v.get_ref<const std::string&>();
  // min_length is compared in characters.
  if (s.min_length && static_cast<std::int64_t>(CountRunes(text)) < *s.min_length) {
    return base::Failf("{} must be at least {} characters", name, *s.min_length);
  }
  if (!s.pattern.empty()) {
    // PartialMatch means the pattern must only occur somewhere in the text. A schema wanting the
    // whole value to match has to anchor the pattern itself.
    const RE2 re(s.pattern, RE2::Quiet);
    if (!re.ok() || !RE2::PartialMatch(text, re)) {
      return base::Failf("{} does not match the expected form", name);
    }
  }
  // Enum values are text, so only a string setting can match one.
  if (!s.enum_values.empty() &&
      std::find(s.enum_values.begin(), s.enum_values.end(), text) == s.enum_values.end()) {
    return base::Failf("{} must be one of {}", name, Join(s.enum_values));
  }
  if (s.format == "uri" && !IsFullURL(text)) {
    return base::Failf("{} must be a full URL including https://", name);
  }
  return {};
}

base::Status ValidateNumber(const Schema& s, const std::string& name, const config::Value& v) {
  if (!v.is_number()) return base::Failf("{} must be a number", name);
  const double d = v.get<double>();
  if (s.minimum && d < *s.minimum) {
    return base::Failf("{} must be at least {}", name, base::FormatFloat(*s.minimum));
  }
  if (s.maximum && d > *s.maximum) {
    return base::Failf("{} must be at most {}", name, base::FormatFloat(*s.maximum));
  }
  return {};
}

base::Status ValidateObject(const Schema& s, const std::string& path, const config::Value& v) {
  if (!v.is_object()) return base::Failf("{} must be an object", Name(path));
  // Required keys are checked before unknown ones. A missing "url" is therefore reported even when
  // an unknown key is also present.
  for (const std::string& key : s.required) {
    if (!v.contains(key)) return base::Failf("{} is required", Child(path, key));
  }
  // Keys come in sorted order, so with several bad keys the alphabetically first is the one
  // reported. An object schema without properties refuses every key.
  for (const auto& [key, item] : v.items()) {  // nlohmann::json keeps keys sorted
    const std::string child = Child(path, key);
    auto property = s.properties.find(key);
    if (property == s.properties.end()) {
      return base::Failf("{} is not a setting this plugin understands", child);
    }
    TRY(property->second.Validate(child, item));
  }
  return {};
}

base::Status ValidateArray(const Schema& s, const std::string& path, const config::Value& v) {
  if (!v.is_array()) return base::Failf("{} must be a list", Name(path));
  // Without items, any list passes, whatever its elements.
  if (!s.items) return {};
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Elements are named by index under the list's path, e.g. "urls[2]".
    TRY(s.items->Validate(fmt::format("{}[{}]", path, i), v[i]));
  }
  return {};
}

}  // namespace

// Errors name the node as "config_schema" plus the path. When several keywords are unsupported,
// the sorted-first one is named.
base::Status Schema::Check(const std::string& path) const {
  if (!unsupported.empty()) {
    return base::Failf(
        "config_schema{}: unsupported keyword {} — the connector validates a documented subset of "
        "JSON Schema and refuses what it cannot enforce",
        path, base::Quote(unsupported.begin()->first));
  }
  if (type.empty()) return base::Failf("config_schema{}: type is required", path);
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    return base::Failf("config_schema{}: unsupported type {}", path, base::Quote(type));
  }
  if (!pattern.empty()) {
    const RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return base::Failf("config_schema{}: pattern does not compile: {}", path, re.error());
  }
  if (default_value) {
    if (type == "object" || type == "array") {
      return base::Failf("config_schema{}: a default is allowed only on a scalar setting", path);
    }
    // Strips the leading dot so the error names the setting as Validate would: ".url" becomes
    // "url" and ".urls[]" becomes "urls[]".
    const std::string name = path.starts_with('.') ? path.substr(1) : path;
    if (base::Status ok = Validate(name, *default_value); !ok) {
      return base::Fail(ok.error().WrapAs(fmt::format(
          "config_schema{}: the default does not satisfy the setting: {}", path,
          ok.error().message())));
    }
  }
  // Children are checked after the node itself: properties in name order, then items.
  for (const auto& [name, property] : properties) TRY(property.Check(path + "." + name));
  if (items) TRY(items->Check(path + "[]"));
  return {};
}

base::Status Schema::Validate(const std::string& path, const config::Value& value) const {
  const std::string name = Name(path);
  if (type == "object") return ValidateObject(*this, path, value);
  // Integer and number share ValidateNumber, which checks type and range only.
  if (type == "array") return ValidateArray(*this, path, value);
  if (type == "string") return ValidateString(*this, name, value);
  if (type == "integer" || type == "number") return ValidateNumber(*this, name, value);
  if (type == "boolean" && !value.is_boolean()) return base::Failf("{} must be true or false", name);
  return {};
}

config::Value Schema::ToJSON() const {
  config::Value out = config::Value::object();
  out["type"] = type;
  // The lambda works for both strings and vectors, since each has empty(). The secret flag is
  // written only when true.
  auto put = [&out](const char* key, const auto& field) {
    if (!field.empty()) out[key] = field;
  };
  put("format", format);
  put("title", title);
  put("description", desc);
  put("enum", enum_values);
  put("pattern", pattern);
  put("required", required);
  if (min_length) out["minLength"] = *min_length;
  if (minimum) out["minimum"] = *minimum;
  if (maximum) out["maximum"] = *maximum;
  if (secret) out["secret"] = true;
  if (default_value) out["default"] = *default_value;
  for (const auto& [name, property] : properties) out["properties"][name] = property.ToJSON();
  if (items) out["items"] = items->ToJSON();
  return out;
}

}  // namespace bundle
