// A state directory with the "hosted" test plugin installed and signed, a
// plugin manager over it, and configurations naming instances of it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bundle/store.h"
#include "config/config.h"
#include "pluginhost/manager.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace pluginhost_test {

// Instance ids of the configuration syntax: 16 Crockford characters.
inline constexpr char kFirstId[] = "01HZX3K4M5N6P7Q8";
inline constexpr char kSecondId[] = "01HZX3K4M5N6P7Q9";

class HostFixture {
 public:
  HostFixture();
  ~HostFixture();

  const std::string& state_dir() const { return state_.path(); }
  pluginhost::PluginManager& manager() { return *manager_; }
  const bundle::Store& store() const { return *store_; }
  // Installs version `version` of the hosted plugin (1.0.0 at start).
  bundle::Installed Install(const std::string& version);
  // Installs version `version` of the fixture plugin in the folder `name`
  // of the plugin fixtures, with `manifest_extra` added to its manifest and
  // each `edits` text of it replaced.
  using Edits = std::vector<std::pair<std::string, std::string>>;
  bundle::Installed Install(const std::string& name, const std::string& version,
                            const std::string& manifest_extra, const Edits& edits = {});

  // An enabled instance of hosted 1.0.0.
  static config::PluginInstance Entry(const std::string& id, const std::string& slug);
  // The instance's own directory, where its plugin works.
  std::string InstanceDir(const std::string& id) const {
    return state_dir() + "/instances/" + id;
  }

 private:
  std::string old_path_;
  testing_support::TempDir tmp_, state_;
  bundle_test::TestKey key_;
  std::unique_ptr<bundle::Store> store_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::unique_ptr<pluginhost::PluginManager> manager_;
};

// Whether the test process can start plugins under users of their own.
bool CanIsolate();

}  // namespace pluginhost_test
