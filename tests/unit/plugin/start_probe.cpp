// Starts the echo fixture the way the connector starts a plugin under a user
// of its own, from whatever user and capabilities this program was given,
// and prints one JSON object: the privilege decision ("can_switch_uid",
// "reason"), then either the start's "error" or what the plugin reports
// about itself ("plugin", the fixture's "env" tool).
//
//   plugin_start_probe <plugin uid>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "plugin/channel.h"
#include "plugin/privilege.h"
#include "plugin/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: plugin_start_probe <plugin uid>\n");
    return 2;
  }
  using nlohmann::json;
  const auto uid = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const plugin::Privilege priv = plugin::DetectPrivilege();
  json out = {{"can_switch_uid", priv.can_switch_uid}, {"reason", priv.reason}};

  plugin::Spec spec;
  spec.path = CONNECTOR_TEST_PYTHON;
  spec.args = {"-B", std::string(CONNECTOR_PLUGIN_FIXTURES) + "/echo.py"};
  spec.dir = "/";
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spec.uid = spec.gid = uid;
  const base::Context ctx = base::Context::Background();
  auto started = plugin::Starter{priv}.Start(ctx, spec);
  if (!started) {
    out["error"] = started.error().message();
  } else {
    std::shared_ptr<plugin::Process> proc = std::move(*started);
    auto conn =
        plugin::Conn::New(proc->stdout_fd(), proc->stdin_fd(), proc, nullptr, proc->exited());
    auto who = conn->Call(ctx, "tools/call", {{"name", "env"}, {"arguments", json::object()}});
    out[who ? "plugin" : "error"] = who ? *who : json(who.error().message());
    conn->Close();
    proc->Stop();
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
