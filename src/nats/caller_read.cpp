// Reading a plain TCP session's socket from waiting threads as well as
// from the event loop (Connection::AwaitReading), and the event loop's own
// reads and writes once the socket is shared.
#include "nats/core.h"

namespace nats {

using boost::system::error_code;

// The event loop reads whenever input passes the gate, which a waiting
// caller closes while it reads itself.
asio::awaitable<base::Status> Core::ReadShared() {
  while (true) {
    const error_code ec = co_await shared_->WaitReadable();
    base::Status status;
    {
      std::lock_guard lock(read_mu_);
      if (read_failure_) {
        status = base::Fail(*read_failure_);
      } else if (ec) {
        status = base::Fail(NetError("read", ec));
      } else if (!read_socket_) {
        status = base::Fail(kConnectionClosed);  // aborted after this wait had completed
      } else {
        status = ReadAvailableLocked();
      }
    }
    if (!status) {
      Abort();
      co_return status;
    }
  }
}

base::Status Core::ReadAvailableLocked() {
  while (true) {
    error_code ec;
    const std::size_t n = ReceiveNow(*read_socket_, read_buf_, ec);
    if (ec == asio::error::would_block) return {};
    if (ec) return base::Fail(NetError("read", ec));
    if (auto fed = Feed(std::string_view(read_buf_.data(), n)); !fed) return fed;
    // A short read took everything; new input comes with a new wake-up.
    if (n < read_buf_.size()) return {};
  }
}

void Core::AwaitReading(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready) {
  const std::stop_callback on_end(ctx.Token(), [&wake] { wake.Notify(); });
  NativeSocket socket = kNoSocket;
  bool reading = false;  // this thread reads `socket`
  while (!ready() && !ctx.Done()) {
    if (!reading && wake.CanWatchSockets()) reading = StartCallerRead(socket);
    if (!reading) {
      wake.Wait();
    } else if (wake.WaitReadable(socket)) {
      reading = ReadAsCaller(socket);
    }
  }
  if (reading) StopCallerRead();
}

bool Core::StartCallerRead(NativeSocket& socket) {
  std::lock_guard lock(read_mu_);
  if (caller_reading_ || !read_socket_) return false;
  caller_reading_ = true;
  shared_->Admit(false);
  socket = *read_socket_;
  return true;
}

// A socket that was closed may have been replaced by the next session's
// under the same number; that one is read only once it is shared too.
bool Core::ReadAsCaller(NativeSocket socket) {
  std::lock_guard lock(read_mu_);
  if (read_socket_ == socket) {
    base::Status status = ReadAvailableLocked();
    if (status) return true;
    // The event loop ends the session; nobody reads the stream any more.
    read_failure_ = status.error();
    read_socket_.reset();
    asio::post(io_, [this, session = read_session_] {
      if (session == session_number_) Abort();
    });
  }
  StopCallerReadLocked();
  return false;
}

void Core::StopCallerRead() {
  std::lock_guard lock(read_mu_);
  StopCallerReadLocked();
}

void Core::StopCallerReadLocked() {
  caller_reading_ = false;
  if (read_socket_) shared_->Admit(true);
}

asio::awaitable<base::Status> Core::WriteShared(std::string_view bytes) {
  while (!bytes.empty()) {
    error_code ec;
    const std::size_t sent = shared_->SendSome(bytes, ec);
    bytes.remove_prefix(sent);
    if (ec == asio::error::would_block) ec = co_await shared_->WaitWritable();
    if (ec) co_return base::Fail(NetError("write", ec));
  }
  co_return base::Status();
}

}  // namespace nats
