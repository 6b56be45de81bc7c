// The commands of connector-publish. Each returns an error value for a
// failure (exit status 1); usage errors are found before they run.
#pragma once

#include <string>

#include "base/error.h"

namespace publish {

// Writes a new Ed25519 key pair: DIR/publisher.key (mode 0600, the seed) and
// DIR/publisher.pub (the public key, the form trusted keys take), both the
// standard Base64 of 32 bytes and a line feed. Never overwrites a key file.
base::Status Keygen(const std::string& dir);

// Writes `out`: the raw 64-byte Ed25519 signature of `file`'s bytes.
base::Status Sign(const std::string& file, const std::string& key_file, const std::string& out);

// Checks DIR's manifest and entry and writes a reproducible gzip tar of DIR.
base::Status Pack(const std::string& dir, const std::string& out);

// The checks the connector's store makes before installing; returns the
// line to print: digest, plugin name and version.
base::Result<std::string> VerifyBundle(const std::string& file, const std::string& sig);

}  // namespace publish
