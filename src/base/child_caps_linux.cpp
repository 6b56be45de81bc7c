#include <sys/prctl.h>

#include "base/child_caps.h"

namespace base {

void dropAmbientCapabilities() {
  // Kernels before 4.3 have no ambient set: nothing to drop then.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

}  // namespace base
