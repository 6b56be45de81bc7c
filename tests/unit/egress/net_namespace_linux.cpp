#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "unit/egress/net_namespace.h"

namespace egress::testing {
namespace {

std::string Why(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

void SetAddress(ifreq& req, int request, const char* text, int fd, std::string& error) {
  auto* addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  addr->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &addr->sin_addr);
  if (error.empty() && ::ioctl(fd, request, &req) != 0) error = Why(std::string("address ") + text);
}

// Brings the loopback up and gives it each address under an alias of its own
// ("lo:1", ...), with a host mask.
std::string ConfigureLoopback(const std::vector<std::string>& addresses) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Why("socket");
  std::string error;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) error = Why("loopback flags");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (error.empty() && ::ioctl(fd, SIOCSIFFLAGS, &req) != 0) error = Why("loopback up");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    ifreq alias{};
    const std::string name = "lo:" + std::to_string(i + 1);
    std::strncpy(alias.ifr_name, name.c_str(), IFNAMSIZ - 1);
    SetAddress(alias, SIOCSIFADDR, addresses[i].c_str(), fd, error);
    SetAddress(alias, SIOCSIFNETMASK, "255.255.255.255", fd, error);
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string RunInNetNamespace(const std::vector<std::string>& addresses,
                              const std::function<void()>& body) {
  std::string error;
  // A network namespace is a property of the thread that unshares it and of
  // what that thread starts, so the test's own thread stays where it was.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = Why("unshare(CLONE_NEWNET)");
      return;
    }
    error = ConfigureLoopback(addresses);
    if (error.empty()) body();
  }).join();
  return error;
}

}  // namespace egress::testing
