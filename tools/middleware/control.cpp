#include "control.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <thread>

#include "base/json.h"

namespace devmiddleware {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Every answer starts as 200 with a JSON body; each branch changes only what it needs, and
// prepare_payload sets the length last.
http::response<http::string_body> Handle(Middleware& mw, const http::request<http::string_body>& req) {
  http::response<http::string_body> res(http::status::ok, req.version());
  res.set(http::field::content_type, "application/json");
  const std::string target(req.target());
  if (req.method() == http::verb::get && target == "/code") {
    res.set(http::field::content_type, "text/plain");
    res.body() = mw.code() + "\n";
  } else if (req.method() == http::verb::get && target == "/received") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : mw.received()) {
      nlohmann::json keys = nlohmann::json::array();
      if (r.payload.is_object()) {
        for (const auto& item : r.payload.items()) keys.push_back(item.key());
      }
      list.push_back({{"op", r.op}, {"keys", keys}});
    }
    res.body() = base::DumpJSON(list);
  } else if (req.method() == http::verb::get && target == "/last-report") {
    const auto reports = mw.PayloadsFor("connector_report");
    // JSON null until a connector_report has arrived, otherwise the most recent one.
    res.body() = base::DumpJSON(reports.empty() ? nlohmann::json(nullptr) : reports.back());
  } else if (req.method() == http::verb::post && target == "/call") {
    auto body = base::ParseJSON(req.body());
    // cid and method must be strings; params is optional and defaults to an empty object.
    if (!body || !body->is_object() || !body->value("cid", nlohmann::json()).is_string() ||
        !body->value("method", nlohmann::json()).is_string()) {
      res.result(http::status::bad_request);
      res.body() = base::DumpJSON({{"error", "body must be {\"cid\", \"method\", \"params\"}"}});
    } else {
      auto reply = mw.Call((*body)["cid"], (*body)["method"], body->value("params", nlohmann::json::object()));
      // A failed call, such as a timeout, becomes 502 with the error text.
      if (!reply) res.result(http::status::bad_gateway);
      res.body() = reply ? base::DumpJSON(*reply) : base::DumpJSON({{"error", reply.error().message()}});
    }
  } else {
    res.result(http::status::not_found);
    res.body() = base::DumpJSON({{"error", "not found"}});
  }
  res.prepare_payload();
  return res;
}

}  // namespace

struct ControlServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::jthread thread;
};

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Middleware& mw, int port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Port 0 lets the system pick a port, which is read back from the acceptor below.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("control listen: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // freed; `mw` must outlive the server.
  impl->thread = std::jthread([raw, &mw] {
    while (true) {
      boost::system::error_code aec;
      tcp::socket socket = raw->acceptor.accept(aec);
      if (aec) return;  // closed
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB (1048576 bytes) fails the read, and that connection is dropped without a
      // reply.
      parser.body_limit(1 << 20);
      http::read(socket, buffer, parser, aec);
      if (aec) continue;
      // The socket goes out of scope after this write, so each connection carries one request.
      http::write(socket, Handle(mw, parser.get()), aec);
    }
  });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Order matters: join only after the shutdown has woken accept, and close only once the thread no
// longer uses the acceptor.
ControlServer::~ControlServer() {
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

int ControlServer::port() const {
  return impl_->port;
}

}  // namespace devmiddleware
