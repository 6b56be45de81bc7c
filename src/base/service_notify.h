// Tells the service manager that started the connector how the service
// stands: systemd's readiness protocol, one datagram per message on the
// socket that $NOTIFY_SOCKET names ("READY=1" once the run is up,
// "STOPPING=1" when it winds down). Without that variable no manager is
// listening and nothing is sent.
//
// Safe for concurrent use.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Sends `state` (one or more "KEY=value" lines) to the service manager, if
// one asked for it.
Status NotifyServiceManager(std::string_view state);

}  // namespace base
