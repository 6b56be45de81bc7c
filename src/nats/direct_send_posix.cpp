#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

#include "nats/direct_send.h"

namespace nats {

// MSG_DONTWAIT keeps each send from waiting: there is nothing to prepare.
bool PrepareDirectSend(boost::asio::ip::tcp::socket&) {
  return true;
}

std::size_t SendNow(NativeSocket socket, std::span<const std::string_view> pieces) {
  std::array<iovec, kMaxDirectPieces> iov{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = pieces.size();
  // MSG_NOSIGNAL: a peer that has gone away is an error to report, not SIGPIPE.
  const ssize_t sent = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace nats
