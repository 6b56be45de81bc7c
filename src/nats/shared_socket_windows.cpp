#include "nats/shared_socket.h"

namespace nats {

// Asio's overlapped operations own the socket here, and a second reader
// would take bytes from under them: the event loop reads it alone, and no
// SharedSocket is ever made.
std::unique_ptr<SharedSocket> SharedSocket::Adopt(boost::asio::io_context&, boost::asio::ip::tcp::socket&) {
  return nullptr;
}

struct SharedSocket::Impl {};
SharedSocket::SharedSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedSocket::~SharedSocket() = default;
NativeSocket SharedSocket::native() const {
  return kNoSocket;
}
bool SharedSocket::IsOpen() const {
  return false;
}
void SharedSocket::Admit(bool) {}
boost::asio::awaitable<boost::system::error_code> SharedSocket::WaitReadable() {
  co_return boost::asio::error::operation_not_supported;
}
std::size_t SharedSocket::SendSome(std::string_view, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}
boost::asio::awaitable<boost::system::error_code> SharedSocket::WaitWritable() {
  co_return boost::asio::error::operation_not_supported;
}
void SharedSocket::Close() {}

std::size_t ReceiveNow(NativeSocket, std::span<char>, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

}  // namespace nats
