// The shapes a plugin's HTTP request and its answer take on the wire
// (`vorn/http`), the credentials an operator configures for them, and the
// journal entry of one request.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace egress {

// The params of `vorn/http`.
struct HTTPRequest {
  std::string credential{};  // name of a configured credential; empty for none
  std::string method{};      // empty means GET
  std::string url{};
  std::map<std::string, std::string> headers{};
  std::string body{};   // empty for none
  bool binary = false;  // answer the body in Base64
};

// Reads the params of `vorn/http`; absent and null keys keep their defaults.
base::Result<HTTPRequest> DecodeHTTPRequest(const nlohmann::json& params);

// Reads the params of `vorn/url_allowed`: {"url": string}.
base::Result<std::string> DecodeURLQuestion(const nlohmann::json& params);

// The result of `vorn/http`.
struct HTTPResponse {
  int status = 0;
  // Each header once, under its canonical name, with its first value.
  std::map<std::string, std::string> headers{};
  std::string body{};         // the body as text; empty when binary
  std::string body_base64{};  // the body in standard Base64 when binary

  // {"status", "headers", "body", "body_base64" (only when not empty)}.
  nlohmann::json ToJSON() const;
};

// One configured credential. Its token, user name and password never reach a
// response, an error text, a log line or a journal entry.
struct Credential {
  std::string kind{};    // "basic", "header", anything else: bearer
  std::string header{};  // for "header": the header's name; empty means Authorization
  std::string token{};
  std::string username{};
  std::string password{};
};

// One request as the journal sees it: the arguments as the plugin gave them,
// the credential by name only.
struct HTTPLogEntry {
  std::string call_id{};
  std::string credential{};
  std::string method{};
  std::string url{};
  int status = 0;  // 0 when there was no response
  base::Duration duration{};
  std::string error{};  // empty on success
};

}  // namespace egress
