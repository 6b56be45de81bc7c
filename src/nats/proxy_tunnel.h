// A tunnel through an HTTP forward proxy (HTTP CONNECT), on a TCP connection
// to the proxy, for servers the environment says to reach through one.
// Only the nats module's own sources include this header.
#pragma once

#include <boost/asio.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/proxy_env.h"

namespace nats {

// Asks `proxy` (already connected on `socket`) for a tunnel to `target`
// ("host:port"). Returns what the server sent after the proxy's answer, for
// the protocol to read first. Errors name the proxy by host and port only:
// its credentials never reach a message.
boost::asio::awaitable<base::Result<std::string>> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                                             const base::Proxy& proxy,
                                                             std::string_view target);

}  // namespace nats
