// Manifests with their settings schemas: whatever the parser accepts must
// hold up when an instance uses it. The input is a manifest, optionally
// followed by a line "---settings---" and a JSON object of settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "bundle/manifest.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

config::ValueMap Settings(std::string_view text) {
  config::ValueMap settings;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return settings;
  for (const auto& [key, value] : parsed->items()) settings[key] = value;
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view settings_text;
  if (const std::size_t cut = text.find("\n---settings---\n"); cut != std::string_view::npos) {
    settings_text = text.substr(cut + 16);
    text = text.substr(0, cut);
  }
  auto manifest = bundle::ParseManifest(text);
  if (!manifest) return 0;
  if (manifest->webhook != "none" && manifest->webhook != "wake" && manifest->webhook != "deliver") {
    Fault("an accepted manifest has an unknown webhook mode", manifest->webhook);
  }
  const config::ValueMap settings = Settings(settings_text);
  const config::ValueMap filled = manifest->WithDefaults(settings);
  // Defaults satisfy the schema (Check validated each one), so filling them
  // into empty settings never makes a setting invalid by itself.
  if (manifest->schema) {
    for (const auto& [name, property] : manifest->schema->properties) {
      if (!property.default_value) continue;
      if (auto ok = property.Validate(name, *property.default_value); !ok) {
        Fault("an accepted default does not satisfy its setting", ok.error().message());
      }
    }
    (void)base::DumpJSON(manifest->schema->ToJSON());
  }
  if (manifest->ValidateConfig(settings)) {
    // Settings that validate resolve, unless a host rule's URL is unusable.
    auto resolved = manifest->ResolveEgress(filled);
    if (resolved) {
      for (const bundle::ResolvedEgress& r : *resolved) (void)r.Label();
    }
  }
  return 0;
}
