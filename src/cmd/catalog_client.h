// The catalogue client the commands (and the run command's admin server)
// use: its URL, trusted keys and cache directory settled from the
// configuration path and the environment.
#pragma once

#include <string>
#include <string_view>

#include "catalog/client.h"

namespace cmd {

// The publisher's registry, where the catalogue comes from unless
// VORN_CATALOG_URL names another source.
inline constexpr std::string_view kDefaultCatalogURL = "oci://registry.vorn.app/vorn/plugins";
inline constexpr const char* kCatalogURLEnv = "VORN_CATALOG_URL";

// The URL is VORN_CATALOG_URL when set and not empty, else the default; the
// keys are the trusted publisher keys; the cache is <state_dir>/catalog when
// the configuration loads leniently and names a state directory, else none.
catalog::Client catalogClient(const std::string& config_path);

}  // namespace cmd
