/*
 * Builds the HostFixture: a state directory prepared for plugins run by other users, a bundle
 * store trusting the fixture's own signing key with the hosted plugin at 1.0.0, and a plugin
 * manager on a cancelable context. Install copies a fixture plugin's manifest with its version
 * rewritten and any edits applied, packs it with the plugin's main.py and the shared rpclib.py,
 * and installs the bundle signed with that key.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/files.h"
#include "bundle/state_dir.h"
#include "plugin/process.h"

namespace pluginhost_test {

// The same privilege check the manager is built with, so a test skips exactly when the manager
// could not isolate plugins.
bool CanIsolate() {
  return plugin::DetectPrivilege().can_switch_uid;
}

// The order matters: the store needs the prepared state directory, and the manager needs the store
// and the context.
HostFixture::HostFixture() : old_path_(getenv("PATH")) {
  // The system's interpreters, as a service sees them: one that a developer's
  // PATH finds first in a home directory is out of the plugins' reach.
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  // Plugins run as other users: they must be able to reach their bundle.
  ::chmod(state_.path().c_str(), 0755);
  EXPECT_TRUE(bundle::PrepareStateDir(state_.path()).has_value());
  store_ = std::make_unique<bundle::Store>(state_.path() + "/plugins",
                                           std::vector<std::string>{key_.Public()});
  Install("1.0.0");
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  manager_ = std::make_unique<pluginhost::PluginManager>(ctx_, state_.path(), *store_,
                                                         plugin::DetectPrivilege());
}

// The manager is reset first so its instances end before its context is canceled and PATH goes
// back.
HostFixture::~HostFixture() {
  manager_.reset();
  cancel_();
  setenv("PATH", old_path_.c_str(), 1);
}

bundle::Installed HostFixture::Install(const std::string& version) {
  return Install("hosted", version, "");
}

bundle::Installed HostFixture::Install(const std::string& name, const std::string& version,
                                       const std::string& manifest_extra, const Edits& edits) {
  const std::string fixtures = CONNECTOR_PLUGIN_FIXTURES;
  std::string text = base::ReadFile(fixtures + "/" + name + "/manifest.yaml").value();
  // Each fixture manifest must hold the text "version: 1.0.0", 14 characters long, which is
  // swapped for the wanted version.
  text.replace(text.find("version: 1.0.0"), 14, "version: " + version);
  // Each edit replaces only the first match; a missing text fails the test while the install still
  // goes on.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  // Name and version are in the file name so manifests for several versions don't overwrite each
  // other in tmp_.
  const std::string manifest =
      tmp_.Write("manifest-" + name + "-" + version + ".yaml", text + manifest_extra);
  const std::string bundle =
      bundle_test::PackFiles(tmp_, {{"manifest.yaml", manifest},
                                    {"main.py", fixtures + "/" + name + "/main.py"},
                                    {"rpclib.py", fixtures + "/rpclib.py"}});
  return bundle_test::InstallSigned(store_->Root(), key_, bundle);
}

config::PluginInstance HostFixture::Entry(const std::string& id, const std::string& slug) {
  return config::PluginInstance{.id = id, .plugin = "hosted", .version = "1.0.0", .slug = slug};
}

}  // namespace pluginhost_test
