// PluginInstance::Fingerprint: lets the run loop and the plugin manager see
// whether a running instance must be restarted.
//
// Built from what the running process depends on. The alias, the webhook
// switch and secret, a credential's header and password sources and every
// resolved secret are left out: changing them needs no restart (or, for
// resolved secrets, must not leave a trace in a comparable text).

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace config {
namespace {

// The plain form of a setting: a text as itself, numbers and booleans as
// written, null as "<nil>", lists and mappings as compact JSON with sorted
// keys (equal values give equal text).
std::string Plain(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case Value::value_t::null:
      return "<nil>";
    default:
      return base::DumpJSON(v);
  }
}

}  // namespace

std::string PluginInstance::Fingerprint() const {
  std::string fp = fmt::format("{}|{}|{}|{}|{}|{}|", id, plugin, version, slug, dev_project,
                               IsEnabled() ? "true" : "false");
  for (const auto& [key, value] : config) fp += fmt::format("{}={};", key, Plain(value));
  fp += "|";
  for (const InstanceCredential& c : credentials) {
    fp += fmt::format("{}:{}:{}:{}:{};", c.name, c.kind, c.username, c.token_env, c.token_file);
  }
  return fp;
}

}  // namespace config
