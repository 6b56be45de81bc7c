// Client settings both middleware connections share (internal to natslink).
#pragma once

#include <string>

#include "nats/connection.h"

namespace natslink {

// Unlimited reconnects 2 s apart, a first failure retried in the background,
// and the WebSocket path taken out of a ws/wss URL.
nats::Options ClientOptions(const std::string& url);

}  // namespace natslink
