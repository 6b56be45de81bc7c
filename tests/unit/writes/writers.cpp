/*
 * Builds one Writer for each kind of file the connector keeps, using the connector's own save
 * functions. Each Writer's first lambda sets up an old state and its second sets up a new one. The
 * read lambda renders what is on disk as a string, so the crash and full-disk tests can compare
 * old, new and broken states. Writers() builds fresh Writers on each call, including new demo
 * bundles and a new key for the plugin store.
 */
#include "writers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../bundle/bundle_util.h"
#include "admin/instance_edit.h"
#include "base/files.h"
#include "bundle/store.h"
#include "catalog/cache.h"
#include "config/save.h"
#include "identity/state.h"
#include "pluginhost/uids.h"
#include "pluginhost/watermark.h"

namespace writes_test {
namespace {

// An unreadable file becomes an "unreadable:" string instead of an abort. It then compares unequal
// to both the old and the new state.
std::string ReadOrWhy(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "unreadable: " + data.error().message();
}

// Only state_dir differs between the old and new configurations ("/var/a" and "/var/b"), which is
// enough to make the files differ.
config::Config Configuration(const std::string& state_dir) {
  config::Config cfg;
  cfg.middleware_url = "wss://middleware.example/nats";
  cfg.state_dir = state_dir;
  return cfg;
}

// The org also feeds the access and refresh tokens, so the two states differ in three fields.
identity::State StateOf(const std::string& org) {
  return {.seed = std::string(43, 'A'), .connector_id = "c-1", .org = org,
          .access = "access-" + org, .refresh = "refresh-" + org};
}

Writer ConfigurationFile() {
  return {"configuration",
          [](const std::string& dir) { config::Save(dir + "/config.yaml", Configuration("/var/a")).value(); },
          [](const std::string& dir) { return config::Save(dir + "/config.yaml", Configuration("/var/b")).has_value(); },
          [](const std::string& dir) { return ReadOrWhy(dir + "/config.yaml"); }};
}

Writer StateFile() {
  return {"state.json",
          [](const std::string& dir) { identity::Save(dir, StateOf("old-org")).value(); },
          [](const std::string& dir) { return identity::Save(dir, StateOf("new-org")).has_value(); },
          [](const std::string& dir) { return ReadOrWhy(dir + "/state.json"); }};
}

// Success is judged by reading the file back. A missing file reads as "" and counts as a failure.
Writer Watermark() {
  // The watermark's writer logs a failure rather than returning it.
  const auto save = [](const std::string& dir, const std::string& value) {
    pluginhost::saveInstanceWatermark(dir, "i-1", value);
    return base::ReadFile(pluginhost::instanceWatermarkPath(dir, "i-1")).value_or("") == value;
  };
  return {"watermark",
          [save](const std::string& dir) { ASSERT_TRUE(save(dir, "2026-12-16T10:00:00Z")); },
          [save](const std::string& dir) { return save(dir, "2026-12-16T11:30:00.250Z"); },
          [](const std::string& dir) { return ReadOrWhy(pluginhost::instanceWatermarkPath(dir, "i-1")); }};
}

// The new state asks the same record for a second name. The crash test requires the record that
// results to differ from the old one.
Writer UserIdRecord() {
  return {"user-id record",
          [](const std::string& dir) { pluginhost::uidAllocator(dir + "/uids.json").For("one").value(); },
          [](const std::string& dir) { return pluginhost::uidAllocator(dir + "/uids.json").For("two").has_value(); },
          [](const std::string& dir) { return ReadOrWhy(dir + "/uids.json"); }};
}

// The token is read back from SecretsDir(dir), not from dir itself.
Writer SecretFile() {
  const std::string name = "demo-i-1-api.token";
  return {"token file",
          [name](const std::string& dir) { admin::WriteSecretFile(dir, name, "old-secret").value(); },
          [name](const std::string& dir) { return admin::WriteSecretFile(dir, name, "new-secret-value").has_value(); },
          [name](const std::string& dir) { return ReadOrWhy(admin::SecretsDir(dir) + "/" + name); }};
}

// Replace's own result is ignored, and its callback accepts everything. A write counts only if a
// later Read returns this payload and this signature together.
Writer CatalogueCache() {
  const auto replace = [](const std::string& dir, const std::string& n) {
    const catalog::Signed fresh{.payload = "{\"document\": " + n + "}", .signature = "signature " + n};
    const catalog::Cache cache(dir + "/catalog");
    (void)cache.Replace(fresh, [](const auto&) -> base::Status { return {}; });
    auto now = cache.Read();
    return now && now->payload == fresh.payload && now->signature == fresh.signature;
  };
  return {"catalogue cache",
          [replace](const std::string& dir) { ASSERT_TRUE(replace(dir, "1")); },
          [replace](const std::string& dir) { return replace(dir, "2"); },
          [](const std::string& dir) {
            // The read joins payload and signature, so a pair mixed from two writes shows up as
            // neither state.
            auto pair = catalog::Cache(dir + "/catalog").Read();
            return pair ? pair->payload + " | " + pair->signature : "unreadable: " + pair.error().message();
          }};
}

// Install and Record, as the install command and the admin page run them.
Writer PluginStore() {
  struct Bundles {
    testing_support::TempDir tmp;
    bundle_test::TestKey key;
    std::string first, second;
  };
  // The lambdas share the temporary folder and key through this pointer. Both stay alive for as
  // long as any copy of the Writer does.
  auto b = std::make_shared<Bundles>();
  b->first = bundle_test::DemoBundle(b->tmp, 2, "1.0.0");
  b->second = bundle_test::DemoBundle(b->tmp, 6, "2.0.0");
  // Install alone is not enough: the result counts as written only once Record also succeeds.
  const auto install = [b](const std::string& dir, const std::string& bundle) {
    std::filesystem::create_directories(dir + "/plugins");
    const bundle::Store store(dir + "/plugins", {b->key.Public()});
    auto installed = store.Install(bundle, b->key.Sign(bundle));
    return installed && store.Record(*installed).has_value();
  };
  return {"plugin store",
          [install, b](const std::string& dir) { ASSERT_TRUE(install(dir, b->first)); },
          [install, b](const std::string& dir) { return install(dir, b->second); },
          [b](const std::string& dir) {
            // Each listed bundle is reported with its version and its integrity result. A
            // half-installed bundle therefore reads differently from both whole states.
            const bundle::Store store(dir + "/plugins", {b->key.Public()});
            auto list = store.List();
            if (!list) return "unreadable: " + list.error().message();
            std::string seen;
            for (const bundle::Installed& i : *list) {
              auto intact = store.CheckIntegrity(i);
              seen += i.manifest.version + (intact ? " intact\n" : " " + intact.error().message() + "\n");
            }
            return seen;
          }};
}

}  // namespace

// The crash test depends on the old and new states of each writer differing.
std::vector<Writer> Writers() {
  return {ConfigurationFile(), StateFile(), Watermark(), UserIdRecord(),
          SecretFile(), CatalogueCache(), PluginStore()};
}

}  // namespace writes_test
