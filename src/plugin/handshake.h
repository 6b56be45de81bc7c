// Reading what a plugin says about itself during the handshake: the result
// of `initialize` and of `tools/list`.
//
// Fields may be absent or null (they then keep their zero value); a field of
// another type than the protocol's makes the whole result undecodable.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plugin {

// The host API version this connector speaks; plugins asking for more are refused.
inline constexpr int64_t kHostAPI = 2;
inline constexpr std::string_view kProtocolVersion = "2026-01-01";

// What the plugin said about itself in its `initialize` result.
struct ServerInfo {
  std::string name;
  std::string version;
  int64_t host_api = 0;
  bool polls = false;    // capability "vorn/poll"
  bool replies = false;  // capability "vorn/reply"
  bool checks = false;   // capability "vorn/check"
};

struct Tool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // as the plugin sent it
  bool read_only = false;       // annotations.readOnlyHint
  bool vision = false;          // annotations.visionHint
};

base::Result<ServerInfo> DecodeInitialize(const nlohmann::json& result);
// The tools in the plugin's order.
base::Result<std::vector<Tool>> DecodeToolList(const nlohmann::json& result);

}  // namespace plugin
