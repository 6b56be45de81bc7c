/*
 * Implements the test server. The constructor binds and listens, then starts an acceptor thread
 * that gives each accepted connection its own thread running Serve. Serve reads keep-alive
 * requests in a loop, records each under mu_, asks the route for a reply and writes it back. The
 * destructor sets closing_ and shuts down open connections and the listener so blocked accepts and
 * reads return, then joins every thread.
 */
#include "unit/egress/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace egress::testing {
namespace {

std::string Head(const Reply& reply, bool head_request) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // For HEAD, Content-Length is written only when the route gave a body. Serve still never sends
  // that body.
  if (!head_request || !reply.body.empty()) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return out + "\r\n";
}

std::string LocalAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

HttpTestServer::HttpTestServer(Route route, const std::string& address, std::uint16_t port)
    : route_(std::move(route)), address_(address) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    ::close(listener_);
    listener_ = -1;
    // After a failed bind or listen, listener_ stays -1, port_ stays 0 and no thread starts.
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks a free port, read back here.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string HttpTestServer::Origin() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

std::vector<SeenRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // Checked under mu_ so that no thread joins threads_ after the destructor has begun joining
    // them.
    if (closing_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd, n = ++connections_] { Serve(fd, n); });
  }
}

void HttpTestServer::Serve(int fd, int connection) {
  std::string buffer;
  SeenRequest req;
  while (testing_support::ReadHttpRequest(fd, buffer, req)) {
    req.local_address = LocalAddress(fd);
    req.connection = connection;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const int now = ++at_once_;
    // Raises most_at_once_ to now. A failed exchange reloads most. For example, with most 2 and
    // now 3 it stores 3.
    for (int most = most_at_once_; now > most && !most_at_once_.compare_exchange_weak(most, now);) {
    }
    const Reply reply = route_(req);
    --at_once_;
    // One write for head and body: two small ones would wait for the
    // client's delayed acknowledgement.
    const bool head = req.method == "HEAD";
    if (!testing_support::SendAll(fd, Head(reply, head) + (head ? "" : reply.body))) break;
    req = SeenRequest{};
  }
  std::lock_guard lock(mu_);
  // Removed under mu_ before closing, so the destructor never shuts down a descriptor number
  // already closed here.
  open_.erase(std::ranges::find(open_, fd));
  ::close(fd);
}

}  // namespace egress::testing
