// connector catalog [show <plugin>] --config <path>: what can be installed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "base/text.h"
#include "base/utf8.h"
#include "catalog/index.h"
#include "cmd/catalog_client.h"
#include "cmd/commands.h"
#include "cmd/fatal.h"
#include "cmd/flags.h"
#include "plugin/handshake.h"

namespace cmd {
namespace {

// `text` followed by blanks up to `width` characters (code points); longer
// text is not cut.
std::string PadRight(std::string_view text, std::size_t width) {
  // Code points are counted by stepping over one rune at a time: "café" is 5 bytes but counts 4,
  // so width 14 adds 10 blanks.
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty(); ++count) rest.remove_prefix(base::NextRune(rest).second);
  return std::string(text) + std::string(count < width ? width - count : 0, ' ');
}

std::string Join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Empty text prints as the Russian word for none, matching the other labels.
std::string OrNone(const std::string& text) { return text.empty() ? "нет" : text; }

std::string StatusSuffix(const catalog::Version& v) {
  // Nothing is added for a version without a status; otherwise its status and reason follow in
  // brackets.
  return v.status.empty() ? "" : fmt::format("  [{}: {}]", v.status, v.reason);
}

void Show(const catalog::Entry& e) {
  std::cout << fmt::format("{} — {}\nиздатель: {}\n", e.name, e.summary, e.publisher);
  for (const catalog::Version& v : e.versions) {
    std::cout << fmt::format("\n  версия {} (host API {}){}\n", v.version, v.host_api, StatusSuffix(v))
              << fmt::format("    выход наружу: по полям {}\n", Join(v.egress_from))
              << fmt::format("    учётные данные: {}\n", OrNone(Join(v.creds)))
              << fmt::format("    вебхуки: {}\n", OrNone(v.webhook));
    for (const catalog::Tool& t : v.tools) {
      std::cout << fmt::format("    инструмент {}{} — {}\n", t.name, t.read_only ? " [только чтение]" : "",
                               t.summary);
    }
  }
}

void List(const catalog::Index& index) {
  for (const catalog::Entry& e : index.plugins) {
    // Only the latest version this host's plugin API accepts is listed; a plugin with none gets a
    // fixed notice in the version column.
    const catalog::Version* v = e.LatestCompatible(plugin::kHostAPI);
    std::cout << PadRight(e.name, 14) << " " << PadRight(v ? v->version : "нет совместимой версии", 10)
              << " " << e.summary << "\n";
  }
}

}  // namespace

int cmdCatalog(const Args& args) {
  // Up to two leading words ("show" and a plugin name), then the flags.
  std::vector<std::string> words;
  // Example: ["show", "jira", "--config", "c.yaml"] takes both words and leaves the flags;
  // ["--config", "c.yaml"] takes none; a single word, or two words not led by "show", just lists.
  while (words.size() < 2 && words.size() < args.size() && !args[words.size()].starts_with("-")) {
    words.push_back(args[words.size()]);
  }
  FlagSet flags("catalog");
  std::string config_path;
  flags.Text(config_path, "config", "", "path to connector.yaml");
  if (auto outcome = flags.Parse(Args(args.begin() + words.size(), args.end()), std::cerr);
      outcome != FlagSet::Outcome::kOk) {
    return FlagSet::ExitStatus(outcome);
  }
  const catalog::Client client = catalogClient(config_path);
  auto index = client.Fetch(base::Context::Background());
  // A failed fetch falls back to the cached catalogue with a warning; only when both fail does the
  // command end, reporting the fetch error.
  if (!index) {
    auto cached = client.Cached();
    if (!cached) fatal("catalogue: {}", index.error().message());
    std::cerr << fmt::format("catalogue unreachable ({}) — showing the last one read\n",
                             index.error().message());
    index = std::move(cached);
  }
  if (words.size() == 2 && words[0] == "show") {
    // Plugins are matched by exact name through the projection.
    const auto entry = std::ranges::find(index->plugins, words[1], &catalog::Entry::name);
    if (entry == index->plugins.end()) fatal("в каталоге нет плагина {}", base::Quote(words[1]));
    Show(*entry);
  } else {
    List(*index);
  }
  return 0;
}

}  // namespace cmd
