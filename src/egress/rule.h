// One egress rule of a plugin instance, and the choice of the rule that a
// request falls under.
//
// Plain values: copy freely; safe for concurrent reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "egress/web_policy.h"

namespace egress {

struct Rule {
  // Host rule: host as configured, with the port when the configured URL had
  // one; compared with a URL's host and port ignoring case. Empty for a web
  // rule.
  std::string host{};
  // Methods allowed (compared ignoring case); empty allows any.
  std::vector<std::string> methods{};
  // Leading parts of the decoded path, compared byte for byte; empty allows
  // any path.
  std::vector<std::string> path_prefixes{};
  // Set for a web rule: what it admits on the public web.
  std::optional<WebPolicy> web{};

  // What people see for the rule: the web policy's label, else the host.
  std::string Label() const;
};

// The rule that admits `method` on `url`: a host rule for the URL's host and
// port whose methods and path prefixes allow it, else, when no host rule
// names that host, the first web rule if its policy and methods admit it.
// A path that is not plain (see IsPlainPath) never meets a path prefix.
// Refusals are the texts the plugin sees, starting "vorn/http: ".
base::Result<const Rule*> matchRule(const std::vector<Rule>& rules, const base::Url& url,
                                    std::string_view method);

}  // namespace egress
