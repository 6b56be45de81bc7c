#include "nats/wake.h"

// Waiting threads never read the socket here (see shared_socket_windows.cpp),
// so a Wake only ever waits on its condition variable.
namespace nats::poke {

int Open() {
  return -1;
}

void Close(int) {}

void Send(int) {}

bool WaitEither(NativeSocket, int) {
  return false;
}

}  // namespace nats::poke
