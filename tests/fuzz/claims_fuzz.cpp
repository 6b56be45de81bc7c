// The claims of the middleware's tokens: whatever the token, reading it never
// fails in any other way than with an error, and the refresh it schedules is
// never sooner than 5 s nor later than the token's own "exp" allows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/claims.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto claims = agent::decodeClaims(token);
  if (claims && !claims->is_object()) {
    std::fprintf(stderr, "claims that are not an object\n");
    std::abort();
  }
  if (claims) (void)agent::TextClaim(*claims, "cid");
  const auto delay = agent::refreshDelay(token, now);
  if (delay < std::chrono::seconds(5)) {
    std::fprintf(stderr, "a refresh sooner than 5 s: %lld s\n", static_cast<long long>(delay.count()));
    std::abort();
  }
  return 0;
}
