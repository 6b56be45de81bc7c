// A publisher for the catalogue tests: a key of its own, catalogue
// documents, and the three ways to lay them out (an offline kit directory,
// files an HTTP server serves, artifacts in a registry).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/source.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"
#include "unit/oci/wire_server.h"

namespace catalog_test {

// A catalogue document naming plugin "x" at each of `versions`, whose
// bundles are `bundles/x-<version>.tar.gz` (signature beside it, ".sig").
std::string Document(const std::string& generated_at, const std::vector<std::string>& versions,
                     const std::map<std::string, std::int64_t>& sizes = {},
                     const std::string& connector = "");

class Publisher {
 public:
  std::vector<std::string> Keys() const { return {key_.Public()}; }
  catalog::Signed Sign(const std::string& payload) const { return {payload, key_.Sign(payload)}; }

  // Writes catalog.json and each bundle (by the last element of its name)
  // with their signatures into `dir`.
  void WriteKit(const std::string& dir, const std::string& document,
                const std::map<std::string, std::string>& bundles) const;
  // The files an HTTP server serves for this catalogue, by path.
  std::map<std::string, std::string> SiteFiles(const std::string& document,
                                               const std::map<std::string, std::string>& bundles) const;
  // Pushes the catalogue and each bundle ("x-<version>" -> repository
  // <prefix>/x, tag <version>) to a plain-HTTP registry.
  void Push(const std::string& host, const std::string& prefix, const std::string& document,
            const std::map<std::string, std::string>& bundles) const;

 private:
  bundle_test::TestKey key_;
};

// A web server double that serves a set of files (404 for anything else)
// and can swap them while it runs.
class Site {
 public:
  explicit Site(std::map<std::string, std::string> files);
  void Set(std::map<std::string, std::string> files);
  std::string base() const { return server_.origin() + "/kit"; }
  const oci_test::WireServer& server() const { return server_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  oci_test::WireServer server_;
};

}  // namespace catalog_test
