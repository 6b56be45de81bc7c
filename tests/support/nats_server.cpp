/*
 * Runs a real nats-server as a child process with a generated configuration in a temporary
 * directory. When a port is taken between being picked and being bound, the server exits and fresh
 * loopback ports are tried. The server counts as ready once it writes its ports file.
 * SubjectsSettleAt polls the monitoring HTTP port for subscription lists. With strip_tokens, a
 * TokenStripper takes the client port and relays each connection to the server's own port, editing
 * only the first CONNECT line. Its threads and sockets are torn down before the server is killed.
 */
#include "support/nats_server.h"

#include "base/files.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace testing_support {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Whether process `pid` has ended (a zombie not yet reaped counts).
bool Exited(pid_t pid) {
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself contain ')'. For "42 (nats-server) Z ..." it reads 'Z'. A missing file means the
  // process is gone.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
}

// The body of an HTTP/1.0 GET of `path` on 127.0.0.1:port; empty on failure.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 makes the server close the connection after its response, so reading until recv
    // returns 0 collects all of it.
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

}  // namespace

std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin directories are searched after every PATH entry.
  dirs += ":/usr/sbin:/usr/local/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty entries, as in "/bin::/usr/bin", give end == start and are skipped.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // On the last entry end equals dirs.size(), so start goes past the size and the loop ends.
    start = end + 1;
  }
  return name;
}

std::string NatsServerProgram() {
  return FindProgram("nats-server");
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // Tries again every 20 ms until a connect succeeds or the limit passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string DenyConfig(const std::string& publish_deny, const std::string& subscribe_deny) {
  // no_auth_user makes clients that bring no credentials act as the user "anyone", so the deny
  // lists apply to them.
  return "authorization {\n  users = [ { user: \"anyone\", password: \"unused\",\n"
         "    permissions: { publish: { deny: [\"" + publish_deny + "\"] }, subscribe: { deny: [\"" +
         subscribe_deny + "\"] } } } ]\n}\nno_auth_user: \"anyone\"\n";
}

TokenStripper::TokenStripper(int listen_port, int server_port) : server_port_(server_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(listen_port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "relay cannot listen on port " << listen_port;
  }
  acceptor_ = std::jthread([this] { Accept(); });
}

TokenStripper::~TokenStripper() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::jthread> relays;
  {
    std::lock_guard lock(mu_);
    // This is set under mu_, so a relay that registers a socket after this point has it shut down
    // at once in Keep.
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    // The swapped-out threads are joined outside the lock when the vector is cleared, because
    // relays call Keep, which takes mu_.
    relays.swap(relays_);
  }
  relays.clear();
  // Sockets are closed only after every relay thread has ended, so no descriptor number is reused
  // while a relay still holds it.
  for (int fd : sockets_) ::close(fd);
  ::close(listen_fd_);
}

void TokenStripper::Keep(int fd) {
  std::lock_guard lock(mu_);
  sockets_.push_back(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void TokenStripper::Accept() {
  while (true) {
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    // The client socket is registered before its relay starts, so the destructor's shutdown
    // reaches it.
    Keep(client);
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

namespace {

// Copies what `from` sends to `to` until either side ends, then ends both.
void Pump(int from, int to, std::string pending = {}) {
  char buf[16384];
  // Bytes from the previous recv, or the initial first line, are sent before the next recv. An
  // empty pending skips the send on the first pass, and a failed send ends the loop.
  while (pending.empty() || ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL) >= 0) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    // The next pass sends these bytes before reading again.
    pending.assign(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

// The client's first line, CONNECT {...}, without "auth_token", and what
// followed it; empty when the client went away first.
std::string FirstLineWithoutToken(int client) {
  std::string got;
  char buf[4096];
  std::size_t end;
  while ((end = got.find("\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = got.substr(0, end);
  const std::string rest = got.substr(end);
  constexpr std::string_view kConnect = "CONNECT ";
  // A first line that is not CONNECT, or whose JSON does not parse to an object, is passed on
  // unchanged.
  if (line.rfind(kConnect, 0) != 0) return got;
  auto connect = nlohmann::json::parse(line.substr(kConnect.size()), nullptr, false);
  if (!connect.is_object()) return got;
  // rest begins with the "\r\n" that ended the line, so the rebuilt text keeps that ending and
  // whatever the client sent after it.
  connect.erase("auth_token");
  return std::string(kConnect) + connect.dump() + rest;
}

}  // namespace

void TokenStripper::Relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  Keep(server);
  sockaddr_in addr = Loopback(server_port_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  // The server speaks first with its INFO, so copying toward the client starts before waiting for
  // the client's CONNECT. The jthread is joined when Relay returns.
  std::jthread to_client([client, server] { Pump(server, client); });
  const std::string first = FirstLineWithoutToken(client);
  if (first.empty()) {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    return;
  }
  // After the edited first line, everything the client sends goes to the server unchanged.
  Pump(client, server, first);
}

NatsServer::NatsServer(NatsServerOptions options) : options_(std::move(options)) {
  // A port found free can be taken by someone else's connection before the
  // server binds it; then the server exits and new ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // With strip_tokens the server listens on a port of its own, and the relay takes port_, the
    // port NatsUrl names.
    listen_port_ = options_.strip_tokens ? FreePort() : port_;
    ws_port_ = FreePort();
    monitor_port_ = FreePort();
    WriteConfig();
    if (TryStart()) {
      // The relay starts only once the server is running behind it.
      if (options_.strip_tokens) stripper_ = std::make_unique<TokenStripper>(port_, listen_port_);
      return;
    }
    // Drops the failed child. The next attempt rewrites the configuration with new ports.
    child_.reset();
  }
  ADD_FAILURE() << "nats-server did not start; log:\n" << base::ReadFile(dir_.File("server.log")).value_or("");
}

void NatsServer::WriteConfig() {
  std::string conf = "listen: 127.0.0.1:" + std::to_string(listen_port_) + "\n";
  conf += "log_file: \"" + dir_.File("server.log") + "\"\n";
  conf += "http: 127.0.0.1:" + std::to_string(monitor_port_) + "\n";
  conf += "ports_file_dir: \"" + dir_.path() + "\"\n";
  if (!options_.token.empty()) conf += "authorization { token: \"" + options_.token + "\" }\n";
  if (options_.client_tls) {
    // Client TLS uses the WebSocket certificate and key.
    conf += "tls { cert_file: \"" + options_.ws_cert_file + "\"\n key_file: \"" + options_.ws_key_file + "\" }\n";
  }
  conf += "websocket {\n  listen: \"127.0.0.1:" + std::to_string(ws_port_) + "\"\n";
  if (options_.ws_cert_file.empty()) {
    conf += "  no_tls: true\n";
  } else {
    conf += "  tls { cert_file: \"" + options_.ws_cert_file + "\"\n key_file: \"" +
            options_.ws_key_file + "\" }\n";
  }
  conf += "}\n";
  // options_.config comes last, after the generated settings.
  conf += options_.config + "\n";
  dir_.Write("server.conf", conf);
}

NatsServer::~NatsServer() {
  // The relay goes first, so its threads end before the server behind them is killed.
  stripper_.reset();
  Stop();
}

bool NatsServer::TryStart() {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{NatsServerProgram(), "-c", dir_.File("server.conf")});
  // The server writes its ports file once it listens on every port, so a
  // port that another process holds (and would answer on) cannot pass for ours.
  const std::string ports_file = dir_.File("nats-server_" + std::to_string(child_->pid()) + ".ports");
  // The server gets 20 s to write its ports file. A child that exits ends the wait early with
  // false.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (::access(ports_file.c_str(), F_OK) == 0) return true;
    if (Exited(child_->pid())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void NatsServer::Start() {
  // Relaunches with the configuration the constructor wrote, so the ports stay the same.
  if (!TryStart()) {
    ADD_FAILURE() << "nats-server did not restart; log:\n" << base::ReadFile(dir_.File("server.log")).value_or("");
  }
}

void NatsServer::Stop() {
  if (!child_) return;
  // SIGKILL gives the server no clean shutdown, and the wait of up to 5 s reaps it.
  child_->Signal(SIGKILL);
  child_->Wait(std::chrono::seconds(5));
  child_.reset();
}

std::optional<std::vector<std::string>> NatsServer::SubjectsOf(const std::string& connection_name) const {
  // subs=1 makes the monitoring endpoint include each connection's subscriptions_list.
  auto connz = nlohmann::json::parse(HttpGet(monitor_port_, "/connz?subs=1"), nullptr, false);
  if (!connz.is_object() || !connz["connections"].is_array()) {
    ADD_FAILURE() << "nats-server did not list its connections";
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> subjects;
  for (const auto& conn : connz["connections"]) {
    // The subjects of several connections with the same name are merged into one list. A named
    // connection with no subscriptions yields an empty list, not nullopt.
    if (conn.value("name", "") != connection_name) continue;
    if (!subjects) subjects.emplace();
    for (const auto& subject : conn.value("subscriptions_list", nlohmann::json::array())) {
      subjects->push_back(subject.get<std::string>());
    }
  }
  // Sorting makes the result comparable with an expected list given in sorted order.
  if (subjects) std::sort(subjects->begin(), subjects->end());
  return subjects;
}

std::optional<std::vector<std::string>> NatsServer::SubjectsSettleAt(const std::string& connection_name,
                                                                     const std::vector<std::string>& expected) const {
  auto subjects = SubjectsOf(connection_name);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Re-reads every 20 ms for up to 5 s and returns the last reading, whether or not it matched.
  while (subjects != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    subjects = SubjectsOf(connection_name);
  }
  return subjects;
}

std::string NatsServer::NatsUrl() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::string NatsServer::WsUrl() const {
  const char* scheme = options_.ws_cert_file.empty() ? "ws" : "wss";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(ws_port_);
}

TestCert MakeTestCert(const TempDir& dir) {
  TestCert cert{dir.File("cert.pem"), dir.File("key.pem")};
  auto made = RunProgram({FindProgram("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                          "-keyout", cert.key_file, "-out", cert.cert_file});
  // A failed openssl run is recorded as a test failure, yet the paths are still returned.
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return cert;
}

}  // namespace testing_support
