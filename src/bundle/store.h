// The plugin store: installed bundles under <state_dir>/plugins, one
// directory per bundle named by its digest.
//
// Installing is atomic and safe across processes: a bundle is unpacked into a
// staging directory of the installer's own and renamed into place complete;
// readers never see a staging directory. Installed directories never change
// afterwards; an integrity record catches a tree changed on disk.
//
// A Store holds no lock and its const methods may run concurrently (also in
// several processes). SetRevocation must happen before the store is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bundle/manifest.h"

namespace bundle {

inline constexpr base::Sentinel kWithdrawn{"bundle version has been withdrawn"};

// An installed bundle.
struct Installed {
  std::string digest{};  // the directory's name
  std::string dir{};     // its path
  Manifest manifest{};
};

// A revocation list. Version keys are "<name>@<version>".
struct Revocation {
  std::int64_t serial = 0;
  std::map<std::string, std::string> blocked{};  // withdrawn version -> reason
  std::map<std::string, bool> critical{};        // withdrawn versions that must not run
};

// The plugin and version a caller asked for, which the bundle's manifest
// must name.
struct Wanted {
  std::string_view name;
  std::string_view version;
};

class Store {
 public:
  Store(std::string root, std::vector<std::string> keys);

  const std::string& Root() const { return root_; }
  void SetRevocation(std::optional<Revocation> rev) { rev_ = std::move(rev); }

  // Verifies, unpacks and publishes a bundle; installing one twice returns
  // the existing directory without unpacking again. With `wanted`, a bundle
  // whose manifest names another plugin or version is refused before it is
  // published: a signed bundle must not stand in for the one asked for.
  base::Result<Installed> Install(std::string_view bundle, std::string_view signature,
                                  std::optional<Wanted> wanted = std::nullopt) const;
  // Writes the integrity record of a freshly installed bundle. Install has
  // written it before publishing the tree, so this changes nothing unless
  // the tree has changed since.
  base::Status Record(const Installed& installed) const;
  // Ok while the tree still matches its record.
  base::Status CheckIntegrity(const Installed& installed) const;
  // Every installed bundle with a valid manifest, by name then version (bytes).
  base::Result<std::vector<Installed>> List() const;
  base::Result<Installed> Resolve(std::string_view name, std::string_view version) const;
  // The withdrawal reason, when the version is withdrawn.
  std::optional<std::string> Blocked(std::string_view name, std::string_view version) const;
  bool IsCritical(std::string_view name, std::string_view version) const;

 private:
  base::Result<Installed> open(const std::string& digest) const;
  base::Status checkRevocation(const Manifest& manifest) const;
  base::Result<Installed> publish(const std::string& staging, const std::string& digest) const;

  std::string root_;
  std::vector<std::string> keys_;
  std::optional<Revocation> rev_;
};

// Reads and validates <dir>/manifest.yaml.
base::Result<Manifest> readManifest(const std::string& dir);

// Unpacks a bundle whose signature was verified into the empty directory
// `dir` and reads its manifest: the checks every install makes of the
// contents. What was written stays on failure; the caller removes `dir`.
base::Result<Manifest> unpackBundle(std::string_view bundle, const std::string& dir);

}  // namespace bundle
