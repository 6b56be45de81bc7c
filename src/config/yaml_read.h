// Decoding a configuration from YAML text.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// The text holds no YAML document at all (empty, or comments only).
inline constexpr base::Sentinel kNoDocument{"EOF"};

enum class Strictness {
  // Inside providers, instances, credentials and webhooks a key that the
  // model does not define is an error.
  kStrict,
  // Such keys are ignored, so that an editor can open a file written by a
  // newer version. Values of the wrong shape are errors all the same.
  kLenient,
};

// Decodes the first document of `text`. Top-level keys that the model does
// not define are kept in `unknown` either way. Nothing is defaulted,
// completed or validated here.
base::Result<Config> DecodeConfig(std::string_view text, Strictness strictness);

}  // namespace config
