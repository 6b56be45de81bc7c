/*
 * Answers "mcp/list" and "mcp/call" for the middleware. A call goes through admit (decoding, a
 * running instance for the slug, that slug's per-minute rateGate, and the read-only check), then
 * to the plugin, either synchronously through Handle and call or asynchronously through Start.
 * answered then counts the outcome and duration in the process metrics and appends a CallRecord to
 * a bounded deque that TakeCalls drains. mu_ guards the gate map and the records, while each
 * rateGate locks its own counter.
 */
#include "pluginhost/surface.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "egress/http_gate.h"
#include "metrics/registry.h"

namespace pluginhost {
namespace {

// The arguments stay where they are in the call's parameters.
struct CallRequest {
  std::string slug, tool, call_id;
  // Points either into the caller's params or at the shared empty object, so it can always be
  // dereferenced but must not be used after params is gone.
  const nlohmann::json* arguments = &kNoArguments;
  bool read_only_only = false;

  static inline const nlohmann::json kNoArguments = nlohmann::json::object();
};

// A key that is absent or null keeps its zero value; one of another type is
// an error.
base::Status Field(const nlohmann::json& params, const char* key, std::string& out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  // Example: {"slug": 3} fails with "slug must be a text, not number".
  if (!it->is_string()) return base::Failf("{} must be a text, not {}", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

base::Status Field(const nlohmann::json& params, const char* key, bool& out) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (!it->is_boolean())
    return base::Failf("{} must be true or false, not {}", key, it->type_name());
  out = it->get<bool>();
  return {};
}

base::Result<CallRequest> DecodeCall(const nlohmann::json& params) {
  if (!params.is_object()) return base::Failf("the call is {}, not an object", params.type_name());
  CallRequest req;
  TRY(Field(params, "slug", req.slug));
  TRY(Field(params, "tool", req.tool));
  TRY(Field(params, "call_id", req.call_id));
  // Absent or null leaves this false, so any tool is allowed.
  TRY(Field(params, "read_only_only", req.read_only_only));
  // Absent arguments reach the plugin as an empty object; any value, null
  // included, as it came.
  if (auto it = params.find("arguments"); it != params.end()) req.arguments = &*it;
  return req;
}

bool IsReadOnlyTool(const plugin::Instance& inst, const std::string& name) {
  // A tool name missing from the list counts as not read-only, so unknown tools are refused at
  // read-only stages instead of being passed on.
  const std::vector<plugin::Tool> tools = inst.Tools();
  return std::ranges::any_of(tools,
                             [&](const plugin::Tool& t) { return t.name == name && t.read_only; });
}

metrics::Family<metrics::Counter, 2>& ToolCalls() {
  // The function-local static registers the family once, on first use.
  static auto& family = metrics::Process().Counters<2>(
      "connector_tool_calls_total",
      "Tool calls from the middleware, by connection slug and outcome: ok, error (the plugin's), "
      "rate_limited, refused (a write tool at a read-only stage), not_running and bad_request "
      "(both without slug).",
      {"slug", "outcome"});
  return family;
}

// Buckets from a few milliseconds to the 30 s limit of a call.
metrics::Family<metrics::Histogram, 1>& ToolCallSeconds() {
  static auto& family = metrics::Process().Histograms<1>(
      "connector_tool_call_duration_seconds",
      "How long the plugin took to answer a tool call, by connection slug.", {"slug"},
      {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
  return family;
}

nlohmann::json ToolJSON(const plugin::Tool& tool) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema", tool.input_schema},
          {"read_only", tool.read_only},
          {"vision", tool.vision}};
}

}  // namespace

nlohmann::json ToJSON(const CallRecord& r) {
  // "at" is the admission time; "error" appears only for failed calls.
  nlohmann::json out = {{"call_id", r.call_id},
                        {"instance", r.instance},
                        {"tool", r.tool},
                        {"at", base::FormatRFC3339(r.at)},
                        {"duration_ms", r.duration_ms}};
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

bool rateGate::allow(base::SysTime now) {
  std::lock_guard lock(mu_);
  // Windows are whole clock minutes: with limit 120, 120 calls at 10:00:59 and 120 more at
  // 10:01:00 all pass.
  const base::SysTime minute = std::chrono::floor<std::chrono::minutes>(now);
  // Only a later minute resets the count; if the clock steps back, the current window and its
  // count are kept.
  if (minute > window_) {
    window_ = minute;
    count_ = 0;
  }
  // A limit below 1 admits everything; a refused call returns before the count is raised.
  if (limit_ >= 1 && count_ >= limit_) return false;
  ++count_;
  return true;
}

MCPSurface::MCPSurface(const PluginManager& manager, int limit, Clock clock)
    : pm_(manager), limit_(limit), clock_(std::move(clock)) {}

base::Result<nlohmann::json> MCPSurface::Handle(const base::Context& ctx, const std::string& method,
                                                const nlohmann::json& params) {
  // The params are ignored for a listing.
  if (method == "mcp/list") return list();
  if (method == "mcp/call") return call(ctx, params);
  return base::Failf("connector does not answer {}", base::Quote(method));
}

nlohmann::json MCPSurface::list() const {
  nlohmann::json instances = nlohmann::json::array();
  // Failed instances appear too, with an empty tool list, because Instance returns null for a slug
  // that is not running.
  for (const InstanceReport& r : pm_.Reports()) {
    nlohmann::json tools = nlohmann::json::array();
    if (auto inst = pm_.Instance(r.slug)) {
      for (const plugin::Tool& tool : inst->Tools()) tools.push_back(ToolJSON(tool));
    }
    instances.push_back({{"instance", r.id},
                         {"slug", r.slug},
                         {"alias", r.alias},
                         {"plugin", r.plugin},
                         {"version", r.version},
                         {"status", r.status},
                         {"dev_project", r.dev_project},
                         {"last_error", r.last_error},
                         {"tools", std::move(tools)}});
  }
  return {{"instances", std::move(instances)}};
}

struct MCPSurface::Admitted {
  CallRequest req;  // its arguments point into the call's parameters
  std::shared_ptr<plugin::Instance> inst;
  // Wall time for the record, while started is from the steady clock so that clock jumps do not
  // distort durations.
  base::SysTime at;
  std::chrono::steady_clock::time_point started;
};

bool MCPSurface::Start(const base::Context& ctx, const std::string& method,
                       const nlohmann::json& params, const Reply& reply, const Defer& defer) {
  // False tells the caller to answer through Handle, so "mcp/list" is never started here.
  if (method != "mcp/call") return false;
  auto admitted = admit(params);
  if (!admitted) {
    // Refusals are answered at once through reply and still count as handled.
    reply(base::Fail(admitted.error()));
    return true;
  }
  // The answer's side does not keep the instance: it runs on the plugin's
  // reading thread, which must never be the one that ends the instance.
  const std::shared_ptr<plugin::Instance> inst = std::move(admitted->inst);
  // After the move above, call->inst is empty, so `done` holds no reference to the instance.
  auto call = std::make_shared<const Admitted>(std::move(*admitted));
  const base::Context call_ctx = egress::WithCallID(ctx, call->req.call_id);
  // Capturing this means the surface must outlive every call still waiting for its answer.
  plugin::Conn::Done done = [this, call, reply](base::Result<nlohmann::json> result) {
    reply(answered(*call, std::move(result)));
  };
  // True means the plugin's channel took the call and `done` will deliver the answer.
  if (inst->StartTool(call_ctx, call->req.tool, *call->req.arguments, done)) return true;
  // The arguments point into `params`, which the caller keeps only until
  // this returns.
  defer([this, call, inst, call_ctx, reply, arguments = *call->req.arguments] {
    reply(answered(*call, inst->CallTool(call_ctx, call->req.tool, arguments)));
  });
  return true;
}

base::Result<nlohmann::json> MCPSurface::call(const base::Context& ctx,
                                              const nlohmann::json& params) {
  const Admitted call = TRY(admit(params));
  // Synchronous path: the instance stays alive in `call` until the plugin answers.
  return answered(call, call.inst->CallTool(egress::WithCallID(ctx, call.req.call_id),
                                            call.req.tool, *call.req.arguments));
}

base::Result<MCPSurface::Admitted> MCPSurface::admit(const nlohmann::json& params) {
  auto decoded = DecodeCall(params);
  // Counted with an empty slug before TRY returns the error, wrapped as a bad call.
  if (!decoded) ToolCalls().With({"", "bad_request"}).Inc();
  CallRequest req = TRY_WRAP(std::move(decoded), "bad call");
  std::shared_ptr<plugin::Instance> inst = pm_.Instance(req.slug);
  // The slug of a call that names no running connection is the caller's
  // choice; it is not kept as a label.
  if (!inst) {
    ToolCalls().With({"", "not_running"}).Inc();
    return base::Failf("no connection named {} is running here", base::Quote(req.slug));
  }
  // Only slugs of running instances reach this line, so gates_ gets an entry only for such slugs;
  // a write tool refused below still uses up a slot of the minute.
  if (!gate(req.slug).allow(clock_())) {
    ToolCalls().With({req.slug, "rate_limited"}).Inc();
    return base::Failf(
        "connection {} is being called more than {} times a minute; slow down rather than "
        "dropping calls",
        base::Quote(req.slug), limit_);
  }
  if (req.read_only_only && !IsReadOnlyTool(*inst, req.tool)) {
    ToolCalls().With({req.slug, "refused"}).Inc();
    return base::Failf("{} is not a read-only tool and this stage may only read", req.tool);
  }
  // Time is taken only once every check has passed.
  const base::SysTime at = clock_();
  return Admitted{std::move(req), std::move(inst), at, std::chrono::steady_clock::now()};
}

base::Result<nlohmann::json> MCPSurface::answered(const Admitted& call,
                                                  base::Result<nlohmann::json> result) {
  const CallRequest& req = call.req;
  const auto took = std::chrono::steady_clock::now() - call.started;
  // Plugin errors and timeouts both count as "error".
  ToolCalls().With({req.slug, result ? "ok" : "error"}).Inc();
  ToolCallSeconds().With({req.slug}).Observe(std::chrono::duration<double>(took).count());
  // Each admitted call is recorded, whatever its outcome; calls refused in admit are only counted,
  // never recorded.
  record({.call_id = req.call_id,
          .instance = req.slug,
          .tool = req.tool,
          .at = call.at,
          .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
          .error = result ? std::string() : result.error().message()});
  return result;
}

rateGate& MCPSurface::gate(const std::string& slug) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer for a new slug; the unique_ptr keeps the gate at a stable
  // address, which matters because the reference is used after mu_ is released.
  std::unique_ptr<rateGate>& g = gates_[slug];
  if (!g) g = std::make_unique<rateGate>(limit_);
  return *g;
}

void MCPSurface::record(CallRecord rec) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(rec));
  // Keeps at most kMaxCallRecords: when the 501st arrives, the oldest is dropped.
  if (calls_.size() > kMaxCallRecords) calls_.pop_front();
}

std::vector<CallRecord> MCPSurface::TakeCalls() {
  std::lock_guard lock(mu_);
  std::vector<CallRecord> taken(std::make_move_iterator(calls_.begin()),
                                std::make_move_iterator(calls_.end()));
  // Records added after the lock is released go to the next take.
  calls_.clear();
  return taken;
}

}  // namespace pluginhost
