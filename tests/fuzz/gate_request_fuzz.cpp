// A plugin's `vorn/http` request as the gate reads it: whatever the params,
// the headers that go out hold no line break or other control character,
// have token names, and never set Host, Content-Length, Transfer-Encoding or
// Authorization, which would let a plugin address another site, smuggle a
// second request or pass off a credential of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "egress/http_message.h"
#include "egress/request_headers.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto params = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!params) return 0;
  (void)egress::DecodeURLQuestion(*params);
  auto request = egress::DecodeHTTPRequest(*params);
  if (!request) return 0;
  auto headers = egress::PluginHeaders(request->headers);
  if (!headers) return 0;
  for (const auto& [name, value] : *headers) {
    if (!egress::IsHTTPToken(name)) Fault("a header name that is not a token", name);
    const std::string lower = base::AsciiLower(name);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" ||
        lower == "authorization") {
      Fault("a header a plugin may not set", name);
    }
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) Fault("a control character in a header value", name);
    }
  }
  return 0;
}
