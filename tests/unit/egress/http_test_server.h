// A small HTTP/1.1 server for the gate's tests and benchmark: one thread per
// connection, keep-alive, Content-Length bodies both ways. It records every
// request and connection, so a test can see what reached it and how.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_request.h"

namespace egress::testing {

struct SeenRequest : testing_support::HttpRequest {
  std::string local_address;  // the address the client connected to
  int connection = 0;         // 1 for the first connection accepted, ...
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain"}};
  std::string body;
};

class HttpTestServer {
 public:
  using Route = std::function<Reply(const SeenRequest&)>;

  // Listens on `address` (IPv4) at `port` (0: any free port).
  explicit HttpTestServer(Route route, const std::string& address = "127.0.0.1",
                          std::uint16_t port = 0);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer();  // closes every connection and joins the threads

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>"
  std::string Origin() const;
  std::vector<SeenRequest> Requests() const;
  int Connections() const { return connections_; }
  // The most requests the route was answering at one time.
  int MostAtOnce() const { return most_at_once_; }

 private:
  void Accept();
  void Serve(int fd, int connection);

  const Route route_;
  std::string address_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};

  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::vector<int> open_;  // connections being served
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace egress::testing
