// The catalogue client: fetches the signed catalogue from its source,
// verifies and decodes it, keeps the last good copy in a cache directory
// (shown when the source cannot be reached) and downloads bundles for the
// store to install.
//
// Holds no mutable state after construction: copies share the source, and
// every operation may run concurrently with the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog/cache.h"
#include "catalog/index.h"
#include "catalog/source.h"
#include "catalog/spool.h"

namespace catalog {

// A downloaded bundle: its bytes in a spool file, and its signature.
struct Downloaded {
  std::unique_ptr<Spool> bundle{};
  std::string signature{};
};

// Told the bytes received so far and the bundle's size, as they arrive.
using Progress = std::function<void(std::int64_t received, std::int64_t size)>;

class Client {
 public:
  // No I/O: `base_url` (trailing "/" removed) names the source, `keys` are
  // the trusted publisher keys, an empty `cache_dir` means no cache.
  Client(std::string_view base_url, std::vector<std::string> keys, std::string cache_dir,
         Timeouts timeouts = {});

  const std::string& BaseURL() const { return base_url_; }

  // The verified catalogue from the source; refreshes the cache. A signed
  // catalogue generated before the cached one is refused and not cached: an
  // old catalogue replayed would offer withdrawn versions again.
  base::Result<Index> Fetch(const base::Context& ctx) const;
  // The cached catalogue, verified again; base::kNotExist without a cache.
  base::Result<Index> Cached() const;
  // Downloads the bundle of `name` at `version` into a spool file in
  // `spool_dir`, with its signature. The bundle must be exactly the size the
  // catalogue gives; the caller verifies and installs it.
  base::Result<Downloaded> Download(const base::Context& ctx, std::string_view name,
                                    const Version& version, const std::string& spool_dir,
                                    const Progress& progress = {}) const;

 private:
  std::string base_url_;
  std::vector<std::string> keys_;
  Cache cache_;
  std::shared_ptr<const Source> src_;
};

}  // namespace catalog
