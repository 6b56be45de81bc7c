// How the run learns whether its connections to the middleware can serve.
#pragma once

#include <functional>

namespace natslink {

// Told whether one of the connector's connections to the middleware can
// serve (true) or not (false), as that changes; called on the connection's
// I/O thread, so it must not block.
using StateFunc = std::function<void(bool up)>;

}  // namespace natslink
