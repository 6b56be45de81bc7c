/*
 * An acceptor thread takes each loopback connection, opens a matching connection to the server
 * port, and starts two Pump threads, one per direction. Each piece read passes through Forward,
 * which reads mode_, delay_ and cut_next_ under mu_ and applies them; changed_ wakes forwarders
 * stalled in kStall when the mode changes or the relay stops. The destructor shuts sockets down so
 * blocked threads return, then joins the threads before closing descriptors.
 */
#include "support/faulty_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace testing_support {
namespace {

// Port 0 lets the kernel pick a free port when binding.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Ends `fd` with RST instead of FIN.
void Reset(int fd) {
  // Linger on with a zero timeout drops unsent data when the socket is closed; the shutdown makes
  // recv in both Pump threads return.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

FaultyRelay::FaultyRelay(int server_port) : server_port_(server_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "relay cannot listen";
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads back the port the kernel chose, since bind asked for 0.
  port_ = ntohs(addr.sin_port);
  // Started last, once the listening socket and port_ are ready.
  acceptor_ = std::jthread([this] { Accept(); });
}

FaultyRelay::~FaultyRelay() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above makes the blocked accept fail, so Accept returns and this join ends; open_
  // no longer grows after it.
  acceptor_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so a forwarder waiting in kStall sees it when notified and returns false.
    stopping_ = true;
    for (const Pair& p : open_) {
      ::shutdown(p.client, SHUT_RDWR);
      ::shutdown(p.server, SHUT_RDWR);
    }
    // Joined outside the lock, since each Pump thread still needs mu_ in Forward to finish.
    threads.swap(threads_);
  }
  changed_.notify_all();
  threads.clear();
  // Closed only after every pump has been joined, so no thread uses a closed descriptor.
  for (const Pair& p : open_) {
    ::close(p.client);
    ::close(p.server);
  }
  ::close(listen_fd_);
}

void FaultyRelay::SetMode(Mode mode, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    delay_ = delay;
  }
  // Wakes forwarders waiting in kStall so they pick up the new mode.
  changed_.notify_all();
}

void FaultyRelay::CutNextServerPiece() {
  std::lock_guard lock(mu_);
  // Only the server-to-client direction consumes the flag, on its next piece.
  cut_next_ = true;
}

void FaultyRelay::ResetAll() {
  std::lock_guard lock(mu_);
  // Pairs stay in open_; the destructor shuts them down and closes them.
  for (const Pair& p : open_) {
    Reset(p.client);
    Reset(p.server);
  }
}

int FaultyRelay::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FaultyRelay::Accept() {
  while (true) {
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(server_port_);
    // A refused server connection closes the client and is not counted.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    ++accepted_;
    open_.push_back({client, server});
    // Two threads per connection; the last argument marks the server-to-client direction.
    threads_.emplace_back([this, client, server] { Pump(client, server, false); });
    threads_.emplace_back([this, client, server] { Pump(server, client, true); });
  }
}

// Sends `data` on as the mode says; false once the connection is to end.
bool FaultyRelay::Forward(int to, const char* data, std::size_t n, bool from_server) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return mode_ != Mode::kStall || stopping_; });
  if (stopping_) return false;
  // A 1000-byte server piece sends 500 bytes, a 1-byte piece sends 1, then every connection ends.
  if (from_server && cut_next_) {
    cut_next_ = false;
    // Unlocked first because ResetAll takes mu_ itself and std::mutex is not recursive.
    lock.unlock();
    (void)::send(to, data, std::max<std::size_t>(1, n / 2), MSG_NOSIGNAL);
    ResetAll();
    return false;
  }
  // Copied so that sleeping and sending happen without holding mu_.
  const Mode mode = mode_;
  const auto delay = delay_;
  lock.unlock();
  if (mode == Mode::kDelay) std::this_thread::sleep_for(delay);
  // In kSingleBytes a 5-byte piece goes out as five 1-byte sends; otherwise as one send of the
  // whole piece.
  const std::size_t step = mode == Mode::kSingleBytes ? 1 : n;
  for (std::size_t at = 0; at < n; at += step) {
    if (::send(to, data + at, std::min(step, n - at), MSG_NOSIGNAL) < 0) return false;
  }
  return true;
}

void FaultyRelay::Pump(int from, int to, bool from_server) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // On end of file, error or a false from Forward, both sockets are shut down, which also ends
    // the other direction's recv.
    if (n <= 0 || !Forward(to, buf, static_cast<std::size_t>(n), from_server)) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace testing_support
