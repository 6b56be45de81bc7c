// The configuration's round trip: whatever the reader accepts, the writer
// writes as a text that the same reader reads back into an equal
// configuration; and a configuration that passes the writer's validation is
// never written as a text that the strict reader refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckRoundTrip(std::string_view text, config::Strictness strictness) {
  auto cfg = config::DecodeConfig(text, strictness);
  if (!cfg) return;
  auto encoded = config::EncodeConfig(*cfg);
  if (!encoded) Fault("an accepted configuration cannot be written", encoded.error().message());
  auto again = config::DecodeConfig(*encoded, strictness);
  if (!again) Fault("the written text is refused", again.error().message() + "\n" + *encoded);
  if (!(*again == *cfg)) Fault("the written text reads back differently", *encoded);

  // What Save checks before it writes.
  config::Config as_loaded = *cfg;
  if (as_loaded.middleware_url.empty()) as_loaded.middleware_url = config::kDefaultMiddlewareURL;
  if (!as_loaded.Validate()) return;
  auto strict = config::DecodeConfig(*encoded, config::Strictness::kStrict);
  if (!strict) Fault("a saved configuration fails the strict reader", strict.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(text, config::Strictness::kStrict);
  CheckRoundTrip(text, config::Strictness::kLenient);
  return 0;
}
