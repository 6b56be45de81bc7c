#include "agent/run.h"

#include <memory>
#include <thread>

#include "agent/claims.h"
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
#include "natslink/link.h"
#include "natslink/responder.h"
#include "plugin/process.h"
#include "pluginhost/manager.h"
#include "pluginhost/surface.h"

namespace agent {
namespace {

constexpr auto kLinkTimeout = std::chrono::seconds(30);

// The connection on which the middleware calls the connector's tools, served
// in a task of its own; closing it ends the task.
class ResponderTask {
 public:
  ResponderTask(std::unique_ptr<natslink::Responder> responder, const base::Context& ctx,
                pluginhost::MCPSurface& surface)
      : responder_(std::move(responder)) {
    serve_ = std::jthread([this, ctx, &surface] {
      auto handle = [&surface](const base::Context& call_ctx, const std::string& method,
                               const nlohmann::json& params) {
        return surface.Handle(call_ctx, method, params);
      };
      if (auto served = responder_->Serve(ctx, handle); !served) {
        base::Log("connector responder stopped: {}", served.error().message());
      }
    });
  }
  ~ResponderTask() {
    responder_->Close();
    // Serve returns when the run's context ends, which the caller has ended.
    serve_.join();
  }

 private:
  std::unique_ptr<natslink::Responder> responder_;
  std::jthread serve_;
};

// Connects as the connector named by the access token's `cid` claim; without
// one the run goes on without answering the middleware's calls.
std::unique_ptr<ResponderTask> StartResponder(const base::Context& ctx, const std::string& url,
                                              Tokens& tokens, pluginhost::MCPSurface& surface) {
  auto claims = decodeClaims(tokens.Access());
  if (!claims) return nullptr;
  const std::string cid = TextClaim(*claims, "cid");
  if (cid.empty()) return nullptr;
  auto responder = natslink::Connect(url, cid, [&tokens] { return tokens.Access(); });
  if (!responder) {
    base::Log("connector responder: {} (tool calls from runs will not arrive)",
              responder.error().message());
    return nullptr;
  }
  auto task = std::make_unique<ResponderTask>(std::move(*responder), ctx, surface);
  base::Log("answering tool calls on events.connector.{}.>", cid);
  return task;
}

// The catalogue last read by a catalogue command or the admin page, as the
// cache under the state directory keeps it; none when it cannot be read.
pluginhost::PluginManager::CatalogueSupplier CachedCatalogue(const std::string& state_dir) {
  const catalog::Client cache("", bundle::loadTrustedKeys(), state_dir + "/catalog");
  return [cache]() -> std::optional<catalog::Index> {
    auto index = cache.Cached();
    return index ? std::optional(std::move(*index)) : std::nullopt;
  };
}

// Drains the guest link on every way out.
struct LinkCloser {
  natslink::Link& link;
  ~LinkCloser() { link.Close(); }
};

}  // namespace

base::Status Run(const base::Context& ctx, const std::string& config_path,
                 const std::string& version, const JobKinds& job_kinds, const RunTimes& times) {
  // Taken before the load, so that a write during start-up is seen by the
  // first configuration check.
  const auto mtime = ModTime(config_path);
  config::Config cfg = TRY_WRAP(config::Load(config_path), "load config");
  base::Log("connector {} starting; middleware={}", version, cfg.middleware_url);
  const identity::State state = TRY_WRAP(identity::Load(cfg.state_dir), "load state (pair first?)");
  const identity::Identity id = TRY(state.GetIdentity());
  TRY_WRAP(bundle::PrepareStateDir(cfg.state_dir), "prepare state dir");
  // Everything the run starts ends with this context, also when the run ends
  // by itself (revocation).
  auto [run_ctx, end_run] = base::WithCancel(ctx);
  const bundle::Store store(cfg.state_dir + "/plugins", bundle::loadTrustedKeys());
  // Destroyed last of what follows: every plugin instance is stopped after
  // the responder and the link are gone.
  pluginhost::PluginManager plugins(run_ctx, cfg.state_dir, store, plugin::DetectPrivilege());
  plugins.WithCatalogue(CachedCatalogue(cfg.state_dir));
  plugins.Sync(cfg);
  if (!plugins.Privilege().can_switch_uid && !cfg.plugins.empty()) {
    base::Log("plugins will NOT run: {}", plugins.Privilege().reason);
  }

  auto link = TRY(natslink::ConnectGuest(cfg.middleware_url, kLinkTimeout));
  LinkCloser close_link{*link};
  Tokens tokens(state.access, state.refresh);
  pluginhost::MCPSurface surface(plugins);
  auto responder = StartResponder(run_ctx, cfg.middleware_url, tokens, surface);
  for (const std::string& notice : ignoredSectionNotices(cfg.UnknownSections())) {
    base::Log("{}", notice);
  }

  Refresher refresher(*link, id, tokens, cfg.state_dir, state, version, times.refresh);
  base::Status refresh_end;
  std::jthread refresh_task([&, run_ctx = run_ctx] {
    refresh_end = refresher.Run(run_ctx);
    if (!refresh_end) end_run();
  });

  Loop loop({.config_path = config_path,
             .version = version,
             .cfg = std::move(cfg),
             .mtime = mtime,
             .link = *link,
             .tokens = tokens,
             .refresher = refresher,
             .job_kinds = job_kinds,
             .plugins = plugins,
             .surface = surface,
             .times = times});
  base::Status looped = loop.Run(run_ctx);
  // Shutdown: the refresh task, the connector connection, then the link.
  end_run();
  refresh_task.join();
  responder.reset();
  if (!refresh_end) return refresh_end;
  return looped;
}

}  // namespace agent
