/*
 * Runs the setup command, which either asks its questions in the terminal through a wizard reading
 * standard input (--cli) or serves the web UI on a loopback address under a freshly made token.
 * Both paths run under one SignalContext, so an interrupt ends them. The command returns 1 when
 * the chosen path fails.
 */
#include <iostream>

#include "admin/server.h"
#include "admin/wizard.h"
#include "base/log.h"
#include "cmd/commands.h"
#include "cmd/fatal.h"
#include "cmd/flags.h"
#include "cmd/signals.h"
#include "cmd/terminal.h"
#include "cmd/version.h"
#include "identity/pair.h"

namespace cmd {

int cmdSetup(const Args& args) {
  FlagSet flags("setup");
  std::string config_path, addr;
  bool cli = false;
  flags.Text(config_path, "config", "", "path to the YAML config file (created/updated here)");
  flags.Text(addr, "addr", "127.0.0.1:8765", "loopback address for the web UI");
  flags.Bool(cli, "cli", false,
             "interactive terminal wizard instead of the web UI (for headless hosts)");
  if (auto outcome = flags.Parse(args, std::cerr); outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  // A missing --config counts as a usage error and returns 2 before any stop handling is
  // installed.
  if (config_path.empty()) {
    std::cerr << "setup requires --config\n";
    return 2;
  }
  SignalContext signals;
  if (cli) {
    // The wizard's input is bound to the same context as the wizard, so a stop request also ends a
    // read the wizard is blocked in.
    ContextInput input_buf(StdinFD(), signals.context());
    std::istream input(&input_buf);
    if (auto done = admin::RunWizard(signals.context(), config_path, std::string(kVersion),
                                     identity::Pair, input, std::cout, StdinFD());
        !done) {
      base::Log("setup: {}", done.error().message());
      return 1;
    }
    return 0;
  }
  // When no token can be made, fatal ends the process, so the server never starts without one.
  auto token = admin::newToken();
  if (!token) fatal("connector: {}", token.error().message());
  const admin::Server server({.cfg_path = config_path,
                              .version = std::string(kVersion),
                              .pair = identity::Pair,
                              .token = *token,
                              .plugins = nullptr,
                              .catalog = nullptr});
  // The launch URL carries the token: the operator needs it, and it is
  // written here only.
  const auto launched = [&] { base::Log("connector setup — open {} in your browser", server.URL(addr)); };
  if (auto served = server.Serve(signals.context(), addr, launched); !served) {
    base::Log("setup: {}", served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace cmd
