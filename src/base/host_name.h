// The machine's host name, as pairing labels a connector.
#pragma once

#include <string>

namespace base {

// Empty when the system does not tell.
std::string HostName();

}  // namespace base
