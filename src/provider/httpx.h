// JSON over HTTP for the git hosts' REST APIs, on libcurl.
//
// Every exchange has an overall time limit and ends when its context ends;
// redirects are not followed (one would carry the Authorization or
// PRIVATE-TOKEN header to whatever host it names), and a response body larger
// than kMaxBody is refused. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace provider::httpx {

inline constexpr std::size_t kMaxBody = 8 << 20;

struct Client {
  std::chrono::milliseconds timeout{30'000};
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends one request; statuses are judged by the caller. With a body value the
// request carries it as JSON. Headers given replace the defaults
// (User-Agent: vorn-connector, Content-Type: application/json) of the same name.
base::Result<Response> DoJSON(const base::Context& ctx, const Client& client,
                              const std::string& method, const std::string& url,
                              const std::optional<nlohmann::json>& body,
                              const std::map<std::string, std::string>& headers);

// The host's own words for a failure: message, error, errorMessages[0] or
// errors[0].message of a JSON body, else the whole body trimmed.
std::string Message(const std::string& body);

// The body as JSON ("decode response: %w").
base::Result<nlohmann::json> Decode(const std::string& body);

}  // namespace provider::httpx
