#include "pluginhost/webhook_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "metrics/registry.h"

namespace pluginhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHeaderTime = 10s;
constexpr auto kBodyTime = 60s;
constexpr auto kWriteTime = 10s;
// How long, and how much, a connection answered before its body was read
// goes on taking (and dropping) what the sender still sends, so that the
// sender reads the answer before the connection is reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr auto kAcceptRetry = 100ms;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxConnections = 1024;
constexpr int kDeliveryThreads = 4;
// Deliveries running or waiting for a thread; beyond this a callback is
// answered 503 at once.
constexpr int kMaxDeliveries = 64;

constexpr WebhookAnswer kHeaderTooLarge{431, "request header fields too large"};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Errors after which nothing can or need be answered: the peer left, a
// time limit passed while waiting for a request, or the servers closed.
bool PeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_misc_category();
}

// Accept failures that pass by themselves (out of descriptors or memory).
bool Temporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// How a callback ended: accepted (woken or delivered), not_delivered (to be
// sent again) or refused (no route, a wrong secret or signature, too large,
// unreadable).
metrics::Family<metrics::Counter, 1>& Deliveries() {
  static auto& family = metrics::Process().Counters<1>(
      "connector_webhook_deliveries_total",
      "Webhook callbacks answered, by outcome: accepted, not_delivered, refused.", {"outcome"});
  return family;
}

std::string_view OutcomeOf(const WebhookAnswer& answer) {
  if (answer.status == kCallbackTaken.status) return "accepted";
  if (answer.status == kNotDelivered.status) return "not_delivered";
  return "refused";
}

class Session;
class Listener;

}  // namespace

struct WebhookServers::Impl {
  Impl(const base::Context& parent, const std::vector<webhookRoute>& routes, WakeFunc wake,
       DeliverFunc deliver);

  // Stops accepting and cuts every connection, from any thread; idempotent.
  void Shutdown();
  void Close();
  void Register(Session* s);
  void Unregister(Session* s);
  bool Full();

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  const WebhookHandler handler;
  // Ends with the servers (or the run): deliveries in flight stop with it.
  base::Context ctx;
  base::Canceler cancel;
  std::optional<asio::thread_pool> deliveries;  // only when a route delivers
  std::atomic<int> delivering{0};
  std::vector<std::shared_ptr<Listener>> listeners;
  std::mutex sessions_mu;
  std::unordered_set<Session*> sessions;
  std::atomic<bool> closing{false};
  bool closed = false;
  std::jthread thread;
  base::DoneCallback on_parent_done;
};

namespace {

// One connection: requests read one after another, each answered before
// the next is read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebhookServers::Impl& impl, tcp::socket socket)
      : impl_(impl), stream_(std::move(socket)) {}
  ~Session() { impl_.Unregister(this); }

  void Start() {
    impl_.Register(this);
    ReadHeader();
  }
  // Ends the connection; pending operations end with operation_aborted.
  void Cut() { stream_.close(); }

 private:
  void ReadHeader() {
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    header_->body_limit(boost::none);  // judged once the route is known
    body_.reset();
    body_read_ = false;
    stream_.expires_after(kHeaderTime);
    http::async_read_header(stream_, buffer_, *header_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Answer(kHeaderTooLarge);
    if (ec) return PeerGone(ec) ? void() : Answer(kUnreadable);
    const auto& req = header_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    body_read_ = header_->is_done();
    const WebhookHandler::Found found = impl_.handler.Route(req.target());
    if (found.route == nullptr) return Answer(found.refusal);
    route_ = found.route;
    if (auto length = header_->content_length(); length && *length > kMaxCallbackBody) {
      return Answer(kTooLarge);
    }
    const bool expects = beast::iequals(req[http::field::expect], "100-continue");
    body_.emplace(std::move(*header_));
    header_.reset();
    body_->body_limit(kMaxCallbackBody);
    if (body_->is_done()) return OnBody({});
    if (!expects) return ReadBody();
    stream_.expires_after(kWriteTime);
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (!wec) self->ReadBody();
                      });
  }

  void ReadBody() {
    stream_.expires_after(kBodyTime);
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Answer(kTooLarge);
    if (ec == beast::error::timeout) return Answer(kUnreadable);
    if (ec) return PeerGone(ec) ? void() : Answer(kUnreadable);
    body_read_ = true;
    auto& req = body_->get();
    const HeaderLookup headers = [&req](std::string_view name) { return req[name]; };
    if (auto refusal = impl_.handler.Check(*route_, headers, req.body())) return Answer(*refusal);
    if (!impl_.handler.Delivers(*route_)) return Answer(impl_.handler.Wake(*route_));
    Deliver(carried(headers), std::move(req.body()));
  }

  // The plugin gets the callback on a delivery thread; the answer is
  // written here once it has dealt with it.
  void Deliver(nlohmann::json headers, std::string body) {
    if (!impl_.deliveries || ++impl_.delivering > kMaxDeliveries) {
      if (impl_.deliveries) --impl_.delivering;
      return Answer(kNotDelivered);
    }
    asio::post(*impl_.deliveries, [self = shared_from_this(), headers = std::move(headers),
                                   body = std::move(body)]() mutable {
      WebhookServers::Impl& impl = self->impl_;
      const WebhookAnswer answer =
          impl.ctx.Done() ? kNotDelivered : impl.handler.Deliver(impl.ctx, *self->route_, headers, body);
      --impl.delivering;
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), answer] { self->Answer(answer); });
    });
  }

  void Answer(WebhookAnswer answer) {
    Deliveries().With({OutcomeOf(answer)}).Inc();
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(answer.status));
    if (!answer.text.empty()) {
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.set("X-Content-Type-Options", "nosniff");
      res_.body() = std::string(answer.text) + "\n";
    }
    const bool keep = keep_alive_ && body_read_ && !impl_.closing;
    res_.keep_alive(keep);
    res_.prepare_payload();
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, res_,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (keep) return self->ReadHeader();
                        self->EndWrites();
                      });
  }

  // No more answers: the sender sees the end of the stream; what it still
  // sends is read and dropped for a while, so that the answer reaches it.
  void EndWrites() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || body_read_) return;
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < kLingerBytes) self->Drain();
                            });
  }

  WebhookServers::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  const webhookRoute* route_ = nullptr;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool body_read_ = false;
  http::response<http::string_body> res_;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(WebhookServers::Impl& impl, std::string address)
      : impl_(impl), address_(std::move(address)), acceptor_(impl.io), retry_(impl.io) {}

  base::Status Open() {
    const std::size_t colon = address_.rfind(':');
    if (colon == std::string::npos) return base::Failf("listen tcp {}: missing port in address", address_);
    std::string host = address_.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    beast::error_code ec;
    tcp::resolver resolver(impl_.io);
    auto found = resolver.resolve(host, address_.substr(colon + 1), tcp::resolver::passive, ec);
    if (ec) return base::Failf("listen tcp {}: {}", address_, ec.message());
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Failf("listen tcp {}: {}", address_, ec.message());
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    bound_ = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    bound_ += ":" + std::to_string(local.port());
    return {};
  }

  void Accept() {
    acceptor_.async_accept(impl_.io, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void Close() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }

  const std::string& bound() const { return bound_; }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || impl_.closing) return;
    if (ec && Temporary(ec)) {
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
        if (!wec && !self->impl_.closing) self->Accept();
      });
      return;
    }
    if (ec) {
      base::Log("webhooks on {}: {}", address_, ec.message());
      return;
    }
    // Beyond the limit a connection is closed at once, unanswered.
    if (!impl_.Full()) std::make_shared<Session>(impl_, std::move(socket))->Start();
    Accept();
  }

  WebhookServers::Impl& impl_;
  const std::string address_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::string bound_;
};

}  // namespace

WebhookServers::Impl::Impl(const base::Context& parent, const std::vector<webhookRoute>& routes,
                           WakeFunc wake, DeliverFunc deliver)
    : handler(routes, std::move(wake), std::move(deliver)) {
  std::tie(ctx, cancel) = base::WithCancel(parent);
  if (std::ranges::any_of(routes, [&](const webhookRoute& r) { return handler.Delivers(r); })) {
    deliveries.emplace(kDeliveryThreads);
  }
}

void WebhookServers::Impl::Shutdown() {
  if (closing.exchange(true)) return;
  asio::post(io, [this] {
    for (const auto& listener : listeners) listener->Close();
    std::lock_guard lock(sessions_mu);
    for (Session* s : sessions) s->Cut();
  });
}

void WebhookServers::Impl::Close() {
  if (closed) return;
  closed = true;
  on_parent_done.reset();
  Shutdown();
  cancel();
  // Deliveries end soon with their context and post their answers, which
  // fail on the cut connections; then the network thread runs dry.
  if (deliveries) deliveries->join();
  work.reset();
  if (thread.joinable()) thread.join();
}

void WebhookServers::Impl::Register(Session* s) {
  std::lock_guard lock(sessions_mu);
  sessions.insert(s);
}

void WebhookServers::Impl::Unregister(Session* s) {
  std::lock_guard lock(sessions_mu);
  sessions.erase(s);
}

bool WebhookServers::Impl::Full() {
  std::lock_guard lock(sessions_mu);
  return sessions.size() >= kMaxConnections;
}

WebhookServers::WebhookServers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebhookServers::~WebhookServers() {
  Close();
}

void WebhookServers::Close() {
  impl_->Close();
}

std::vector<std::string> WebhookServers::Bound() const {
  std::vector<std::string> out;
  for (const auto& listener : impl_->listeners) out.push_back(listener->bound());
  return out;
}

std::unique_ptr<WebhookServers> serveWebhooks(const base::Context& ctx,
                                              const std::vector<webhookRoute>& routes,
                                              WakeFunc wake, DeliverFunc deliver) {
  auto impl = std::make_unique<WebhookServers::Impl>(ctx, routes, std::move(wake), std::move(deliver));
  for (const std::string& address : webhookAddrs(routes)) {
    auto listener = std::make_shared<Listener>(*impl, address);
    if (auto opened = listener->Open(); !opened) {
      base::Log("webhooks on {}: {}", address, opened.error().message());
      continue;
    }
    // Said once it is true: a sender may call as soon as it reads the line.
    base::Log("webhooks: listening on {}", address);
    listener->Accept();
    impl->listeners.push_back(std::move(listener));
  }
  WebhookServers::Impl* raw = impl.get();
  if (!impl->listeners.empty()) impl->thread = std::jthread([raw] { raw->io.run(); });
  impl->on_parent_done = ctx.OnDone([raw] { raw->Shutdown(); });
  return std::make_unique<WebhookServers>(std::move(impl));
}

}  // namespace pluginhost
