// Requests and answers of the admin server as its handlers see them: plain
// values, so that handlers need no HTTP library and tests can call them
// without a socket.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "httpd/server.h"

namespace admin {

using Headers = httpd::Headers;

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string target{};  // as sent on the request line
  Headers headers{};
  std::string body{};
  base::Context ctx{};  // ends when the server closes

  // The path of the target, percent-decoded; "/" for an empty path.
  std::string Path() const;
  // The first header of that name (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  // Whether a header of that name was sent, even empty.
  bool HasHeader(std::string_view name) const;
  // The host the request names: the authority of an absolute-form target
  // ("GET http://host/ HTTP/1.1"), which takes the place of the Host header,
  // else the Host header.
  std::string Host() const;
  // The first value of the query parameter, percent-decoded ("+" is a
  // blank); nullopt when the query has no such key.
  std::optional<std::string> Query(std::string_view key) const;
  // The value of the first cookie of that name; nullopt when none was sent.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// status, content_type, body, and headers besides Content-Type and
// Content-Length.
using Response = httpd::Response;

// A JSON document and a line feed, `<`, `>` and `&` escaped in texts.
Response writeJSON(int status, const nlohmann::json& value);
// A plain-text answer: the message and a line feed.
Response plainText(int status, std::string_view message);

}  // namespace admin
