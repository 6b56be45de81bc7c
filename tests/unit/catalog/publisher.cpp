/*
 * Builds test catalogues and publishes them, signed with the publisher's key, in the three forms
 * the client reads: a flat kit directory, a map of web paths to file contents, and artifacts
 * pushed to a registry. Site serves such a map over a local test server. Set swaps the files under
 * the same lock that the request handler takes, so a request sees either the old map or the new
 * one, never a half-replaced one.
 */
#include "unit/catalog/publisher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "publish/push.h"

namespace catalog_test {
std::string Document(const std::string& generated_at, const std::vector<std::string>& versions,
                     const std::map<std::string, std::int64_t>& sizes, const std::string& connector) {
  // Every version gets host_api 2 and bundle paths under bundles/ named after plugin x; a version
  // missing from sizes gets size 0.
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& v : versions) {
    const auto size = sizes.find(v);
    list.push_back({{"version", v},
                    {"host_api", 2},
                    {"size", size == sizes.end() ? 0 : size->second},
                    {"bundle", "bundles/x-" + v + ".tar.gz"},
                    {"signature", "bundles/x-" + v + ".tar.gz.sig"}});
  }
  nlohmann::json doc = {
      {"generated_at", generated_at},
      {"plugins", {{{"name", "x"}, {"summary", "X"}, {"publisher", "Tests"}, {"versions", list}}}}};
  // The connector is written only when given, so callers passing an empty one get a document
  // without the key.
  if (!connector.empty()) doc["connector"] = connector;
  return doc.dump();
}

void Publisher::WriteKit(const std::string& dir, const std::string& document,
                         const std::map<std::string, std::string>& bundles) const {
  // Each signature is made over the exact bytes written, so a later edit of either file breaks
  // verification. The kit is flat, with no bundles/ directory.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/catalog.json", document, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/catalog.json.sig", key_.Sign(document), 0644));
  for (const auto& [name, bytes] : bundles) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name + ".tar.gz", bytes, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name + ".tar.gz.sig", key_.Sign(bytes), 0644));
  }
}

std::map<std::string, std::string> Publisher::SiteFiles(
    const std::string& document, const std::map<std::string, std::string>& bundles) const {
  // Unlike the kit, bundles sit under /kit/bundles/, matching the paths the catalogue names.
  std::map<std::string, std::string> files = {{"/kit/catalog.json", document},
                                              {"/kit/catalog.json.sig", key_.Sign(document)}};
  for (const auto& [name, bytes] : bundles) {
    files["/kit/bundles/" + name + ".tar.gz"] = bytes;
    files["/kit/bundles/" + name + ".tar.gz.sig"] = key_.Sign(bytes);
  }
  return files;
}

void Publisher::Push(const std::string& host, const std::string& prefix,
                     const std::string& document,
                     const std::map<std::string, std::string>& bundles) const {
  const publish::Registry registry{.host = host, .plain = true, .prefix = prefix};
  const std::string sig = key_.Sign(document);
  // The catalogue goes to the catalog repository tagged v1, with the document layer first and its
  // signature second.
  auto pushed = publish::PushArtifact(registry, publish::RepositoryOf(registry, "catalog"), "v1",
                                      {{"application/json", document}, {"application/octet-stream", sig}});
  ASSERT_TRUE(pushed) << pushed.error().message();
  for (const auto& [name, bytes] : bundles) {
    const std::string bundle_sig = key_.Sign(bytes);
    // Bundle names split at the first dash, so x-1.0 goes to repository x with tag 1.0.
    const std::size_t dash = name.find('-');
    pushed = publish::PushArtifact(registry, publish::RepositoryOf(registry, name.substr(0, dash)),
                                   name.substr(dash + 1),
                                   {{"application/gzip", bytes}, {"application/octet-stream", bundle_sig}});
    ASSERT_TRUE(pushed) << pushed.error().message();
  }
}

Site::Site(std::map<std::string, std::string> files)
    : files_(std::move(files)),
      server_([this](const oci_test::SeenRequest& req, oci_test::Conn& conn) {
        // Guards files_ against Set running on another thread while a request is being answered.
        std::lock_guard lock(mu_);
        const auto it = files_.find(req.target);
        conn.Send(it == files_.end() ? oci_test::Answer("404 Not Found", "no such file")
                                     : oci_test::Answer("200 OK", it->second));
      }) {}

void Site::Set(std::map<std::string, std::string> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

}  // namespace catalog_test
