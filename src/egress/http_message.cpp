/*
 * Decodes the JSON params of `vorn/http` and `vorn/url_allowed` into plain values and encodes an
 * HTTPResponse back to JSON. Absent or null keys keep their defaults, and any wrong JSON type
 * fails with a message naming the key.
 */
#include "egress/http_message.h"

#include <type_traits>

namespace egress {
namespace {

using nlohmann::json;

// Copies params[key] into `out` when present and not null.
template <typename T>
base::Status Read(const json& params, const char* key, T& out) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  // Any T other than bool must be a JSON string; e.g. {"binary":"yes"} fails with "binary must be
  // a boolean".
  const bool right_type = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
  if (!right_type) {
    return base::Failf("{} must be a {}", key, std::is_same_v<T, bool> ? "boolean" : "string");
  }
  out = it->get<T>();
  return {};
}

base::Status ReadHeaders(const json& params, std::map<std::string, std::string>& out) {
  const auto it = params.find("headers");
  if (it == params.end() || it->is_null()) return {};
  if (!it->is_object()) return base::Failf("headers must be an object");
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return base::Failf("header {} must be a string", name);
    // Header names are stored as the plugin wrote them; canonical naming happens later, in
    // PluginHeaders.
    out[name] = value.get<std::string>();
  }
  return {};
}

}  // namespace

base::Result<HTTPRequest> DecodeHTTPRequest(const json& params) {
  HTTPRequest req;
  // Null params give a request of all defaults: GET, empty URL, no credential.
  if (params.is_null()) return req;
  if (!params.is_object()) return base::Failf("params must be an object");
  TRY(Read(params, "credential", req.credential));
  TRY(Read(params, "method", req.method));
  TRY(Read(params, "url", req.url));
  TRY(ReadHeaders(params, req.headers));
  TRY(Read(params, "body", req.body));
  TRY(Read(params, "binary", req.binary));
  return req;
}

base::Result<std::string> DecodeURLQuestion(const json& params) {
  std::string url;
  if (params.is_null()) return url;
  if (!params.is_object()) return base::Failf("params must be an object");
  TRY(Read(params, "url", url));
  return url;
}

json HTTPResponse::ToJSON() const {
  // "body" is always present, empty when the answer was binary.
  json out = {{"status", status}, {"headers", headers}, {"body", body}};
  if (!body_base64.empty()) out["body_base64"] = body_base64;
  return out;
}

}  // namespace egress
