// PluginEvent: one request addressed to the service that a plugin found in
// the system it watches (polled with "vorn/poll" or returned from a
// "vorn/webhook" callback), and the connector_event request that forwards it.
//
// Plain values: copy freely.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace pluginhost {

struct PluginEvent {
  std::string id{};
  std::string at{};  // RFC 3339, as the plugin wrote it
  std::string kind{};
  std::string title{};
  std::string body{};  // the instruction
  std::string author{};
  std::string url{};
  std::string action{};  // "ask", "research" or "task"
  nlohmann::json extra = nlohmann::json::object();

  // extra[key] when it is a string; otherwise empty.
  std::string extraString(std::string_view key) const;
  std::string issue() const { return extraString("issue"); }
  // "issue" when absent or empty.
  std::string context() const;
  std::string repo() const { return extraString("repo"); }
  std::string ref() const { return extraString("ref"); }
  std::string trigger() const { return extraString("trigger"); }

  // The first problem that keeps the event from being forwarded.
  base::Status validate() const;
};

// The events of a "vorn/poll" or "vorn/webhook" result: {"events": [...]}.
// A null result, or absent or null events, is none; a field of another type
// than the event's makes the whole result undecodable.
base::Result<std::vector<PluginEvent>> decodeEvents(const nlohmann::json& result);

// The connector_event request for `event` of `instance`: 18 string keys.
nlohmann::json buildPluginEventPayload(const std::string& token, const std::string& version,
                                       const config::PluginInstance& instance,
                                       const PluginEvent& event);

}  // namespace pluginhost
