// GitHub and GitHub Enterprise.
#include <fmt/format.h>

#include "provider/hosts.h"
#include "provider/outcome.h"
#include "provider/repo_path.h"

namespace provider {
namespace {

// GitHubPlace keeps the API base apart from the git host and scheme, because the two differ, as
// api.github.com and github.com do for the public service.
class GitHub : public Provider {
 public:
  GitHub(GitHubPlace place, httpx::Client client) : p_(std::move(place)), client_(client) {}

  base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                  const PRSpec& spec) const override {
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "POST", fmt::format("{}/repos/{}/{}/pulls", p_.api_base, p_.owner, p_.repo),
        nlohmann::json{
            {"title", spec.title}, {"head", spec.head}, {"base", spec.base}, {"body", spec.body}},
        Headers(token)));
    return PROutcome(response, "PR", token, [](Shape& s, const nlohmann::json& doc) {
      return PRResult{.url = s.Text(doc, "html_url"), .number = s.Number(doc, "number")};
    });
  }

  // No extra git settings, because the push URL carries the token.
  std::vector<std::string> GitConfig(const std::string&) const override { return {}; }

  base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                               const std::string& token) const override {
    // One request for up to 100 repositories the user owns, collaborates on or reaches through an
    // organization. The reply is a bare array, so List reads the document itself.
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "GET",
        p_.api_base + "/user/repos?per_page=100&affiliation=owner,collaborator,organization_member",
        std::nullopt, Headers(token)));
    return ReposOutcome(response, token, [](Shape& s, const nlohmann::json& doc) {
      std::vector<RepoRef> repos;
      for (const auto& r : s.List(doc)) {
        repos.push_back({s.Text(r, "full_name"), s.Text(r, "default_branch"), s.Flag(r, "private")});
      }
      return repos;
    });
  }

  std::string PushRemoteURL(const std::string& token) const override {
    // The token goes under the user name x-access-token; host and scheme come from the place, not
    // from the API base.
    return credentialURL(p_.git_scheme, "x-access-token", token,
                         fmt::format("{}/{}/{}.git", p_.git_host, p_.owner, p_.repo));
  }

 private:
  // Every call asks for the GitHub JSON media type and sends the token as Bearer.
  static std::map<std::string, std::string> Headers(const std::string& token) {
    return {{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer " + token}};
  }

  GitHubPlace p_;
  httpx::Client client_;
};

}  // namespace

std::unique_ptr<Provider> NewGitHub(GitHubPlace place, httpx::Client client) {
  return std::make_unique<GitHub>(std::move(place), client);
}

}  // namespace provider
