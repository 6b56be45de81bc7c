/*
 * Parses an operator's site entry into a DomainPattern and tests URLs against it. Parsing trims
 * the entry and refuses bad forms, each with its own message. It then splits at the first "/" into
 * a lowercased domain and path segments. Test first compares the URL's host by whole labels, then
 * its leading path segments. The result is kAmbiguous when the path is not plain or matches only
 * when case is ignored.
 */
#include "egress/domain_pattern.h"

#include <fmt/format.h>

#include "base/text.h"
#include "egress/path_form.h"

namespace egress {
namespace {

// Splits at "/" and drops empty pieces, so "/a//b/" gives {"a", "b"}.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The URL's host name, lower case, with one trailing "." removed: DNS reads
// "example.com." as "example.com", so the patterns must too.
std::string HostName(const base::Url& url) {
  std::string host = base::AsciiLower(url.Hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool SameSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& pieces,
                  bool ignore_case) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*") continue;
    // Callers must pass at least as many pieces as there are pattern segments; Test checks this
    // before calling.
    if (ignore_case ? base::AsciiLower(pattern[i]) != base::AsciiLower(pieces[i])
                    : pattern[i] != pieces[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<DomainPattern> ParseDomainPattern(std::string_view text) {
  const std::string raw(base::TrimSpace(text));
  const std::string q = base::Quote(raw);
  if (raw.empty()) return base::Failf("an empty entry");
  if (raw.find("://") != std::string::npos) {
    return base::Failf(
        "{}: write the domain without a scheme (example.com, not https://example.com)", q);
  }
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) > 127) {
      return base::Failf("{}: only ASCII — a look-alike letter is a different domain", q);
    }
    if (c == ' ' || c == '\t') return base::Failf("{}: no whitespace", q);
  }
  const std::size_t slash = raw.find('/');
  // For example, " GitHub.com/acme/ " gives domain "github.com", segments {"acme"} and raw
  // "GitHub.com/acme/".
  const std::string domain = base::AsciiLower(std::string_view(raw).substr(0, slash));
  const std::string_view path =
      slash == std::string::npos ? std::string_view() : std::string_view(raw).substr(slash + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') {
    return base::Failf("{}: not a domain", q);
  }
  // Wildcards and ports are checked before the general character loop so each gets its own
  // message; that loop would refuse both as well.
  if (domain.find('*') != std::string::npos) {
    return base::Failf("{}: no wildcard in the domain — subdomains are included already", q);
  }
  if (domain.find(':') != std::string::npos) {
    return base::Failf("{}: a rule names a site, not a port", q);
  }
  for (const char c : domain) {
    if (!IsDomainChar(c)) return base::Failf("{}: not a domain", q);
  }
  return DomainPattern{.host = domain, .segments = Segments(path), .raw = raw};
}

DomainPattern::Match DomainPattern::Test(const base::Url& url) const {
  const std::string name = HostName(url);
  // The host must match whole labels. For "github.com", "api.github.com" is on the site but
  // "evilgithub.com" is not, since the character before the suffix must be ".".
  const bool on_site = name == host || (name.size() > host.size() && name.ends_with(host) &&
                                        name[name.size() - host.size() - 1] == '.');
  if (!on_site) return Match::kNo;
  if (segments.empty()) return Match::kYes;
  const std::vector<std::string> pieces = Segments(url.Path());
  if (!IsPlainPath(url)) return Match::kAmbiguous;
  if (pieces.size() < segments.size()) return Match::kNo;
  // For example, pattern "github.com/acme" against path "/ACME/x" matches only when case is
  // ignored, so the result is kAmbiguous; against "/other" it is kNo.
  if (SameSegments(segments, pieces, false)) return Match::kYes;
  return SameSegments(segments, pieces, true) ? Match::kAmbiguous : Match::kNo;
}

}  // namespace egress
