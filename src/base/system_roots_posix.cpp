#include "base/system_roots.h"

namespace base {

bool SystemRootsApart() {
  return false;
}

void AddSystemRoots(X509_STORE*) {}

}  // namespace base
