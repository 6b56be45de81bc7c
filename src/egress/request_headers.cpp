/*
 * Turns a plugin's header map into the headers a request goes out with, then adds one credential
 * header. PluginHeaders checks and canonicalizes each name and value. AttachCredential then writes
 * into the same map, so it overwrites any plugin header with the same canonical name. Both share
 * IsHTTPToken for names and IsValidValue for values.
 */
#include "egress/request_headers.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/text.h"

namespace egress {
namespace {

// Refuses any byte below 0x20 except tab, and refuses DEL; bytes from 0x80 up pass. "a\r\nX: y"
// fails at the \r, which keeps a value from starting a new header line.
bool IsValidValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool IsConnectorsOwn(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding";
}

}  // namespace

base::Status AttachCredential(std::map<std::string, std::string>& headers, const std::string& name,
                              const Credential& cred) {
  std::string header = "Authorization";
  std::string value;
  if (cred.kind == "basic") {
    value = "Basic " + base::Base64Encode(cred.username + ":" + cred.password);
  } else if (cred.kind == "header") {
    // An empty configured header name keeps Authorization as the header.
    if (!cred.header.empty()) header = base::CanonicalHeader(cred.header);
    value = cred.token;
  } else {
    // Any kind other than "basic" or "header" falls through to a bearer token.
    value = "Bearer " + cred.token;
  }
  if (!IsHTTPToken(header)) {
    return base::Failf("vorn/http: credential {} names no valid header", base::Quote(name));
  }
  if (!IsValidValue(value)) {
    return base::Failf("vorn/http: credential {} cannot be sent in a header", base::Quote(name));
  }
  headers[header] = std::move(value);
  return {};
}

bool IsHTTPToken(std::string_view s) {
  // The c != '\0' test is needed because strchr finds the string's terminator when asked for '\0',
  // which would count a NUL byte as a token character.
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

base::Result<std::map<std::string, std::string>> PluginHeaders(
    const std::map<std::string, std::string>& plugin_headers) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : plugin_headers) {
    if (!IsHTTPToken(name))
      return base::Failf("vorn/http: invalid header name {}", base::Quote(name));
    // Input names are unique only as typed. "x-a" and "X-A" both become "X-A", and the map walks
    // "X-A" before "x-a", so the value of "x-a" wins.
    const std::string canonical = base::CanonicalHeader(name);
    // Authorization is dropped quietly rather than refused, so the header AttachCredential sets
    // later is the only one.
    if (canonical == "Authorization") continue;
    if (IsConnectorsOwn(canonical)) {
      return base::Failf("vorn/http: the {} header is the connector's to set", canonical);
    }
    if (!IsValidValue(value)) {
      return base::Failf("vorn/http: invalid value for header {}", canonical);
    }
    headers[canonical] = value;
  }
  return headers;
}

}  // namespace egress
