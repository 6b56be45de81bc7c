// What every edit of a plugin instance shares, whether it comes from the
// admin page or from `connector instance`: where a credential's secret is
// kept, which kind of credential a stored secret becomes, the record the
// configuration holds for it, the instance's slug, and the view of an
// instance that may be shown (no user names, headers, secrets or webhook
// secret).
//
// Secrets live in files of <state_dir>/secrets (a folder of mode 0700), one
// file per instance and credential, mode 0600; the configuration only names
// the file. Plain functions over values; safe for concurrent use, except
// that two writers of the same secret file leave whichever rename came last.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bundle/manifest.h"
#include "config/config.h"

namespace admin {

// <state_dir>/secrets.
std::string SecretsDir(const std::string& state_dir);
// That folder, created with its missing parents (mode 0700) when
// missing; its path. An empty state directory is refused.
base::Result<std::string> MakeSecretsDir(const std::string& state_dir);

// The secret file's name in that folder: "<plugin>-<instance id>-<credential>.token".
std::string SecretFileName(std::string_view plugin, std::string_view instance_id,
                           std::string_view credential);

// Writes `value` (and nothing else) to the secret file `name`, replacing it
// at once, mode 0600, creating the folder first; the file's path.
base::Result<std::string> WriteSecretFile(const std::string& state_dir, std::string_view name,
                                          std::string_view value);

// The manifest's declaration of the credential `name`; null when none.
const bundle::CredSpec* FindCredSpec(const bundle::Manifest& manifest, std::string_view name);

// The kind a newly stored secret gets: the declaration's first kind, or
// "bearer" without a declaration or kinds; "basic" instead when a user is
// given and the declaration offers "basic".
std::string CredentialKind(const bundle::CredSpec* spec, std::string_view user);

// The configuration's record of a secret stored in `file`. "basic": name,
// kind, user name, and the file as both token and password file; any other
// kind: name, kind, the declaration's header (empty without one) and the
// file as token file.
config::InstanceCredential CredentialRecord(std::string_view name, std::string_view kind,
                                            std::string_view user, const bundle::CredSpec* spec,
                                            const std::string& file);

// Replaces every credential of `instance` named like `credential` by it, or
// appends it when there is none.
void PutCredential(config::PluginInstance& instance, const config::InstanceCredential& credential);

// A slug for `instance` from its alias, or its plugin name without one,
// distinct from the slugs of every instance of `cfg` with another id.
std::string DeriveSlug(const config::Config& cfg, const config::PluginInstance& instance);

// The instance as it may be shown: id, plugin, version, alias, slug,
// dev_project, enabled (true when unset), config (an object, empty when
// there are no settings) and credentials as {name, kind, token_file}.
nlohmann::json redact(const config::PluginInstance& instance);

}  // namespace admin
