/*
 * Builds and applies a plugin's public-web policy. NewWebPolicy parses the operator's site
 * patterns and media types once. After that, Allows checks a request URL, AllowsType checks a
 * response's Content-Type and Label describes the policy. A non-empty allow list decides alone;
 * the deny list is consulted only when there is no allow list.
 */
#include "egress/web_policy.h"

#include <fmt/format.h>

#include "base/text.h"
#include "egress/media_type.h"

namespace egress {
namespace {

base::Result<std::vector<DomainPattern>> ParsePatterns(const std::vector<std::string>& entries,
                                                       std::string_view list) {
  std::vector<DomainPattern> patterns;
  for (const std::string& entry : entries) {
    auto pattern = ParseDomainPattern(entry);
    // Prefixing the list name gives errors such as "allow list: <pattern error>".
    if (!pattern) return base::Fail(pattern.error().Wrap(list));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

std::string JoinTexts(const std::vector<DomainPattern>& patterns) {
  std::string out;
  for (const DomainPattern& p : patterns) {
    if (!out.empty()) out += ", ";
    out += p.String();
  }
  return out;
}

}  // namespace

base::Result<WebPolicy> NewWebPolicy(const std::vector<std::string>& allow,
                                     const std::vector<std::string>& deny,
                                     const std::vector<std::string>& types) {
  WebPolicy policy;
  // TRY returns the parse error at once, so a bad allow entry stops parsing before the deny list
  // is read.
  policy.allow = TRY(ParsePatterns(allow, "allow list"));
  policy.deny = TRY(ParsePatterns(deny, "deny list"));
  for (const std::string& entry : types) {
    std::optional<std::string> media = ParseMediaType(entry);
    if (!media) {
      return base::Failf(
          "content types: {} is not a media type (text/html, application/json, text/*)",
          base::Quote(entry));
    }
    // The parsed form is stored, so AllowsType compares against normalized types.
    policy.types.push_back(std::move(*media));
  }
  return policy;
}

base::Status WebPolicy::Allows(const base::Url& url) const {
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") {
    return base::Failf("{} is not a web address (only http and https)", url.String());
  }
  if (url.Hostname().empty()) return base::Failf("{} names no host", url.String());
  // With an allow list the deny list is never checked: a site matching an allow pattern passes
  // even if it also matches a deny pattern.
  if (!allow.empty()) {
    for (const DomainPattern& p : allow) {
      if (p.Matches(url)) return {};
    }
    return base::Failf("{} is outside the allowed sites", url.Host());
  }
  // A path that a server may read as a blocked one counts as blocked.
  for (const DomainPattern& p : deny) {
    if (p.MayMatch(url))
      return base::Failf("{} is on the blocked list ({})", url.Host(), p.String());
  }
  return {};
}

base::Status WebPolicy::AllowsType(std::string_view content_type) const {
  // With no types configured, even a missing or unparseable Content-Type passes.
  if (types.empty()) return {};
  const std::optional<std::string> media = ParseMediaType(content_type);
  if (!media) {
    return base::Failf("the response declares no usable content type ({})",
                       base::Quote(content_type));
  }
  const std::string major_any = media->substr(0, media->find('/')) + "/*";
  for (const std::string& t : types) {
    if (t == *media || t == major_any) return {};
  }
  return base::Failf("content type {} is not among the allowed types", *media);
}

std::string WebPolicy::Label() const {
  // Three forms: the allow list, the bare label when there are no lists, or the deny list after
  // the exception wording.
  if (!allow.empty()) return "интернет: " + JoinTexts(allow);
  if (deny.empty()) return "интернет";
  return "интернет, кроме: " + JoinTexts(deny);
}

}  // namespace egress
