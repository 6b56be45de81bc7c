// Instance: one configured plugin connection, kept running.
//
// Start launches the plugin (Process), opens its channel (Conn), shakes
// hands (`initialize`, then `tools/list`, within one call time limit) and
// hands the running channel to a supervisor task, which restarts the plugin
// with exponential back-off whenever its channel ends. The plugin's standard
// error is drained into a LogRing kept across restarts.
//
// Status: stopped -> starting -> running; a failed attempt or an ended
// channel -> backoff -> starting ...; an isolation refusal in Start ->
// no-isolation (final, no supervisor). Stop makes it stopped for good: no
// attempt or supervisor step racing it may change that.
//
// Lifetime: an Instance must be stopped or destroyed before the Starter's
// privilege facts change; the destructor stops it. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "plugin/channel.h"
#include "plugin/handshake.h"
#include "plugin/log_ring.h"
#include "plugin/process.h"

namespace plugin {

enum class Status { kStopped, kStarting, kRunning, kBackoff, kNoIsolation };

// "stopped", "starting", "running", "backoff", "no-isolation".
std::string_view StatusText(Status status);

struct InstanceConfig {
  std::string guid;  // sent to the plugin
  std::string slug;  // sent to the plugin and used in messages
  Spec spec;
  base::Duration start_backoff{};  // first restart delay; zero means 1 s
  base::Duration max_backoff{};    // largest restart delay; zero means 120 s
  base::Duration call_timeout{};   // limit of each call; zero means 30 s

  // Fills the durations that are zero.
  void Defaults();
};

// A snapshot of an instance's state.
struct State {
  Status status = Status::kStopped;
  int restarts = 0;           // restart attempts since Start; never reset
  base::Duration backoff{};   // delay of the latest scheduled restart
  std::string last_error;     // cleared on reaching running
  base::SysTime since;        // creation, or the latest time it reached running
  int tools = 0;
};

class Instance {
 public:
  Instance(Starter starter, Handler handler, InstanceConfig cfg);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  // Runs the first attempt and returns its error, if any. Except for the
  // isolation refusal, supervision goes on under `ctx` whatever the first
  // attempt did. When `ctx` ends, supervision ends and the child is killed.
  // Call it once, or again after Stop.
  base::Status Start(const base::Context& ctx);
  // Stops supervision and the plugin; returns when the child is reaped, also
  // to a caller whose Stop overlaps another one.
  void Stop();

  plugin::State State() const;
  std::vector<Tool> Tools() const;
  ServerInfo Info() const;
  std::vector<LogLine> Log() const;

  // `tools/call` with {"name", "arguments"}; the plugin's result as it sent it.
  base::Result<nlohmann::json> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments);
  // CallTool without waiting, as Conn::Start: false (and `done` untouched)
  // when the call must be made with CallTool.
  bool StartTool(const base::Context& ctx, const std::string& name, const nlohmann::json& arguments,
                 Conn::Done& done);
  // Any method; a null `params` is left out of the request.
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method,
                                    const nlohmann::json& params);

 private:
  // One started plugin: its process, channel and standard-error drain.
  struct Run {
    std::shared_ptr<Process> proc;
    std::shared_ptr<Conn> conn;
    std::jthread drain;
  };

  struct Introduction {
    ServerInfo info;
    std::vector<Tool> tools;
  };

  // The channel of the running plugin; null when none runs.
  std::shared_ptr<Conn> RunningConn() const;

  // One attempt, counted in attempts_ while it runs.
  base::Status Attempt(const base::Context& ctx);
  base::Status RunAttempt(const base::Context& ctx);
  // `initialize` and `tools/list`; on failure ends `run` first, so the error
  // can quote the plugin's last words.
  base::Result<Introduction> Handshake(const base::Context& ctx, Run& run);
  void Supervise(const base::Context& ctx);
  // Sets the status (and the error's text, when given) unless Stop came first.
  void SetState(Status status, const base::Error* error);
  // Stops the run's process and readers; logs a descendant that escaped.
  void End(Run& run) const;

  const InstanceConfig cfg_;
  const Starter starter_;
  const Handler handler_;
  LogRing logs_;

  mutable std::shared_mutex mu_;
  plugin::State state_;
  Run run_;
  std::vector<Tool> tools_;
  ServerInfo info_;
  bool stopped_ = false;
  int attempts_ = 0;  // attempts under way
  std::condition_variable_any attempts_done_;
  base::Canceler cancel_;
  std::jthread supervisor_;
  std::mutex stop_mu_;  // held for the whole of Stop
};

}  // namespace plugin
