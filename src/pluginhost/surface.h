// MCPSurface answers the middleware's tool requests: "mcp/list" (which
// connections and tools this connector offers) and "mcp/call" (one tool of
// one connection). It limits each connection to 120 calls per whole clock
// minute, refuses write tools to stages that may only read, and records
// every call it passes on for the next state report.
//
// Safe for concurrent use: the responder calls Handle from many threads
// while the run loop takes the records.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pluginhost/manager.h"

namespace pluginhost {

// Calls one connection may take per minute.
inline constexpr int kCallsPerMinute = 120;
// Records kept between two reports; older ones are dropped.
inline constexpr std::size_t kMaxCallRecords = 500;

// One call passed on to a plugin.
struct CallRecord {
  std::string call_id;
  std::string instance;  // the connection's slug
  std::string tool;
  base::SysTime at;
  std::int64_t duration_ms = 0;
  std::string error;  // empty when the call succeeded
};

nlohmann::json ToJSON(const CallRecord& record);

// Admits calls in fixed windows of whole clock minutes.
class rateGate {
 public:
  explicit rateGate(int limit) : limit_(limit) {}
  // Counts the call and says whether it may go on; refused calls do not count.
  bool allow(base::SysTime now);

 private:
  std::mutex mu_;
  const int limit_;  // below 1: no limit
  base::SysTime window_{};
  int count_ = 0;
};

class MCPSurface {
 public:
  using Clock = std::function<base::SysTime()>;

  explicit MCPSurface(
      const PluginManager& manager, int limit = kCallsPerMinute,
      Clock clock = [] { return base::SysTime(std::chrono::system_clock::now()); });

  using Reply = std::function<void(base::Result<nlohmann::json>)>;
  using Defer = std::function<void(std::function<void()>)>;

  // The responder's handler.
  base::Result<nlohmann::json> Handle(const base::Context& ctx, const std::string& method,
                                      const nlohmann::json& params);
  // Starts "mcp/call" on the thread that reads the calls, without waiting for
  // the plugin: the answer goes to `reply` (once, from the thread that reads
  // it), or, when the plugin's channel cannot take the call at once, the
  // call is made on a thread of `defer`'s. False for every other method,
  // which Handle answers.
  bool Start(const base::Context& ctx, const std::string& method, const nlohmann::json& params,
             const Reply& reply, const Defer& defer);
  // The calls recorded since the last take, oldest first.
  std::vector<CallRecord> TakeCalls();

 private:
  // A call that passed every check, on its way to the plugin.
  struct Admitted;

  nlohmann::json list() const;
  base::Result<nlohmann::json> call(const base::Context& ctx, const nlohmann::json& params);
  // Decodes a call and runs the checks, counting the refusals.
  base::Result<Admitted> admit(const nlohmann::json& params);
  // Counts and records what the plugin answered, and passes it on.
  base::Result<nlohmann::json> answered(const Admitted& call, base::Result<nlohmann::json> result);
  rateGate& gate(const std::string& slug);
  void record(CallRecord record);

  const PluginManager& pm_;
  const int limit_;
  const Clock clock_;
  std::mutex mu_;  // guards gates_ and calls_
  std::map<std::string, std::unique_ptr<rateGate>> gates_;
  std::deque<CallRecord> calls_;  // the oldest leaves as the newest comes
};

}  // namespace pluginhost
