// Instance ids and slugs.
//
// An id names an instance for good (webhook paths, per-instance directories);
// a slug prefixes the names of the tools an instance offers the model.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace config {

// 16 Crockford base32 symbols from the system's cryptographic random source.
// The process stops (status 1) when that source fails: an instance without a
// unique id must never be written.
std::string NewInstanceID();

// A slug derived from a human name: "Jira Cloud" gives "jira_cloud".
// Always matches kSlugPattern.
std::string SlugFor(std::string_view name);

// SlugFor(name), made distinct from every slug in `taken` by a "_2" to "_99"
// suffix, or, when all of those are taken too, by "_" and four symbols of a
// fresh instance id. The suffix is appended without shortening the slug.
std::string UniqueSlugFor(std::string_view name, const std::set<std::string>& taken);

bool IsInstanceID(std::string_view id);
bool IsSlug(std::string_view slug);

}  // namespace config
