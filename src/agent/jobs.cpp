/*
 * Fetches pending jobs from the middleware in one request and runs them in order on the calling
 * thread. Each job is dispatched by its kind field to a runner from the given table, and runners
 * report their own outcomes through reportJobResult. The poll and each result report get their own
 * 30 s deadline under the caller's context, while each job runs under job_deadline.
 */
#include "agent/jobs.h"

#include "base/log.h"
#include "base/text.h"
#include "natslink/service.h"

namespace agent {
namespace {

constexpr auto kRequestDeadline = std::chrono::seconds(30);

std::string TextOf(const nlohmann::json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void RunJob(const base::Context& ctx, const JobEnv& env, const JobKinds& kinds,
            const nlohmann::json& job, base::Duration job_deadline) {
  // A missing or non-string kind or id reads as empty text, and an empty kind finds no runner
  // unless the table has one under the empty name.
  const std::string kind = TextOf(job, "kind");
  const std::string id = TextOf(job, "id");
  auto known = kinds.find(kind);
  if (known == kinds.end()) {
    base::Log("job {}: unsupported kind {} (skipped)", id, base::Quote(kind));
    return;
  }
  auto [job_ctx, cancel] = base::WithTimeout(ctx, job_deadline);
  known->second(job_ctx, env, job);
}

}  // namespace

void pollJobs(const base::Context& ctx, const JobEnv& env, const JobKinds& kinds,
              base::Duration job_deadline) {
  nlohmann::json reply;
  {
    auto [poll_ctx, cancel] = base::WithTimeout(ctx, kRequestDeadline);
    const nlohmann::json payload = {
        {"op", natslink::kOpJobs}, {"token", env.token()}, {"version", env.version}};
    auto answer = env.requester.Request(poll_ctx, natslink::CommandSubject(natslink::kOpJobs),
                                        payload);
    if (!answer) {
      base::Log("poll jobs failed: {}", answer.error().message());
      return;
    }
    reply = std::move(*answer);
  }
  auto jobs = reply.find("jobs");
  // A reply without a jobs array is dropped without a log, and a non-object entry is skipped.
  if (jobs == reply.end() || !jobs->is_array()) return;
  for (const nlohmann::json& job : *jobs) {
    // Checked between jobs: once ctx ends, the jobs not yet started are not run.
    if (ctx.Done()) return;
    if (job.is_object()) RunJob(ctx, env, kinds, job, job_deadline);
  }
}

void reportJobResult(const base::Context& ctx, natslink::Requester& requester,
                     const std::string& token, const std::string& job_id, const std::string& status,
                     const std::string& pr_url, const std::string& error) {
  auto [result_ctx, cancel] = base::WithTimeout(ctx, kRequestDeadline);
  const nlohmann::json payload = {{"op", natslink::kOpJobResult}, {"token", token},
                                  {"job_id", job_id},             {"status", status},
                                  {"pr_url", pr_url},             {"error", error}};
  // The answer carries nothing; a result that did not get there is logged,
  // so that no job's outcome is lost without a trace.
  auto sent = requester.Request(result_ctx, natslink::CommandSubject(natslink::kOpJobResult), payload);
  if (!sent) base::Log("job {}: result not delivered: {}", job_id, sent.error().message());
}

}  // namespace agent
