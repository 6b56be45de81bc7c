/*
 * Gives this machine's host name, empty when gethostname fails.
 */
#include "admin/host_name.h"

#include <unistd.h>

namespace admin {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace admin
