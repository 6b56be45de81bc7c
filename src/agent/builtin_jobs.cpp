/*
 * Supplies the connector's three job kinds as runners keyed by kind name. Each runner reads the
 * job's id, does the work through its library call, counts the outcome in a process counter
 * labelled by kind and outcome, and logs it. Import and publish send failures back through one
 * shared helper, and publish reports its PR link on success. A successful import is only counted
 * and logged. The reply kind reports either outcome from a single call.
 */
#include "agent/builtin_jobs.h"

#include <string_view>

#include "base/log.h"
#include "metrics/registry.h"
#include "pluginhost/replies.h"
#include "repojobs/jobs.h"

namespace agent {
namespace {

// An id that is absent or not a string becomes empty text, which is still logged and reported.
std::string IdOf(const nlohmann::json& job) {
  auto it = job.find("id");
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Jobs run to their end, by kind and outcome ("done" or "error"), as their
// results were reported.
void CountJob(std::string_view kind, bool done) {
  // The function-local static registers the counter family once, when the first job finishes;
  // every later call reuses it.
  static auto& family = metrics::Process().Counters<2>(
      "connector_jobs_total", "Jobs run, by kind and outcome (done, error).", {"kind", "outcome"});
  family.With({kind, done ? "done" : "error"}).Inc();
}

// A failed job is logged and reported once, with status "error".
void ReportFailure(const base::Context& ctx, const JobEnv& env, std::string_view kind, const std::string& id,
                   const base::Error& error) {
  CountJob(kind, false);
  base::Log("{} job {} failed: {}", kind, id, error.message());
  reportJobResult(ctx, env.requester, env.token(), id, "error", "", error.message());
}

void RunImport(const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
  const std::string id = IdOf(job);
  auto done = repojobs::RunImportJob(ctx, {env.requester, env.cfg, env.token}, job);
  if (!done) return ReportFailure(ctx, env, "import", id, done.error());
  CountJob("import", true);
  base::Log("import job {}: bundle uploaded", id);
}

void RunPublish(const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
  const std::string id = IdOf(job);
  auto url = repojobs::DoPublish(ctx, {env.requester, env.cfg, env.token}, job);
  if (!url) return ReportFailure(ctx, env, "publish", id, url.error());
  CountJob("publish", true);
  base::Log("publish job {}: PR {}", id, *url);
  reportJobResult(ctx, env.requester, env.token(), id, "done", *url, "");
}

// The reply job logs its own failures; the result is reported here.
void RunReply(const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
  auto done = pluginhost::runReply(ctx, env.requester, env.cfg, env.plugins, env.token, job);
  // has_value chooses the outcome label, and the error message is read only when done holds an
  // error.
  CountJob("jira_reply", done.has_value());
  reportJobResult(ctx, env.requester, env.token(), IdOf(job), done ? "done" : "error", "",
                  done ? "" : done.error().message());
}

}  // namespace

JobKinds BuiltinJobKinds() {
  return {{"import", RunImport}, {"publish", RunPublish}, {"jira_reply", RunReply}};
}

}  // namespace agent
