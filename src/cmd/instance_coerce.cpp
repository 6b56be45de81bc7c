/*
 * Converts --set text into a typed config::Value according to the schema property's type. It falls
 * back to the text itself whenever the type is unknown or the text does not parse.
 */
#include "cmd/instance_coerce.h"

#include <charconv>

#include "base/text.h"
#include "cmd/flags.h"

namespace cmd::instance {
namespace {

config::Value number(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must parse: "42" gives 42.0, while "42x" or " 5" stay text; empty text also
  // stays text.
  if (ec != std::errc() || stop != end || text.empty()) return text;
  return value;
}

config::Value list(const std::string& text) {
  config::Value parts = config::Value::array();
  std::size_t start = 0;
  // Looping while start <= size also reads the part after the last comma: "a, ,b" gives ["a","b"],
  // and "" gives an empty array.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = base::TrimSpace(std::string_view(text).substr(start, comma - start));
    if (!part.empty()) parts.push_back(std::string(part));
    start = comma + 1;
  }
  return parts;
}

}  // namespace

config::Value coerce(const bundle::Schema* schema, const std::string& key, const std::string& text) {
  if (schema == nullptr) return text;
  const auto property = schema->properties.find(key);
  if (property == schema->properties.end()) return text;
  const std::string& type = property->second.type;
  if (type == "boolean") {
    bool value = false;
    return ParseBool(text, value) ? config::Value(value) : config::Value(text);
  }
  if (type == "integer" || type == "number") return number(text);
  if (type == "array") return list(text);
  return text;
}

}  // namespace cmd::instance
