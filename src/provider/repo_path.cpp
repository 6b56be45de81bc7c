/*
 * Normalises repository paths and base URLs from the configuration and builds remote URLs that
 * carry a token. Both parsers start from trimRepoPath. credentialURL relies on percentEncode so
 * that no character of the user or token alters the URL's structure.
 */
#include "provider/repo_path.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace provider {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string trimRepoPath(std::string_view path) {
  path = TrimSlashes(path);
  // E.g. "/acme/site.git/" trims to "acme/site.git", loses the suffix and ends as "acme/site"; the
  // second trim handles "acme/.git".
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  return std::string(TrimSlashes(path));
}

base::Result<std::pair<std::string, std::string>> parseRepoPath(std::string_view path) {
  const std::string trimmed = trimRepoPath(path);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = trimmed.find('/', start);
    // With no slash left, the npos count takes the rest of the text.
    parts.push_back(trimmed.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Splitting on every slash rejects "a/b/c", "a//b" and an empty path, which yields one empty
  // part.
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return base::Failf("provider: repo path {} must be \"owner/repo\"", base::Quote(path));
  }
  return std::pair{parts[0], parts[1]};
}

base::Result<std::pair<std::string, std::string>> parseNestedRepoPath(std::string_view path) {
  const std::string trimmed = trimRepoPath(path);
  // The last slash splits, so "group/sub/repo" gives ("group/sub", "repo").
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == trimmed.size()) {
    return base::Failf("provider: repo path {} must be \"namespace/repo\"", base::Quote(path));
  }
  return std::pair{trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

std::string schemeOf(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (parsed && (parsed->Scheme() == "http" || parsed->Scheme() == "https")) {
    return parsed->Scheme();
  }
  return "https";
}

std::string hostOf(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (parsed && !parsed->Host().empty()) {
    return parsed->Host() + std::string(TrimSlashes(parsed->Path()).empty() ? "" : "/") +
           std::string(TrimSlashes(parsed->Path()));
  }
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Taking unsigned char keeps bytes above 127 valid for isalnum.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // E.g. "/" becomes "%2F" and "@" becomes "%40".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string credentialURL(std::string_view scheme, std::string_view user, std::string_view token,
                          std::string_view place) {
  return fmt::format("{}://{}:{}@{}", scheme, percentEncode(user), percentEncode(token), place);
}

}  // namespace provider
