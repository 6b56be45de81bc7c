// Publishing a catalogue: stamped, signed, and laid out with its bundles as
// an offline kit, as files for an HTTP server, or in an OCI registry.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "bundle/clean_path.h"
#include "bundle/unpack.h"
#include "catalog/index.h"
#include "catalog/source.h"
#include "commands.h"
#include "push.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// One version's files, as the working directory holds them.
struct Files {
  // Both point into the Index given to Collect, so that Index must outlive these records.
  const catalog::Entry* entry;
  const catalog::Version* version;
  std::string bundle;     // path of the bundle
  std::string signature;  // path of its signature
};

// Every version's files, checked to be there and of the size the catalogue gives.
base::Result<std::vector<Files>> Collect(const catalog::Index& index, const fs::path& dir) {
  std::vector<Files> out;
  for (const catalog::Entry& e : index.plugins) {
    for (const catalog::Version& v : e.versions) {
      // Each catalogue path is cleaned as if rooted at "/", and that first character is dropped
      // before the path is joined below `dir`.
      Files f{&e, &v, (dir / bundle::CleanPath("/" + v.bundle).substr(1)).string(),
              (dir / bundle::CleanPath("/" + v.signature).substr(1)).string()};
      std::error_code ec;
      // The bundle must exist with exactly the catalogue's size, while the signature is only
      // checked to exist; the first failing version ends the whole collection.
      const auto size = fs::file_size(f.bundle, ec);
      if (ec) return base::Failf("{} {}: {}: {}", e.name, v.version, f.bundle, ec.message());
      if (static_cast<std::int64_t>(size) != v.size) {
        return base::Failf("{} {}: {} is {} bytes, the catalogue says {}", e.name, v.version,
                           f.bundle, size, v.size);
      }
      if (!fs::exists(f.signature)) return base::Failf("{} {}: {} is missing", e.name, v.version, f.signature);
      out.push_back(std::move(f));
    }
  }
  return out;
}

base::Status Copy(const std::string& from, const fs::path& to) {
  std::error_code ec;
  // Missing parent directories are made first, and an existing target is replaced.
  fs::create_directories(to.parent_path(), ec);
  if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("copy {} to {}: {}", from, to.string(), ec.message());
  return {};
}

base::Status WriteSigned(const fs::path& dir, const std::string& document, const std::string& sig) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
  // The catalogue is written before its signature, each as a whole file of mode 0644.
  TRY(base::WriteFileAtomic((dir / "catalog.json").string(), document, 0644));
  return base::WriteFileAtomic((dir / "catalog.json.sig").string(), sig, 0644);
}

// The kit is flat: each file by the last element of its name.
base::Status ToKit(const fs::path& dir, const std::string& document, const std::string& sig,
                   const std::vector<Files>& files) {
  TRY(WriteSigned(dir, document, sig));
  for (const Files& f : files) {
    // Only the file name of the bundle path is kept; its signature goes beside it as that name
    // plus ".sig", whatever path the catalogue gives the signature.
    const std::string name = fs::path(bundle::CleanPath(f.version->bundle)).filename().string();
    TRY(Copy(f.bundle, dir / name));
    TRY(Copy(f.signature, dir / (name + ".sig")));
  }
  return {};
}

// A site keeps the catalogue's paths.
base::Status ToSite(const fs::path& dir, const std::string& document, const std::string& sig,
                    const std::vector<Files>& files) {
  TRY(WriteSigned(dir, document, sig));
  for (const Files& f : files) {
    // Cleaned as in Collect, so the site mirrors the paths the catalogue names.
    TRY(Copy(f.bundle, dir / bundle::CleanPath("/" + f.version->bundle).substr(1)));
    TRY(Copy(f.signature, dir / bundle::CleanPath("/" + f.version->signature).substr(1)));
  }
  return {};
}

base::Status ToRegistry(const std::string& url, const std::string& document, const std::string& sig,
                        const std::vector<Files>& files) {
  const Registry registry = TRY(ParseRegistry(url));
  for (const Files& f : files) {
    // Each version goes to the repository named after its plugin, tagged with its version, with
    // the bundle as the first layer and its signature as the second.
    const std::string bytes =
        TRY(base::ReadFile(f.bundle, static_cast<std::size_t>(bundle::kMaxBundleBytes)));
    const std::string bundle_sig = TRY(base::ReadFile(f.signature, 4096));
    TRY(PushArtifact(registry, RepositoryOf(registry, f.entry->name), f.version->version,
                     {{std::string(kBundleMediaType), bytes}, {std::string(kSignatureMediaType), bundle_sig}}));
  }
  // The catalogue last: it never names a bundle that is not there yet.
  TRY(PushArtifact(registry, RepositoryOf(registry, "catalog"), "v1",
                   {{std::string(kCatalogMediaType), document}, {std::string(kSignatureMediaType), sig}}));
  return {};
}

}  // namespace

// Loads the catalogue, stamps it with the current time and the optional connector, checks every
// version's files, then signs the re-encoded document and lays it out at one destination. A kit
// takes precedence over a site, and a site over a registry.
base::Result<std::string> Publish(const std::string& catalog, const std::string& key_file,
                                  const std::string& connector, const Destination& to) {
  // The catalogue may be up to 64 MiB.
  const std::string text = TRY(base::ReadFile(catalog, 64 << 20));
  catalog::Index index = TRY_WRAP(catalog::DecodeIndex(text), catalog);
  // The stamp is set before encoding, so the signature covers it; the published document is this
  // re-encoding, not the input text.
  index.generated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!connector.empty()) index.connector = connector;
  // Bundle and signature paths are resolved against the catalogue file's own directory, so they do
  // not depend on the working directory.
  const std::vector<Files> files = TRY(Collect(index, fs::absolute(catalog).parent_path()));
  const std::string document = base::DumpJSON(catalog::ToJSON(index));
  const std::string sig = TRY(SignBytes(document, key_file));
  std::string where;
  if (!to.kit.empty()) {
    TRY(ToKit(to.kit, document, sig, files));
    where = "the offline kit " + to.kit;
  } else if (!to.site.empty()) {
    TRY(ToSite(to.site, document, sig, files));
    where = "the site directory " + to.site;
  } else {
    TRY(ToRegistry(to.registry, document, sig, files));
    where = to.registry;
  }
  // Plugins are counted from the catalogue, versions from the collected files.
  return fmt::format("published {} plugins, {} versions, generated at {} to {}\n", index.plugins.size(),
                     files.size(), base::FormatRFC3339(*index.generated_at), where);
}

}  // namespace publish
