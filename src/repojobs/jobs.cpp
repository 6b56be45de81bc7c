/*
 * Runs import and publish jobs against a configured git host. FindTarget matches the job to a
 * configured provider and its token. Import mirror-clones the repository and uploads a bundle of
 * it. Publish downloads a bundle, pushes its branch and opens a pull request. Each job's error
 * passes through HidingToken before it is returned.
 */
#include "repojobs/jobs.h"

#include <fmt/format.h>

#include "base/temp_dir.h"
#include "provider/provider.h"
#include "provider/repo_path.h"
#include "repojobs/gitutil.h"

namespace repojobs {
namespace {

std::string TextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key or a value that is not a string reads as empty.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Target {
  std::string token;
  std::unique_ptr<provider::Provider> host;
};

base::Result<Target> FindTarget(const config::Config& cfg, const nlohmann::json& job) {
  const std::string kind = TextOf(job, "provider");
  const std::string base_url = TextOf(job, "base_url");
  const std::string repo = TextOf(job, "repo");
  for (const auto& p : cfg.providers) {
    if (p.kind != kind || p.base_url != base_url) continue;
    if (std::find(p.repos.begin(), p.repos.end(), repo) == p.repos.end()) continue;
    return Target{p.token, TRY(provider::New(kind, base_url, repo))};
  }
  // The message names kind and repo but never the token.
  return base::Failf("no configured token for {} {}", kind, repo);
}

// The outcome with the token hidden from its message, in every form a host or
// git may repeat it: the last line of defence, since the message is logged
// and sent to the middleware.
template <typename T>
base::Result<T> HidingToken(const std::string& token, base::Result<T> outcome) {
  if (outcome || token.empty()) return outcome;
  const std::string& message = outcome.error().message();
  // Both forms are hidden: credentialURL percent-encodes the token into remote URLs, so "a@b"
  // appears as "a%40b".
  const std::string hidden = gitutil::Redact(message, {token, provider::percentEncode(token)});
  // Nothing was hidden, so the original error is returned as it is.
  if (hidden == message) return outcome;
  return base::Fail(outcome.error().WrapAs(hidden));
}

base::Status ImportWith(const base::Context& ctx, const JobDeps& deps, const nlohmann::json& job,
                        const Target& target) {
  // The directory lives until the function returns, so the bundle exists through the upload.
  const base::TempDir work = TRY(base::TempDir::Create("conn-import-"));
  const std::string mirror = work.File("repo.git");
  const std::string bundle = work.File("repo.bundle");
  TRY_WRAP(gitutil::MirrorClone(ctx, target.host->PushRemoteURL(target.token), mirror,
                                target.host->GitConfig(target.token)),
           "clone");
  // Runs inside the mirror with no settings: the bundle is made locally from every ref.
  TRY_WRAP(gitutil::Run(ctx, mirror, {"bundle", "create", bundle, "--all"}), "bundle");
  // The connector's own token from deps authorises the upload, not the host's token.
  return UploadBundle(ctx, deps.requester, deps.token, TextOf(job, "id"), bundle);
}

base::Result<std::string> PublishWith(const base::Context& ctx, const JobDeps& deps,
                                      const nlohmann::json& job, const Target& target,
                                      const provider::PRSpec& pr) {
  const std::string remote = target.host->PushRemoteURL(target.token);
  const gitutil::Settings settings = target.host->GitConfig(target.token);
  const base::TempDir work = TRY(base::TempDir::Create("conn-publish-"));
  const std::string bundle = work.File("publish.bundle");
  const std::string clone = work.File("repo");
  TRY_WRAP(DownloadBundle(ctx, deps.requester, deps.token, TextOf(job, "id"), bundle), "download");
  TRY_WRAP(gitutil::Clone(ctx, remote, clone, settings), "clone their repo");
  // Forced, so the bundle's branch replaces a same-named branch from the clone; CheckBranch in
  // DoPublish keeps pr.head from starting with "+" or "-".
  const std::string refspec = fmt::format("+refs/heads/{0}:refs/heads/{0}", pr.head);
  TRY_WRAP(gitutil::Run(ctx, clone, {"fetch", "--", bundle, refspec}), "fetch bundle");
  // The clone's origin keeps no user information, so the credentials in remote are passed again as
  // a header setting.
  TRY_WRAP(
      gitutil::Push(ctx, clone, "origin", pr.head, gitutil::WithCredentialsOf(remote, settings)),
      "push branch");
  const provider::PRResult made =
      TRY_WRAP(target.host->CreatePR(ctx, target.token, pr), "create PR");
  // An existing request yields an empty URL.
  return made.already_exists ? std::string() : made.url;
}

}  // namespace

base::Status RunImportJob(const base::Context& ctx, const JobDeps& deps,
                          const nlohmann::json& job) {
  const Target target = TRY(FindTarget(deps.cfg, job));
  return HidingToken(target.token, ImportWith(ctx, deps, job, target));
}

base::Result<std::string> DoPublish(const base::Context& ctx, const JobDeps& deps,
                                    const nlohmann::json& job) {
  const auto spec = job.find("spec");
  if (spec == job.end() || !spec->is_object()) return base::Failf("publish job missing spec");
  const provider::PRSpec pr{.head = TextOf(*spec, "branch"),
                            .base = TextOf(*spec, "target"),
                            .title = TextOf(*spec, "title"),
                            .body = TextOf(*spec, "body")};
  if (pr.head.empty() || pr.base.empty()) return base::Failf("publish job missing branch/target");
  // A name git reads as an option ("--mirror") would change what the push does.
  TRY(gitutil::CheckBranch(ctx, pr.head));
  // Both names are checked before FindTarget, so a bad spec fails without touching configuration
  // or the host.
  TRY(gitutil::CheckBranch(ctx, pr.base));
  const Target target = TRY(FindTarget(deps.cfg, job));
  return HidingToken(target.token, PublishWith(ctx, deps, job, target, pr));
}

}  // namespace repojobs
