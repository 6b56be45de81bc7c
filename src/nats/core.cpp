/*
 * Runs one client connection to a NATS server on a thread of its own: Start spawns Run on io_,
 * starts that thread and blocks until the first attempt has a result. Run repeats Session, spacing
 * attempts by reconnect_wait. Each Session dials (through a proxy if one is named), adds TLS and a
 * websocket upgrade as asked, exchanges INFO, CONNECT and PING, then runs a reader, a writer and a
 * pinger until one of them ends. Other threads publish, subscribe and flush by appending protocol
 * text to out_ under mu_ and waking the idle writer; a thread's batch may instead go straight onto
 * the socket. The parser calls back OnInfo, OnMsg, OnPing, OnPong and OnErr, which feed
 * subscriptions and answer flush promises.
 */
#include "nats/core.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/system_roots.h"
#include "nats/proxy_tunnel.h"
#include "nats/server_error.h"

namespace nats {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Awaited operations hand back their error code in a tuple instead of throwing, so each failure
// becomes a Status.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Each read asks for up to 65536 bytes into read_buf_.
constexpr std::size_t kReadChunk = 64 * 1024;

// Decides whether SNI is sent: a literal address parses cleanly here and gets no host name
// extension.
bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "PUB <subject> [reply] <size>\r\n", the line before each message, built
// by hand because every request and reply has one.
void AppendPubLine(std::string& out, std::string_view subject, std::string_view reply,
                   std::size_t size) {
  // A 64-bit size_t has at most 20 decimal digits, so to_chars always fits; subject "a", reply "r"
  // and size 5 give "PUB a r 5\r\n", and with no reply "PUB a 5\r\n".
  char digits[20];
  char* end = std::to_chars(std::begin(digits), std::end(digits), size).ptr;
  out.append("PUB ").append(subject).append(1, ' ');
  if (!reply.empty()) out.append(reply).append(1, ' ');
  out.append(digits, end).append("\r\n");
}

}  // namespace

// End of stream and reset both read as the server closing, so callers see one wording; any other
// code becomes "nats: <what>: <message>".
base::Error NetError(std::string_view what, const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return base::Error("nats: connection closed by server");
  }
  return base::Error(fmt::format("nats: {}: {}", what, ec.message()));
}

Core::Core(Options options, ServerUrl server)
    : opts_(std::move(options)),
      server_(std::move(server)),
      tls_ctx_(asio::ssl::context::tls_client),
      resolver_(io_),
      wake_(io_),
      ping_timer_(io_),
      retry_timer_(io_),
      handshake_timer_(io_) {
  // Peers are verified from the start; the trust roots themselves are loaded by StartTls only when
  // TLS is first used.
  tls_ctx_.set_verify_mode(asio::ssl::verify_peer);
  read_buf_.resize(kReadChunk);
  std::uint32_t seed = 0;
  (void)base::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
  // A zero xorshift32 state stays zero forever, so the low bit is forced on; if RandomBytes fails
  // the seed stays 0 and the state starts at 1.
  mask_state_.store(seed | 1, std::memory_order_relaxed);
}

Core::~Core() {
  Close();
}

// Run is queued before the thread exists, so the thread's first work is the first connection
// attempt; Start then waits until Session, Run or Close records first_result_.
base::Status Core::Start() {
  asio::co_spawn(io_, Run(), asio::detached);
  try {
    // If the thread cannot be created, Close still posts its cleanup to io_ but skips the join,
    // since the thread is not joinable.
    thread_ = std::jthread([this] { io_.run(); });
  } catch (const std::system_error& e) {
    Close();
    return base::Failf("nats: cannot start the connection's thread: {}", e.what());
  }
  std::unique_lock lock(mu_);
  first_cv_.wait(lock, [this] { return first_result_.has_value(); });
  base::Status result = *first_result_;
  lock.unlock();
  // With retrying on, a failed first attempt is not returned: Start reports success and attempts
  // go on in the background.
  if (!result && !opts_.retry_on_failed_connect) {
    Close();
    return result;
  }
  return {};
}

void Core::Close() {
  // The first Close alone marks the core closed, takes the subscriptions, fails every pending
  // flush and unblocks Start; a later call finds nothing to take.
  std::map<std::uint64_t, std::shared_ptr<SubState>> subs;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      connected_ = false;
      subs.swap(subs_);
      for (auto& waiter : pong_waiters_) {
        if (waiter) waiter->set_value(base::Fail(kConnectionClosed));
      }
      pong_waiters_.clear();
      if (!first_result_) first_result_ = base::Fail(kConnectionClosed);
      first_cv_.notify_all();
    }
  }
  // Socket and timer work is posted so it runs on the io thread, which then finds closed_ set and
  // lets Run end.
  asio::post(io_, [this] {
    Abort();
    retry_timer_.cancel();
  });
  // Called from the io thread itself (for instance in a callback), the join is skipped, since a
  // thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& [sid, sub] : subs) sub->Close();
}

bool Core::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

asio::awaitable<void> Core::Run() {
  bool first = true;
  base::Clock::time_point last_attempt{};
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    // Attempts start at least reconnect_wait apart: with 2 s and a session that lasted 0.5 s the
    // timer waits 1.5 s; after a 5 s session the next attempt starts at once.
    const auto next_attempt = last_attempt + opts_.reconnect_wait;
    if (!first && base::Clock::now() < next_attempt) {
      retry_timer_.expires_at(next_attempt);
      co_await retry_timer_.async_wait(kNoThrow);
      continue;
    }
    first = false;
    last_attempt = base::Clock::now();
    base::Status ended = co_await Session();
    std::lock_guard lock(mu_);
    // Session records success itself, so this branch records only a failed first attempt.
    if (!first_result_) {
      first_result_ = ended;
      first_cv_.notify_all();
      if (!opts_.retry_on_failed_connect) break;
    }
  }
}

// An attempt that fails while the client keeps retrying is logged, so that
// the reason (a refusing proxy, a wrong address) is seen before any request
// times out; the same reason again is not logged twice in a row. A first
// attempt whose failure goes back to the caller is the caller's to report.
void Core::NoteFailedAttempt(const base::Error& why) {
  {
    std::lock_guard lock(mu_);
    // Stays quiet when the failure of the first attempt will be returned by Start.
    if (!first_result_ && !opts_.retry_on_failed_connect) return;
  }
  std::string_view text = why.message();
  // The prefix is dropped so the log line names nats once and the same reason compares equal
  // across wordings.
  if (text.starts_with("nats: ")) text.remove_prefix(6);
  // last_failure_ is cleared after each good handshake, so a failure that returns after a working
  // session is logged again.
  if (text == last_failure_) return;
  last_failure_ = text;
  base::Log("nats: cannot connect to {}: {}", server_.HostPort(), text);
}

asio::awaitable<base::Status> Core::Session() {
  // Every attempt gets a fresh stream and fresh read state, so nothing from a dead connection
  // reaches the new one.
  stream_ = std::make_unique<Stream>(io_, tls_ctx_);
  tls_active_ = false;
  {
    std::lock_guard lock(read_mu_);
    shared_.reset();
    parser_ = Parser();
    ws_decoder_ = WsDecoder();
    server_error_.reset();
    stream_error_.reset();
    read_failure_.reset();
  }
  {
    std::lock_guard lock(mu_);
    ws_control_.clear();
  }
  leftover_.clear();
  info_.reset();
  // While running_ is false the callbacks treat INFO, PONG and -ERR as handshake traffic.
  got_pong_ = false;
  running_ = false;
  pings_out_ = 0;

  // The expiry may already be queued when the handshake ends; the session
  // number keeps it from touching a later session.
  const std::uint64_t session = ++session_number_;
  handshake_timed_out_ = false;
  // One connect_timeout covers the whole handshake, from resolving to PONG; on expiry Abort closes
  // the socket so the pending step fails, and the flag turns that failure into a timeout.
  handshake_timer_.expires_after(opts_.connect_timeout);
  handshake_timer_.async_wait([this, session](const error_code& ec) {
    if (ec || session != session_number_ || running_) return;
    handshake_timed_out_ = true;
    Abort();
  });
  base::Status shaken = co_await Handshake();
  handshake_timer_.cancel();
  if (handshake_timed_out_) shaken = base::Fail(base::Error("nats: connection timed out"));
  if (!shaken) {
    Abort();
    NoteFailedAttempt(shaken.error());
    co_return shaken;
  }
  last_failure_.clear();

  bool reconnected = false;
  bool shared = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::Fail(kConnectionClosed);
    std::string resubscribe;
    // Every live subscription's SUB (and UNSUB with its remaining count) is put ahead of whatever
    // was queued while disconnected.
    for (const auto& [sid, sub] : subs_) AppendSubscribe(resubscribe, *sub);
    out_.insert(0, resubscribe);
    connected_ = true;
    writer_idle_ = false;
    // Direct sends write to the raw TCP socket, so they are only set up when no TLS layer sits
    // above it.
    if (!tls_active_ && PrepareDirectSend(stream_->next_layer())) {
      direct_socket_ = stream_->next_layer().native_handle();
    }
    // A recorded first result means an earlier attempt already ended, so this one is a
    // reconnection.
    reconnected = first_result_.has_value();
    if (!first_result_) {
      first_result_ = base::Status();
      first_cv_.notify_all();
    }
  }
  running_ = true;
  if (!tls_active_) {
    // When the TCP socket can be adopted as a SharedSocket, reads go through ReadShared; otherwise
    // through ReadLoop.
    auto socket = SharedSocket::Adopt(io_, stream_->next_layer());
    std::lock_guard lock(read_mu_);
    if (socket) {
      shared_ = std::move(socket);
      shared = true;
      read_socket_ = shared_->native();
      read_session_ = session;
    }
  }
  if (reconnected) base::Log("nats: reconnected to {}", server_.HostPort());
  if (opts_.connection_changed) opts_.connection_changed(true);

  // Reader, writer and pinger run side by side; the first to end aborts the
  // others, and the session ends when all three have.
  int running = 3;
  std::optional<base::Status> why;
  // Never expires on its own; finish cancels it when the last of the three coroutines ends.
  asio::steady_timer all_done(io_, asio::steady_timer::time_point::max());
  // Only the first reason is kept; an exception becomes a generic I/O failure. Example: the reader
  // hits EOF, why becomes "connection closed by server", Abort cancels wake_ and ping_timer_, the
  // writer and pinger then fail, and running reaches 0.
  auto finish = [this, &running, &why, &all_done](std::exception_ptr failure, base::Status status) {
    if (!why) {
      why = failure ? base::Fail(base::Error("nats: internal I/O failure")) : std::move(status);
      Abort();
    }
    if (--running == 0) all_done.cancel();
  };
  asio::co_spawn(io_, shared ? ReadShared() : ReadLoop(), finish);
  asio::co_spawn(io_, WriteLoop(), finish);
  asio::co_spawn(io_, PingLoop(), finish);
  co_await all_done.async_wait(kNoThrow);
  // Shared state is reset before Run sees the result and spaces the next attempt.
  SessionEnded(*why);
  co_return *why;
}

// The direct and read socket handles are dropped under their locks before the socket closes, so no
// other thread uses a closed socket; every pending resolve, read, write and timer wait then ends
// with an error.
void Core::Abort() {
  {
    std::lock_guard lock(read_mu_);
    read_socket_.reset();
  }
  {
    std::lock_guard lock(mu_);
    direct_socket_.reset();
  }
  error_code ignored;
  resolver_.cancel();
  if (shared_) shared_->Close();
  if (stream_) stream_->lowest_layer().close(ignored);
  wake_.cancel();
  ping_timer_.cancel();
  handshake_timer_.cancel();
}

// Runs on the io thread once all three session coroutines are done.
void Core::SessionEnded(const base::Status& why) {
  running_ = false;
  bool was_closed = false;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    was_closed = closed_;
    // out_partial_ bytes finish a frame begun on the dead socket and mean nothing on a new one, so
    // they are dropped.
    out_.erase(0, out_partial_);
    out_partial_ = 0;
    // Flush waiters of this session fail at once; their PONGs cannot come any more.
    for (auto& waiter : pong_waiters_) {
      if (waiter) waiter->set_value(base::Fail(base::Error("nats: connection lost")));
    }
    // PINGs still waiting in out_ go out after the reconnection; their PONGs
    // must not be taken for the answers to later flushes.
    pong_waiters_.assign(pings_queued_, nullptr);
  }
  if (!was_closed) {
    base::Log("nats: connection to {} lost: {}", server_.HostPort(), why.error().message());
  }
  if (opts_.connection_changed) opts_.connection_changed(false);
}

// Connects the TCP stream to the server, or through the proxy the
// environment names for it (read again at every connection, like libcurl
// reads it for every transfer).
asio::awaitable<base::Status> Core::Dial() {
  // The result holds an error, or an optional proxy; a bad proxy setting fails the attempt.
  auto proxy = base::ProxyFor(server_.scheme, server_.host, opts_.env);
  if (!proxy) co_return base::Fail(proxy.error().Wrap("nats"));
  // With a proxy, TCP goes to the proxy's address; named is only used to word connection errors.
  const std::string host = *proxy ? (*proxy)->host : server_.host;
  const std::string port = *proxy ? (*proxy)->port : server_.port;
  const std::string named = *proxy ? "proxy " + (*proxy)->HostPort() : server_.HostPort();
  auto [rec, endpoints] = co_await resolver_.async_resolve(host, port, kNoThrow);
  if (rec) co_return base::Fail(NetError("resolve " + host, rec));
  auto [cec, endpoint] = co_await asio::async_connect(stream_->next_layer(), endpoints, kNoThrow);
  if (cec) co_return base::Fail(NetError("connect " + named, cec));
  error_code ignored;
  // Protocol lines are small, so Nagle's algorithm would only delay them; a failure to set it is
  // ignored.
  stream_->next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (*proxy) {
    // OpenTunnel hands back any bytes read past the proxy's answer; for a plain server these are
    // the start of its INFO, kept in leftover_ and fed after dialing.
    auto after = co_await OpenTunnel(stream_->next_layer(), **proxy, server_.HostPort());
    if (!after) co_return base::Fail(after.error());
    // Only a plain NATS server speaks first; anything else arriving before
    // our first word comes from the proxy, not the server.
    if (!after->empty() && (server_.tls || server_.websocket)) {
      co_return base::Failf("nats: proxy {} sent data of its own into the tunnel", (*proxy)->HostPort());
    }
    leftover_ = std::move(*after);
  }
  co_return base::Status();
}

asio::awaitable<base::Status> Core::Handshake() {
  if (auto s = co_await Dial(); !s) co_return s;

  if (server_.tls) {
    if (auto s = co_await StartTls(); !s) co_return s;
  }
  if (server_.websocket) {
    if (auto s = co_await UpgradeToWebSocket(); !s) co_return s;
  }
  // Bytes already read past the proxy or upgrade answer are parsed before the socket is read
  // again.
  if (!leftover_.empty()) {
    std::string bytes = std::move(leftover_);
    leftover_.clear();
    if (auto s = Feed(bytes); !s) co_return s;
  }
  while (!info_) {
    if (auto s = co_await ReadOnce(); !s) co_return s;
  }
  // info_ is the raw JSON that OnInfo stored.
  auto info = base::ParseJSON(*info_);
  if (!info || !info->is_object()) co_return base::Fail(base::Error("nats: malformed INFO from server"));
  if (auto it = info->find("max_payload"); it != info->end() && it->is_number_unsigned()) {
    // The parser's limit never goes below Parser::kDefaultMaxPayload, while Publish checks against
    // the server's own figure.
    parser_.SetMaxPayload(std::max<std::size_t>(it->get<std::size_t>(), Parser::kDefaultMaxPayload));
    std::lock_guard lock(mu_);
    max_payload_ = it->get<std::size_t>();
  }
  const bool tls_required = info->value("tls_required", false);
  // A tls scheme forces TLS even when the server does not ask; over websocket the TLS layer would
  // have to sit below the websocket framing, so it cannot be added now.
  if ((tls_required || server_.scheme == "tls") && !tls_active_) {
    if (server_.websocket) co_return base::Fail(base::Error("nats: server requires TLS; use wss://"));
    if (auto s = co_await StartTls(); !s) co_return s;
  }

  // The PONG answering this PING shows the server took CONNECT; a -ERR ends the wait instead
  // through server_error_.
  if (auto s = co_await WriteRaw(Frame(ConnectLine() + "PING\r\n")); !s) co_return s;
  while (!got_pong_ && !server_error_) {
    if (auto s = co_await ReadOnce(); !s) co_return s;
  }
  if (server_error_) co_return base::Fail(base::Error("nats: " + *server_error_));
  co_return base::Status();
}

asio::awaitable<base::Status> Core::StartTls() {
  // The system's trust store (OpenSSL honours SSL_CERT_FILE and
  // SSL_CERT_DIR) takes tens of milliseconds and about a megabyte to load,
  // so it is loaded once the connection first speaks TLS, not before.
  if (!trust_loaded_) {
    tls_ctx_.set_default_verify_paths();
    base::AddSystemRoots(tls_ctx_.native_handle());
    trust_loaded_ = true;
  }
  // SNI carries host names only, so literal addresses are left out.
  if (!IsIpAddress(server_.host)) SSL_set_tlsext_host_name(stream_->native_handle(), server_.host.c_str());
  // The certificate must match server_.host, also when the TCP stream runs through a proxy.
  stream_->set_verify_callback(asio::ssl::host_name_verification(server_.host));
  auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (ec) co_return base::Fail(NetError("TLS handshake with " + server_.HostPort(), ec));
  tls_active_ = true;
  co_return base::Status();
}

asio::awaitable<base::Status> Core::UpgradeToWebSocket() {
  // Sec-WebSocket-Key is 16 random bytes in base64, and the answer's accept key must be derived
  // from it.
  auto nonce = base::RandomBytes(16);
  if (!nonce) co_return base::Fail(nonce.error());
  const std::string key = base::Base64Encode(*nonce);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      server_.path, server_.HostPort(), key);
  if (auto s = co_await WriteRaw(request); !s) co_return s;

  // The 101 answer has no body, so parsing stops once the header is complete.
  http::response_parser<http::empty_body> response;
  std::string received;
  while (!response.is_done()) {
    auto [ec, n] = co_await ReadSome();
    if (ec) co_return base::Fail(NetError("websocket upgrade", ec));
    received.append(read_buf_.data(), n);
    error_code perr;
    // Bytes the parser used are erased; what stays in received after the header is websocket data.
    const std::size_t used = response.put(asio::buffer(received), perr);
    if (perr == http::error::need_more) continue;
    if (perr) co_return base::Fail(base::Error("nats: malformed websocket upgrade answer: " + perr.message()));
    received.erase(0, used);
  }
  const auto& head = response.get();
  if (head.result() != http::status::switching_protocols) {
    co_return base::Fail(base::Error(fmt::format("nats: websocket upgrade refused: HTTP {}", head.result_int())));
  }
  // An accept key that does not match the one derived from our key fails the attempt.
  if (head[http::field::sec_websocket_accept] != WsAcceptFor(key)) {
    co_return base::Fail(base::Error("nats: websocket upgrade answer has a wrong accept key"));
  }
  // Frames that arrived with the upgrade answer are fed by Handshake before the next read.
  leftover_ = std::move(received);
  co_return base::Status();
}

asio::awaitable<std::tuple<error_code, std::size_t>> Core::ReadSome() {
  // read_buf_ is reused by every read, so the n bytes must be consumed before the next one.
  auto buffer = asio::buffer(read_buf_.data(), read_buf_.size());
  if (tls_active_) co_return co_await stream_->async_read_some(buffer, kNoThrow);
  co_return co_await stream_->next_layer().async_read_some(buffer, kNoThrow);
}

asio::awaitable<base::Status> Core::ReadOnce() {
  auto [ec, n] = co_await ReadSome();
  if (ec) co_return base::Fail(NetError("read", ec));
  // The lock is held while parsing, since Session resets the same parser and decoder under
  // read_mu_.
  std::lock_guard lock(read_mu_);
  co_return Feed(std::string_view(read_buf_.data(), n));
}

base::Status Core::Feed(std::string_view bytes) {
  // ws_decoder_ is handed *this, whose OnData feeds the unwrapped bytes to parser_.
  auto fed = server_.websocket ? ws_decoder_.Feed(bytes, *this) : parser_.Feed(bytes, *this);
  if (!fed) return base::Fail(fed.error().Wrap("nats"));
  if (stream_error_) return base::Fail(*stream_error_);
  // During the handshake a server error is returned by Handshake itself; once running, a fatal
  // -ERR ends the session here.
  if (running_ && server_error_) return base::Fail(base::Error("nats: server error: " + *server_error_));
  return {};
}

asio::awaitable<base::Status> Core::ReadLoop() {
  while (true) {
    base::Status status = co_await ReadOnce();
    if (!status) {
      Abort();
      co_return status;
    }
  }
}

asio::awaitable<base::Status> Core::WriteLoop() {
  std::string batch;
  while (true) {
    std::size_t framed = 0;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      // Swapping takes all of out_ at once, so producers go on appending to an empty string while
      // this batch is written.
      batch.swap(out_);
      pings_queued_ = 0;
      framed = out_partial_;
      out_partial_ = 0;
      idle = batch.empty() && ws_control_.empty();
      writer_idle_ = idle;
    }
    if (idle) {
      // The wait never expires; WakeWriterLocked cancelling it is the wake signal.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kNoThrow);
      if (!SessionOpen()) co_return base::Fail(kConnectionClosed);
      continue;
    }
    // batch is moved into Frame, so clear gives it a defined empty state before the next swap
    // hands it to out_.
    auto status = co_await WriteRaw(Frame(std::move(batch), framed));
    if (!status) {
      Abort();
      co_return status;
    }
    batch.clear();
  }
}

std::string Core::Frame(std::string bytes, std::size_t framed) {
  if (!server_.websocket) return bytes;
  // The rest of a frame a direct send began goes first, as it stands.
  std::string out = bytes.substr(0, framed);
  {
    // Pending websocket PONG frames go before data that is not yet framed.
    std::lock_guard lock(mu_);
    out += ws_control_;
    ws_control_.clear();
  }
  // Example: framed 10 of 50 bytes: the first 10 go as they stand, then control frames, then 40
  // bytes in a new binary frame with a fresh mask.
  if (bytes.size() > framed) {
    AppendWsFrame(out, WsOpcode::kBinary, std::string_view(bytes).substr(framed), NextMask());
  }
  return out;
}

std::array<std::uint8_t, 4> Core::NextMask() {
  // xorshift32: masking only keeps intermediaries from reading the stream as
  // something else; it needs unpredictability, not secrecy, so two threads
  // that happen to take the same state do no harm.
  std::uint32_t state = mask_state_.load(std::memory_order_relaxed);
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  mask_state_.store(state, std::memory_order_relaxed);
  std::array<std::uint8_t, 4> mask;
  // The mask is the state's first four bytes in host byte order.
  std::memcpy(mask.data(), &state, mask.size());
  return mask;
}

asio::awaitable<base::Status> Core::PingLoop() {
  while (true) {
    // pings_out_ counts PINGs without a PONG; any PONG resets it, so with max_pings_out 2 the
    // third tick after two unanswered PINGs ends the session.
    ping_timer_.expires_after(opts_.ping_interval);
    auto [ec] = co_await ping_timer_.async_wait(kNoThrow);
    if (ec || !SessionOpen()) co_return base::Fail(kConnectionClosed);
    if (pings_out_ >= opts_.max_pings_out) {
      Abort();
      co_return base::Fail(base::Error("nats: stale connection: no answer to PING"));
    }
    ++pings_out_;
    std::lock_guard lock(mu_);
    // A null waiter, so this PING's PONG is only consumed.
    QueuePingLocked(nullptr);
  }
}

bool Core::SessionOpen() const {
  // Whichever object owns the socket in this session tells whether it is open.
  return shared_ ? shared_->IsOpen() : stream_->lowest_layer().is_open();
}

asio::awaitable<base::Status> Core::WriteRaw(std::string_view bytes) {
  // Once the socket is shared, writes go through it too.
  if (shared_) co_return co_await WriteShared(bytes);
  error_code ec;
  if (tls_active_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*stream_, asio::buffer(bytes), kNoThrow);
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream_->next_layer(), asio::buffer(bytes), kNoThrow);
  }
  if (ec) co_return base::Fail(NetError("write", ec));
  co_return base::Status();
}

namespace {

// The write batch a thread has open: the protocol bytes it queued, in parts
// (a payload published by value is a part of its own, so it is not copied).
// The parts belong to the outermost WriteBatch; the thread only points at
// them, so that nothing here needs destroying when the thread ends (some C++
// runtimes free a thread's storage before its destructors run).
struct ThreadBatch {
  const Core* core = nullptr;  // none open
  // Nesting count on one Core; only the outermost BeginBatch sets send and parts.
  int depth = 0;
  BatchSend send = BatchSend::kCallerWhenIdle;
  // Points at the vector owned by the outermost caller; EndBatch moves its contents out.
  std::vector<std::string>* parts = nullptr;

  // The part protocol lines are appended to.
  std::string& Lines() {
    // After a payload part and its "\r\n" part, the next lines are appended to that "\r\n" part.
    if (parts->empty()) parts->emplace_back();
    return parts->back();
  }
  // The batch's byte count, which Publish adds to out_ when checking the reconnect buffer.
  std::size_t Size() const {
    std::size_t size = 0;
    for (const auto& part : *parts) size += part.size();
    return size;
  }
};
// One batch per thread, so a thread's queued bytes are seen by no other thread until EndBatch.
thread_local ThreadBatch thread_batch;

}  // namespace

std::string& Core::OutLocked() {
  // While this thread has a batch open on this Core, lines go into it, otherwise into out_.
  return thread_batch.core == this ? thread_batch.Lines() : out_;
}

void Core::QueueLocked(std::string_view bytes) {
  OutLocked().append(bytes);
  // Batched bytes wake nothing; EndBatch wakes the writer when it hands them over.
  if (thread_batch.core != this) WakeWriterLocked();
}

void Core::QueuePingLocked(std::shared_ptr<std::promise<base::Status>> waiter) {
  // Never held in a batch: its PONG is awaited from now on, so the PING must
  // be in the queue now, in its place among other threads' PINGs.
  pong_waiters_.push_back(std::move(waiter));
  // Counts PINGs in out_ not yet taken by the writer, for SessionEnded.
  ++pings_queued_;
  out_.append("PING\r\n");
  WakeWriterLocked();
}

bool Core::BeginBatch(BatchSend send, std::vector<std::string>& parts) {
  // A thread batches for one Core at a time; a second Core gets false and queues normally.
  if (thread_batch.core != nullptr && thread_batch.core != this) return false;
  if (thread_batch.depth == 0) {
    thread_batch.send = send;
    thread_batch.parts = &parts;
    // reserve is only done by the outermost BeginBatch.
    parts.reserve(kMaxDirectPieces);  // as many as one direct send takes
  }
  thread_batch.core = this;
  ++thread_batch.depth;
  return true;
}

void Core::EndBatch() {
  // Inner ends only unwind the count.
  if (--thread_batch.depth > 0) return;
  thread_batch.core = nullptr;
  // Thread state is cleared before mu_ is taken, so code run under the lock sees no open batch.
  std::vector<std::string> parts = std::move(*thread_batch.parts);
  thread_batch.parts = nullptr;
  std::lock_guard lock(mu_);
  // Only kCallerWhenIdle tries the socket directly; otherwise, or if it sends nothing, parts join
  // out_ in order.
  if (thread_batch.send != BatchSend::kCallerWhenIdle || !SendDirectLocked(parts)) {
    for (const std::string& part : parts) out_.append(part);
  }
  // A direct send that took everything leaves out_ empty and needs no wake; a partial one leaves
  // its tail for the writer.
  if (!out_.empty()) WakeWriterLocked();
}

// Safe because the idle writer has nothing in flight and out_ is empty, so
// these bytes are next on the wire, and mu_ is held, so the socket stays
// open.
bool Core::SendDirectLocked(const std::vector<std::string>& parts) {
  // Requires the writer idle with out_ empty, so nothing can get ahead of these bytes on the wire.
  if (!direct_socket_ || !connected_ || !writer_idle_ || !out_.empty()) return false;
  // More parts than pieces can hold fall back to the queue.
  if (parts.empty() || parts.size() > kMaxDirectPieces) return false;
  std::array<std::string_view, kMaxDirectPieces> pieces;
  std::copy(parts.begin(), parts.end(), pieces.begin());
  std::span<const std::string_view> wire(pieces.data(), parts.size());
  std::string frame;
  // Over websocket all parts become one binary frame, sent as a single piece.
  if (server_.websocket) {
    std::string message;
    for (const std::string& part : parts) message += part;
    AppendWsFrame(frame, WsOpcode::kBinary, message, NextMask());
    pieces[0] = frame;
    wire = wire.first(1);
  }
  const std::size_t sent = SendNow(*direct_socket_, wire);
  // Nothing sent (a full socket, or a failure whose write by the writer then
  // ends the session): the parts are the caller's to queue as they are.
  if (sent == 0) return false;
  // What the socket did not take finishes this send, framed already: it
  // goes first, as it stands, and means nothing on another session.
  std::size_t skip = sent;
  // Example: pieces of 10, 5 and 2 bytes with 12 sent: the first is skipped whole, 3 bytes of the
  // second and both of the third go to out_, and out_partial_ becomes 5.
  for (const std::string_view piece : wire) {
    const std::size_t skipped = std::min(skip, piece.size());
    out_.append(piece.substr(skipped));
    skip -= skipped;
  }
  // Tells WriteLoop these bytes are framed already and tells SessionEnded to drop them.
  out_partial_ = out_.size();
  return true;
}

void Core::WakeWriterLocked() {
  // A busy writer checks out_ again on its next pass, and while disconnected there is no writer,
  // so only an idle, connected writer is woken.
  if (!writer_idle_ || !connected_) return;
  writer_idle_ = false;
  // Clearing writer_idle_ first means repeated wakes post one cancel; wake_ is only touched on the
  // io thread.
  if (io_.get_executor().running_in_this_thread()) {
    wake_.cancel();
  } else {
    asio::post(io_, [this] { wake_.cancel(); });
  }
}

std::string Core::ConnectLine() {
  nlohmann::json connect = {
      {"verbose", false}, {"pedantic", false}, {"tls_required", tls_active_},
      {"lang", "cpp"},    {"version", "1.0.0"}, {"protocol", 1},
      {"echo", true},     {"headers", false},  {"no_responders", false},
  };
  if (!opts_.name.empty()) connect["name"] = opts_.name;
  // token_handler, when set, is called for each CONNECT, so every connection gets a current token.
  std::string token = opts_.token_handler ? opts_.token_handler() : opts_.token;
  if (!token.empty()) connect["auth_token"] = std::move(token);
  return "CONNECT " + base::DumpJSON(connect) + "\r\n";
}

void Core::OnInfo(std::string_view json) {
  // Only INFO before the session runs is kept; later INFO is ignored.
  if (!running_) info_ = std::string(json);
}

void Core::OnMsg(std::uint64_t sid, Msg msg) {
  std::shared_ptr<SubState> sub;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(sid);
    // Messages for a sid no longer registered (unsubscribed, refused, drained) are dropped.
    if (it == subs_.end()) return;
    sub = it->second;
    // The server has ended a limited subscription with its last message.
    last = sub->max_msgs != 0 && ++sub->delivered >= sub->max_msgs;
    // Example: max_msgs 3: the third message forgets the sid under the lock, is pushed, then the
    // subscription closes.
    if (last) ForgetLocked(sid);
  }
  // Delivery happens outside mu_, so Push never holds the core's lock.
  sub->Push(std::move(msg));
  if (last) sub->Close();
}

void Core::OnPing() {
  std::lock_guard lock(mu_);
  // During the handshake the PONG waits in out_; the writer sends it once the session runs.
  if (running_) {
    QueueLocked("PONG\r\n");
  } else {
    out_.append("PONG\r\n");
  }
}

void Core::OnPong() {
  // Any PONG shows the link alive, so the stale count restarts.
  pings_out_ = 0;
  if (!running_) {
    got_pong_ = true;
    return;
  }
  std::shared_ptr<std::promise<base::Status>> waiter;
  {
    std::lock_guard lock(mu_);
    // Waiters are answered in PING order: with [null, flushA] the first PONG pops the null and the
    // second resolves flushA.
    if (pong_waiters_.empty()) return;
    waiter = std::move(pong_waiters_.front());
    pong_waiters_.pop_front();
  }
  if (waiter) waiter->set_value(base::Status());
}

void Core::OnErr(std::string_view reason) {
  // Before the handshake ends every error is the server's last word.
  const ServerError error = running_ ? ReadServerError(reason) : ServerError{};
  // Only the first fatal reason is kept; Feed turns it into the session's end.
  if (error.kind == ServerError::Kind::kFatal) {
    if (!server_error_) server_error_ = std::string(reason);
    return;
  }
  // A refusal that keeps the connection is logged and sent to the affected subscriptions or the
  // publish_refused callback.
  base::Log("nats: {} refused an operation, connection kept: {}", server_.HostPort(), reason);
  const base::Error why("nats: " + std::string(reason));
  if (error.kind == ServerError::Kind::kSubscriptionRefused) {
    RefuseSubscriptions(error.subject, error.queue, why);
  } else if (error.kind == ServerError::Kind::kPublishRefused && opts_.publish_refused) {
    opts_.publish_refused(error.subject, why);
  }
}

void Core::RefuseSubscriptions(const std::string& subject, const std::string& queue, const base::Error& why) {
  std::vector<std::shared_ptr<SubState>> refused;
  {
    std::lock_guard lock(mu_);
    // Every subscription with this exact subject and queue group is refused, not only one.
    for (const auto& [sid, sub] : subs_) {
      if (sub->subject == subject && sub->queue_group == queue) refused.push_back(sub);
    }
    // The server holds none of them, so there is nothing to unsubscribe.
    for (const auto& sub : refused) ForgetLocked(sub->sid);
  }
  // Refuse runs outside mu_.
  for (const auto& sub : refused) sub->Refuse(why);
}

base::Status Core::OnData(std::string_view bytes) {
  // Unwrapped websocket payload goes into the same parser plain connections use.
  return parser_.Feed(bytes, *this);
}

void Core::OnPing(std::string_view payload) {
  std::lock_guard lock(mu_);
  // The PONG frame echoes the ping's payload and goes ahead of data through Frame; WriteLoop
  // treats pending control frames as work.
  AppendWsFrame(ws_control_, WsOpcode::kPong, payload, NextMask());
  WakeWriterLocked();
}

void Core::OnClose() {
  // Feed reports this once the decoder returns, which ends the session.
  stream_error_ = base::Error("nats: websocket closed by server");
}

base::Status Core::Publish(std::string_view subject, std::string data, std::string_view reply) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(kConnectionClosed);
  // max_payload_ stays 0 until an INFO names a limit, and then no size is checked.
  if (max_payload_ != 0 && data.size() > max_payload_) {
    return base::Fail(base::Error(
        fmt::format("nats: payload of {} bytes exceeds the server's maximum of {} bytes", data.size(), max_payload_),
        kMaxPayloadExceeded));
  }
  // 32 bytes covers "PUB", spaces, the size digits and both CRLFs.
  const std::size_t size = subject.size() + reply.size() + data.size() + 32;
  const bool batched = thread_batch.core == this;
  // The reconnect buffer limits only what waits while disconnected: with reconnect_buffer 100 and
  // 80 bytes held, subject 3 and data 10 need 45 more and fail.
  const std::size_t held = out_.size() + (batched ? thread_batch.Size() : 0);
  if (!connected_ && held + size > opts_.reconnect_buffer) {
    return base::Fail(base::Error("nats: reconnect buffer full"));
  }
  std::string& queue = OutLocked();
  if (!batched) queue.reserve(queue.size() + size);
  AppendPubLine(queue, subject, reply, data.size());
  // In a batch the payload becomes a part of its own and is not copied.
  if (batched) {
    thread_batch.parts->push_back(std::move(data));
    thread_batch.parts->emplace_back("\r\n");
    return {};
  }
  queue.append(data);
  QueueLocked("\r\n");
  return {};
}

base::Result<std::shared_ptr<SubState>> Core::Subscribe(std::string_view subject, std::string_view queue,
                                                        std::uint64_t max_msgs, DirectHandler direct) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(kConnectionClosed);
  // Sids rise from next_sid_ and are never reused.
  const std::uint64_t sid = next_sid_++;
  auto sub = std::make_shared<SubState>(sid, std::string(subject), std::string(queue), opts_.max_pending_msgs,
                                        max_msgs, std::move(direct));
  // Registered even while disconnected; Session sends its SUB on connecting.
  subs_.emplace(sid, sub);
  if (connected_) {
    std::string line;
    AppendSubscribe(line, *sub);
    QueueLocked(line);
  }
  return sub;
}

bool Core::ForgetLocked(std::uint64_t sid) {
  auto it = subs_.find(sid);
  // The bool tells callers whether the sid was still there, so one caller alone sends UNSUB.
  if (it == subs_.end()) return false;
  subs_.erase(it);
  return true;
}

void Core::AppendSubscribe(std::string& out, const SubState& sub) {
  auto to = std::back_inserter(out);
  // Gives "SUB subj 7" without a queue group and "SUB subj q 7" with one.
  fmt::format_to(to, "SUB {} {}{}{}\r\n", sub.subject, sub.queue_group, sub.queue_group.empty() ? "" : " ",
                 sub.sid);
  // On reconnect only the remaining count is asked: max_msgs 10 with 4 delivered gives "UNSUB 7 6"
  // for sid 7.
  if (sub.max_msgs != 0) fmt::format_to(to, "UNSUB {} {}\r\n", sub.sid, sub.max_msgs - sub.delivered);
}

void Core::Unsubscribe(const std::shared_ptr<SubState>& sub) {
  {
    std::lock_guard lock(mu_);
    // While disconnected, forgetting is enough: the resubscribe list no longer holds the sid.
    if (ForgetLocked(sub->sid) && connected_) QueueLocked(fmt::format("UNSUB {}\r\n", sub->sid));
  }
  sub->Close();
}

std::future<base::Status> Core::StartFlush() {
  auto waiter = std::make_shared<std::promise<base::Status>>();
  auto answered = waiter->get_future();
  std::lock_guard lock(mu_);
  // The future is always answered: at once here, later by OnPong, SessionEnded or Close.
  if (closed_) {
    waiter->set_value(base::Fail(kConnectionClosed));
  } else if (!connected_) {
    waiter->set_value(base::Fail(base::Error("nats: not connected")));
  } else {
    QueuePingLocked(std::move(waiter));
  }
  return answered;
}

std::string Core::Inbox(std::string_view id) const {
  std::string inbox;
  inbox.reserve(opts_.inbox_prefix.size() + 1 + id.size());
  // Prefix "_INBOX" and id "abc" give "_INBOX.abc".
  inbox.append(opts_.inbox_prefix).append(1, '.').append(id);
  return inbox;
}

base::Status Core::Drain(base::Duration timeout) {
  const auto deadline = base::Clock::now() + timeout;
  std::map<std::uint64_t, std::shared_ptr<SubState>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kConnectionClosed);
    // Taking the subscriptions first makes OnMsg drop anything that still arrives for them.
    subs.swap(subs_);
    if (connected_) {
      for (const auto& [sid, sub] : subs) QueueLocked(fmt::format("UNSUB {}\r\n", sid));
    }
  }
  // Once the server has seen the UNSUBs, nothing more arrives for them.
  (void)StartFlush().wait_until(deadline);
  // Drain fails only when some worker is still busy at the deadline; the flush result is not
  // checked.
  bool idle = true;
  for (auto& [sid, sub] : subs) {
    sub->Close();
    // WaitIdle comes first in the expression, so every worker is waited for even after one has
    // timed out.
    if (sub->worker.joinable()) idle = sub->WaitIdle(deadline) && idle;
  }
  // The connection closes whatever the drain's outcome.
  Close();
  if (!idle) return base::Fail(base::Error("nats: drain timed out"));
  return {};
}

}  // namespace nats
