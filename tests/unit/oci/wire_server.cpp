/*
 * Runs a loopback HTTP/1.1 server that hands each parsed request to a test's handler. The acceptor
 * thread starts one thread per connection, and each thread records a request under mu_ before the
 * handler sees it. A connection ends when the handler calls Close, no further request can be read,
 * or the destructor shuts its socket down. The destructor sets stopping_, then shuts down every
 * open socket and the listener so blocked reads and accept return. It joins the acceptor before
 * the connection threads, because only the acceptor adds to threads_.
 */
#include "unit/oci/wire_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace oci_test {

bool Conn::Send(std::string_view bytes) {
  return testing_support::SendAll(fd_, bytes);
}

void Conn::WaitForClient() {
  char scrap[4096];
  while (!stopping_) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Polls in 50 ms steps so that a server stop is noticed. Any data the client sends is
    // discarded; a recv result of 0 or less means the client is gone.
    if (::poll(&p, 1, 50) > 0 && ::recv(fd_, scrap, sizeof scrap, 0) <= 0) return;
  }
}

std::string Answer(std::string_view status, std::string_view body,
                   const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  // Content-Length is computed from the body and comes after the caller's headers.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + std::string(body);
}

WireServer::WireServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port 0, so the kernel picks a free one, which getsockname reads
  // back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

WireServer::~WireServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::vector<SeenRequest> WireServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> WireServer::Targets() const {
  std::vector<std::string> out;
  for (const SeenRequest& r : Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void WireServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // This is checked under the same lock the destructor holds while setting stopping_, so no
    // connection is added once the open_ ones have been shut down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void WireServer::Serve(int fd) {
  std::string buffer;
  SeenRequest req;
  Conn conn(fd, stopping_);
  while (!conn.closed() && testing_support::ReadHttpRequest(fd, buffer, req)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    handler_(req, conn);
    req = SeenRequest{};
  }
  std::lock_guard lock(mu_);
  open_.erase(std::ranges::find(open_, fd));
  ::close(fd);
}

}  // namespace oci_test
