// Webhook callbacks: the route a request target names and the checks of its
// headers. The input's first line is the request target, the following lines
// up to an empty one are headers ("Name: value"), the rest is the body. A
// target reaches a route only when its path, percent-decoded, is exactly that
// route's path and secret; a token header or signature header that does not
// hold never lets a callback through.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "pluginhost/webhook_handler.h"

namespace {

using pluginhost::webhookRoute;

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const std::vector<webhookRoute>& Routes() {
  static const std::vector<webhookRoute> routes = {
      {.path = "/plugin/01HZX3K4M5N6P7Q8", .secret = "s3cret", .instance_id = "01HZX3K4M5N6P7Q8"},
      {.path = "/plugin/01HZX3K4M5N6P7Q9", .secret = "other/s%cret", .instance_id = "01HZX3K4M5N6P7Q9"},
  };
  return routes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path, percent-decoded; nullopt for a bad escape.
std::optional<std::string> DecodedPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out += target[i];
      continue;
    }
    if (i + 2 >= target.size() || HexValue(target[i + 1]) < 0 || HexValue(target[i + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view target = input.substr(0, nl);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::map<std::string, std::string> headers;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace(base::AsciiLower(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  const std::string_view body = input;

  const pluginhost::WebhookHandler handler(Routes(), [](const std::string&) { return true; }, nullptr);
  const auto found = handler.Route(target);
  if (found.route == nullptr) return 0;
  const auto path = DecodedPath(target);
  if (!path || *path != found.route->path + "/" + found.route->secret) {
    Fault("a target reached a route without its exact path and secret", target);
  }

  const pluginhost::HeaderLookup lookup = [&](std::string_view name) -> std::string_view {
    auto it = headers.find(base::AsciiLower(name));
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  };
  const auto refusal = handler.Check(*found.route, lookup, body);
  const std::string_view token = lookup("X-Gitlab-Token");
  if (!refusal && !token.empty() && token != found.route->secret) {
    Fault("a wrong token header was let through", token);
  }
  const bool signed_ = !lookup("X-Hub-Signature-256").empty() || !lookup("X-Hub-Signature").empty() ||
                       !lookup("X-Gitea-Signature").empty();
  if (!signed_ && token.empty() && refusal) Fault("an unsigned callback was refused", target);
  return 0;
}
