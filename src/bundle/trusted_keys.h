// The publisher keys a bundle or a catalogue must be signed with, and the
// signature check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bundle {

// A bundle (or catalogue) whose signature no trusted key verifies.
inline constexpr base::Sentinel kUnsigned{"bundle is not signed by a trusted key"};

// The publisher's Ed25519 public key that builds trust when nothing else is
// configured (standard Base64 of the 32 raw bytes).
inline constexpr std::string_view kBuiltinTrustedKey = "B8ltTnAWfY8zHaPIZ2EYH6p/yf+D0pr3lVXZaQM48RI=";

// The environment variable whose non-empty value replaces the built-in key:
// keys separated by ",", white space around each ignored, empty pieces dropped.
inline constexpr const char* kTrustedKeysEnv = "VORN_TRUSTED_KEYS";

// The trusted keys given the variable's value (nullopt when it is unset).
std::vector<std::string> parseTrustedKeys(std::optional<std::string_view> env_value);

// The trusted keys of this process, read from the environment on the first
// call and the same for every later call. Safe for concurrent use.
const std::vector<std::string>& loadTrustedKeys();

// Ok when one of `keys` verifies the raw 64-byte Ed25519 `signature` over
// `message`. Keys that are not Base64 of 32 bytes are skipped. The error never
// says which keys were tried.
base::Status Verify(std::string_view message, std::string_view signature,
                    const std::vector<std::string>& keys);

}  // namespace bundle
