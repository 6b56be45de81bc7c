/*
 * Binds a non-blocking Unix datagram socket to an address written as $NOTIFY_SOCKET writes it.
 * Take returns one datagram at a time, waiting with poll up to the given limit.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace testing_support {

NotifySocket::NotifySocket(const std::string& address)
    : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_un addr{};
  // An empty address, or one too long for sun_path, leaves the socket unbound and bound() false.
  if (address.empty() || address.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  std::size_t size = address.size() + 1;
  // A leading '@' becomes a NUL for the abstract namespace, and the length then counts no
  // terminator. "@ready" binds with 6 bytes of sun_path, "/run/x" with 7.
  if (address[0] == '@') {
    addr.sun_path[0] = '\0';
    size = address.size();
  }
  bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size)) == 0;
}

std::optional<std::string> NotifySocket::Take(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A limit of 0 checks once without waiting. A timeout or a poll error gives nullopt.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace testing_support
