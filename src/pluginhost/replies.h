// Reply jobs (kind "jira_reply"): the service's answer to a request that
// came from a plugin event, written back into the outside system by the
// instance that raised it, with the plugin method "vorn/reply": a comment,
// a link and optionally a document downloaded from the middleware first.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "natslink/requester.h"
#include "repojobs/transport.h"

namespace pluginhost {

class PluginManager;

// The largest document a reply attaches: it is held in memory, and sent to
// the plugin in Base64 inside one message.
inline constexpr std::size_t kMaxReplyDocument = std::size_t{32} << 20;

// The reply a job's `spec` asks for; a key of another type counts as absent.
struct replyJob {
  std::string integration{};
  std::string issue_key{};
  std::string comment{};
  std::string link_url{};
  std::string link_title{};
  std::string link_icon{};
  std::string file_name{};
  bool has_file = false;

  base::Status validate() const;
};

replyJob parseReplyJob(const nlohmann::json& job);

// The "vorn/reply" params: `issue` always; `text`, `link` and `attachment`
// only when there is something to send.
nlohmann::json pluginReplyParams(std::string_view document, const replyJob& reply);

// The job's document, chunk by chunk from connector_download, in memory: at
// most kMaxReplyDocument bytes; an empty chunk may only be the last.
base::Result<std::string> downloadBlob(const base::Context& ctx, natslink::Requester& requester,
                                       const repojobs::TokenSource& token,
                                       const std::string& job_id);

// Asks the running instance of `entry` to write `reply` (with the document,
// when there is one) under a 180 s limit.
base::Status doPluginReply(const base::Context& ctx, natslink::Requester& requester,
                           const PluginManager* manager, const repojobs::TokenSource& token,
                           const std::string& job_id, const config::PluginInstance& entry,
                           const replyJob& reply);

// Runs one reply job and logs how it failed; the error is what the job
// result reports (status "error"), success reports "done".
base::Status runReply(const base::Context& ctx, natslink::Requester& requester,
                      const config::Config& cfg, const PluginManager* manager,
                      const repojobs::TokenSource& token, const nlohmann::json& job);

}  // namespace pluginhost
