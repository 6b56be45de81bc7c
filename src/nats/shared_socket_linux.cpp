/*
 * Takes a connected TCP socket away from Asio so that other threads can read and write it directly
 * with non-blocking calls, while the event loop still learns of readiness through two private
 * epoll sets wrapped as Asio descriptors. Adopt builds both sets, one watching input and one
 * watching nothing, then releases the socket from Asio, so that from then on Close alone shuts it.
 * Admit turns input watching on or off. WaitReadable and WaitWritable suspend a coroutine until
 * the matching set reports. ReceiveNow and SendSome retry on EINTR and report EAGAIN as
 * would_block.
 */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "nats/shared_socket.h"

namespace nats {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Makes an awaited operation hand back its error_code in a tuple instead of throwing, which
// WaitReadable and WaitWritable unpack.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

error_code LastError() {
  // Both codes become Asio's would_block, so callers test one value whether or not the platform
  // defines them equal.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return error_code(errno, boost::system::system_category());
}

// An epoll set holding the socket alone, which the event loop waits on
// through Asio: changing what the set watches wakes nobody.
int OpenSet(int socket, std::uint32_t events) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  // On failure the set made so far is closed and -1 returned; Adopt takes any negative result as
  // failure.
  if (set < 0) return -1;
  epoll_event event{};
  event.events = events;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, socket, &event) != 0) {
    ::close(set);
    return -1;
  }
  return set;
}

}  // namespace

std::size_t ReceiveNow(NativeSocket socket, std::span<char> buffer, error_code& ec) {
  while (true) {
    // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket itself is in.
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means the peer has shut its side and is reported as eof; a failed read sets
    // ec from errno.
    ec = n == 0 ? error_code(asio::error::eof) : LastError();
    return 0;
  }
}

// Both sets watch level-triggered, so admitting input that is already there
// wakes the event loop at once; writability is watched only while the
// writer waits for it.
struct SharedSocket::Impl {
  Impl(asio::io_context& io, int socket, int readable, int writable)
      : socket(socket), readable(io, readable), writable(io, writable) {}
  int socket;  // -1 once closed
  asio::posix::stream_descriptor readable;
  asio::posix::stream_descriptor writable;
};

SharedSocket::SharedSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedSocket::~SharedSocket() {
  Close();
}

std::unique_ptr<SharedSocket> SharedSocket::Adopt(asio::io_context& io, asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int readable = OpenSet(fd, EPOLLIN);
  // The writable set starts with no events, so it stays quiet until WaitWritable arms EPOLLOUT; it
  // is made only if the first set was made.
  const int writable = readable < 0 ? -1 : OpenSet(fd, 0);
  if (writable < 0) {
    if (readable >= 0) ::close(readable);
    return nullptr;
  }
  error_code ec;
  (void)socket.release(ec);
  if (ec) {
    ::close(readable);
    ::close(writable);
    return nullptr;
  }
  return std::unique_ptr<SharedSocket>(new SharedSocket(std::make_unique<Impl>(io, fd, readable, writable)));
}

NativeSocket SharedSocket::native() const {
  return impl_->socket;
}

bool SharedSocket::IsOpen() const {
  return impl_->socket >= 0;
}

void SharedSocket::Admit(bool on) {
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
  (void)::epoll_ctl(impl_->readable.native_handle(), EPOLL_CTL_MOD, impl_->socket, &event);
}

asio::awaitable<error_code> SharedSocket::WaitReadable() {
  auto [ec] = co_await impl_->readable.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
  co_return ec;
}

std::size_t SharedSocket::SendSome(std::string_view bytes, error_code& ec) {
  while (true) {
    // MSG_NOSIGNAL makes sending to a closed peer fail with EPIPE instead of raising SIGPIPE; a
    // partial count is returned as it is.
    const ssize_t n = ::send(impl_->socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = LastError();
    return 0;
  }
}

asio::awaitable<error_code> SharedSocket::WaitWritable() {
  const int set = impl_->writable.native_handle();
  epoll_event event{};
  event.events = EPOLLOUT;
  // EPOLLOUT is armed only for the length of this wait.
  if (::epoll_ctl(set, EPOLL_CTL_MOD, impl_->socket, &event) != 0) co_return LastError();
  auto [ec] = co_await impl_->writable.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
  // Watched on: every acknowledgement from the peer would wake the loop.
  event.events = 0;
  // Skipped when Close ran during the wait, since socket is -1 by then.
  if (impl_->socket >= 0) (void)::epoll_ctl(set, EPOLL_CTL_MOD, impl_->socket, &event);
  co_return ec;
}

void SharedSocket::Close() {
  // Close may run twice, once explicitly and once from the destructor; the second call returns
  // here.
  if (impl_->socket < 0) return;
  ::shutdown(impl_->socket, SHUT_RDWR);
  error_code ignored;
  impl_->readable.close(ignored);
  impl_->writable.close(ignored);
  ::close(impl_->socket);
  impl_->socket = -1;
}

}  // namespace nats
