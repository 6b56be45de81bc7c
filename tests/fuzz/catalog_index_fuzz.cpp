// The catalogue document and the registry's image manifests, as the
// connector reads them from outside. A catalogue that reads is written back
// (ToJSON) as a document that reads to the same catalogue.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "catalog/index.h"
#include "oci/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)oci::DecodeManifest(text);
  auto index = catalog::DecodeIndex(text);
  if (!index) return 0;
  const std::string written = catalog::ToJSON(*index).dump();
  auto again = catalog::DecodeIndex(written);
  if (!again || catalog::ToJSON(*again).dump() != written) {
    std::fprintf(stderr, "a catalogue written back reads differently:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
