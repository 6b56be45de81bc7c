/*
 * Builds the Provider for a configured kind. The repository path is parsed first and trailing
 * slashes come off the base URL. Each kind then adds its API root and defaults.
 */
#include "provider/provider.h"

#include <fmt/format.h>

#include "base/text.h"
#include "provider/endpoints.h"
#include "provider/hosts.h"
#include "provider/repo_path.h"

namespace provider {

base::Result<std::unique_ptr<Provider>> New(const std::string& kind, const std::string& base_url,
                                            const std::string& repo_path, httpx::Client client) {
  // Parsed before the kind is checked, so an unknown kind with a bad path reports the path.
  const auto [owner, repo] =
      TRY(kind == "gitlab" ? parseNestedRepoPath(repo_path) : parseRepoPath(repo_path));
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto required = [&]() -> base::Status {
    if (base.empty()) return base::Failf("provider: {} requires a base URL", kind);
    return {};
  };
  if (kind == "ghe") {
    TRY(required());
    return NewGitHub({base + "/api/v3", hostOf(base), schemeOf(base), owner, repo}, client);
  }
  if (kind == "github") {
    // Whatever base URL is given, the git host is kGitHubGitHost and the scheme https.
    return NewGitHub({base.empty() ? std::string(kGitHubAPI) : base, std::string(kGitHubGitHost),
                      "https", owner, repo},
                     client);
  }
  if (kind == "gitlab") {
    return NewGitLab(base.empty() ? std::string(kGitLabBase) : base, owner, repo, client);
  }
  if (kind == "gitea") {
    TRY(required());
    return NewGitea(base, owner, repo, client);
  }
  if (kind == "bitbucket") {
    // "/2.0" is appended to a given base as well as to the default.
    return NewBitbucket((base.empty() ? std::string(kBitbucketAPI) : base) + "/2.0", owner, repo,
                        client);
  }
  if (kind == "bitbucket-server") {
    TRY(required());
    return NewBitbucketServer(base, owner, repo, client);
  }
  return base::Failf("provider: unknown kind {}", base::Quote(kind));
}

}  // namespace provider
