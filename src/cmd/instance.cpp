// connector instance <sub-command> [ref] --config <path> ...: flags, the
// steps every sub-command shares, and the choice of sub-command.
#include "cmd/instance.h"

#include <iostream>

#include "admin/instance_edit.h"
#include "base/json.h"
#include "base/text.h"
#include "bundle/trusted_keys.h"
#include "cmd/commands.h"
#include "cmd/fatal.h"
#include "cmd/flags.h"
#include "config/save.h"

namespace cmd {
namespace instance {

// Every sub-command loads through here, so an empty --config path or an unreadable configuration
// ends the process before any work. CompleteInstances runs on the loaded copy before it is
// returned.
config::Snapshot mustLoadLenient(const std::string& path) {
  if (path.empty()) fatal("--config is required");
  auto snapshot = config::LoadLenientWithFingerprint(path);
  if (!snapshot) fatal("config: {}", snapshot.error().message());
  snapshot->cfg.CompleteInstances();
  return std::move(*snapshot);
}

std::size_t instanceByRef(const config::Config& cfg, const std::string& ref) {
  if (ref.empty()) fatal("which instance? give its id or slug (connector instance list)");
  // Scans in file order and returns the first instance whose id or slug equals ref; an empty ref
  // is refused before the scan.
  for (std::size_t i = 0; i < cfg.plugins.size(); ++i) {
    if (cfg.plugins[i].id == ref || cfg.plugins[i].slug == ref) return i;
  }
  // Reached only when no instance matched.
  fatal("нет подключения {}", base::Quote(ref));
}

void mustWrite(const std::string& path, const config::Config& cfg, const std::string& fingerprint) {
  // SaveIf is given the fingerprint taken at load; any error it returns ends the process with its
  // message.
  if (auto saved = config::SaveIf(path, cfg, fingerprint); !saved) {
    fatal("{}", saved.error().message());
  }
}

bundle::Store pluginStore(const config::Config& cfg) {
  return bundle::Store(cfg.state_dir + "/plugins", bundle::loadTrustedKeys());
}

std::string viewText(const config::PluginInstance& instance) {
  return base::DumpJSONIndented(admin::redact(instance));
}

}  // namespace instance

namespace {

constexpr const char* kUsage =
    "usage: connector instance list|show|set|secret|rm|enable|disable|check|log [ref] --config "
    "<path>";

// One flag set serves every sub-command, so each of them accepts all of these flags, even the ones
// it ignores.
void bindFlags(FlagSet& set, instance::Flags& f) {
  set.Text(f.config, "config", "", "path to connector.yaml");
  set.Text(f.alias, "alias", "", "human name for this connection");
  set.Text(f.dev_project, "dev-project", "", "project the work lands in");
  set.Text(f.plugin, "plugin", "", "plugin name");
  set.Text(f.version, "version", "", "plugin version to pin this instance to");
  set.Multi(f.set, "set", "setting, key=value (repeatable)");
  set.Text(f.secret, "secret", "", "credential name to read from stdin");
  set.Text(f.account, "account", "",
           "account the secret belongs to, for basic auth (email or login)");
  set.Bool(f.dry_run, "dry-run", false, "validate and show the difference without writing");
  set.Text(f.addr, "addr", "127.0.0.1:8765", "local admin address, for live checks");
}

}  // namespace

int cmdInstance(const Args& args) {
  if (args.empty()) fatal("{}", kUsage);
  const std::string& sub = args[0];
  instance::Invocation in;
  std::size_t first_flag = 1;
  // A second argument not starting with "-" is the ref: "show abc --config c.yaml" gives ref "abc"
  // and flags from index 2, while "list --config c.yaml" keeps ref empty and flags from index 1.
  if (args.size() > 1 && !args[1].starts_with("-")) {
    in.ref = args[1];
    first_flag = 2;
  }
  FlagSet flags("instance");
  bindFlags(flags, in.flags);
  const Args rest(args.begin() + static_cast<std::ptrdiff_t>(first_flag), args.end());
  // Flags are parsed before the sub-command name is checked, so -help and flag errors return their
  // exit status even for an unknown sub-command.
  if (auto outcome = flags.Parse(rest, std::cerr); outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  if (sub == "list") {
    instance::list(in);
  } else if (sub == "show") {
    instance::show(in);
  } else if (sub == "set") {
    instance::set(in);
  } else if (sub == "secret") {
    instance::secret(in);
  } else if (sub == "rm") {
    instance::remove(in);
  } else if (sub == "enable" || sub == "disable") {
    // enable and disable share one handler, told apart by the bool it gets.
    instance::enable(in, sub == "enable");
  } else if (sub == "check") {
    instance::check(in);
  } else if (sub == "log") {
    instance::log(in);
  } else {
    fatal("unknown instance command {}", base::Quote(sub));
  }
  // Sub-commands report failure through fatal, so reaching this return means success.
  return 0;
}

}  // namespace cmd
