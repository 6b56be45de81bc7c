// Writing from a publishing thread straight to the session's plain TCP
// socket, without blocking and without the event loop: each system has its
// own gathered, non-blocking send.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <span>
#include <string_view>

namespace nats {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;
// No socket at all.
inline const NativeSocket kNoSocket = boost::asio::detail::invalid_socket;

// More pieces than this are not worth a gathered write.
inline constexpr std::size_t kMaxDirectPieces = 16;

// Readies a connected socket for SendNow from other threads; false when it
// cannot be, and then only the event loop writes to it.
bool PrepareDirectSend(boost::asio::ip::tcp::socket& socket);

// Sends what the socket takes of `pieces` (at most kMaxDirectPieces) at
// once, in one system call, and returns the number of bytes taken: 0 when
// none were (a full socket, or a failure that the next write by the event
// loop meets and reports).
std::size_t SendNow(NativeSocket socket, std::span<const std::string_view> pieces);

}  // namespace nats
