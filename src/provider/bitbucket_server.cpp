// Bitbucket Server and Data Center: the token travels in a header, never in
// the remote URL.
#include <fmt/format.h>

#include "provider/hosts.h"
#include "provider/outcome.h"
#include "provider/repo_path.h"

namespace provider {
namespace {

// Addresses a repository by project key and slug under base_. The token reaches the API as a
// Bearer header and reaches git as an extra header.
class BitbucketServer : public Provider {
 public:
  BitbucketServer(std::string base, std::string project, std::string slug, httpx::Client client)
      : base_(std::move(base)),
        project_(std::move(project)),
        slug_(std::move(slug)),
        client_(client) {}

  base::Result<PRResult> CreatePR(const base::Context& ctx, const std::string& token,
                                  const PRSpec& spec) const override {
    // Refs are sent as full ref ids; e.g. head "feat" becomes fromRef.id "refs/heads/feat".
    const auto response = TRY(httpx::DoJSON(
        ctx, client_, "POST",
        fmt::format("{}/rest/api/1.0/projects/{}/repos/{}/pull-requests", base_, project_, slug_),
        nlohmann::json{{"title", spec.title},
                       {"description", spec.body},
                       {"fromRef", {{"id", "refs/heads/" + spec.head}}},
                       {"toRef", {{"id", "refs/heads/" + spec.base}}}},
        {{"Authorization", "Bearer " + token}}));
    return PROutcome(response, "PR", token, [](Shape& s, const nlohmann::json& doc) {
      // links.self is a list, so the URL is the first entry's href, or empty when the list is
      // empty.
      const nlohmann::json& self = s.List(s.Member(doc, "links"), "self");
      return PRResult{.url = self.empty() ? std::string() : s.Text(self[0], "href"),
                      .number = s.Number(doc, "id")};
    });
  }

  std::vector<std::string> GitConfig(const std::string& token) const override {
    // The token reaches git as an Authorization header, which is why PushRemoteURL carries no
    // credentials.
    return {"http.extraHeader=Authorization: Bearer " + token};
  }

  base::Result<std::vector<RepoRef>> ListRepos(const base::Context& ctx,
                                               const std::string& token) const override {
    // One request, for up to 100 repositories.
    const auto response =
        TRY(httpx::DoJSON(ctx, client_, "GET", base_ + "/rest/api/1.0/repos?limit=100",
                          std::nullopt, {{"Authorization", "Bearer " + token}}));
    return ReposOutcome(response, token, [](Shape& s, const nlohmann::json& doc) {
      std::vector<RepoRef> repos;
      for (const auto& r : s.List(doc, "values")) {
        // The name joins project key and slug; e.g. key "PRJ" and slug "app" give "PRJ/app". The
        // default branch is left empty, and private is the negation of public.
        repos.push_back(
            {s.Text(s.Member(r, "project"), "key") + "/" + s.Text(r, "slug"), "", !s.Flag(r, "public")});
      }
      return repos;
    });
  }

  std::string PushRemoteURL(const std::string&) const override {
    // Scheme and host come from base_ and the path sits under /scm/; e.g. project PRJ and slug app
    // end in /scm/PRJ/app.git.
    return fmt::format("{}://{}/scm/{}/{}.git", schemeOf(base_), hostOf(base_), project_, slug_);
  }

 private:
  std::string base_, project_, slug_;
  httpx::Client client_;
};

}  // namespace

std::unique_ptr<Provider> NewBitbucketServer(std::string base, std::string project,
                                             std::string slug, httpx::Client client) {
  return std::make_unique<BitbucketServer>(std::move(base), std::move(project), std::move(slug),
                                           client);
}

}  // namespace provider
