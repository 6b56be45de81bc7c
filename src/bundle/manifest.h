// A plugin's manifest.yaml: what the plugin is, how to run it, the settings
// it takes, the credentials it can use and where it may send HTTP requests.
//
// Plain values, immutable once parsed: safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "bundle/schema.h"
#include "egress/rule.h"
#include "egress/web_policy.h"

namespace bundle {

struct CredSpec {
  std::string name{};
  std::vector<std::string> kinds{};  // "basic", "header", "bearer", ...
  std::string header{};
};

struct ToolSpec {
  std::string name{};
  bool read_only = false;
  bool vision = false;
  std::string summary{};
};

struct SigSpec {
  std::string header{};
  std::string algo{};
};

// The settings that hold the lists of a web policy.
struct WebRule {
  std::string allow_from{};
  std::string deny_from{};
  std::string types_from{};

  // The non-empty names, in the order allow, deny, types.
  std::vector<std::string> ListFields() const;
};

// Either a host rule (from_config names the setting with the host's URL) or
// a web rule (web is set).
struct EgressRule {
  std::string from_config{};
  std::vector<std::string> methods{};        // empty allows any
  std::vector<std::string> path_prefixes{};  // relative to the configured URL's path
  bool optional = false;                   // drop a host rule whose setting is empty
  std::optional<WebRule> web{};
};

// An egress rule made concrete for one instance: the rule the instance's
// outbound HTTP gate enforces.
using ResolvedEgress = egress::Rule;

struct Manifest {
  std::string name{};
  std::string version{};
  std::int64_t host_api = 0;
  std::string publisher{};
  std::string summary{};
  std::vector<std::string> platforms{};
  std::string entry{};
  std::string python{};
  std::string webhook{};  // "none", "wake" or "deliver"
  std::optional<SigSpec> signature{};
  std::vector<CredSpec> creds{};
  std::vector<EgressRule> egress{};
  std::optional<Schema> schema{};
  std::vector<ToolSpec> tools{};

  // A copy of `settings` with the schema's top-level defaults filled in where
  // a setting is absent, null or the empty string.
  config::ValueMap WithDefaults(const config::ValueMap& settings) const;
  // Whether an instance may run with these settings: the schema after
  // defaults, then every web rule's lists.
  base::Status ValidateConfig(const config::ValueMap& settings) const;
  // The egress rules for an instance with these settings (defaults already
  // filled), in manifest order.
  base::Result<std::vector<ResolvedEgress>> ResolveEgress(const config::ValueMap& settings) const;

  // The checks ParseManifest runs after decoding; fills an empty webhook.
  base::Status validate();

 private:
  base::Status checkEgress(const EgressRule& rule) const;
};

// Decodes the first YAML document of `text` (refusing keys the manifest does
// not define, outside config_schema) and validates it.
base::Result<Manifest> ParseManifest(std::string_view text);

// Helpers of ResolveEgress, exposed for their tests.
base::Result<egress::WebPolicy> resolveWeb(const WebRule& rule, const config::ValueMap& settings);
std::vector<std::string> stringList(const config::Value& value);
std::vector<std::string> underPath(std::string_view base, const std::vector<std::string>& prefixes);

}  // namespace bundle
