/*
 * Answers queries over a decoded catalogue, choosing versions through BetterChoice and Newer and
 * skipping withdrawn ones. The pointers returned point into the Index's own vectors.
 */
#include "catalog/index.h"

#include "catalog/version.h"

namespace catalog {

const Version* Entry::LatestCompatible(std::int64_t host_api) const {
  const Version* best = nullptr;
  for (const Version& v : versions) {
    // Latest ignores host_api but this method honours it, so the two can pick different versions.
    if (v.host_api > host_api || v.status == kWithdrawn) continue;
    if (best == nullptr || BetterChoice(v.version, best->version)) best = &v;
  }
  return best;
}

std::optional<Index::Found> Index::Find(std::string_view name, std::string_view version) const {
  for (const Entry& e : plugins) {
    // Every entry with the name is searched, not just the first.
    if (e.name != name) continue;
    for (const Version& v : e.versions) {
      if (v.version == version) return Found{&e, &v};
    }
  }
  return std::nullopt;
}

std::string Index::Latest(std::string_view name) const {
  std::string latest;
  for (const Entry& e : plugins) {
    if (e.name != name) continue;
    for (const Version& v : e.versions) {
      if (v.status != kWithdrawn && BetterChoice(v.version, latest)) latest = v.version;
    }
  }
  return latest;
}

std::string Index::Update(std::string_view name, std::string_view current) const {
  std::string latest = Latest(name);
  return Newer(latest, current) ? latest : std::string();
}

std::string Index::CoreUpdate(std::string_view current) const {
  return Newer(connector, current) ? connector : std::string();
}

}  // namespace catalog
