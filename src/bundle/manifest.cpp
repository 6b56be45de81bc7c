/*
 * Checks a decoded plugin manifest and applies it to a user's settings. ParseManifest decodes the
 * text and then calls validate. validate fills in the webhook default and checks the schema before
 * the egress rules, since checkEgress looks fields up in that schema. Against settings,
 * WithDefaults fills empty fields from the schema and ValidateConfig checks the filled settings
 * and the lists web rules read. ResolveEgress turns each rule into a concrete host with path
 * prefixes or into a web policy.
 */
#include "bundle/manifest.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "base/url.h"
#include "bundle/clean_path.h"
#include "bundle/manifest_decode.h"

namespace bundle {
namespace {

bool FullMatch(std::string_view text, std::string_view pattern) {
  // The pattern is compiled again on every call.
  const RE2 re(pattern);
  return RE2::FullMatch(text, re);
}

// Missing, null and the empty string count as unset; an empty list, zero or false do not.
bool IsEmptySetting(const config::ValueMap& settings, const std::string& name) {
  auto it = settings.find(name);
  return it == settings.end() || it->second.is_null() ||
         (it->second.is_string() && it->second.get_ref<const std::string&>().empty());
}

// Null without a schema or without that property; otherwise a pointer into the schema's own map,
// valid while the schema lives.
const Schema* Property(const std::optional<Schema>& schema, const std::string& name) {
  if (!schema) return nullptr;
  auto it = schema->properties.find(name);
  return it == schema->properties.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> WebRule::ListFields() const {
  std::vector<std::string> out;
  // Only the non-empty names, in the order allow, deny, types.
  for (const std::string* f : {&allow_from, &deny_from, &types_from}) {
    if (!f->empty()) out.push_back(*f);
  }
  return out;
}

base::Result<Manifest> ParseManifest(std::string_view text) {
  Manifest m = TRY(decodeManifest(text));
  // `m` is not const because validate may set webhook.
  TRY(m.validate());
  return m;
}

base::Status Manifest::validate() {
  // One lowercase letter then up to 31 more, so 1 to 32 characters.
  if (!FullMatch(name, "[a-z][a-z0-9-]{0,31}")) {
    return base::Failf("manifest: name {} must be lowercase letters, digits and dashes",
                       base::Quote(name));
  }
  // Three numeric parts and an optional suffix after '-' or '.': "1.2.3" and "1.2.3-beta.1" pass,
  // "1.2" does not.
  if (!FullMatch(version, R"(\d+\.\d+\.\d+([-.][0-9A-Za-z.-]+)?)")) {
    return base::Failf("manifest: version {} must look like 1.2.3", base::Quote(version));
  }
  if (host_api < 1) return base::Failf("manifest: host_api is required and must be positive");
  if (entry.empty()) return base::Failf("manifest: entry is required");
  // Any "..", even inside a name such as "a..js", fails; comparing with CleanPath also rejects
  // "./main.js", "a//b" and a trailing slash.
  if (entry.starts_with('/') || entry.find("..") != std::string::npos ||
      CleanPath(entry) != entry) {
    return base::Failf("manifest: entry {} must stay inside the bundle", base::Quote(entry));
  }
  // An empty webhook is stored as "none".
  if (webhook.empty()) webhook = "none";
  if (webhook != "none" && webhook != "wake" && webhook != "deliver") {
    return base::Failf("manifest: webhook {} must be none, wake or deliver", base::Quote(webhook));
  }
  // The schema comes first because each egress check reads its properties.
  if (schema) TRY(schema->Check());
  for (const EgressRule& rule : egress) TRY(checkEgress(rule));
  return {};
}

base::Status Manifest::checkEgress(const EgressRule& rule) const {
  if (rule.web) {
    if (!rule.from_config.empty()) {
      return base::Failf(
          "manifest: an egress rule is either a configured host or the web, not both");
    }
    for (const std::string& field : rule.web->ListFields()) {
      const Schema* p = Property(schema, field);
      if (p == nullptr || p->type != "array") {
        return base::Failf(
            "manifest: web rule reads {}, which config_schema does not define as a list",
            base::Quote(field));
      }
    }
    return {};
  }
  if (rule.from_config.empty()) {
    return base::Failf("manifest: an egress rule must name the config field its host comes from");
  }
  // Without a schema no field is defined, so every host rule fails here; any property type is
  // accepted.
  if (Property(schema, rule.from_config) == nullptr) {
    return base::Failf("manifest: egress rule points at {}, which config_schema does not define",
                       base::Quote(rule.from_config));
  }
  return {};
}

config::ValueMap Manifest::WithDefaults(const config::ValueMap& settings) const {
  config::ValueMap out = settings;
  if (!schema) return out;
  for (const auto& [name, property] : schema->properties) {
    // A default of 30 for "timeout" replaces a missing, null or "" value, but not 0.
    if (property.default_value && IsEmptySetting(out, name)) out[name] = *property.default_value;
  }
  return out;
}

base::Status Manifest::ValidateConfig(const config::ValueMap& settings) const {
  if (!schema) return {};
  const config::ValueMap filled = WithDefaults(settings);
  const config::Value object(filled);
  TRY(schema->Validate("", object));
  for (const EgressRule& rule : egress) {
    // Builds each web policy only to surface a bad list now; the policy itself is dropped.
    if (rule.web) TRY(resolveWeb(*rule.web, filled));
  }
  return {};
}

base::Result<std::vector<ResolvedEgress>> Manifest::ResolveEgress(
    const config::ValueMap& settings) const {
  std::vector<ResolvedEgress> out;
  // `settings` is used as given; no defaults are filled in here.
  for (const EgressRule& rule : egress) {
    if (rule.web) {
      egress::WebPolicy policy = TRY(resolveWeb(*rule.web, settings));
      out.push_back({.methods = rule.methods, .web = std::move(policy)});
      continue;
    }
    auto it = settings.find(rule.from_config);
    // Only a non-empty string counts as set; an optional rule without one adds no entry.
    const bool set = it != settings.end() && it->second.is_string() &&
                     !it->second.get_ref<const std::string&>().empty();
    if (!set) {
      if (rule.optional) continue;
      return base::Failf("egress needs {}, which is not set", rule.from_config);
    }
    const std::string& text = it->second.get_ref<const std::string&>();
    auto url = base::Url::Parse(text);
    // A relative reference parses but has no host, so it fails too.
    if (!url || url->Host().empty()) {
      return base::Failf("{} is not a URL the plugin can be limited to: {}", rule.from_config,
                         base::Quote(text));
    }
    out.push_back({.host = url->Host(),
                   .methods = rule.methods,
                   .path_prefixes = underPath(url->Path(), rule.path_prefixes)});
  }
  return out;
}

base::Result<egress::WebPolicy> resolveWeb(const WebRule& rule, const config::ValueMap& settings) {
  // An empty field name or an absent setting gives an empty list.
  auto list = [&settings](const std::string& name) {
    auto it = name.empty() ? settings.end() : settings.find(name);
    return it == settings.end() ? std::vector<std::string>() : stringList(it->second);
  };
  auto policy =
      egress::NewWebPolicy(list(rule.allow_from), list(rule.deny_from), list(rule.types_from));
  if (policy) return policy;
  const std::string& message = policy.error().message();
  // The setting to blame is chosen from the start of the error message, with the allow list as the
  // fallback.
  const std::string& field = message.starts_with("deny list")       ? rule.deny_from
                             : message.starts_with("content types") ? rule.types_from
                                                                    : rule.allow_from;
  return base::Fail(policy.error().Wrap(field));
}

std::vector<std::string> stringList(const config::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const config::Value& item : value) {
    // Keeps string items that are not blank, without trimming them: ["a.com", "  ", 3] gives
    // ["a.com"].
    if (item.is_string() && !base::TrimSpace(item.get_ref<const std::string&>()).empty()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> underPath(std::string_view base, const std::vector<std::string>& prefixes) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A path that is empty or only slashes leaves the prefixes unchanged.
  if (base.empty()) return prefixes;
  std::vector<std::string> out;
  for (std::string_view p : prefixes) {
    // One leading slash is dropped so the join adds exactly one: with base "/v2", both "items" and
    // "/items" give "/v2/items".
    if (p.starts_with('/')) p.remove_prefix(1);
    out.push_back(fmt::format("{}/{}", base, p));
  }
  return out;
}

}  // namespace bundle
