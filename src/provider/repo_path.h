// Repository paths and base URLs as the configuration writes them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace provider {

// Without "/" at either end and without a ".git" suffix.
std::string trimRepoPath(std::string_view path);
// "owner/repo".
base::Result<std::pair<std::string, std::string>> parseRepoPath(std::string_view path);
// "namespace/repo", the namespace possibly nested ("group/sub").
base::Result<std::pair<std::string, std::string>> parseNestedRepoPath(std::string_view path);
// The URL's scheme when it is http or https, else "https".
std::string schemeOf(std::string_view url);
// The URL's host with its port and path (no trailing "/"): where the host is
// served under a path (https://h/gitlab), its repositories live there too.
std::string hostOf(std::string_view url);

}  // namespace provider
