/*
 * Provides equality and derived checks for the configuration model. NaN-aware comparison backs
 * ValueMap's ==, and through it the defaulted == of instances and Config. Instances without an id
 * or slug get them filled in, duplicate ids and slugs are reported, and unknown and retired
 * top-level sections are listed.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "config/ids.h"

namespace config {

bool SameValue(const Value& a, const Value& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
      std::isnan(b.get<double>())) {
    return true;
  }
  // Only two structures of the same type and size are walked further; any pair involving a scalar
  // uses Value's own ==.
  if (!a.is_structured() || !b.is_structured()) return a == b;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) return std::ranges::equal(a, b, SameValue);
  // The sizes are already equal, so finding every key of a in b with the same content is enough to
  // prove the objects equal.
  for (const auto& [key, value] : a.items()) {
    auto other = b.find(key);
    if (other == b.end() || !SameValue(value, *other)) return false;
  }
  return true;
}

bool ValueMap::operator==(const ValueMap& other) const {
  return std::ranges::equal(*this, other, [](const auto& x, const auto& y) {
    return x.first == y.first && SameValue(x.second, y.second);
  });
}

void Config::CompleteInstances() {
  for (PluginInstance& in : plugins) {
    if (in.id.empty()) in.id = NewInstanceID();
    if (in.slug.empty()) in.slug = SlugFor(in.alias.empty() ? in.plugin : in.alias);
  }
}

std::map<std::string, std::string> Config::InstanceProblems() const {
  std::map<std::string, std::string> problems;
  std::map<std::string, std::size_t> id_at;
  std::map<std::string, std::size_t> slug_at;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const PluginInstance& in = plugins[i];
    // The first instance to claim an id or slug keeps it. Each later one is reported under its own
    // id and is not recorded. A duplicate id is reported before its slug is checked. Because
    // problems is keyed by id, several instances sharing one id leave a single entry.
    if (auto seen = id_at.find(in.id); seen != id_at.end()) {
      problems[in.id] = fmt::format("id {} is already used by the connection at position {}", in.id,
                                    seen->second + 1);
    } else if (auto seen = slug_at.find(in.slug); seen != slug_at.end()) {
      problems[in.id] = fmt::format(
          "slug {} is already used by {} — two connections cannot offer tools under the same "
          "name; rename one of them",
          base::Quote(in.slug), base::Quote(plugins[seen->second].alias));
    } else {
      id_at.emplace(in.id, i);
      slug_at.emplace(in.slug, i);
    }
  }
  return problems;
}

std::vector<std::string> Config::UnknownSections() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : unknown) keys.push_back(key);
  return keys;  // std::map: already in ascending byte order
}

std::span<const RetiredSection> RetiredSections() {
  static constexpr std::array<RetiredSection, 1> kRetired = {{
      {"jira",
       "встроенная интеграция с Jira заменена интеграцией из каталога: поставьте её в разделе "
       "«Каталог» и перенесите настройки. Раздел jira в файле сохранён, но не используется."},
  }};
  return kRetired;
}

}  // namespace config
