#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "nats/wake.h"

namespace nats::poke {

int Open() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Close(int poke) {
  ::close(poke);
}

void Send(int poke) {
  const std::uint64_t one = 1;
  // Only a full counter makes this fail, and that still wakes the waiter.
  (void)!::write(poke, &one, sizeof one);
}

bool WaitEither(NativeSocket socket, int poke) {
  pollfd fds[2] = {{socket, POLLIN, 0}, {poke, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    (void)!::read(poke, &count, sizeof count);
  }
  return fds[0].revents != 0;
}

}  // namespace nats::poke
