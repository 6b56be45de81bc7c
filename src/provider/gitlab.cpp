// GitLab, public or self-hosted.
#include <fmt/format.h>

#include "provider/hosts.h"
#include "provider/outcome.h"
#include "provider/repo_path.h"

namespace provider {
namespace {

// ns_ may hold nested groups, and the API addresses the project by its whole path as one encoded
// segment.
class GitLab : public Provider {
 public:
  // enc_path_ is computed once from ns_ and repo_. This is valid only because they are declared
  // before enc_path_; reordering the members would read them unset.
  GitLab(std::string base, std::string ns, std::string repo, httpx::Client client)
      : base_(std::move(base)),
        ns_(std::move(ns)),
        repo_(std::move(repo)),
        enc_path_(percentEncode(ns_ + "/" + repo_)),
        client_(client) {}

  base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                  const PRSpec& spec) const override {
    // GitLab takes the token in PRIVATE-TOKEN rather than in Authorization.
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "POST", fmt::format("{}/api/v4/projects/{}/merge_requests", base_, enc_path_),
        nlohmann::json{{"source_branch", spec.head},
                       {"target_branch", spec.base},
                       {"title", spec.title},
                       {"description", spec.body}},
        {{"PRIVATE-TOKEN", token}}));
    return PROutcome(response, "MR", token, [](Shape& s, const nlohmann::json& doc) {
      // The number is iid, the merge request number within the project, not the global id.
      return PRResult{.url = s.Text(doc, "web_url"), .number = s.Number(doc, "iid")};
    });
  }

  std::vector<std::string> GitConfig(const std::string&) const override { return {}; }

  base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                               const std::string& token) const override {
    // One request for up to 100 projects the user is a member of, in the simple form.
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "GET", base_ + "/api/v4/projects?membership=true&simple=true&per_page=100",
        std::nullopt, {{"PRIVATE-TOKEN", token}}));
    return ReposOutcome(response, token, [](Shape& s, const nlohmann::json& doc) {
      std::vector<RepoRef> repos;
      for (const auto& r : s.List(doc)) {
        // Any visibility other than "public" counts as private, "internal" included.
        repos.push_back({s.Text(r, "path_with_namespace"), s.Text(r, "default_branch"),
                         s.Text(r, "visibility") != "public"});
      }
      return repos;
    });
  }

  std::string PushRemoteURL(const std::string& token) const override {
    // The push URL keeps nested groups as they are; e.g. ns "group/sub" and repo "app" give
    // host/group/sub/app.git with the user name oauth2.
    return credentialURL(schemeOf(base_), "oauth2", token,
                         fmt::format("{}/{}/{}.git", hostOf(base_), ns_, repo_));
  }

 private:
  std::string base_, ns_, repo_, enc_path_;
  httpx::Client client_;
};

}  // namespace

std::unique_ptr<Provider> NewGitLab(std::string base, std::string ns, std::string repo,
                                    httpx::Client client) {
  return std::make_unique<GitLab>(std::move(base), std::move(ns), std::move(repo), client);
}

}  // namespace provider
