/*
 * Keeps installed plugin bundles under the store root, one directory per bundle digest. Install
 * verifies the signature against the configured keys. It returns the existing tree for that
 * digest, or unpacks the bundle into a private staging directory. There it checks the manifest
 * against the request and the revocation list, writes the tree-hash record and renames the tree
 * into place. CheckIntegrity later recomputes the hash and compares it with that record. List,
 * Resolve and open read trees back through their manifests.
 */
#include "bundle/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "bundle/digest.h"
#include "bundle/staging.h"
#include "bundle/tree_files.h"
#include "bundle/trusted_keys.h"
#include "bundle/tree_hash.h"
#include "bundle/unpack.h"

namespace bundle {
namespace {

// A manifest larger than this is not a manifest.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// The record is 64 hexadecimal digits and maybe some white space.
constexpr std::size_t kMaxRecordBytes = 4096;

std::string VersionKey(std::string_view name, std::string_view version) {
  return fmt::format("{}@{}", name, version);
}

base::Status CheckWanted(const Manifest& manifest, const std::optional<Wanted>& wanted) {
  // With nothing asked for, any bundle is accepted. Otherwise name and version must both equal the
  // request exactly as text.
  if (!wanted || (manifest.name == wanted->name && manifest.version == wanted->version)) return {};
  return base::Failf("bundle holds {} {}, not the {} {} that was asked for", manifest.name,
                     manifest.version, wanted->name, wanted->version);
}

// A record that already holds the tree's hash is left alone: rewriting it
// would put a temporary file into a published tree, where a crash would
// leave it behind and the tree would no longer match.
base::Status WriteRecord(const std::string& dir) {
  const std::string sum = TRY(treeSum(dir));
  const std::string path = dir + "/" + std::string(kTreeRecord);
  // A missing or unreadable record reads as empty, so it is written afresh. Surrounding white
  // space in the stored record is ignored.
  if (base::TrimSpace(base::ReadFile(path, kMaxRecordBytes).value_or("")) == sum) return {};
  return base::WriteFileAtomic(path, sum, 0644);
}

}  // namespace

base::Result<Manifest> readManifest(const std::string& dir) {
  // A missing file gets the error prefixed with "bundle has no manifest.yaml".
  auto text = base::ReadFile(dir + "/manifest.yaml", kMaxManifestBytes);
  if (!text) return base::Fail(text.error().Wrap("bundle has no manifest.yaml"));
  return ParseManifest(*text);
}

base::Result<Manifest> unpackBundle(std::string_view bundle, const std::string& dir) {
  TRY(unpack(bundle, dir));
  return readManifest(dir);
}

Store::Store(std::string root, std::vector<std::string> keys)
    : root_(std::move(root)), keys_(std::move(keys)) {}

// A tree counts as installed only if its manifest reads and parses; otherwise the error is
// returned.
base::Result<Installed> Store::open(const std::string& digest) const {
  const std::string dir = root_ + "/" + digest;
  Manifest manifest = TRY(readManifest(dir));
  return Installed{.digest = digest, .dir = dir, .manifest = std::move(manifest)};
}

base::Status Store::checkRevocation(const Manifest& manifest) const {
  const std::optional<std::string> reason = Blocked(manifest.name, manifest.version);
  if (!reason) return {};
  return base::Fail(base::Error(kWithdrawn).WrapAs(
      fmt::format("{}: {} ({})", kWithdrawn.text(), VersionKey(manifest.name, manifest.version),
                  *reason)));
}

base::Result<Installed> Store::Install(std::string_view bundle, std::string_view signature,
                                      std::optional<Wanted> wanted) const {
  // The signature is checked before anything touches the disk.
  TRY(Verify(bundle, signature, keys_));
  const std::string digest = Digest(bundle);
  // The digest names the bundle's bytes, so a tree already under that name is returned after only
  // the wanted check.
  if (auto existing = open(digest)) {
    TRY(CheckWanted(existing->manifest, wanted));
    return existing;
  }
  clearStaleStaging(root_);
  // Old staging directories from crashed installers are swept before this installer creates its
  // own.
  const std::string staging = TRY(makeStaging(root_ + "/" + digest));
  // The lambda gathers every step that can fail after staging exists, so that the single check
  // below can remove the staging directory on any failure.
  auto installed = [&]() -> base::Result<Installed> {
    const Manifest manifest = TRY(unpackBundle(bundle, staging));
    TRY(CheckWanted(manifest, wanted));
    TRY(checkRevocation(manifest));
    // Recorded before it is published: a crash right after the rename must
    // not leave an installed tree without its record.
    TRY(WriteRecord(staging));
    return publish(staging, digest);
  }();
  if (!installed) removeStaging(staging);
  return installed;
}

// Renames the complete staging directory into place. When another installer
// got there first, its directory (the same bundle) is the result.
base::Result<Installed> Store::publish(const std::string& staging,
                                       const std::string& digest) const {
  const std::string target = root_ + "/" + digest;
  // When the target already exists, the rename fails. If that target opens as a valid tree,
  // another installer of the same bundle published first.
  if (auto moved = renameDir(staging, target); !moved) {
    if (auto existing = open(digest)) {
      removeStaging(staging);
      return existing;
    }
    return base::Fail(moved.error());
  }
  // The published tree is given mode 0755 explicitly, then read back through open.
  TRY(setMode(target, 0755));
  return open(digest);
}

base::Status Store::Record(const Installed& installed) const {
  return WriteRecord(installed.dir);
}

base::Status Store::CheckIntegrity(const Installed& installed) const {
  const std::string& name = installed.manifest.name;
  // A missing record is an error of its own, telling apart "never recorded" from "modified".
  auto record = base::ReadFile(installed.dir + "/" + std::string(kTreeRecord), kMaxRecordBytes);
  if (!record) {
    return base::Fail(record.error().WrapAs(
        fmt::format("plugin {} has no integrity record: {}", name, record.error().message())));
  }
  const std::string now = TRY(treeSum(installed.dir));
  if (base::TrimSpace(*record) != now) {
    return base::Failf("plugin {} {} has been modified since it was installed", name,
                       installed.manifest.version);
  }
  return {};
}

base::Result<std::vector<Installed>> Store::List() const {
  std::vector<Installed> out;
  auto names = listNames(root_);
  if (!names) {
    // A store root that does not exist yet simply means no plugins are installed.
    if (names.error().Is(base::kNotExist)) return out;
    return base::Fail(names.error());
  }
  for (const std::string& name : *names) {
    // Names containing a dot are skipped. This includes every "<digest>.unpacking-…" staging
    // directory.
    if (name.find('.') != std::string::npos) continue;
    auto node = statNode(root_ + "/" + name);
    if (!node || node->type != NodeType::kDirectory) continue;
    // Trees whose manifest cannot be read are skipped, not reported.
    if (auto installed = open(name)) out.push_back(std::move(*installed));
  }
  // Sorted by name, then version, both compared as text.
  std::sort(out.begin(), out.end(), [](const Installed& a, const Installed& b) {
    return std::tie(a.manifest.name, a.manifest.version) <
           std::tie(b.manifest.name, b.manifest.version);
  });
  return out;
}

base::Result<Installed> Store::Resolve(std::string_view name, std::string_view version) const {
  // Scans the whole sorted list and returns the first tree whose name and version match.
  for (Installed& installed : TRY(List())) {
    if (installed.manifest.name == name && installed.manifest.version == version) {
      return std::move(installed);
    }
  }
  return base::Failf("plugin {} {} is not installed", name, version);
}

std::optional<std::string> Store::Blocked(std::string_view name, std::string_view version) const {
  // Without rev_ nothing is blocked; otherwise the stored reason is returned.
  if (!rev_) return std::nullopt;
  auto it = rev_->blocked.find(VersionKey(name, version));
  if (it == rev_->blocked.end()) return std::nullopt;
  return it->second;
}

bool Store::IsCritical(std::string_view name, std::string_view version) const {
  if (!rev_) return false;
  auto it = rev_->critical.find(VersionKey(name, version));
  // The version must be listed and its entry must be true.
  return it != rev_->critical.end() && it->second;
}

}  // namespace bundle
