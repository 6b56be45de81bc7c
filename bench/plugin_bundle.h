// A plugin as the benchmarks host it: packed and signed by
// connector-publish, installed into a fresh state directory's store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bundle/store.h"

namespace bench {

// Packs `files` (a manifest, its entry and what the entry imports) into a
// bundle under `work` and signs it; the publisher's public key. Stops the
// program on failure.
std::string PublishPlugin(const std::string& work, const std::vector<std::string>& files,
                          const std::string& publish_tool);

// Lays out `state` and installs the published bundle into its store, which
// trusts `key`. Stops the program on failure.
std::unique_ptr<bundle::Store> InstallPlugin(const std::string& state, const std::string& work,
                                             const std::string& key);

}  // namespace bench
