// connector instance check|log <ref>: asks the admin server of a running
// `connector run --admin` over loopback HTTP, with the admin token from
// VORN_ADMIN_TOKEN.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/fatal.h"
#include "cmd/instance.h"
#include "cmd/instance_log.h"
#include "cmd/signals.h"
#include "provider/httpx.h"

namespace cmd::instance {
namespace {

constexpr const char* kTokenVariable = "VORN_ADMIN_TOKEN";

std::string adminToken() {
  const char* token = std::getenv(kTokenVariable);
  return token != nullptr ? token : "";
}

std::string mustID(const Invocation& in) {
  const config::Config cfg = mustLoadLenient(in.flags.config).cfg;
  return cfg.plugins[instanceByRef(cfg, in.ref)].id;
}

// One exchange with the admin server; any failure to get an answer means
// nobody is there to ask. No time limit: a check takes what the plugin takes,
// and Ctrl-C ends the wait.
provider::httpx::Response mustAsk(const Invocation& in, const std::string& method,
                                  const std::string& path,
                                  const std::optional<nlohmann::json>& body,
                                  const std::map<std::string, std::string>& headers) {
  const SignalContext signals;
  auto answer = provider::httpx::DoJSON(signals.context(), {.timeout = std::chrono::milliseconds(0)},
                                        method, "http://" + in.flags.addr + path, body, headers);
  if (!answer) fatal("connector is not running on {}: {}", in.flags.addr, answer.error().message());
  return std::move(*answer);
}

}  // namespace

void check(const Invocation& in) {
  const std::string token = adminToken();
  if (token.empty()) {
    fatal("live checks need the admin token: set {} to the one the connector printed",
          kTokenVariable);
  }
  const std::string id = mustID(in);
  const auto answer = mustAsk(in, "POST", "/api/instances/check", nlohmann::json{{"id", id}},
                              {{"X-Vorn-Local", "1"}, {"X-Vorn-Token", token}});
  std::cout << answer.body << "\n";
}

void log(const Invocation& in) {
  const std::string id = mustID(in);
  const auto answer =
      mustAsk(in, "GET", "/api/instances/log?id=" + id, std::nullopt, {{"X-Vorn-Token", adminToken()}});
  auto lines = decodeLog(answer.body);
  if (!lines) fatal("{}", lines.error().message());
  for (const LogLine& line : *lines) std::cout << fmt::format("{}  {}\n", line.clock, line.text);
}

}  // namespace cmd::instance
