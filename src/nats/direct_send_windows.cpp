#include <winsock2.h>

#include <array>

#include "nats/direct_send.h"

namespace nats {

// Winsock has no per-call "don't wait" flag: the socket itself is put in
// non-blocking mode, which Asio's own overlapped operations on it ignore.
bool PrepareDirectSend(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

std::size_t SendNow(NativeSocket socket, std::span<const std::string_view> pieces) {
  std::array<WSABUF, kMaxDirectPieces> buffers{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    buffers[i].buf = const_cast<char*>(pieces[i].data());
    buffers[i].len = static_cast<ULONG>(pieces[i].size());
  }
  DWORD sent = 0;
  const int rc = ::WSASend(socket, buffers.data(), static_cast<DWORD>(pieces.size()), &sent, 0,
                           nullptr, nullptr);
  return rc == 0 ? sent : 0;
}

}  // namespace nats
