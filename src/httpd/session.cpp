// One connection: requests read one after another, each handed to a pool
// thread and answered before the next is read.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <sstream>

#include "httpd/server_impl.h"

namespace httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long, and how much, a connection answered before its body was read
// goes on taking (and dropping) what the sender still sends, so that the
// sender reads the answer before the connection is reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Errors after which nothing can or need be answered: the peer left, a
// time limit passed while waiting for a request, or the server closed.
bool PeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_misc_category();
}

Response PlainText(int status, std::string_view text) {
  return Response{.status = status,
                  .content_type = "text/plain; charset=utf-8",
                  .body = std::string(text) + "\n",
                  .headers = {}};
}

Response Call(const Handler& handler, Request request) {
  try {
    return handler(std::move(request));
  } catch (...) {
    return PlainText(500, "internal server error");
  }
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& impl, tcp::socket socket) : impl_(impl), stream_(std::move(socket)) {}
  ~Session() { impl_.Unregister(this); }

  void Start() {
    impl_.Register(this);
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);  // for Respond's write
    WaitForRequest();
  }
  // Ends the connection at once; pending operations end with an error. The
  // socket stays open until the session ends, as a pool thread may be
  // writing to it.
  void Cut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.cancel();
  }

 private:
  // An idle connection waits for its next request without a buffer or a
  // parser, so that it costs little more than its socket.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHeader();  // the next request is here already
    buffer_.shrink_to_fit();
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (!ec) self->ReadHeader();
                                });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(impl_.options.header_limit);
    parser_->body_limit(impl_.options.body_limit);
    body_read_ = false;
    head_ = false;
    stream_.expires_after(impl_.options.header_time);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec) return OnReadError(ec);
    const auto& head = parser_->get();
    version_ = head.version();
    keep_alive_ = head.keep_alive();
    if (parser_->is_done()) return OnBody({});
    if (!beast::iequals(head[http::field::expect], "100-continue")) return ReadBody();
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (!wec) self->ReadBody();
                      });
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return Answer(PlainText(431, "request header fields too large"));
    if (ec == http::error::body_limit) return Answer(PlainText(413, "request body too large"));
    if (!PeerGone(ec)) Answer(PlainText(400, "bad request"));
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (impl_.closing) return;  // a closing server takes no new requests
    body_read_ = true;
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    head_ = message.method() == http::verb::head;
    Request request{.method = std::string(message.method_string()),
                    .target = std::string(message.target()),
                    .headers = {},
                    .body = std::move(message.body()),
                    .ctx = impl_.ctx};
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    impl_.workers.Submit([self = shared_from_this(), request = std::move(request)]() mutable {
      Response answer = Call(self->impl_.handler, std::move(request));
      Respond(std::move(self), std::move(answer));
    });
  }

  // On the pool thread, which owns the connection while its handler runs
  // (nothing else reads or writes it then): the answer goes out from here
  // as far as the socket takes it without waiting, so that the client does
  // not wait for the network thread to wake; what is left, and the wait for
  // the next request, are the network thread's.
  // The session goes back with the post, so that it always ends on the
  // network thread.
  static void Respond(std::shared_ptr<Session> self, Response answer) {
    const bool keep = self->Keep();
    std::string wire = self->Serialize(std::move(answer), keep);
    beast::error_code ec;
    const std::size_t sent =
        self->impl_.closing ? 0 : self->stream_.socket().write_some(asio::buffer(wire), ec);
    auto executor = self->stream_.get_executor();
    asio::post(executor, [self = std::move(self), wire = std::move(wire), sent, keep]() mutable {
      self->Send(std::move(wire), sent, keep);
    });
  }

  // An answer of the server's own, on the network thread.
  void Answer(Response answer) {
    const bool keep = Keep();
    Send(Serialize(std::move(answer), keep), 0, keep);
  }

  bool Keep() const { return keep_alive_ && body_read_ && !impl_.closing; }

  std::string Serialize(Response answer, bool keep) const {
    http::response<http::string_body> res(static_cast<http::status>(answer.status), version_);
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (auto& [name, value] : answer.headers) res.insert(name, value);
    res.keep_alive(keep);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (head_) {
      const std::size_t length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    std::ostringstream out;
    out << res;
    return std::move(out).str();
  }

  // Writes what is left of `wire` after `sent` bytes, then goes on.
  void Send(std::string wire, std::size_t sent, bool keep) {
    if (sent == wire.size()) return AfterAnswer(keep);
    out_ = std::move(wire);
    asio::async_write(stream_, asio::buffer(out_) + sent,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        std::string().swap(self->out_);
                        if (!ec) self->AfterAnswer(keep);
                      });
  }

  void AfterAnswer(bool keep) {
    if (keep) return WaitForRequest();
    EndWrites();
  }

  // No more answers: the sender sees the end of the stream; what it still
  // sends is read and dropped for a while, so that the answer reaches it.
  void EndWrites() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || body_read_) return;
    drain_ = std::make_unique<std::array<char, 4096>>();
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < kLingerBytes) self->Drain();
                            });
  }

  Server::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;  // an answer being written
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool body_read_ = false;
  bool head_ = false;
  std::unique_ptr<std::array<char, 4096>> drain_;
  std::size_t drained_ = 0;
};

void StartSession(Server::Impl& impl, tcp::socket socket) {
  std::make_shared<Session>(impl, std::move(socket))->Start();
}

void CutSession(Session& session) {
  session.Cut();
}

}  // namespace httpd
