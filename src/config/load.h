// Reading the configuration file.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace config {

// Files larger than this are refused rather than read into memory.
inline constexpr std::size_t kMaxConfigBytes = 4 << 20;

// The strict reader, for everything that acts on the configuration: unknown
// keys inside providers, instances, credentials and webhooks are errors; the
// middleware URL defaults to kDefaultMiddlewareURL; instances get ids and
// slugs; the result is validated and every secret resolved. A failure returns
// no configuration at all.
base::Result<Config> Load(const std::string& path);

// The tolerant reader, for editors: a missing or empty file is an empty
// configuration; unknown keys inside sections are ignored. Nothing is
// defaulted, completed, validated or resolved.
base::Result<Config> LoadLenient(const std::string& path);

// What a writer starts from: the tolerant reading of the file and the
// fingerprint (see save.h) of the very bytes that were parsed, so that a
// change landing between reading and fingerprinting cannot slip past SaveIf.
struct Snapshot {
  Config cfg;
  std::string fingerprint;  // empty when the file does not exist
};
base::Result<Snapshot> LoadLenientWithFingerprint(const std::string& path);

}  // namespace config
