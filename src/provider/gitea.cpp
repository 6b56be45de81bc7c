// Gitea and Forgejo.
#include <fmt/format.h>

#include "provider/hosts.h"
#include "provider/outcome.h"
#include "provider/repo_path.h"

namespace provider {
namespace {

// Gitea and Forgejo through their v1 API under base_, authorizing with the "token" scheme rather
// than Bearer.
class Gitea : public Provider {
 public:
  Gitea(std::string base, std::string owner, std::string repo, httpx::Client client)
      : base_(std::move(base)), owner_(std::move(owner)), repo_(std::move(repo)), client_(client) {}

  base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                  const PRSpec& spec) const override {
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "POST", fmt::format("{}/api/v1/repos/{}/{}/pulls", base_, owner_, repo_),
        nlohmann::json{
            {"head", spec.head}, {"base", spec.base}, {"title", spec.title}, {"body", spec.body}},
        {{"Authorization", "token " + token}}));
    // The reply gives the URL as html_url and the number as number.
    return PROutcome(response, "PR", token, [](Shape& s, const nlohmann::json& doc) {
      return PRResult{.url = s.Text(doc, "html_url"), .number = s.Number(doc, "number")};
    });
  }

  // Nothing extra for git, because credentials are in the push URL.
  std::vector<std::string> GitConfig(const std::string&) const override { return {}; }

  base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                               const std::string& token) const override {
    // One request to the search endpoint for up to 100 results; its reply wraps the list under
    // data.
    const auto response =
        TRY(httpx::DoJSON(ctx, client_, "GET", base_ + "/api/v1/repos/search?limit=100",
                          std::nullopt, {{"Authorization", "token " + token}}));
    return ReposOutcome(response, token, [](Shape& s, const nlohmann::json& doc) {
      std::vector<RepoRef> repos;
      for (const auto& r : s.List(doc, "data")) {
        // The name comes from full_name, the default branch from default_branch and privacy from
        // private.
        repos.push_back({s.Text(r, "full_name"), s.Text(r, "default_branch"), s.Flag(r, "private")});
      }
      return repos;
    });
  }

  std::string PushRemoteURL(const std::string& token) const override {
    // Scheme and host are taken from base_, so a plain-http base gives a plain-http push URL; the
    // token goes in under the user name oauth2.
    return credentialURL(schemeOf(base_), "oauth2", token,
                         fmt::format("{}/{}/{}.git", hostOf(base_), owner_, repo_));
  }

 private:
  std::string base_, owner_, repo_;
  httpx::Client client_;
};

}  // namespace

std::unique_ptr<Provider> NewGitea(std::string base, std::string owner, std::string repo,
                                   httpx::Client client) {
  return std::make_unique<Gitea>(std::move(base), std::move(owner), std::move(repo), client);
}

}  // namespace provider
