/*
 * Pairs this connector using a one-time code and a label, which is --label or else the host name,
 * then prints how to start it.
 */
#include <iostream>

#include "base/host_name.h"
#include "base/log.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/version.h"
#include "config/load.h"
#include "identity/pair.h"

namespace cmd {

int cmdPair(const Args& args) {
  FlagSet flags("pair");
  std::string config_path, code, label;
  flags.Text(config_path, "config", "", "path to the YAML config file");
  flags.Text(code, "code", "", "one-time pairing code from the Vorn app");
  flags.Text(label, "label", "", "human label for this connector (default: hostname)");
  if (auto outcome = flags.Parse(args, std::cerr); outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  // Missing required flags give status 2, like a flag parse error; config and pairing failures
  // below give 1.
  if (config_path.empty() || code.empty()) {
    std::cerr << "pair requires --config and --code\n";
    return 2;
  }
  // Uses the strict config::Load, not the lenient loader that install and instance use.
  auto cfg = config::Load(config_path);
  if (!cfg) {
    base::Log("config: {}", cfg.error().message());
    return 1;
  }
  const std::string name = label.empty() ? base::HostName() : label;
  // The build's kVersion is passed along with the code and name.
  if (auto paired = identity::Pair(*cfg, code, name, std::string(kVersion)); !paired) {
    base::Log("pair: {}", paired.error().message());
    return 1;
  }
  std::cout << "paired — you can now run: connector run --config " << config_path << "\n";
  return 0;
}

}  // namespace cmd
