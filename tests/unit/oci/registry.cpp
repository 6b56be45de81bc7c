/*
 * Starts a registry server process for tests. It writes a YAML config that puts storage in the
 * temp directory and the listener on a free loopback port, adding TLS with a fresh certificate if
 * asked. It then spawns the server and waits up to ten seconds for the port; a timeout only leaves
 * started() false.
 */
#include "unit/oci/registry.h"

#include <chrono>

namespace oci_test {

Registry::Registry(Transport transport) {
  port_ = testing_support::FreePort();
  std::string config = "version: 0.1\n"
                       "log:\n"
                       "  level: error\n"
                       "  accesslog:\n"
                       "    disabled: true\n"
                       "storage:\n"
                       "  filesystem:\n"
                       "    rootdirectory: " + dir_.File("data") + "\n"
                       "http:\n"
                       "  addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  if (transport == Transport::kTLS) {
    cert_ = testing_support::MakeTestCert(dir_);
    config += "  tls:\n"
              "    certificate: " + cert_.cert_file + "\n"
              "    key: " + cert_.key_file + "\n";
  }
  const std::string path = dir_.Write("config.yml", config);
  child_ = std::make_unique<testing_support::Child>(
      std::vector<std::string>{testing_support::FindProgram("docker-registry"), "serve", path});
  started_ = testing_support::WaitForPort(port_, std::chrono::seconds(10));
}

std::string Registry::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Registry::BlobFile(const std::string& digest) const {
  // Everything after the first colon is the hex. So "sha256:ab12…" stores its bytes under
  // ".../sha256/ab/ab12…/data".
  const std::string hex = digest.substr(digest.find(':') + 1);
  return dir_.File("data/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data");
}

}  // namespace oci_test
