// Bitbucket Cloud.
#include <fmt/format.h>

#include "provider/endpoints.h"
#include "provider/hosts.h"
#include "provider/outcome.h"
#include "provider/repo_path.h"

namespace provider {
namespace {

// Bitbucket Cloud: API calls go to api_base_ with the token as a Bearer header, and pushes go to
// the fixed Bitbucket git host.
class Bitbucket : public Provider {
 public:
  Bitbucket(std::string api_base, std::string owner, std::string repo, httpx::Client client)
      : api_base_(std::move(api_base)),
        owner_(std::move(owner)),
        repo_(std::move(repo)),
        client_(client) {}

  base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                  const PRSpec& spec) const override {
    // Branches are nested objects; e.g. head "feat" is sent as source.branch.name "feat".
    const auto response = TRY(
        httpx::DoJSON(ctx, client_, "POST",
                      fmt::format("{}/repositories/{}/{}/pullrequests", api_base_, owner_, repo_),
                      nlohmann::json{{"title", spec.title},
                                     {"description", spec.body},
                                     {"source", {{"branch", {{"name", spec.head}}}}},
                                     {"destination", {{"branch", {{"name", spec.base}}}}}},
                      {{"Authorization", "Bearer " + token}}));
    return PROutcome(response, "PR", token, [](Shape& s, const nlohmann::json& doc) {
      // The web link sits under links.html.href, and the number is the pull request's id.
      return PRResult{.url = s.Text(s.Member(s.Member(doc, "links"), "html"), "href"),
                      .number = s.Number(doc, "id")};
    });
  }

  // No extra git settings, because the token rides in the push URL instead.
  std::vector<std::string> GitConfig(const std::string&) const override { return {}; }

  base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                               const std::string& token) const override {
    // A single request for up to 100 repositories where the user has the member role; no further
    // pages are requested.
    const auto response =
        TRY(httpx::DoJSON(ctx, client_, "GET", api_base_ + "/repositories?role=member&pagelen=100",
                          std::nullopt, {{"Authorization", "Bearer " + token}}));
    return ReposOutcome(response, token, [](Shape& s, const nlohmann::json& doc) {
      std::vector<RepoRef> repos;
      for (const auto& r : s.List(doc, "values")) {
        // The name comes from full_name, the default branch from mainbranch.name and privacy from
        // is_private.
        repos.push_back(
            {s.Text(r, "full_name"), s.Text(s.Member(r, "mainbranch"), "name"), s.Flag(r, "is_private")});
      }
      return repos;
    });
  }

  std::string PushRemoteURL(const std::string& token) const override {
    // The host is kBitbucketGitHost whatever api_base_ is, with the token under the user name
    // x-token-auth.
    return credentialURL("https", "x-token-auth", token,
                         fmt::format("{}/{}/{}.git", kBitbucketGitHost, owner_, repo_));
  }

 private:
  std::string api_base_, owner_, repo_;
  httpx::Client client_;
};

}  // namespace

std::unique_ptr<Provider> NewBitbucket(std::string api_base, std::string owner, std::string repo,
                                       httpx::Client client) {
  return std::make_unique<Bitbucket>(std::move(api_base), std::move(owner), std::move(repo),
                                     client);
}

}  // namespace provider
