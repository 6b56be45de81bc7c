// NATS nkeys: Ed25519 keys written as text the way nats-server reads them.
// A public key is the role's prefix byte and the 32 key bytes, a seed is two
// bytes that say "seed" and the role, then the 32 seed bytes; either gets a
// CRC-16 (little-endian) appended and is written in base32 without padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace devmiddleware::nkey {

// The roles the middleware deals in; the value is the prefix byte, which
// makes the first letter of the text ('A', 'U', 'N').
enum class Role : std::uint8_t {
  kAccount = 0,
  kServer = 13 << 3,
  kUser = 20 << 3,
};

std::string EncodePublic(Role role, std::string_view key);
std::string EncodeSeed(Role role, std::string_view seed);
// The 32 key bytes of a public key of `role`; an error when the text is not one.
base::Result<std::string> DecodePublic(Role role, std::string_view text);
// The 32 seed bytes of a seed of `role`.
base::Result<std::string> DecodeSeed(Role role, std::string_view text);

// Whether `signature` is the Ed25519 signature of `message` by raw public key `key`.
bool Verify(std::string_view key, std::string_view message, std::string_view signature);

}  // namespace devmiddleware::nkey
