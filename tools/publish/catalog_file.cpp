// Adding a signed bundle's version to the publisher's catalogue working file.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time.h"
#include "catalog/index.h"
#include "commands.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// The UTC date, as YYYY-MM-DD.
std::string Today() {
  return base::FormatRFC3339(std::chrono::system_clock::now()).substr(0, 10);
}

// The catalogue's view of a version, from its manifest.
catalog::Version VersionOf(const CheckedBundle& checked, const std::string& file_name,
                           const Listing& listing) {
  const bundle::Manifest& m = checked.manifest;
  // The bundle and signature paths are relative to the catalogue file, matching where Add copies
  // them; a webhook of "none" is listed as empty.
  catalog::Version v{.version = m.version,
                     .host_api = m.host_api,
                     .released = listing.released.empty() ? Today() : listing.released,
                     .size = checked.size,
                     .bundle = "bundles/" + file_name,
                     .signature = "bundles/" + file_name + ".sig",
                     .changelog = listing.changelog,
                     .platforms = m.platforms,
                     .webhook = m.webhook == "none" ? "" : m.webhook};
  for (const bundle::ToolSpec& t : m.tools) {
    v.tools.push_back({.name = t.name, .read_only = t.read_only, .vision = t.vision, .summary = t.summary});
  }
  for (const bundle::CredSpec& c : m.creds) v.creds.push_back(c.name);
  // A web rule only sets the flag; every other rule adds its from_config value to egress_from, one
  // entry per rule.
  for (const bundle::EgressRule& rule : m.egress) {
    if (rule.web) {
      v.web = true;
    } else {
      v.egress_from.push_back(rule.from_config);
    }
  }
  return v;
}

base::Result<catalog::Index> ReadOrNew(const std::string& path) {
  // A missing catalogue starts empty; an existing one is read up to 64 MiB, and a decode error
  // names the path.
  if (!fs::exists(path)) return catalog::Index{};
  const std::string text = TRY(base::ReadFile(path, 64 << 20));
  return TRY_WRAP(catalog::DecodeIndex(text), path);
}

base::Status CopyBeside(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Copying a file onto itself is skipped, so a bundle already in bundles/ can be added again.
  if (fs::exists(to) && fs::equivalent(from, to, ec)) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("copy {} to {}: {}", from, to, ec.message());
  return {};
}

}  // namespace

base::Result<std::string> Add(const std::string& bundle_file, const std::string& catalog,
                              const Listing& listing) {
  // The bundle is checked before anything is written, so a bad signature or manifest leaves the
  // catalogue and bundles/ untouched.
  const CheckedBundle checked = TRY(CheckBundle(bundle_file, bundle_file + ".sig"));
  catalog::Index index = TRY(ReadOrNew(catalog));
  const std::string name = fs::path(bundle_file).filename().string();
  const fs::path dir = fs::absolute(catalog).parent_path() / "bundles";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
  TRY(CopyBeside(bundle_file, (dir / name).string()));
  TRY(CopyBeside(bundle_file + ".sig", (dir / (name + ".sig")).string()));

  const bundle::Manifest& m = checked.manifest;
  // Plugins are matched by manifest name; a new name is appended with only its name set, and the
  // lines below fill in the rest.
  auto entry = std::ranges::find(index.plugins, m.name, &catalog::Entry::name);
  if (entry == index.plugins.end()) {
    index.plugins.push_back({.name = m.name});
    entry = index.plugins.end() - 1;
  }
  // The summary and publisher follow the latest manifest added, while listing fields replace
  // stored ones only when given.
  entry->summary = m.summary;
  entry->publisher = m.publisher;
  if (!listing.category.empty()) entry->category = listing.category;
  if (!listing.docs_url.empty()) entry->docs_url = listing.docs_url;
  if (!listing.source_url.empty()) entry->source_url = listing.source_url;
  catalog::Version version = VersionOf(checked, name, listing);
  // Adding a version again replaces its whole record in place; a new version is appended, so
  // versions keep the order they were first added in.
  auto same = std::ranges::find(entry->versions, m.version, &catalog::Version::version);
  if (same != entry->versions.end()) {
    *same = std::move(version);
  } else {
    entry->versions.push_back(std::move(version));
  }
  // Written last and atomically, after both copies, so the catalogue never names a bundle that
  // failed to copy.
  TRY(base::WriteFileAtomic(catalog, catalog::ToJSON(index).dump(2) + "\n", 0644));
  return fmt::format("added {} {} to {}\n", m.name, m.version, catalog);
}

}  // namespace publish
