// A site pattern of a plugin's web policy: a domain (with all its subdomains)
// and optionally leading path segments, as an operator writes it
// ("github.com/acme", "docs.example.org/*/api").
//
// Plain value: copy freely; const methods are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace egress {

struct DomainPattern {
  // Lower case; also covers every subdomain.
  std::string host{};
  // Leading path segments a URL must have; "*" stands for any one segment.
  // They keep the letter case the operator wrote and are compared byte for
  // byte, as servers compare paths.
  std::vector<std::string> segments{};
  // The pattern as written, surrounding white space removed.
  std::string raw{};

  // How a URL stands to the pattern. A URL on the site whose path a server
  // may read otherwise than it is split here (a "." or ".." segment, an
  // encoded "/", a backslash, or the pattern's segments in another letter
  // case) is kAmbiguous: "/acme/../evil" reaches "/evil" after the check.
  enum class Match { kNo, kYes, kAmbiguous };
  Match Test(const base::Url& url) const;

  // Whether `url` certainly is on this site: what an allow list admits.
  bool Matches(const base::Url& url) const { return Test(url) == Match::kYes; }
  // Whether `url` is or may be on this site: what a deny list refuses.
  bool MayMatch(const base::Url& url) const { return Test(url) != Match::kNo; }
  const std::string& String() const { return raw; }
};

// Parses an operator's entry; errors quote the entry and say what to write.
base::Result<DomainPattern> ParseDomainPattern(std::string_view text);

}  // namespace egress
