// Resolution of the secrets a configuration refers to.
//
// Error texts name the variable or the file, never the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// Tokens and passwords are small; a larger secret file is refused unread.
inline constexpr std::size_t kMaxSecretFileBytes = 64 << 10;

// The secret `label` (e.g. "token", "api password") from the environment
// variable `env` when it is named, else from the file `file` when it is named,
// else the empty text. The file must be a regular file (links followed) of at
// most kMaxSecretFileBytes. Leading and trailing white space is removed; an empty
// result from a named source is an error.
base::Result<std::string> resolveSecret(std::string_view label, const std::string& env,
                                        const std::string& file);

// Resolves every provider's token, then every instance's credentials.
base::Status ResolveSecrets(Config& cfg);

}  // namespace config
