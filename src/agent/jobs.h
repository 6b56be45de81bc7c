// Job polling: asks the middleware for pending jobs, runs each kind it knows
// one after the other, and reports how each ended.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"

namespace pluginhost {
class PluginManager;
}  // namespace pluginhost

namespace agent {

// The access token in force at the moment of the call: a job that outlives a
// token reads the refreshed one at its next request.
using TokenSource = std::function<std::string()>;

// What a job needs of the run.
struct JobEnv {
  natslink::Requester& requester;
  const config::Config& cfg;
  TokenSource token;
  std::string version;
  const pluginhost::PluginManager* plugins = nullptr;  // none: plugin jobs fail
};

// Runs one job of its kind, logging and reporting its outcome itself (with
// reportJobResult, or as its kind's protocol says).
using JobRunner =
    std::function<void(const base::Context&, const JobEnv&, const nlohmann::json& job)>;

// The kinds this build runs; any other kind is logged and skipped.
using JobKinds = std::map<std::string, JobRunner, std::less<>>;

// One poll and the jobs it returns, each under `job_deadline` inside `ctx`.
void pollJobs(const base::Context& ctx, const JobEnv& env, const JobKinds& kinds,
              base::Duration job_deadline);

// Sends one job result; the reply is ignored and a failure is logged as
// "job <id>: result not delivered: <reason>".
void reportJobResult(const base::Context& ctx, natslink::Requester& requester,
                     const std::string& token, const std::string& job_id, const std::string& status,
                     const std::string& pr_url, const std::string& error);

}  // namespace agent
