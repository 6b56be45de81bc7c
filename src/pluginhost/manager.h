// PluginManager keeps the plugin instances of the configuration running:
// for each enabled instance it resolves the installed version, checks it,
// completes and validates the settings, resolves the egress rules, picks an
// interpreter and a user id, prepares the instance directory, builds the
// outbound HTTP gate and starts the plugin with a fixed environment.
// Whatever fails on the way becomes a failed report, so every enabled
// instance shows either as running (in some state) or as failed with a reason.
//
// Safe for concurrent use: the run loop and the admin server both call Sync;
// syncs run one at a time, and lookups never wait for a sync.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "bundle/store.h"
#include "catalog/index.h"
#include "config/config.h"
#include "egress/http_gate.h"
#include "plugin/instance.h"
#include "plugin/process.h"
#include "pluginhost/instance_report.h"
#include "pluginhost/uids.h"

namespace pluginhost {

class PluginManager {
 public:
  // Instances are started and supervised under `base`; `priv` says whether
  // plugins can run under users of their own.
  PluginManager(const base::Context& base, std::string state_dir, const bundle::Store& store,
                plugin::Privilege priv);
  ~PluginManager();  // stops every instance
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Where reports find newer plugin versions: the current catalogue, or none.
  using CatalogueSupplier = std::function<std::optional<catalog::Index>()>;
  void WithCatalogue(CatalogueSupplier supplier);
  // The supplier's catalogue; none without a supplier.
  std::optional<catalog::Index> Catalogue() const;

  // Brings the running instances in line with cfg.plugins; every problem
  // ends up in a report. `read_at`, when given, is the modification time
  // the configuration file had when `cfg` was read: a sync with an older
  // reading than one already applied is skipped, so that a caller holding
  // an old reading (the run loop) never undoes what a newer one (an admin
  // save) has just applied.
  void Sync(const config::Config& cfg,
            std::optional<std::filesystem::file_time_type> read_at = std::nullopt);
  // One report per running or failed instance, by slug; `latest` names a
  // newer catalogue version where there is one.
  std::vector<InstanceReport> Reports() const;
  // The reports without `latest`, which reads the catalogue: for readers
  // that ask often.
  std::vector<InstanceReport> States() const;
  // The running instance with this slug, or null.
  std::shared_ptr<plugin::Instance> Instance(std::string_view slug) const;
  // The running instance of this configuration entry: its slug and its id
  // must both match, so that two entries sharing a slug never share a process.
  std::shared_ptr<plugin::Instance> InstanceOf(const config::PluginInstance& entry) const;
  // The plugin's own check of its connection ("vorn/check").
  base::Result<nlohmann::json> Check(const base::Context& ctx, const std::string& id) const;
  // The instance's recent standard-error lines; empty when it is not running.
  std::vector<plugin::LogLine> Log(const std::string& id) const;
  void StopAll();

  const plugin::Privilege& Privilege() const { return starter_.priv; }
  const bundle::Store& Store() const { return store_; }
  // The interpreter plugins would run on now (empty when none qualifies),
  // searched afresh on every call.
  std::string Runtime() const;
  bool RuntimeInstalled() const { return !Runtime().empty(); }
  // Where an operator deploys the private interpreter.
  std::string RuntimeDir() const;

 private:
  struct runningInstance {
    std::shared_ptr<plugin::Instance> inst;
    std::shared_ptr<egress::HTTPGate> gate;
    std::string fingerprint;
    InstanceReport report;
  };
  // An instance ready to start: what `start` built before Instance::Start.
  struct Prepared;

  void start(const config::PluginInstance& entry, const std::string& fingerprint);
  base::Result<Prepared> prepare(const config::PluginInstance& entry, InstanceReport& report);
  void fail(InstanceReport report, const base::Error& error);
  static void stop(runningInstance& r);

  const base::Context base_;
  const std::string state_dir_;
  const bundle::Store& store_;
  const plugin::Starter starter_;
  uidAllocator uids_;

  // Held for the whole of Sync, so that the admin server's sync and the run
  // loop's never start the same instance twice.
  std::mutex sync_mu_;
  mutable std::mutex mu_;  // guards running_, failed_ and catalogue_
  std::map<std::string, runningInstance> running_;
  std::map<std::string, InstanceReport> failed_;
  CatalogueSupplier catalogue_;
  std::optional<std::filesystem::file_time_type> applied_;  // guarded by sync_mu_
};

}  // namespace pluginhost
