// A raw HTTP/1.1 client for the tests of the HTTP servers: plain sockets,
// so that a test can send what a careless or hostile sender sends (headers a
// byte at a time, a body that never ends) and see exactly what comes back.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpConnection {
 public:
  // Connects to "host:port"; Connected() says whether it worked.
  explicit HttpConnection(const std::string& address);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  bool Connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection refuses them.
  bool Send(const std::string& bytes);
  // Reads one response (Content-Length bodies); nullopt when the connection
  // ends or `limit` passes first.
  std::optional<HttpReply> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the server ends the connection within `limit` (what it still
  // sends is dropped).
  bool EndsWithin(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string buffered_;
};

// One request text: `method target`, a Host of "hooks.test" unless `headers`
// name one, the headers, and Content-Length for `body`.
std::string Request(const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers = {},
                    const std::string& method = "POST");

// One request text with exactly these headers, in order (no Host unless
// given), and Content-Length when `body` is not empty.
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body = "");

// Sends one request on a new connection and reads its response.
std::optional<HttpReply> Post(const std::string& address, const std::string& target,
                              const std::string& body,
                              const std::map<std::string, std::string>& headers = {});

}  // namespace testing_support
