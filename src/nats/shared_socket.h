// A session's plain TCP socket that waiting threads may read as well as the
// event loop (see Connection::AwaitReading). It is taken out of Asio's hands
// once the handshake is done, so that input wakes only the thread that
// reads it: the event loop waits for it at a gate that a reading thread
// closes and opens again. Each system does this in its own way, or not at
// all.
#pragma once

#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "nats/direct_send.h"

namespace nats {

// Receives what the socket holds, without waiting: the number of bytes, or
// `ec` set (would_block when there is nothing, eof at the end of the stream).
std::size_t ReceiveNow(NativeSocket socket, std::span<char> buffer, boost::system::error_code& ec);

class SharedSocket {
 public:
  // Takes the connected `socket` over from Asio; null, and `socket` left as
  // it is, when the system cannot share sockets.
  static std::unique_ptr<SharedSocket> Adopt(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket);
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;
  ~SharedSocket();

  NativeSocket native() const;
  bool IsOpen() const;
  // Whether input wakes the event loop's WaitReadable; safe on any thread
  // until Close. An ended stream or a failed socket wakes it either way.
  void Admit(bool on);

  // The event loop's side.
  boost::asio::awaitable<boost::system::error_code> WaitReadable();
  // Sends what the socket takes of `bytes` now: the number of bytes, or `ec`
  // set (would_block when it takes none).
  std::size_t SendSome(std::string_view bytes, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> WaitWritable();
  // Shuts the socket down (waking threads that wait for it), ends the waits
  // in progress and closes it.
  void Close();

 private:
  struct Impl;
  explicit SharedSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nats
