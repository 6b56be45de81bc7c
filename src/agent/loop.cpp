#include "agent/loop.h"

#include <fmt/format.h>

#include <array>

#include "agent/report.h"
#include "agent/signatures.h"
#include "base/log.h"
#include "config/load.h"
#include "identity/state.h"
#include "pluginhost/events.h"
#include "pluginhost/webhook_delivery.h"

namespace agent {

std::string statePath(const std::string& state_dir) {
  return state_dir + "/" + std::string(identity::kStateFile);
}

std::optional<std::filesystem::file_time_type> ModTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

Loop::Loop(Setup setup) : s_(std::move(setup)), state_mtime_(s_.state_mtime) {
  providers_sig_ = providersSig(s_.cfg);
  plugins_sig_ = pluginsSig(s_.cfg);
}

base::Status Loop::Run(const base::Context& ctx) {
  run_ctx_ = ctx;
  session_ = TRY(Session::Start(ctx, s_.session, s_.state));
  base::Status looped = Serve(ctx);
  base::Status session_end = session_->Stop();
  session_.reset();
  if (!session_end) return session_end;
  return looped;
}

base::Status Loop::Serve(const base::Context& ctx) {
  // The tickers start before the first duties, so a long first job delays
  // the next report only as long as it runs.
  enum Duty { kReport, kJobs, kConfig, kPlugins };
  const auto start = base::Clock::now();
  std::array<Ticker, 4> tickers = {Ticker(s_.times.report, start), Ticker(s_.times.jobs, start),
                                   Ticker(s_.times.config_check, start),
                                   Ticker(s_.times.plugins, start)};
  Report(ctx);
  if (s_.ready) s_.ready();
  StartWebhooks(ctx);
  PollJobs(ctx);
  for (;;) {
    // A save refused because state.json holds another pairing is that
    // pairing's to take up.
    if (!session_->refresher().SaveIfPending()) CheckPairing();
    std::size_t next = 0;
    for (std::size_t i = 1; i < tickers.size(); ++i) {
      if (tickers[i].Next() < tickers[next].Next()) next = i;
    }
    if (!tickers[next].Due(base::Clock::now()) && waker_.Wait(ctx, tickers[next].Next())) {
      TRY(ctx.Check());
      std::set<std::string> woken = waker_.Drain();
      PollPlugins(ctx, &woken);
      continue;
    }
    TRY(ctx.Check());
    const auto now = base::Clock::now();
    if (!tickers[next].Due(now)) continue;
    tickers[next].Take(now);
    switch (next) {
      case kReport:
        Report(ctx);
        break;
      case kJobs:
        PollJobs(ctx);
        break;
      case kConfig:
        CheckConfig(ctx);
        if (CheckPairing()) Report(ctx);
        break;
      case kPlugins:
        PollPlugins(ctx, nullptr);
        break;
    }
  }
}

bool Loop::CheckPairing() {
  auto mtime = ModTime(statePath(s_.cfg.state_dir));
  if (!mtime || mtime == state_mtime_) return false;
  state_mtime_ = mtime;
  auto state = identity::Load(s_.cfg.state_dir);
  if (!state || !session_->Replaced(*state)) return false;
  if (auto id = state->GetIdentity(); !id) {
    base::Log("state.json: {} — keeping the current pairing", id.error().message());
    return false;
  }
  session_->Stop();
  session_.reset();
  // Start fails only on a key that does not load, which was checked above.
  session_ = std::move(Session::Start(run_ctx_, s_.session, *state).value());
  base::Log("paired again — now serving as connector {} of {}", state->connector_id,
            state->org);
  return true;
}

void Loop::Report(const base::Context& ctx) {
  sendReport(ctx, s_.session.link, s_.cfg, s_.session.tokens.Access(), s_.version,
             {.manager = &s_.plugins, .surface = &s_.session.surface});
}

void Loop::PollJobs(const base::Context& ctx) {
  const JobEnv env{s_.session.link, s_.cfg, [this] { return s_.session.tokens.Access(); },
                   s_.version, &s_.plugins};
  pollJobs(ctx, env, s_.job_kinds, s_.times.job_deadline);
}

void Loop::CheckConfig(const base::Context& ctx) {
  auto mtime = ModTime(s_.config_path);
  if (!mtime || mtime == s_.mtime) return;
  s_.mtime = mtime;
  auto loaded = config::Load(s_.config_path);
  if (!loaded) {
    base::Log("config reload failed (keeping current): {}", loaded.error().message());
    return;
  }
  std::string providers = providersSig(*loaded);
  std::string plugins = pluginsSig(*loaded);
  if (providers == providers_sig_ && plugins == plugins_sig_) return;
  const bool providers_changed = providers != providers_sig_;
  // The run keeps the middleware and the state directory it started with.
  const std::string middleware_url = s_.cfg.middleware_url;
  const std::string state_dir = s_.cfg.state_dir;
  s_.cfg = std::move(*loaded);
  base::Log("config changed — applied live ({} providers, {} integrations)",
            s_.cfg.providers.size(), s_.cfg.plugins.size());
  std::string notice;
  if (s_.cfg.middleware_url != middleware_url) notice += " middleware_url";
  if (s_.cfg.state_dir != state_dir) notice += " state_dir";
  s_.cfg.middleware_url = middleware_url;
  s_.cfg.state_dir = state_dir;
  if (!notice.empty() && notice != restart_notice_) {
    base::Log("config: changed{} takes effect when the connector restarts", notice);
  }
  restart_notice_ = notice;
  providers_sig_ = std::move(providers);
  plugins_sig_ = std::move(plugins);
  if (providers_changed) Report(ctx);
  s_.plugins.Sync(s_.cfg, s_.mtime);
  StartWebhooks(ctx);
}

void Loop::SyncPlugins(const base::Context& ctx) {
  // The file first: an edit saved by the admin page and synced there must
  // not be undone by a sync with the configuration this loop read before.
  CheckConfig(ctx);
  s_.plugins.Sync(s_.cfg, s_.mtime);
}

void Loop::PollPlugins(const base::Context& ctx, const std::set<std::string>* only) {
  SyncPlugins(ctx);
  pluginhost::pollPluginEvents(ctx, s_.session.link, &s_.plugins, s_.cfg, s_.cfg.state_dir,
                               s_.session.tokens.Access(), s_.version, only);
}

void Loop::StartWebhooks(const base::Context& ctx) {
  // The old servers go first: the new ones may listen on the same address.
  webhooks_.reset();
  // Every adopted configuration starts the servers afresh, so the one they
  // hold is the one in force for as long as they run.
  auto cfg = std::make_shared<const config::Config>(s_.cfg);
  auto wake = [this, cfg](const std::string& id) {
    if (!pluginhost::pollable(&s_.plugins, *cfg, id)) return false;
    waker_.Wake(id);
    return true;
  };
  auto deliver = [this, cfg](const base::Context& call_ctx, const std::string& id,
                             const nlohmann::json& headers, const std::string& body) {
    return pluginhost::deliverCallback(call_ctx, s_.session.link, &s_.plugins, *cfg,
                                       s_.session.tokens.Access(), s_.version, id, headers, body);
  };
  webhooks_ = pluginhost::serveWebhooks(ctx, pluginhost::pluginWebhookRoutes(*cfg, &s_.plugins),
                                        std::move(wake), std::move(deliver));
}

}  // namespace agent
