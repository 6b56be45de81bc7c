// Reading HTTP/1.1 requests off a socket, for the tests' small servers.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, or "(absent)".
  std::string Header(const std::string& lower_name) const;
};

// Reads one request from `fd`: its head and a body of Content-Length bytes.
// `buffer` holds what was read beyond the previous request and keeps what is
// read beyond this one. False when the client closed the connection first.
bool ReadHttpRequest(int fd, std::string& buffer, HttpRequest& req);

// Sends all of `data`; false when the peer has gone.
bool SendAll(int fd, std::string_view data);

}  // namespace testing_support
