// What the connector says about one configured plugin instance: in the state
// reports to the middleware, in mcp/list and on the admin page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pluginhost {

struct InstanceReport {
  std::string id{};
  std::string slug{};
  std::string alias{};
  std::string plugin{};
  std::string version{};
  std::string dev_project{};
  std::string status{};  // an instance status, or "failed" when it could not be started
  std::string last_error{};
  int restarts = 0;
  std::vector<std::string> egress{};
  std::vector<std::string> tools{};
  std::vector<std::string> read_only{};
  std::vector<std::string> vision{};
  std::string withdrawn{};
  std::string latest{};
};

// The report's JSON object; empty optional fields are left out.
nlohmann::json ToJSON(const InstanceReport& report);

}  // namespace pluginhost
