// Rewriting the configuration file.
//
// Several front ends write the file while the agent runs and a human may edit
// it. A writer reads with LoadLenient, takes Fingerprint(path) at the same
// time, and hands that fingerprint back to SaveIf, which refuses to overwrite
// a file that changed meanwhile. Every write validates first and replaces the
// file by a rename, so readers never see half a file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// Recognisable through any number of wraps: err.Is(kConfigChanged).
inline constexpr base::Sentinel kConfigChanged{"config changed on disk since it was read"};

// Lower-case hex SHA-256 of the file's bytes; the empty text when the file
// does not exist.
base::Result<std::string> Fingerprint(const std::string& path);

// Ok while the file's fingerprint is still `expected`; otherwise the error
// SaveIf would give. A writer that must do other work before SaveIf (write
// secret files) asks first, so that a write bound to fail starts nothing;
// SaveIf still compares again.
base::Status CheckFingerprint(const std::string& path, std::string_view expected);

// The refusal SaveIf and Save give for a configuration the agent would not
// load; ok when they would write it. For writers that create the files the
// configuration names (token files) and must not create them for nothing.
base::Status CheckSavable(const Config& cfg);

// Writes `cfg` to `path` only if the file's fingerprint is still `expected`
// (the empty text: the file must not exist yet).
base::Status SaveIf(const std::string& path, const Config& cfg, std::string_view expected);

// Writes `cfg` to `path` whatever is there now.
base::Status Save(const std::string& path, const Config& cfg);

}  // namespace config
