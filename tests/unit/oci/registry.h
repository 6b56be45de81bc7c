// A real OCI registry for tests: the Debian `docker-registry` serving a
// temporary directory on a free loopback port, over plain HTTP or over TLS
// with a certificate made for the test. Stopped with the object.
#pragma once

#include <memory>
#include <string>

#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace oci_test {

class Registry {
 public:
  enum class Transport { kPlain, kTLS };
  explicit Registry(Transport transport = Transport::kPlain);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool started() const { return started_; }
  // "127.0.0.1:<port>"
  std::string host() const;
  // The certificate a client must trust (TLS only).
  const std::string& cert_file() const { return cert_.cert_file; }
  // Where the registry keeps a blob's bytes, so a test can alter a blob
  // after publication.
  std::string BlobFile(const std::string& digest) const;

 private:
  testing_support::TempDir dir_;
  int port_ = 0;
  testing_support::TestCert cert_{};
  std::unique_ptr<testing_support::Child> child_;
  bool started_ = false;
};

}  // namespace oci_test
