/*
 * Returns gethostname's answer, or empty when the call fails.
 */
#include "base/host_name.h"

#include <unistd.h>

namespace base {

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the buffer leaves a zeroed last byte, so even a truncated name ends
  // in a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace base
