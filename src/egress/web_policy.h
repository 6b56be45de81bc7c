// What a plugin may reach on the public web: an allow list or a deny list of
// site patterns, and the response media types it may receive.
//
// Plain value, immutable after NewWebPolicy: safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "egress/domain_pattern.h"

namespace egress {

struct WebPolicy {
  // When not empty, only these sites are admitted and `deny` is not consulted.
  std::vector<DomainPattern> allow{};
  std::vector<DomainPattern> deny{};
  // Lower-case media types ("application/json") or whole major types
  // ("text/*"); empty admits every type.
  std::vector<std::string> types{};

  // Ok when the policy admits `url`; otherwise the reason, for the plugin.
  base::Status Allows(const base::Url& url) const;
  // Ok when a response with this Content-Type value may be passed on.
  base::Status AllowsType(std::string_view content_type) const;
  // The policy as people see it ("интернет, кроме: pastebin.com").
  std::string Label() const;
};

// Builds a policy from the operator's three lists; errors begin with
// "allow list: ", "deny list: " or "content types: ".
base::Result<WebPolicy> NewWebPolicy(const std::vector<std::string>& allow,
                                     const std::vector<std::string>& deny,
                                     const std::vector<std::string>& types);

}  // namespace egress
