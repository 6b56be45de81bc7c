// A nats-server with a WebSocket listener on free loopback ports, for the
// benchmarks; stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp below so that nats-server inherits this process's environment.
extern "C" char** environ;

namespace bench {

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads that port back with
// getsockname, and closes the socket before returning it.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reports whether a TCP connect to the loopback port succeeds; used to poll for the server being
// up.
inline bool Accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Server {
 public:
  Server() : port_(FreePort()), ws_port_(FreePort()) {
    char dir_template[] = "/tmp/nats-rtt-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    const std::string conf = dir_ + "/s.conf";
    // One configuration in a fresh temporary directory sets the client listener, the WebSocket
    // listener without TLS, and a log file beside it.
    std::ofstream(conf) << "listen: 127.0.0.1:" << port_ << "\nlog_file: \"" << dir_ << "/s.log\"\nwebsocket { listen: \"127.0.0.1:" << ws_port_
                        << "\"\n no_tls: true }\n";
    // Uses /usr/sbin/nats-server when it is executable, otherwise lets posix_spawnp search PATH.
    const std::string program = ::access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(conf.c_str()), nullptr};
    if (::posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start nats-server\n");
      std::exit(1);
    }
    // Polls both ports up to 500 times, 10 ms apart (about 5 s), and returns even if they never
    // accept.
    for (int i = 0; i < 500 && !(Accepting(port_) && Accepting(ws_port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Sends SIGTERM, reaps the process, then deletes the directory holding the configuration and
  // log.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }
  std::string NatsUrl() const { return fmt::format("nats://127.0.0.1:{}", port_); }
  std::string WsUrl() const { return fmt::format("ws://127.0.0.1:{}", ws_port_); }

 private:
  int port_, ws_port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace bench
