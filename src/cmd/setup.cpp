#include <iostream>

#include "base/log.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/signals.h"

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
  if (config_path.empty()) {
    std::cerr << "setup requires --config\n";
    return 2;
  }
  SignalContext signals;
  base::LogLine(cli ? "setup: the terminal wizard is not in this build yet"
                    : "setup: the local web UI is not in this build yet");
  return 1;
}

}  // namespace cmd
