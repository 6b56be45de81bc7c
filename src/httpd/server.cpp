/*
 * Runs the listener side of the HTTP server. Listen resolves and binds the acceptor. Accept keeps
 * an accept pending on the network thread and hands each socket to a session. Close tears
 * everything down in a fixed order. Impl holds the shared state: `closing` stops new accepts,
 * `closed` and `failure` under state_mu wake Serve through state_cv, and sessions_mu guards the
 * live session set that bounds connections and that Shutdown cuts.
 */
#include "httpd/server.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "httpd/server_impl.h"

namespace httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Accept failures that pass by themselves (out of descriptors or memory).
bool Temporary(const error_code& ec) {
  // Out-of-descriptor and memory errors are retried after a pause instead of ending the listener;
  // a connection aborted before accept counts as passing too.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE || ec == asio::error::connection_aborted;
}

void Accept(Server::Impl& impl) {
  impl.acceptor.async_accept([&impl](error_code ec, tcp::socket socket) {
    // operation_aborted comes from Shutdown closing the acceptor; the loop then stops without
    // recording a failure.
    if (ec == asio::error::operation_aborted || impl.closing) return;
    if (ec && Temporary(ec)) {
      // Waiting 100 ms keeps a descriptor shortage from spinning the network thread.
      impl.accept_retry.expires_after(kAcceptRetry);
      impl.accept_retry.async_wait([&impl](error_code wec) {
        if (!wec && !impl.closing) Accept(impl);
      });
      return;
    }
    // Any other error ends the accept loop and records the failure, which wakes Serve.
    if (ec) return impl.Fail(base::Error(fmt::format("accept tcp {}: {}", impl.bound, ec.message())));
    // Beyond the limit a connection is closed at once, unanswered.
    if (!impl.Full()) StartSession(impl, std::move(socket));
    // Re-arming after each connection keeps an accept pending.
    Accept(impl);
  });
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  // Brackets make an IPv6 result read as "[::1]:8765", the same form Listen accepts.
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

}  // namespace

Server::Impl::Impl(Options o, Handler h) : options(o), handler(std::move(h)) {
  // Close cancels this context.
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
}

base::Status Server::Impl::Listen(const std::string& address) {
  // The last colon splits off the port, so "[::1]:8765" gives host "[::1]" and port "8765", and
  // then the brackets are removed.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Failf("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host, as in ":8080", listens on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(host, address.substr(colon + 1), tcp::resolver::passive, ec);
  if (ec) return base::Failf("listen tcp {}: {}", address, ec.message());
  // Only the first resolved endpoint is used, both for the loopback check and for the bind.
  const tcp::endpoint endpoint = found.begin()->endpoint();
  if (options.loopback_only && !endpoint.address().is_loopback()) {
    return base::Failf("listen tcp {}: {} is not a loopback address", address, endpoint.address().to_string());
  }
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restart bind a port whose old connections are still closing.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("listen tcp {}: {}", address, ec.message());
  // Read back from the socket, so a requested port 0 shows as the port actually picked.
  bound = EndpointText(acceptor.local_endpoint(ec));
  return {};
}

void Server::Impl::Shutdown() {
  // The exchange lets only the first caller post the teardown.
  if (closing.exchange(true)) return;
  // Posted so that the acceptor, the timer and the sessions are touched on the network thread that
  // runs their handlers.
  asio::post(io, [this] {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(sessions_mu);
    for (Session* s : sessions) CutSession(*s);
  });
}

void Server::Impl::Close() {
  // close_mu makes a concurrent second Close wait until the first has joined every thread.
  std::lock_guard once(close_mu);
  {
    std::lock_guard lock(state_mu);
    if (closed) return;
    closed = true;
  }
  // Wakes Serve, which then calls Close and waits on close_mu until this call ends.
  state_cv.notify_all();
  Shutdown();
  cancel();
  // Handlers end with their context and post their answers, which fail on
  // the cut connections; then the network thread runs dry.
  workers.Join();
  // Dropping the work guard lets io.run return once queued work is done, so the join below can
  // finish.
  work.reset();
  if (thread.joinable()) thread.join();
  // A request read just as the server closed may have started a thread
  // after the first join; its answer stays queued and goes with `io`.
  workers.Join();
}

void Server::Impl::Fail(base::Error error) {
  {
    std::lock_guard lock(state_mu);
    // Only the first failure is kept.
    if (!failure) failure = std::move(error);
  }
  state_cv.notify_all();
}

void Server::Impl::Register(Session* s) {
  std::lock_guard lock(sessions_mu);
  sessions.insert(s);
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(sessions_mu);
  sessions.erase(s);
}

bool Server::Impl::Full() {
  std::lock_guard lock(sessions_mu);
  // Compared before each new session starts, against the sessions currently registered.
  return sessions.size() >= options.max_connections;
}

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& address, Options options,
                                                     Handler handler) {
  auto impl = std::make_unique<Impl>(options, std::move(handler));
  if (auto listening = impl->Listen(address); !listening) return base::Fail(listening.error());
  // The first accept is queued before the thread starts, so io.run has work and does not return at
  // once.
  Accept(*impl);
  Impl* raw = impl.get();
  // The thread gets a raw pointer; Close joins it before the Impl, owned by the Server, is
  // destroyed.
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::make_unique<Server>(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Close returns at once when already closed, so a Server that Serve has closed does nothing more
  // here.
  Close();
}

std::string Server::Bound() const {
  return impl_->bound;
}

base::Status Server::Serve(const base::Context& ctx) {
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(impl_->state_mu);
    // Returns when the listener fails, when Close runs or when ctx ends; failure is copied while
    // state_mu is still held.
    ctx.Wait(impl_->state_cv, lock, [this] { return impl_->failure || impl_->closed; });
    failure = impl_->failure;
  }
  Close();
  if (failure) return base::Fail(*failure);
  return {};
}

void Server::Close() {
  impl_->Close();
}

}  // namespace httpd
