// The "hosted" test plugin as the benchmarks use it: packed and signed by
// connector-publish, installed into a fresh state directory's store.
#pragma once

#include <memory>
#include <string>

#include "bundle/store.h"

namespace bench {

// Packs and signs tests/fixtures/plugins/hosted under `work`; the
// publisher's public key. Stops the program on failure.
std::string PublishHosted(const std::string& work, const std::string& fixtures,
                          const std::string& publish_tool);

// Lays out `state` and installs the published bundle into its store, which
// trusts `key`. Stops the program on failure.
std::unique_ptr<bundle::Store> InstallHosted(const std::string& state, const std::string& work,
                                             const std::string& key);

}  // namespace bench
