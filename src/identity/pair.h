// Pairing: exchanging a one-time code from the service's web application for
// a connector identity, and the repository list that reports carry.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace identity {

// Makes a new key, claims `code` with it over a guest link to the
// configuration's middleware, saves the identity to the state directory and
// sends a first report. Nothing is written unless the claim is answered with
// a complete identity; a failed first report is only logged. The state
// directory is checked to be writable before the code is spent. Runs on the
// caller's thread.
base::Status Pair(const config::Config& cfg, const std::string& code, const std::string& label,
                  const std::string& version);

// One entry per configured repository, providers in order and each
// provider's repos in order: {provider, base_url, repo, has_creds: true}.
// JSON null when there are none.
nlohmann::json ReposFor(const config::Config& cfg);

}  // namespace identity
