/*
 * OpenTunnel writes the CONNECT request that Request builds, then reads the proxy's answer head
 * with Beast's response parser. It returns the bytes that came after the head, since those already
 * belong to the server. A status outside 2xx becomes the error that Refusal words.
 */
#include "nats/proxy_tunnel.h"

#include <fmt/format.h>

#include <array>

#include <boost/beast/http.hpp>

namespace nats {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The awaited operations yield an (error_code, count) tuple instead of throwing, so each failure
// becomes a Result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

std::string Request(const base::Proxy& proxy, std::string_view target) {
  // {0} puts the target both in the request line and in the Host header.
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (const std::string auth = proxy.Authorization(); !auth.empty()) {
    request += "Proxy-Authorization: " + auth + "\r\n";
  }
  return request + "\r\n";
}

base::Error Refusal(const base::Proxy& proxy, std::string_view target, unsigned status) {
  // 407 is the standard answer; some proxies answer a tunnel's bad
  // credentials with 401.
  if (status == 407 || status == 401) {
    return base::Error(fmt::format(
        "nats: proxy {} requires authentication{} (HTTP {})", proxy.HostPort(),
        proxy.Authorization().empty() ? "; give it in the proxy URL" : " and refused the one given",
        status));
  }
  return base::Error(
      fmt::format("nats: proxy {} refused the tunnel to {}: HTTP {}", proxy.HostPort(), target, status));
}

}  // namespace

asio::awaitable<base::Result<std::string>> OpenTunnel(asio::ip::tcp::socket& socket,
                                                      const base::Proxy& proxy,
                                                      std::string_view target) {
  const std::string request = Request(proxy, target);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow); ec) {
    co_return base::Failf("nats: proxy {}: write: {}", proxy.HostPort(), ec.message());
  }
  http::response_parser<http::empty_body> answer;
  answer.header_limit(kMaxAnswerHead);
  // A proxy's 2xx answer to CONNECT has no body, whatever its headers say;
  // the tunnel starts right after the head.
  answer.skip(true);
  std::string received;
  std::array<char, 4096> buf;
  while (!answer.is_header_done()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return base::Failf("nats: proxy {} closed the connection: {}", proxy.HostPort(), ec.message());
    received.append(buf.data(), n);
    boost::system::error_code perr;
    // put consumes the head as far as it can. What it leaves stays in `received` and is offered
    // again with the next read; once the head is done, the rest is the tunnel's first data.
    const std::size_t used = answer.put(asio::buffer(received), perr);
    received.erase(0, used);
    // need_more only means the head is incomplete, so the loop reads again.
    if (perr && perr != http::error::need_more) {
      co_return base::Failf("nats: proxy {} sent a malformed answer: {}", proxy.HostPort(), perr.message());
    }
  }
  const unsigned status = answer.get().result_int();
  // 200 opens the tunnel; 407 or 401 gives the authentication message.
  if (status / 100 != 2) co_return base::Fail(Refusal(proxy, target, status));
  co_return received;
}

}  // namespace nats
