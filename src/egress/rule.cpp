/*
 * Picks the egress rule a request falls under. Host rules are tried in order against the URL's
 * host, the method and the plain path. Only when no host rule names that host does the first web
 * rule, with its policy, decide. When host rules name the host but none admits the request,
 * HostRefusal works out which check failed so the plugin sees a specific reason. The returned
 * pointer points into the caller's vector.
 */
#include "egress/rule.h"

#include <algorithm>

#include "base/text.h"
#include "egress/path_form.h"

namespace egress {
namespace {

bool SameText(std::string_view a, std::string_view b) {
  // The size test skips lowercasing for most mismatches, and equal size is needed for equal text
  // anyway.
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

bool AllowsMethod(const Rule& rule, std::string_view method) {
  return rule.methods.empty() || std::ranges::any_of(rule.methods, [&](const std::string& m) {
           return SameText(m, method);
         });
}

bool AllowsPath(const Rule& rule, const std::string& path, bool plain) {
  if (rule.path_prefixes.empty()) return true;
  // A path that is not plain fails every prefix, so only rules without prefixes can admit it.
  return plain && std::ranges::any_of(rule.path_prefixes,
                                      [&](const std::string& p) { return path.starts_with(p); });
}

// Why no host rule for this host admits the request: the first rule that
// leaves out the method, else the path.
base::Error HostRefusal(const std::vector<Rule>& rules, const base::Url& url,
                        std::string_view method, bool plain) {
  for (const Rule& rule : rules) {
    if (rule.web || !SameText(rule.host, url.Host())) continue;
    if (!AllowsMethod(rule, method)) {
      return base::Error(fmt::format("vorn/http: {} is not permitted on {}", method, url.Host()));
    }
  }
  // Reached when every host rule for this host allows the method, so the path is what failed.
  if (!plain) {
    return base::Error(fmt::format(
        "vorn/http: path {} is not plain (a \".\" or \"..\" segment, an encoded \"/\" or a "
        "backslash), so no path rule can admit it",
        url.Path()));
  }
  return base::Error(
      fmt::format("vorn/http: path {} is outside what this instance may call", url.Path()));
}

base::Result<const Rule*> MatchWeb(const std::vector<Rule>& rules, const base::Url& url,
                                   std::string_view method) {
  // Only the first web rule is consulted; later web rules never match.
  const auto web = std::ranges::find_if(rules, [](const Rule& r) { return r.web.has_value(); });
  if (web == rules.end()) {
    return base::Failf("vorn/http: {} is not allowed for this instance", url.Host());
  }
  if (auto allowed = web->web->Allows(url); !allowed) {
    return base::Fail(allowed.error().Wrap("vorn/http"));
  }
  if (!AllowsMethod(*web, method)) {
    return base::Failf("vorn/http: {} is not permitted on the web", method);
  }
  return &*web;
}

}  // namespace

std::string Rule::Label() const {
  return web ? web->Label() : host;
}

base::Result<const Rule*> matchRule(const std::vector<Rule>& rules, const base::Url& url,
                                    std::string_view method) {
  const std::string path = url.Path();
  const bool plain = IsPlainPath(url);
  bool host_known = false;
  for (const Rule& rule : rules) {
    if (rule.web || !SameText(rule.host, url.Host())) continue;
    host_known = true;
    if (AllowsMethod(rule, method) && AllowsPath(rule, path, plain)) return &rule;
  }
  // A host named by any host rule never falls back to the web rule, even when all of those rules
  // refuse.
  if (host_known) return base::Fail(HostRefusal(rules, url, method, plain));
  return MatchWeb(rules, url, method);
}

}  // namespace egress
