// A scripted HTTP/1.1 server for the download clients' tests: each request
// goes to a handler that writes the answer's raw bytes itself, so a test can
// send any status line, stop in the middle of a body, never finish, or
// redirect elsewhere. It records every request it read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_request.h"

namespace oci_test {

using SeenRequest = testing_support::HttpRequest;

// One connection, as the handler sees it.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // False once the client has gone.
  bool Send(std::string_view bytes);
  // Ends the connection after the handler returns.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Waits until the client closes the connection or the server stops.
  void WaitForClient();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

// A complete answer: status line text ("404 Not Found"), body and headers,
// with its Content-Length.
std::string Answer(std::string_view status, std::string_view body,
                   const std::vector<std::string>& headers = {});

class WireServer {
 public:
  using Handler = std::function<void(const SeenRequest&, Conn&)>;

  // Listens on a free loopback port.
  explicit WireServer(Handler handler);
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;
  ~WireServer();  // ends every connection and joins the threads

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::vector<SeenRequest> Requests() const;
  std::vector<std::string> Targets() const;

 private:
  void Accept();
  void Serve(int fd);

  const Handler handler_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace oci_test
