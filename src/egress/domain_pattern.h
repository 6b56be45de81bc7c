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

  // Whether `url` is on this site. A pattern with path segments never matches
  // a URL whose path could be read two ways: a "." or ".." segment, or an
  // encoded "/" ("%2F"), because the server would resolve "/acme/../evil" to
  // "/evil" after the check.
  bool Matches(const base::Url& url) const;
  const std::string& String() const { return raw; }
};

// Parses an operator's entry; errors quote the entry and say what to write.
base::Result<DomainPattern> ParseDomainPattern(std::string_view text);

}  // namespace egress
