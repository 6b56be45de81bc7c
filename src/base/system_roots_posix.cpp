/*
 * Reports the system's authorities as not kept apart, and adds none.
 */
#include "base/system_roots.h"

namespace base {

bool SystemRootsApart() {
  return false;
}

void AddSystemRoots(SSL_CTX*) {}

}  // namespace base
