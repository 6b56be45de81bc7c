#include "plugin/instance.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"

namespace plugin {

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kStopped:
      return "stopped";
    case Status::kStarting:
      return "starting";
    case Status::kRunning:
      return "running";
    case Status::kBackoff:
      return "backoff";
    case Status::kNoIsolation:
      return "no-isolation";
  }
  return "stopped";
}

void InstanceConfig::Defaults() {
  using std::chrono::seconds;
  if (start_backoff == base::Duration::zero()) start_backoff = seconds(1);
  if (max_backoff == base::Duration::zero()) max_backoff = seconds(120);
  if (call_timeout == base::Duration::zero()) call_timeout = seconds(30);
}

namespace {

// How long the pipes of an exited plugin may take to close before a process
// still holding them counts as escaped: its killed group needs a moment.
constexpr base::Duration kEscapeWait = std::chrono::milliseconds(200);

InstanceConfig WithDefaults(InstanceConfig cfg) {
  cfg.Defaults();
  return cfg;
}

nlohmann::json ToolCallParams(const std::string& name, const nlohmann::json& arguments) {
  // Built field by field: an initializer list makes a two-element array of
  // each field first.
  nlohmann::json params(nlohmann::json::value_t::object);
  params.emplace("name", name);
  params.emplace("arguments", arguments);
  return params;
}

}  // namespace

Instance::Instance(Starter starter, Handler handler, InstanceConfig cfg)
    : cfg_(WithDefaults(std::move(cfg))), starter_(std::move(starter)), handler_(std::move(handler)) {
  state_.since = std::chrono::system_clock::now();
}

Instance::~Instance() { Stop(); }

base::Status Instance::Start(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    stopped_ = false;
    cancel_ = std::move(cancel);
  }
  base::Status first = Attempt(run_ctx);
  if (!first && first.error().Is(kCannotIsolate)) {
    SetState(Status::kNoIsolation, &first.error());
    base::Canceler end;
    {
      std::unique_lock lock(mu_);
      end = std::move(cancel_);
    }
    return first;
  }
  if (!first) SetState(Status::kBackoff, &first.error());
  std::unique_lock lock(mu_);
  if (!stopped_) supervisor_ = std::jthread([this, run_ctx] { Supervise(run_ctx); });
  return first;
}

void Instance::Stop() {
  // One Stop at a time, so that a second caller, too, returns only once the
  // child is reaped.
  std::lock_guard one_at_a_time(stop_mu_);
  Run run;
  base::Canceler cancel;
  std::jthread supervisor;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    state_.status = Status::kStopped;
    run = std::exchange(run_, Run{});
    cancel = std::move(cancel_);
    supervisor = std::move(supervisor_);
  }
  cancel.Cancel();  // also kills a child an attempt is still starting
  End(run);
  if (supervisor.joinable()) supervisor.join();
  // An attempt that Start runs on its caller's thread ends its own run.
  std::unique_lock lock(mu_);
  attempts_done_.wait(lock, [this] { return attempts_ == 0; });
}

plugin::State Instance::State() const {
  std::shared_lock lock(mu_);
  plugin::State out = state_;
  out.tools = static_cast<int>(tools_.size());
  return out;
}

std::vector<Tool> Instance::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

ServerInfo Instance::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

std::vector<LogLine> Instance::Log() const { return logs_.Lines(); }

base::Result<nlohmann::json> Instance::CallTool(const base::Context& ctx, const std::string& name,
                                                const nlohmann::json& arguments) {
  return Call(ctx, "tools/call", ToolCallParams(name, arguments));
}

bool Instance::StartTool(const base::Context& ctx, const std::string& name,
                         const nlohmann::json& arguments, Conn::Done& done) {
  const std::shared_ptr<Conn> conn = RunningConn();
  if (!conn || conn->Closed()) return false;
  auto [call_ctx, end] = base::WithTimeout(ctx, cfg_.call_timeout);
  return conn->Start(call_ctx, std::move(end), "tools/call", ToolCallParams(name, arguments), done);
}

std::shared_ptr<Conn> Instance::RunningConn() const {
  std::shared_lock lock(mu_);
  return run_.conn;
}

base::Result<nlohmann::json> Instance::Call(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params) {
  const std::shared_ptr<Conn> conn = RunningConn();
  if (!conn || conn->Closed()) return base::Failf("instance {} is not running", cfg_.slug);
  auto [call_ctx, cancel] = base::WithTimeout(ctx, cfg_.call_timeout);
  return params.is_null() ? conn->Call(call_ctx, method) : conn->Call(call_ctx, method, params);
}

base::Status Instance::Attempt(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    ++attempts_;
  }
  base::Status result = RunAttempt(ctx);
  std::unique_lock lock(mu_);
  --attempts_;
  attempts_done_.notify_all();
  return result;
}

base::Status Instance::RunAttempt(const base::Context& ctx) {
  SetState(Status::kStarting, nullptr);
  Run run;
  run.proc = TRY(starter_.Start(ctx, cfg_.spec));
  // Both readers stop shortly after the child's exit, whoever else may hold
  // the other ends of its pipes.
  run.drain = std::jthread(
      [this, fd = run.proc->stderr_fd(), gone = run.proc->exited()] { logs_.Drain(fd, gone); });
  run.conn = Conn::New(run.proc->stdout_fd(), run.proc->stdin_fd(), run.proc, handler_,
                       run.proc->exited());
  Introduction intro = TRY(Handshake(ctx, run));
  Run previous;
  bool installed = false;
  {
    std::unique_lock lock(mu_);
    if (!stopped_ && !ctx.Done()) {
      previous = std::exchange(run_, std::move(run));
      installed = true;
      tools_ = std::move(intro.tools);
      info_ = std::move(intro.info);
      state_.status = Status::kRunning;
      state_.last_error.clear();
      state_.since = std::chrono::system_clock::now();
    }
  }
  End(previous);  // none: the supervisor ends each run before the next attempt
  if (installed) return {};
  // Stopped while shaking hands: this run is ours alone to end.
  End(run);
  return base::Fail(ctx.Err().value_or(base::Error(base::kCanceled)));
}

base::Result<Instance::Introduction> Instance::Handshake(const base::Context& ctx, Run& run) {
  auto [hello_ctx, cancel] = base::WithTimeout(ctx, cfg_.call_timeout);
  const nlohmann::json params = {
      {"protocolVersion", kProtocolVersion},
      {"clientInfo", {{"name", "vorn-connector"}}},
      {"instance", {{"guid", cfg_.guid}, {"slug", cfg_.slug}}},
  };
  Introduction intro;
  auto answer = run.conn->Call(hello_ctx, "initialize", params);
  auto info = answer ? DecodeInitialize(*answer) : base::Fail(answer.error());
  if (!info) {
    End(run);
    const std::string said = logs_.Last();
    if (said.empty()) return base::Fail(info.error().Wrap("initialize"));
    return base::Fail(info.error().WrapAs(
        fmt::format("initialize: {} (plugin said: {})", info.error().message(), said)));
  }
  if (info->host_api > kHostAPI) {
    End(run);
    return base::Failf("plugin needs host API {}, this connector speaks {} — update the connector",
                       info->host_api, kHostAPI);
  }
  intro.info = std::move(*info);
  auto listed = run.conn->Call(hello_ctx, "tools/list", nlohmann::json::object());
  auto tools = listed ? DecodeToolList(*listed) : base::Fail(listed.error());
  if (!tools) {
    End(run);
    return base::Fail(tools.error().Wrap("tools/list"));
  }
  intro.tools = std::move(*tools);
  return intro;
}

void Instance::Supervise(const base::Context& ctx) {
  base::Duration delay = cfg_.start_backoff;
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::shared_lock lock(mu_);
      if (stopped_ || ctx.Done()) return;
      conn = run_.conn;
    }
    if (conn) {
      // Whether the channel ended just now or before we looked, the run is
      // over: its process is stopped and reaped before the next attempt.
      if (!conn->WaitClosed(ctx)) return;
      Run ended;
      {
        std::unique_lock lock(mu_);
        if (run_.conn == conn) ended = std::exchange(run_, Run{});
      }
      const std::optional<base::Error> cause = conn->Err();
      SetState(Status::kBackoff, cause ? &*cause : nullptr);
      End(ended);
    }
    {
      std::unique_lock lock(mu_);
      if (stopped_) return;
      ++state_.restarts;
      state_.backoff = delay;
    }
    if (!ctx.Sleep(delay)) return;
    if (base::Status attempt = Attempt(ctx); attempt) {
      delay = cfg_.start_backoff;
    } else {
      if (ctx.Done()) return;
      SetState(Status::kBackoff, &attempt.error());
      delay = std::min(delay * 2, cfg_.max_backoff);
    }
  }
}

void Instance::SetState(Status status, const base::Error* error) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  state_.status = status;
  if (error != nullptr) state_.last_error = error->message();
}

void Instance::End(Run& run) const {
  if (run.conn) run.conn->Close();
  if (run.proc) run.proc->Stop();
  if (run.drain.joinable()) run.drain.join();
  // A plugin under its own user takes everything it started with it (Process);
  // without one, a process that left its group escapes the kill.
  if (run.proc && cfg_.spec.uid == 0 && run.proc->OutputHeldOpen(kEscapeWait)) {
    base::Log(
        "plugin {}: a process it started left its process group and still holds its "
        "output; it keeps running, since this plugin has no user of its own to end it with",
        cfg_.slug);
  }
  run.conn.reset();
  run.proc.reset();
}

}  // namespace plugin
