// A TCP relay on loopback that stands between a client and a server and
// misbehaves on request, as a bad network does: it delays what it forwards,
// slices it into single bytes, stalls, cuts a connection in the middle of what
// the server sent, or resets every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class FaultyRelay {
 public:
  enum class Mode {
    kPass,         // forwards as it arrives
    kDelay,        // holds each piece for the delay, then forwards it
    kSingleBytes,  // forwards one byte per write
    kStall,        // forwards nothing until the mode changes
  };

  // Listens on a free port and relays each connection to 127.0.0.1:`server_port`.
  explicit FaultyRelay(int server_port);
  FaultyRelay(const FaultyRelay&) = delete;
  FaultyRelay& operator=(const FaultyRelay&) = delete;
  ~FaultyRelay();

  int port() const { return port_; }
  void SetMode(Mode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The next piece the server sends is forwarded only in part, and then
  // every open connection ends.
  void CutNextServerPiece();
  // Ends every open connection with a TCP reset.
  void ResetAll();
  // Connections accepted so far.
  int accepted() const;

 private:
  struct Pair {
    int client;
    int server;
  };
  void Accept();
  void Relay(Pair pair);
  void Pump(int from, int to, bool from_server);
  bool Forward(int to, const char* data, std::size_t n, bool from_server);

  int port_ = 0;
  int listen_fd_ = -1;
  const int server_port_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kPass;
  std::chrono::milliseconds delay_{0};
  bool cut_next_ = false;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<Pair> open_;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace testing_support
