// connector install <plugin>[@version] --config <path>: downloads a version
// from the catalogue, verifies it and installs it into the plugin store.
#include <fmt/format.h>

#include <iostream>
#include <optional>

#include "bundle/state_dir.h"
#include "bundle/store.h"
#include "bundle/trusted_keys.h"
#include "cmd/catalog_client.h"
#include "cmd/commands.h"
#include "cmd/fatal.h"
#include "cmd/flags.h"
#include "cmd/progress.h"
#include "cmd/signals.h"
#include "cmd/terminal.h"
#include "config/load.h"
#include "plugin/handshake.h"

namespace cmd {
namespace {

// The version to install: the one asked for, or the best compatible one.
std::string ChooseVersion(const catalog::Index& index, const std::string& name,
                          std::optional<std::string> asked) {
  // An asked version is returned unchecked; the catalogue lookup after ChooseVersion then reports
  // one it lacks.
  if (asked) return *asked;
  const auto entry = std::ranges::find(index.plugins, name, &catalog::Entry::name);
  if (entry == index.plugins.end()) return "";  // not in the catalogue: Find says so
  // This is reached only when no version was asked: it takes the latest one whose host API fits
  // plugin::kHostAPI, or ends the process through fatal when none does.
  const catalog::Version* v = entry->LatestCompatible(plugin::kHostAPI);
  if (v == nullptr) fatal("нет версии {}, совместимой с этой сборкой коннектора", name);
  return v->version;
}

}  // namespace

int cmdInstall(const Args& args) {
  if (args.empty() || args[0].starts_with("-")) {
    fatal("usage: connector install <plugin>[@version] --config <path>");
  }
  const std::size_t at = args[0].find('@');
  const std::string name = args[0].substr(0, at);
  const std::optional<std::string> asked =
      at == std::string::npos ? std::nullopt : std::optional(args[0].substr(at + 1));
  FlagSet flags("install");
  std::string config_path;
  flags.Text(config_path, "config", "", "path to connector.yaml");
  // The plugin argument is skipped, so flags are parsed from args[1] on.
  if (auto outcome = flags.Parse(Args(args.begin() + 1, args.end()), std::cerr);
      outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  if (config_path.empty()) fatal("--config is required");
  auto cfg = config::LoadLenient(config_path);
  if (!cfg) fatal("config: {}", cfg.error().message());
  cfg->CompleteInstances();
  if (cfg->state_dir.empty()) fatal("config: no state_dir is set, so there is no plugin store");

  // Ctrl-C ends the download; nothing half-installed is left.
  const SignalContext signals;
  const catalog::Client client = catalogClient(config_path);
  // The same signal context covers both the catalogue fetch and the download, so Ctrl-C ends
  // either.
  auto index = client.Fetch(signals.context());
  if (!index) fatal("catalogue: {}", index.error().message());
  const std::string version = ChooseVersion(*index, name, asked);
  const auto found = index->Find(name, version);
  if (!found) fatal("в каталоге нет {} {}", name, version);

  if (auto prepared = bundle::PrepareStateDir(cfg->state_dir); !prepared) {
    fatal("install: {}", prepared.error().message());
  }
  const bundle::Store store(cfg->state_dir + "/plugins", bundle::loadTrustedKeys());
  std::optional<ProgressLine> progress;
  // The line is only drawn when stderr is a terminal, so redirected output gets no carriage-return
  // rewrites.
  if (StderrIsTerminal()) progress.emplace(std::cerr);
  auto downloaded = client.Download(signals.context(), name, *found->version, store.Root(),
                                    [&](std::int64_t received, std::int64_t size) {
                                      if (progress) progress->Update(received, size);
                                    });
  // Destroying the line here ends it with a newline before any error or result is printed.
  progress.reset();
  if (!downloaded) fatal("download: {}", downloaded.error().message());
  auto bytes = downloaded->bundle->Map();
  if (!bytes) fatal("download: {}", bytes.error().message());
  // The bundle bytes and signature go to the store together with the name and version that were
  // chosen.
  auto installed = store.Install(*bytes, downloaded->signature, bundle::Wanted{name, version});
  if (!installed) fatal("install: {}", installed.error().message());
  // Record runs only after Install succeeded; either failure ends the process through fatal.
  if (auto recorded = store.Record(*installed); !recorded) {
    fatal("record: {}", recorded.error().message());
  }
  // The digest is cut to its first 12 characters for display.
  std::cout << fmt::format("установлен {} {} ({})\n", installed->manifest.name,
                           installed->manifest.version, installed->digest.substr(0, 12));
  return 0;
}

}  // namespace cmd
