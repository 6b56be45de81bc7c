/*
 * Runs the admin web server for the run command, lending it the run's plugin manager when one is
 * published, and logs the page's launch URL in a form that depends on whether standard error is a
 * terminal.
 */
#include "cmd/admin_task.h"

#include <cstdlib>

#include "base/log.h"
#include "cmd/catalog_client.h"
#include "cmd/terminal.h"
#include "cmd/version.h"
#include "identity/pair.h"

namespace cmd {

void logLaunch(std::string_view format, const admin::Server& server, const std::string& address) {
  if (StderrIsTerminal()) {
    base::Log(fmt::runtime(format), server.URL(address));
    return;
  }
  const char* fixed = std::getenv("VORN_ADMIN_TOKEN");
  const bool chosen = fixed != nullptr && *fixed != '\0';
  // Off a terminal the URL names the variable instead of the token, and it is logged this way
  // whether or not the variable is set.
  base::Log(fmt::runtime(format), "http://" + address + "/?t=$VORN_ADMIN_TOKEN");
  if (!chosen) {
    base::Log("the admin token is shown only on a terminal: set VORN_ADMIN_TOKEN to choose it");
  }
}

void serveAdmin(const base::Context& ctx, const std::string& config_path,
                const std::string& address, agent::ManagerSlot& slot) {
  auto token = admin::newToken();
  if (!token) {
    base::Log("admin server: {}", token.error().message());
    return;
  }
  admin::Server::Options options{.cfg_path = config_path,
                                 .version = std::string(kVersion),
                                 .pair = identity::Pair,
                                 .token = std::move(*token)};
  // The arguments 50 and 100 ms make the 5 s wait the header names; without a manager the
  // catalogue is left unset too.
  options.plugins = slot.Take(ctx, 50, std::chrono::milliseconds(100));
  const bool holds_manager = options.plugins != nullptr;
  if (holds_manager) {
    options.catalog = std::make_shared<const catalog::Client>(catalogClient(config_path));
  }
  {
    const admin::Server server(std::move(options));
    const auto launched = [&] { logLaunch("local web UI — open {}", server, address); };
    if (auto served = server.Serve(ctx, address, launched); !served) {
      base::Log("admin server: {}", served.error().message());
    }
  }
  // The inner scope destroys the server first, so the manager is released only after nothing here
  // uses it.
  if (holds_manager) slot.Release();
}

}  // namespace cmd
