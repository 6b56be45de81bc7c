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

// Every byte but letters, digits and "-._~" as "%XX": safe as one path
// segment ("group/sub" → "group%2Fsub") and as user information.
std::string percentEncode(std::string_view text);
// "<scheme>://<user>:<token>@<place>": a remote that carries the token as its
// password, percent-encoded so that no character of it changes what the URL
// says. `place` is the host with any port and path.
std::string credentialURL(std::string_view scheme, std::string_view user, std::string_view token,
                          std::string_view place);

}  // namespace provider
