/*
 * Serialises an instance report to JSON: always with its identity, status and restart count, and
 * with the optional strings and lists only when they are non-empty.
 */
#include "pluginhost/instance_report.h"

namespace pluginhost {
namespace {

template <typename T>
void SetUnlessEmpty(nlohmann::json& out, const char* key, const T& value) {
  // Works for strings and vectors alike through empty(); an empty alias and a missing one look the
  // same in the output.
  if (!value.empty()) out[key] = value;
}

}  // namespace

nlohmann::json ToJSON(const InstanceReport& r) {
  nlohmann::json out = {{"id", r.id},           {"slug", r.slug},     {"plugin", r.plugin},
                        {"version", r.version}, {"status", r.status}, {"restarts", r.restarts}};
  SetUnlessEmpty(out, "alias", r.alias);
  SetUnlessEmpty(out, "dev_project", r.dev_project);
  SetUnlessEmpty(out, "last_error", r.last_error);
  SetUnlessEmpty(out, "egress", r.egress);
  SetUnlessEmpty(out, "tools", r.tools);
  SetUnlessEmpty(out, "read_only_tools", r.read_only);
  SetUnlessEmpty(out, "vision_tools", r.vision);
  SetUnlessEmpty(out, "withdrawn", r.withdrawn);
  SetUnlessEmpty(out, "latest", r.latest);
  return out;
}

}  // namespace pluginhost
