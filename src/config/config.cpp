#include "config/config.h"

#include <fmt/format.h>

#include "base/text.h"
#include "config/ids.h"

namespace config {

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
