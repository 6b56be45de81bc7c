/*
 * Carries out reply jobs: runReply parses the job's spec into a replyJob, validates it, finds the
 * configuration entry it names and hands it to doPluginReply. doPluginReply checks that the
 * entry's instance is running and can write replies, downloads the document when the job has one,
 * and then calls "vorn/reply" with the params from pluginReplyParams. Each refusal or failure is
 * logged with the job id and returned as the job's status.
 */
#include "pluginhost/replies.h"

#include <chrono>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "pluginhost/entries.h"
#include "pluginhost/manager.h"

namespace pluginhost {
namespace {

// The limit starts only after the document is downloaded, so download time does not count against
// it.
constexpr auto kReplyLimit = std::chrono::seconds(180);

std::string TextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key or one of another type gives an empty string; a numeric issue_key therefore
  // reads as empty and validate refuses the job.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Status replyJob::validate() const {
  if (issue_key.empty()) return base::Failf("no issue to answer in");
  // A document alone is enough: has_file with no comment and no link is accepted.
  if (comment.empty() && link_url.empty() && !has_file) {
    return base::Failf("nothing to say: no comment, no link, no document");
  }
  return {};
}

replyJob parseReplyJob(const nlohmann::json& job) {
  const auto spec_it = job.find("spec");
  // A missing or non-object spec gives a default replyJob, whose empty issue_key makes validate
  // fail with "no issue to answer in".
  if (spec_it == job.end() || !spec_it->is_object()) return {};
  const nlohmann::json& spec = *spec_it;
  // Only the boolean true sets has_file; the string "true" or the number 1 count as false.
  const auto has_file = spec.find("has_file");
  return {.integration = TextOf(spec, "integration"),
          .issue_key = TextOf(spec, "issue_key"),
          .comment = TextOf(spec, "comment"),
          .link_url = TextOf(spec, "link_url"),
          .link_title = TextOf(spec, "link_title"),
          .link_icon = TextOf(spec, "link_icon"),
          .file_name = TextOf(spec, "file_name"),
          .has_file = has_file != spec.end() && has_file->is_boolean() && has_file->get<bool>()};
}

nlohmann::json pluginReplyParams(std::string_view document, const replyJob& reply) {
  nlohmann::json params = {{"issue", reply.issue_key}};
  if (!reply.comment.empty()) params["text"] = reply.comment;
  if (!reply.link_url.empty()) {
    // Title and icon go along even when empty, as long as there is a URL.
    params["link"] = {{"url", reply.link_url}, {"title", reply.link_title}, {"icon", reply.link_icon}};
  }
  // This depends on the downloaded bytes, not on has_file: a has_file job whose download yields
  // zero bytes sends no attachment.
  if (!document.empty()) {
    params["attachment"] = {{"filename", reply.file_name}, {"base64", base::Base64Encode(document)}};
  }
  return params;
}

base::Result<std::string> downloadBlob(const base::Context& ctx, natslink::Requester& requester,
                                       const repojobs::TokenSource& token,
                                       const std::string& job_id) {
  std::string document;
  // Every chunk is appended to one string, so the whole document is held in memory;
  // kMaxReplyDocument is passed as the bound on its size.
  TRY(repojobs::DownloadChunks(ctx, requester, token, job_id, {"document", kMaxReplyDocument, 0},
                               [&](std::string_view bytes) -> base::Status {
                                 document += bytes;
                                 return {};
                               }));
  return document;
}

base::Status doPluginReply(const base::Context& ctx, natslink::Requester& requester,
                           const PluginManager* manager, const repojobs::TokenSource& token,
                           const std::string& job_id, const config::PluginInstance& entry,
                           const replyJob& reply) {
  // A null manager means this process runs no plugins, so every reply job fails here.
  if (manager == nullptr) return base::Failf("plugins are not running on this connector");
  // InstanceOf matches both slug and id, so a reply never goes to another entry's process that
  // happens to share the slug.
  const std::shared_ptr<plugin::Instance> inst = manager->InstanceOf(entry);
  if (!inst) return base::Failf("connection {} is not running", entry.slug);
  // The capability is checked before the download, so a plugin that cannot reply never costs a
  // document download.
  if (!inst->Info().replies) return base::Failf("plugin {} cannot write answers back", entry.plugin);
  std::string document;
  if (reply.has_file) {
    document = TRY_WRAP(downloadBlob(ctx, requester, token, job_id),
                        fmt::format("fetch {}", reply.file_name));
  }
  auto [reply_ctx, cancel] = base::WithTimeout(ctx, kReplyLimit);
  const nlohmann::json answer = TRY(inst->Call(reply_ctx, "vorn/reply", pluginReplyParams(document, reply)));
  // A null or object answer counts as success; its contents are not read.
  if (!answer.is_null() && !answer.is_object()) {
    return base::Failf("vorn/reply: the plugin answered {}, not an object", answer.type_name());
  }
  return {};
}

base::Status runReply(const base::Context& ctx, natslink::Requester& requester,
                      const config::Config& cfg, const PluginManager* manager,
                      const repojobs::TokenSource& token, const nlohmann::json& job) {
  // Used only in log lines and for the download; a job without a string id logs it as empty.
  const std::string id = TextOf(job, "id");
  const replyJob reply = parseReplyJob(job);
  if (auto valid = reply.validate(); !valid) {
    base::Log("reply job {} refused: {}", id, valid.error().message());
    return valid;
  }
  const config::PluginInstance* entry = instanceOf(cfg, reply.integration);
  if (entry == nullptr) {
    auto unknown = base::Failf("this connector does not serve the integration {}",
                               base::Quote(reply.integration));
    base::Log("reply job {}: {}", id, unknown.error().message());
    return unknown;
  }
  // The job id is what the document is downloaded under, so it must be the job's own.
  auto done = doPluginReply(ctx, requester, manager, token, id, *entry, reply);
  if (!done) base::Log("reply job {} failed: {}", id, done.error().message());
  return done;
}

}  // namespace pluginhost
