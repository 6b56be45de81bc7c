// Bundles and keys for the package tests: bundles are written by Python's
// tarfile, which writes whatever it is told (links, devices, absolute and
// climbing names, lying sizes); keys are fresh Ed25519 pairs.
#pragma once

#include <map>
#include <string>

#include "bundle/store.h"
#include "support/temp_dir.h"

namespace bundle_test {

// A manifest that validates, for the plugin "demo" at `version`.
std::string DemoManifest(const std::string& version = "1.0.0");

// Runs `body` as Python with these names defined and returns the bytes of
// the bundle written after it:
//   tf                        a tarfile (PAX format) writing an uncompressed tar
//                             to memory; closed after the body unless it was
//   add_file(name, data=b"", mode=0o644)
//   add_header(name, size)    a regular-file header alone, whatever its size
//   add_dir(name, mode=0o755)
//   add_entry(name, type, linkname="")  tarfile.SYMTYPE, LNKTYPE, CHRTYPE, ...
//   TRAILER                   bytes appended to the tar before compression
//   finish(data)              turns the tar into the bundle (gzip by default)
//   MANIFEST                  DemoManifest() as bytes
std::string PyBundle(const testing_support::TempDir& tmp, const std::string& body);

// A bundle holding a manifest and main.py, plus `files` more files
// (spread over directories) when asked.
std::string DemoBundle(const testing_support::TempDir& tmp, int files = 0,
                       const std::string& version = "1.0.0");

// A bundle of files from disk: name in the bundle -> path of the file.
std::string PackFiles(const testing_support::TempDir& tmp,
                      const std::map<std::string, std::string>& files);

class TestKey;
// Installs `bundle`, signed by `key`, into the store at `root` with its
// integrity record: what the connector's own install does.
bundle::Installed InstallSigned(const std::string& root, const TestKey& key,
                                const std::string& bundle);

// Installs the test plugin "hosted" of `fixtures` (tests/fixtures/plugins),
// signed by `key`, into `<state_dir>/plugins`, packed in `scratch`.
bundle::Installed InstallHosted(const std::string& state_dir, const TestKey& key,
                                const testing_support::TempDir& scratch, const std::string& fixtures);

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey();
  // Standard Base64 of the raw public key, as VORN_TRUSTED_KEYS takes it.
  const std::string& Public() const { return public_; }
  // The raw 64-byte signature of `message`.
  std::string Sign(const std::string& message) const;

 private:
  std::string seed_;
  std::string public_;
};

}  // namespace bundle_test
