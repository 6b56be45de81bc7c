#include "agent/builtin_jobs.h"

#include "base/log.h"
#include "repojobs/jobs.h"

namespace agent {
namespace {

std::string IdOf(const nlohmann::json& job) {
  auto it = job.find("id");
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void RunImport(const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
  const std::string id = IdOf(job);
  auto done = repojobs::RunImportJob(ctx, {env.requester, env.cfg, env.token}, job);
  if (!done) {
    base::Log("import job {} failed: {}", id, done.error().message());
    reportJobResult(ctx, env.requester, env.token(), id, "error", "", done.error().message());
    return;
  }
  base::Log("import job {}: bundle uploaded", id);
}

void RunPublish(const base::Context& ctx, const JobEnv& env, const nlohmann::json& job) {
  const std::string id = IdOf(job);
  auto url = repojobs::DoPublish(ctx, {env.requester, env.cfg, env.token}, job);
  if (!url) {
    base::Log("publish job {} failed: {}", id, url.error().message());
    reportJobResult(ctx, env.requester, env.token(), id, "error", "", url.error().message());
    return;
  }
  base::Log("publish job {}: PR {}", id, *url);
  reportJobResult(ctx, env.requester, env.token(), id, "done", *url, "");
}

}  // namespace

JobKinds BuiltinJobKinds() {
  return {{"import", RunImport}, {"publish", RunPublish}};
}

}  // namespace agent
