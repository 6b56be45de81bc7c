// The host families: internal to the provider module; `New` chooses.
#pragma once

#include <memory>
#include <string>

#include "provider/provider.h"

namespace provider {

struct GitHubPlace {
  std::string api_base, git_host, git_scheme, owner, repo;
};
std::unique_ptr<Provider> NewGitHub(GitHubPlace place, httpx::Client client);

// `base` without a trailing "/"; `ns` may be nested ("group/sub").
std::unique_ptr<Provider> NewGitLab(std::string base, std::string ns, std::string repo,
                                    httpx::Client client);
std::unique_ptr<Provider> NewGitea(std::string base, std::string owner, std::string repo,
                                   httpx::Client client);
std::unique_ptr<Provider> NewBitbucket(std::string api_base, std::string owner, std::string repo,
                                       httpx::Client client);
std::unique_ptr<Provider> NewBitbucketServer(std::string base, std::string project,
                                             std::string slug, httpx::Client client);

}  // namespace provider
