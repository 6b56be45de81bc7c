// A real nats-server for tests: free loopback ports, a generated
// configuration with the WebSocket listener on, stopped with the object.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace testing_support {

struct NatsServerOptions {
  // When set, clients must present this token.
  std::string token{};
  // When both are set, the WebSocket listener speaks TLS (wss://).
  std::string ws_cert_file{};
  std::string ws_key_file{};
  // The client port requires TLS too, with the same certificate.
  bool client_tls = false;
  // Added to the generated configuration: permissions, limits.
  std::string config{};
  // Clients reach NatsUrl() through a relay that removes the token from
  // their CONNECT, so that the configuration's no_auth_user, and with it its
  // permissions, applies to clients that always send one (the link and the
  // responder do). Plain nats:// only.
  bool strip_tokens = false;
};

// A configuration under which every client, coming without credentials (or
// through the token-stripping relay), may do anything but publish on
// `publish_deny` and subscribe to `subscribe_deny` (subjects, wildcards
// allowed).
std::string DenyConfig(const std::string& publish_deny, const std::string& subscribe_deny);

// Relays each client connection on a loopback port to a server's port,
// without the "auth_token" of the client's CONNECT.
class TokenStripper {
 public:
  TokenStripper(int listen_port, int server_port);
  TokenStripper(const TokenStripper&) = delete;
  TokenStripper& operator=(const TokenStripper&) = delete;
  ~TokenStripper();

 private:
  void Accept();
  void Relay(int client);
  // Remembers a socket, closed only once every relay has ended, so that no
  // relay can touch a number that was closed and given to something else.
  void Keep(int fd);

  int listen_fd_ = -1;
  const int server_port_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::jthread> relays_;
  std::jthread acceptor_;
};

class NatsServer {
 public:
  explicit NatsServer(NatsServerOptions options = {});
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  // Stops the server; Start brings it back on the same ports.
  void Stop();
  void Start();

  int port() const { return port_; }
  int ws_port() const { return ws_port_; }
  std::string NatsUrl() const;
  // ws:// or wss:// on 127.0.0.1.
  std::string WsUrl() const;
  // The subjects the server holds subscriptions on for the open connections
  // named `connection_name`, sorted, once they are `expected` or after 5 s;
  // none when no such connection is open.
  std::optional<std::vector<std::string>> SubjectsSettleAt(const std::string& connection_name,
                                                           const std::vector<std::string>& expected) const;

 private:
  void WriteConfig();
  // Starts the server; false when it exits or does not listen in time.
  bool TryStart();
  // The subjects right now, read from the server's monitoring port.
  std::optional<std::vector<std::string>> SubjectsOf(const std::string& connection_name) const;

  NatsServerOptions options_;
  TempDir dir_;
  int port_ = 0;         // where clients connect
  int listen_port_ = 0;  // where the server listens: port_, or behind the relay
  int ws_port_ = 0;
  int monitor_port_ = 0;
  std::unique_ptr<Child> child_;
  std::unique_ptr<TokenStripper> stripper_;
};

// The path of executable `name`: found on the search path or in /usr/sbin
// (where Debian installs nats-server); `name` itself when not found.
std::string FindProgram(const std::string& name);
std::string NatsServerProgram();

// A loopback TCP port that was free a moment ago.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);

// A self-signed certificate for 127.0.0.1 and localhost, written into `dir`
// as cert.pem and key.pem (made with the openssl command).
struct TestCert {
  std::string cert_file{};
  std::string key_file{};
};
TestCert MakeTestCert(const TempDir& dir);

}  // namespace testing_support
