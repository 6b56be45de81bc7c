/*
 * Decodes the plugin's initialize and tools/list results into ServerInfo and a list of Tool. The
 * helpers treat an absent or JSON-null field as not given and leave the output at its default.
 * They fail only when a field is present with the wrong type. TRY passes the first such error
 * straight up, so one bad field fails the whole result.
 */
#include "plugin/handshake.h"

#include <limits>

#include "base/text.h"

namespace plugin {
namespace {

// The field, or null when absent or JSON null.
const nlohmann::json* Get(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

base::Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = Get(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Failf("{} is not a string", key);
  out = v->get<std::string>();
  return {};
}

base::Status ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  const auto* v = Get(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return base::Failf("{} is not a boolean", key);
  out = v->get<bool>();
  return {};
}

base::Status RequireObject(const nlohmann::json* v, std::string_view what) {
  if (v != nullptr && !v->is_object()) return base::Failf("{} is not an object", what);
  return {};
}

base::Result<Tool> DecodeTool(const nlohmann::json& item) {
  Tool tool;
  // A null tool entry yields an empty Tool rather than an error.
  if (item.is_null()) return tool;
  TRY(RequireObject(&item, "tool"));
  TRY(ReadString(item, "name", tool.name));
  TRY(ReadString(item, "description", tool.description));
  // find is used instead of Get, so the schema is kept exactly as sent, JSON null included.
  if (auto it = item.find("inputSchema"); it != item.end()) tool.input_schema = *it;
  if (const auto* notes = Get(item, "annotations")) {
    TRY(RequireObject(notes, "annotations"));
    TRY(ReadBool(*notes, "readOnlyHint", tool.read_only));
    TRY(ReadBool(*notes, "visionHint", tool.vision));
  }
  return tool;
}

}  // namespace

base::Result<ServerInfo> DecodeInitialize(const nlohmann::json& result) {
  ServerInfo info;
  if (result.is_null()) return info;
  TRY(RequireObject(&result, "result"));
  std::string protocol;
  TRY(ReadString(result, "protocolVersion", protocol));  // read, not checked
  // hostApi must fit in int64: a signed integer, or an unsigned one up to INT64_MAX, passes. A
  // float, a string, or an unsigned value above INT64_MAX fails.
  if (const auto* api = Get(result, "hostApi")) {
    if (!api->is_number_integer() ||
        (api->is_number_unsigned() &&
         api->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      return base::Fail(base::Error("hostApi is not an integer"));
    }
    info.host_api = api->get<int64_t>();
  }
  if (const auto* server = Get(result, "serverInfo")) {
    TRY(RequireObject(server, "serverInfo"));
    TRY(ReadString(*server, "name", info.name));
    TRY(ReadString(*server, "version", info.version));
  }
  if (const auto* caps = Get(result, "capabilities")) {
    TRY(RequireObject(caps, "capabilities"));
    // Every capability value must be an object or null. Only the presence of the three known keys
    // is recorded, so a key whose value is null still sets its flag.
    for (const auto& [name, value] : caps->items()) {
      if (!value.is_null() && !value.is_object()) {
        return base::Failf("capability {} is neither an object nor null", base::Quote(name));
      }
    }
    info.polls = caps->contains("vorn/poll");
    info.replies = caps->contains("vorn/reply");
    info.checks = caps->contains("vorn/check");
  }
  return info;
}

base::Result<std::vector<Tool>> DecodeToolList(const nlohmann::json& result) {
  std::vector<Tool> tools;
  if (result.is_null()) return tools;
  TRY(RequireObject(&result, "result"));
  const auto* list = Get(result, "tools");
  // An absent or null tools field gives an empty list, not an error.
  if (list == nullptr) return tools;
  if (!list->is_array()) return base::Fail(base::Error("tools is not a list"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Each failing entry's error is wrapped with its index; for example, a bad third entry is
    // reported as "tool 2".
    tools.push_back(TRY_WRAP(DecodeTool((*list)[i]), fmt::format("tool {}", i)));
  }
  return tools;
}

}  // namespace plugin
