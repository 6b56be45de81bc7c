// The run loop proper: one thread of work that takes, one at a time, the
// first due of its events (the context's end, the report, job poll,
// configuration-check and plugin tickers, the waker) and runs its duty.
// Ready tickers have no priority among each other: the one that came due
// first is taken; the waker is taken while no ticker is due, so a stream of
// webhook callbacks never holds the periodic duties back.
//
// The loop owns the webhook servers: started with the loop, started afresh
// whenever a reload adopts a new configuration, closed with the loop.
//
// Not safe for concurrent use: it is the run's own thread of work.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/jobs.h"
#include "agent/refresh.h"
#include "agent/run.h"
#include "agent/session.h"
#include "agent/ticker.h"
#include "agent/tokens.h"
#include "agent/waker.h"
#include "config/config.h"
#include "natslink/link.h"
#include "pluginhost/manager.h"
#include "pluginhost/surface.h"
#include "pluginhost/webhook_server.h"

namespace agent {

// The file's modification time, or nullopt when it cannot be read.
std::optional<std::filesystem::file_time_type> ModTime(const std::string& path);
// Where the state directory keeps the pairing.
std::string statePath(const std::string& state_dir);

class Loop {
 public:
  struct Setup {
    std::string config_path;
    std::string version;
    config::Config cfg;  // in force at start
    std::optional<std::filesystem::file_time_type> mtime;  // taken before cfg was loaded
    identity::State state;  // the pairing in force at start
    std::optional<std::filesystem::file_time_type> state_mtime;  // taken before state was loaded
    Session::Setup session;
    const JobKinds& job_kinds;
    pluginhost::PluginManager& plugins;
    RunTimes times;
    std::function<void()> ready;  // called after the first report, if given
  };
  explicit Loop(Setup setup);

  // Starts the session of the pairing in force, sends the first report,
  // polls jobs once, then loops until `ctx` ends; then ends the session.
  // Returns the session's end when that ended the run (revocation).
  base::Status Run(const base::Context& ctx);

 private:
  void Report(const base::Context& ctx);
  void PollJobs(const base::Context& ctx);
  void CheckConfig(const base::Context& ctx);
  // Takes up another pairing written to state.json since the last check;
  // whether it did.
  bool CheckPairing();
  base::Status Serve(const base::Context& ctx);
  void SyncPlugins(const base::Context& ctx);
  // Syncs, then polls plugin events: of every instance, or of those in `only`.
  void PollPlugins(const base::Context& ctx, const std::set<std::string>* only);
  // (Re)starts the webhook servers for the configuration in force.
  void StartWebhooks(const base::Context& ctx);

  Setup s_;
  base::Context run_ctx_;
  std::unique_ptr<Session> session_;
  std::optional<std::filesystem::file_time_type> state_mtime_;
  std::string providers_sig_;
  std::string plugins_sig_;
  // middleware_url and state_dir take effect only at the next start; a change
  // is said once.
  std::string restart_notice_;
  Waker waker_;
  // Last: closed first, while everything its callbacks use still stands.
  std::unique_ptr<pluginhost::WebhookServers> webhooks_;
};

}  // namespace agent
