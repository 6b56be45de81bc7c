// The public services used when a provider has no base URL.
#pragma once

#include <string_view>

namespace provider {

inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitHubGitHost = "github.com";
inline constexpr std::string_view kGitLabBase = "https://gitlab.com";
inline constexpr std::string_view kBitbucketAPI = "https://api.bitbucket.org";
inline constexpr std::string_view kBitbucketGitHost = "bitbucket.org";

}  // namespace provider
