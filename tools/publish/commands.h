// The commands of connector-publish. Each returns an error value for a
// failure (exit status 1); usage errors are found before they run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bundle/manifest.h"

namespace publish {

// Writes a new Ed25519 key pair: DIR/publisher.key (mode 0600, the seed) and
// DIR/publisher.pub (the public key, the form trusted keys take), both the
// standard Base64 of 32 bytes and a line feed. Never overwrites a key file.
base::Status Keygen(const std::string& dir);

// The raw 64-byte Ed25519 signature of `data` with the key in `key_file`.
base::Result<std::string> SignBytes(std::string_view data, const std::string& key_file);

// Writes `out`: the raw 64-byte Ed25519 signature of `file`'s bytes.
base::Status Sign(const std::string& file, const std::string& key_file, const std::string& out);

// Checks DIR's manifest and entry and writes a reproducible gzip tar of DIR.
base::Status Pack(const std::string& dir, const std::string& out);

// A bundle that passed the checks the connector's store makes before
// installing: its signature (FILE.sig) against the trusted keys, a complete
// unpacking and its manifest.
struct CheckedBundle {
  std::string digest{};
  std::int64_t size = 0;
  bundle::Manifest manifest{};
};
base::Result<CheckedBundle> CheckBundle(const std::string& file, const std::string& sig);

// Verifies a bundle, a catalogue file (signature beside it or `sig`) or a
// published catalogue (a URL, fetched as the connector fetches it); returns
// the lines to print.
base::Result<std::string> Verify(const std::string& target, const std::string& sig);

// What the catalogue says of a version that the manifest does not.
struct Listing {
  std::string category{};
  std::string docs_url{};
  std::string source_url{};
  std::string released{};  // today when empty
  std::string changelog{};
};

// Checks a signed bundle and adds (or replaces) its version in the
// catalogue working file `catalog` (created when missing), copying the
// bundle and its signature into bundles/ beside that file.
base::Result<std::string> Add(const std::string& bundle_file, const std::string& catalog,
                              const Listing& listing);

// Where `Publish` puts a signed catalogue and its bundles.
struct Destination {
  std::string kit{};       // an offline kit directory (flat)
  std::string site{};      // a directory an HTTP server serves
  std::string registry{};  // oci://host[/prefix] or oci+http://host[/prefix]
};

// Stamps the catalogue working file with the time (and the newest
// connector version, when given), signs it and publishes it with every
// bundle it names.
base::Result<std::string> Publish(const std::string& catalog, const std::string& key_file,
                                  const std::string& connector, const Destination& to);

}  // namespace publish
