/*
 * Decodes the admin server's log answer into printable lines. Each entry's shape and RFC 3339 time
 * are checked before its clock part and text are kept.
 */
#include "cmd/instance_log.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"

namespace cmd::instance {

base::Result<std::vector<LogLine>> decodeLog(const std::string& body) {
  const nlohmann::json doc = TRY(base::ParseJSON(body));
  if (!doc.is_object()) return base::Failf("decode log: the answer is not an object");
  const auto lines = doc.find("lines");
  std::vector<LogLine> out;
  if (lines == doc.end() || lines->is_null()) return out;
  if (!lines->is_array()) return base::Failf("decode log: lines is not a list");
  for (const nlohmann::json& line : *lines) {
    const auto at = line.is_object() ? line.find("at") : line.end();
    const auto text = line.is_object() ? line.find("text") : line.end();
    // "at" is required and must be a string. "text" may be missing, in which case it prints as
    // empty, but it may not be of another type.
    if (at == line.end() || !at->is_string() || (text != line.end() && !text->is_string())) {
      return base::Failf("decode log: a line is not {{\"at\": <time>, \"text\": <text>}}");
    }
    const std::string& when = at->get_ref<const std::string&>();
    TRY_WRAP(base::ParseRFC3339(when), "decode log");
    // The time has parsed as RFC 3339, so positions 11 to 18 hold HH:MM:SS.
    out.push_back({when.substr(11, 8), text != line.end() ? text->get<std::string>() : ""});
  }
  return out;
}

}  // namespace cmd::instance
