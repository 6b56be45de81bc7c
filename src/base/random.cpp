/*
 * Fills buffers from OpenSSL's RAND_bytes and turns its failure into an error carrying OpenSSL's
 * reason text.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace base {

Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length, so larger requests are refused rather than truncated.
  if (out.size() > INT_MAX) return Failf("random source: {} bytes at once is too many", out.size());
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Failf("random source: {}", reason);
  }
  return {};
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  TRY(RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
  return out;
}

}  // namespace base
