// One HTTP GET on libcurl whose answer streams into a sink as it arrives:
// what the registry client and the catalogue's HTTP source both need.
//
// Redirects are followed (registries send blob downloads to storage
// elsewhere), but never from https to plain http. Only a 200 answer's body
// reaches the sink, and only up to `max_body` bytes: a longer body is cut
// there and the exchange ends. The time limit covers the whole exchange, body
// included; the context's end stops it too. Proxies come from the
// environment as curl reads them; SSL_CERT_FILE, when set, names the
// certificates to trust, as for every TLS connection of the program.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "oci/sink.h"

namespace oci {

struct GetRequest {
  std::string url{};
  // Put before the reason when nothing answered: the server could not be
  // reached, or the exchange ended before an answer's head arrived.
  std::string unreachable{};           // "reaching the registry"
  std::vector<std::string> headers{};  // "Name: value"
  std::string user{};                  // basic authentication when not empty
  std::string password{};
  std::chrono::milliseconds timeout{60'000};
  std::int64_t max_body = 0;
};

struct GetAnswer {
  long status = 0;
  std::string status_text{};  // "404 Not Found"
  bool cut = false;           // a 200 body longer than max_body was cut there
};

// Sends the GET. Errors: "<unreachable>: %s" with curl's reason or the
// context's end; "reading the answer: %s" when the body broke off; an error
// of the sink, unchanged. The context's end keeps its identity in both.
base::Result<GetAnswer> HttpGet(const base::Context& ctx, const GetRequest& request, Sink& body);

}  // namespace oci
