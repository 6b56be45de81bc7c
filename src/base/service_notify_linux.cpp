#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/unique_fd.h"

namespace base {

Status NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string path(env);
  // A leading '@' names a socket in the abstract namespace, whose address
  // starts with a NUL byte instead; a path is NUL-terminated inside the
  // address, an abstract name is not.
  const bool abstract = path[0] == '@';
  const std::size_t size = path.size() + (abstract ? 0 : 1);
  sockaddr_un addr{};
  if ((!abstract && path[0] != '/') || size > sizeof addr.sun_path) {
    return Failf("notify service manager: unsupported socket address {}", path);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SystemError("socket", path, errno).Wrap("notify service manager"));
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(SystemError("send to", path, errno).Wrap("notify service manager"));
  return {};
}

}  // namespace base
