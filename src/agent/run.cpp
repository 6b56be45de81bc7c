#include "agent/run.h"

#include <memory>

#include "agent/loop.h"
#include "agent/signatures.h"
#include "base/log.h"
#include "base/text.h"
#include "bundle/state_dir.h"
#include "bundle/store.h"
#include "bundle/trusted_keys.h"
#include "catalog/client.h"
#include "config/load.h"
#include "identity/state.h"
#include "metrics/registry.h"
#include "natslink/link.h"
#include "plugin/process.h"
#include "pluginhost/instance_metrics.h"
#include "pluginhost/manager.h"
#include "pluginhost/surface.h"

namespace agent {
namespace {

constexpr auto kLinkTimeout = std::chrono::seconds(30);

// The catalogue last read by a catalogue command or the admin page, as the
// cache under the state directory keeps it; none when it cannot be read.
pluginhost::PluginManager::CatalogueSupplier CachedCatalogue(const std::string& state_dir) {
  const catalog::Client cache("", bundle::loadTrustedKeys(), state_dir + "/catalog");
  return [cache]() -> std::optional<catalog::Index> {
    auto index = cache.Cached();
    return index ? std::optional(std::move(*index)) : std::nullopt;
  };
}

// Takes the manager back from the admin server on every way out, before
// the manager ends.
struct SlotRetirer {
  ManagerSlot* slot;
  ~SlotRetirer() {
    if (slot != nullptr) slot->Retire();
  }
};

// Drains the guest link on every way out.
struct LinkCloser {
  natslink::Link& link;
  ~LinkCloser() { link.Close(); }
};

// One condition of the run's readiness, set as it changes (by Set, or by
// the function Follow returns) and unmet again at the end of the scope.
class ReadyWhile {
 public:
  ReadyWhile(metrics::Readiness* readiness, metrics::Readiness::Condition condition)
      : readiness_(readiness), condition_(condition) {}
  ~ReadyWhile() { Set(false); }
  ReadyWhile(const ReadyWhile&) = delete;
  ReadyWhile& operator=(const ReadyWhile&) = delete;

  void Set(bool met) const {
    if (readiness_ != nullptr) readiness_->Set(condition_, met);
  }
  natslink::StateFunc Follow() const {
    return [this](bool up) { Set(up); };
  }

 private:
  metrics::Readiness* const readiness_;
  const metrics::Readiness::Condition condition_;
};

}  // namespace

base::Status Run(const base::Context& ctx, const std::string& config_path,
                 const std::string& version, const JobKinds& job_kinds, const RunTimes& times,
                 ManagerSlot* slot, std::function<void()> ready, metrics::Readiness* readiness) {
  // Taken before the load, so that a write during start-up is seen by the
  // first configuration check.
  const auto mtime = ModTime(config_path);
  config::Config cfg = TRY_WRAP(config::Load(config_path), "load config");
  base::Log("connector {} starting; middleware={}", version, cfg.middleware_url);
  const auto state_mtime = ModTime(statePath(cfg.state_dir));
  const identity::State state = TRY_WRAP(identity::Load(cfg.state_dir), "load state (pair first?)");
  TRY(state.GetIdentity());
  const ReadyWhile identity_loaded(readiness, metrics::Readiness::kIdentity);
  identity_loaded.Set(true);
  TRY_WRAP(bundle::PrepareStateDir(cfg.state_dir), "prepare state dir");
  // Everything the run starts ends with this context, also when the run ends
  // by itself (revocation).
  auto [run_ctx, end_run] = base::WithCancel(ctx);
  const bundle::Store store(cfg.state_dir + "/plugins", bundle::loadTrustedKeys());
  // Destroyed last of what follows: every plugin instance is stopped after
  // the responder and the link are gone.
  pluginhost::PluginManager plugins(run_ctx, cfg.state_dir, store, plugin::DetectPrivilege());
  plugins.WithCatalogue(CachedCatalogue(cfg.state_dir));
  const metrics::Collection instance_metrics = metrics::Process().Collect(
      [&plugins] { return pluginhost::InstanceFamilies(plugins.States()); });
  SlotRetirer retire{slot};
  if (slot != nullptr) slot->Publish(&plugins);
  plugins.Sync(cfg, mtime);
  if (!plugins.Privilege().can_switch_uid && !cfg.plugins.empty()) {
    base::Log("plugins will NOT run: {}", plugins.Privilege().reason);
  }

  const ReadyWhile link_up(readiness, metrics::Readiness::kLink);
  auto link = TRY(natslink::ConnectGuest(cfg.middleware_url, kLinkTimeout, link_up.Follow()));
  LinkCloser close_link{*link};
  for (const std::string& notice : ignoredSectionNotices(cfg.UnknownSections())) {
    base::Log("{}", notice);
  }
  Tokens tokens(state.access, state.refresh);
  pluginhost::MCPSurface surface(plugins);
  const std::string middleware_url = cfg.middleware_url;
  const std::string state_dir = cfg.state_dir;
  const ReadyWhile responder_serving(readiness, metrics::Readiness::kResponder);
  Loop loop({.config_path = config_path,
             .version = version,
             .cfg = std::move(cfg),
             .mtime = mtime,
             .state = state,
             .state_mtime = state_mtime,
             .session = {.link = *link,
                         .middleware_url = middleware_url,
                         .state_dir = state_dir,
                         .version = version,
                         .refresh = times.refresh,
                         .tokens = tokens,
                         .surface = surface,
                         .responder_state = responder_serving.Follow(),
                         .end_run = [end_run = &end_run] { (*end_run)(); }},
             .job_kinds = job_kinds,
             .plugins = plugins,
             .times = times,
             .ready = std::move(ready)});
  // Ends the connector connection and the refresh task before the link.
  return loop.Run(run_ctx);
}

}  // namespace agent
