/*
 * Builds the catalogue client from the environment's URL, the trusted keys and a cache directory
 * under the configuration's state directory.
 */
#include "cmd/catalog_client.h"

#include <cstdlib>

#include "bundle/trusted_keys.h"
#include "config/load.h"

namespace cmd {

catalog::Client catalogClient(const std::string& config_path) {
  const char* env = std::getenv(kCatalogURLEnv);
  const std::string url = env != nullptr && *env != '\0' ? env : std::string(kDefaultCatalogURL);
  std::string cache;
  // A configuration that fails to load only leaves the client without a cache.
  if (auto cfg = config::LoadLenient(config_path); cfg && !cfg->state_dir.empty()) {
    cache = cfg->state_dir + "/catalog";
  }
  return catalog::Client(url, bundle::loadTrustedKeys(), cache);
}

}  // namespace cmd
