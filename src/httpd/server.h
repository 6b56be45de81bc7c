// A general HTTP/1.1 server: one listener, one session per connection with
// keep-alive, and handlers that run off the network thread, so a handler may
// block for minutes while other connections are served.
//
// What a sender can cost: headers must arrive within `header_time` of the
// first byte of a request and fit in `header_limit`; a body above
// `body_limit` is answered 413 as soon as that is known (from Content-Length
// before the body is read, or while reading a chunked body), never held
// whole; beyond `max_connections` a new connection is closed unanswered. An
// idle keep-alive connection holds only its socket and its session, no
// buffer, and has no time limit (the connection cap bounds how many stay
// open). A request answered before its body was read ends its connection,
// after a short linger that lets the sender read the answer.
//
// Handlers run on an elastic pool: a request starts a thread when none is
// idle, and a thread idle for a minute ends. A connection has at most one
// request in flight, so the threads never outnumber the connections.
//
// Lifetime: Close (or the destructor) stops accepting, cuts every
// connection at once, ends the context handlers got, and joins every thread
// the server started, handlers included. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpd {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string target{};  // as sent on the request line
  Headers headers{};     // as sent, in order
  std::string body{};
  base::Context ctx{};  // ends when the server closes
};

struct Response {
  int status = 200;
  std::string content_type{};  // no Content-Type header when empty
  std::string body{};
  Headers headers{};  // besides Content-Type and Content-Length
};

// Runs on a pool thread; an exception it throws is answered 500.
using Handler = std::function<Response(Request)>;

struct Options {
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};
  std::uint32_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 1 << 20;
  std::size_t max_connections = 1024;
  // Refuse to listen on anything but a loopback address (127.0.0.0/8, ::1).
  bool loopback_only = false;
};

class Server {
 public:
  struct Impl;

  // Listens on "host:port" ("[::1]:8765"; an empty host is every
  // interface; port 0 picks a free one) and starts serving. The error reads
  // "listen tcp <address>: <reason>" (for example the address in use).
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& address, Options options,
                                                      Handler handler);

  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The local address listened on ("127.0.0.1:41234").
  std::string Bound() const;
  // Serves until `ctx` ends (success), Close is called (success) or the
  // listener fails (its error); closes the server before returning.
  base::Status Serve(const base::Context& ctx);
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpd
