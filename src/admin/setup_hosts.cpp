/*
 * Builds a host client for setup from a kind and base URL alone, and lists the repositories a
 * token can see through it, bounding the listing with a timeout derived from the caller's context.
 */
#include "admin/setup_hosts.h"

#include <chrono>

namespace admin {
namespace {

constexpr auto kListTimeLimit = std::chrono::seconds(20);
// Listing needs a repository; none is chosen before the token is checked.
constexpr const char* kPlaceholderRepo = "_/_";

}  // namespace

base::Result<std::unique_ptr<provider::Provider>> SetupHostClient(const std::string& kind,
                                                                  const std::string& base_url) {
  // provider::New checks the kind and base URL; the placeholder only fills its repository
  // argument.
  return provider::New(kind, base_url, kPlaceholderRepo);
}

base::Result<std::vector<provider::RepoRef>> VisibleRepos(const base::Context& ctx,
                                                          const provider::Provider& host,
                                                          const std::string& token) {
  auto [limited, cancel] = base::WithTimeout(ctx, kListTimeLimit);
  return host.ListRepos(limited, token);
}

}  // namespace admin
