// The configuration model: what one connector.yaml holds, its derived checks
// and its validation.
//
// The file holds references to secrets (environment variable names, file
// paths), never the secrets themselves; the resolved values live only in the
// `token` and `password` fields, which the writer never emits.
//
// Plain values: copy freely. Not safe for concurrent mutation.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

// Where a connector connects when the file does not say.
inline constexpr std::string_view kDefaultMiddlewareURL = "wss://middleware.vorn.app/nats";

inline constexpr std::array<std::string_view, 6> kProviderKinds = {
    "github", "ghe", "gitlab", "gitea", "bitbucket", "bitbucket-server"};

inline constexpr std::string_view kInstanceIDPattern = "^[0-9A-HJKMNP-TV-Z]{16}$";
// At most 24 characters: a slug prefixes every tool name the model sees.
inline constexpr std::string_view kSlugPattern = "^[a-z][a-z0-9_]{0,23}$";
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Settings and unknown sections keep any YAML value; nlohmann::json keeps
// mapping keys sorted, which is the order the writer wants.
using Value = nlohmann::json;

// Whether two values have identical content. Unlike Value's own ==, a NaN
// equals a NaN, so a configuration always equals itself.
bool SameValue(const Value& a, const Value& b);

// Mapping keys to values, equal when their content is identical (SameValue).
struct ValueMap : std::map<std::string, Value> {
  using std::map<std::string, Value>::map;
  bool operator==(const ValueMap& other) const;
};

// A git host the connector may use.
struct Provider {
  std::string kind{};
  std::string base_url{};
  std::vector<std::string> repos{};
  std::string token_env{};
  std::string token_file{};
  std::string token{};  // resolved by Load; never written

  bool operator==(const Provider&) const = default;
};

// A credential the outbound HTTP gate attaches for one plugin instance.
struct InstanceCredential {
  std::string header{};
  std::string name{};
  std::string kind{};
  std::string username{};
  std::string token_env{};
  std::string token_file{};
  std::string password_env{};
  std::string password_file{};
  std::string token{};     // resolved; never written
  std::string password{};  // resolved; never written

  bool operator==(const InstanceCredential&) const = default;
};

// One configured use of a plugin (a "connection").
struct PluginInstance {
  std::string id{};
  std::string plugin{};
  std::string version{};
  std::string alias{};
  std::string slug{};
  std::string dev_project{};
  std::optional<bool> enabled{};  // absent means enabled; an explicit false is kept
  ValueMap config{};
  std::vector<InstanceCredential> credentials{};
  std::optional<bool> webhook{};
  std::string webhook_secret{};

  bool operator==(const PluginInstance&) const = default;

  bool IsEnabled() const { return enabled.value_or(true); }
  bool WebhookEnabled() const { return webhook.value_or(false) && !webhook_secret.empty(); }
  std::string WebhookPath() const { return "/plugin/" + id; }

  // Fills `token` and `password` of every credential from their environment
  // variables or files. The first failure is returned; a credential's values
  // are stored only when both resolved.
  base::Status ResolveSecrets();

  // A plain text that changes exactly when something that matters to the
  // running instance changes (see fingerprint.cpp for what is left out).
  std::string Fingerprint() const;
};

// The local receiver of plugin webhooks.
struct Webhooks {
  std::string listen{};  // host:port; empty switches the receiver off
  std::string host{};    // host[:port] senders use; empty means `listen`

  bool operator==(const Webhooks&) const = default;

  bool Enabled() const { return !listen.empty(); }
  const std::string& Address() const { return host.empty() ? listen : host; }
};

struct Config {
  std::string middleware_url{};
  std::string state_dir{};
  std::vector<Provider> providers{};
  std::vector<PluginInstance> plugins{};
  Webhooks webhooks;
  // Top-level sections this version does not interpret, kept so that a rewrite
  // does not lose them.
  ValueMap unknown{};

  bool operator==(const Config&) const = default;

  // Whether the agent would accept this configuration; touches no secrets.
  base::Status Validate() const;
  // Gives every instance an id and a slug when it has none.
  void CompleteInstances();
  // Problems that keep single instances from running, keyed by instance id.
  std::map<std::string, std::string> InstanceProblems() const;
  // The keys of `unknown`, in ascending byte order.
  std::vector<std::string> UnknownSections() const;
};

// A top-level section that earlier versions used, with the notice the run
// loop shows when a file still carries it.
struct RetiredSection {
  std::string_view key;
  std::string_view notice;
};
std::span<const RetiredSection> RetiredSections();

}  // namespace config
