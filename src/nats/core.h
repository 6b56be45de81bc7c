// The connection's engine (internal to the client): the event loop, the
// session with one server, reconnection and the shared state the public
// methods touch. Only the nats module's own sources include this header.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nats/connection.h"
#include "nats/direct_send.h"
#include "nats/parser.h"
#include "nats/server_url.h"
#include "nats/shared_socket.h"
#include "nats/sub_state.h"
#include "nats/wake.h"
#include "nats/ws_frame.h"

namespace nats {

namespace asio = boost::asio;

// What a failed socket operation (`what`: "read", "write", ...) is reported as.
base::Error NetError(std::string_view what, const boost::system::error_code& ec);

class Core : public std::enable_shared_from_this<Core>,
             private Parser::Events,
             private WsDecoder::Events {
 public:
  Core(Options options, ServerUrl server);
  ~Core() override;

  // Starts the event-loop thread and waits for the first attempt's outcome.
  base::Status Start();
  void Close();

  base::Status Publish(std::string_view subject, std::string data, std::string_view reply);
  base::Result<std::shared_ptr<SubState>> Subscribe(std::string_view subject, std::string_view queue,
                                                    std::uint64_t max_msgs, DirectHandler direct);
  void Unsubscribe(const std::shared_ptr<SubState>& sub);
  std::future<base::Status> StartFlush();
  std::string Inbox(std::string_view id) const;
  // A WriteBatch of the calling thread begins and ends; Begin returns
  // false (and End must not be called) when the thread has a batch open on
  // another connection. The outermost batch's `parts` hold what it queues
  // until it ends.
  bool BeginBatch(BatchSend send, std::vector<std::string>& parts);
  void EndBatch();
  base::Status Drain(base::Duration timeout);
  bool IsConnected() const;
  // See Connection::AwaitReading.
  void AwaitReading(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready);

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  asio::awaitable<void> Run();
  asio::awaitable<base::Status> Session();
  asio::awaitable<base::Status> Dial();
  void NoteFailedAttempt(const base::Error& why);
  asio::awaitable<base::Status> Handshake();
  asio::awaitable<base::Status> StartTls();
  asio::awaitable<base::Status> UpgradeToWebSocket();
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome();
  asio::awaitable<base::Status> ReadOnce();
  asio::awaitable<base::Status> ReadLoop();
  // The read loop of a session whose socket waiting callers may read too.
  asio::awaitable<base::Status> ReadShared();
  asio::awaitable<base::Status> WriteLoop();
  asio::awaitable<base::Status> PingLoop();
  asio::awaitable<base::Status> WriteRaw(std::string_view bytes);
  asio::awaitable<base::Status> WriteShared(std::string_view bytes);
  // Whether the session's socket is still open (not aborted).
  bool SessionOpen() const;

  // Hands received bytes to the WebSocket decoder or straight to the parser;
  // caller holds read_mu_. Once the session runs, a fatal server error is a
  // failure too.
  base::Status Feed(std::string_view bytes);
  // Reads and handles what the shared socket holds, without waiting; caller
  // holds read_mu_.
  base::Status ReadAvailableLocked();
  // Makes the calling thread the reader of the shared socket, unless another
  // caller is, or the session's socket is not shared; false then.
  bool StartCallerRead(NativeSocket& socket);
  // Reads `socket` for a waiting caller while it is still the session's;
  // false when it is not, or reading it failed, and the caller stops reading.
  bool ReadAsCaller(NativeSocket socket);
  void StopCallerRead();
  void StopCallerReadLocked();
  // Protocol bytes as they go on the wire: over WebSocket the first `framed`
  // bytes as they stand, then pending control replies (taken from
  // ws_control_), then the rest in a frame; unchanged otherwise.
  std::string Frame(std::string bytes, std::size_t framed = 0);
  // Safe on any thread.
  std::array<std::uint8_t, 4> NextMask();

  // Ends the current session's I/O: every pending operation completes.
  void Abort();
  void SessionEnded(const base::Status& why);
  // Appends protocol bytes and wakes the writer, or adds them to the calling
  // thread's open batch; caller holds mu_.
  void QueueLocked(std::string_view bytes);
  // Where protocol bytes go: the calling thread's open batch, or out_.
  std::string& OutLocked();
  void WakeWriterLocked();
  // Sends `parts` (in one frame over WebSocket) on the socket from the
  // caller's thread when the writer is idle with nothing queued and the
  // stream is plain TCP, queueing what the socket did not take; false when
  // nothing was sent and the parts are the caller's to queue. Caller holds mu_.
  bool SendDirectLocked(const std::vector<std::string>& parts);
  // Queues a PING whose PONG answers `waiter` (null for a keep-alive PING).
  void QueuePingLocked(std::shared_ptr<std::promise<base::Status>> waiter);
  std::string ConnectLine();
  // SUB, and for a limited subscription the UNSUB with the messages it still
  // takes, as they go on the wire.
  static void AppendSubscribe(std::string& out, const SubState& sub);
  // Removes subscription `sid` from subs_; false when it was not there.
  // Caller holds mu_.
  bool ForgetLocked(std::uint64_t sid);
  // Ends the subscriptions to `subject` in `queue` that the server refused.
  void RefuseSubscriptions(const std::string& subject, const std::string& queue, const base::Error& why);

  // Parser::Events and WsDecoder::Events, on the event-loop thread.
  void OnInfo(std::string_view json) override;
  void OnMsg(std::uint64_t sid, Msg msg) override;
  void OnPing() override;
  void OnPong() override;
  void OnOk() override {}
  void OnErr(std::string_view reason) override;
  base::Status OnData(std::string_view bytes) override;
  void OnPing(std::string_view payload) override;
  void OnClose() override;

  const Options opts_;
  const ServerUrl server_;

  asio::io_context io_;
  asio::ssl::context tls_ctx_;
  std::jthread thread_;

  // Shared with the callers' threads, guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable first_cv_;
  std::optional<base::Status> first_result_;
  std::string last_failure_;  // of the latest failed attempt; I/O thread only
  bool connected_ = false;
  bool closed_ = false;
  bool writer_idle_ = false;
  // Bytes at the front of out_ that finish what a direct send began (framed
  // already over WebSocket): they mean nothing on another session.
  std::size_t out_partial_ = 0;
  // The running session's socket when callers may write to it themselves
  // (plain TCP, nats:// or ws://); none otherwise. Cleared before the socket
  // closes.
  std::optional<NativeSocket> direct_socket_;
  std::string out_;  // protocol bytes waiting for the writer
  std::map<std::uint64_t, std::shared_ptr<SubState>> subs_;
  std::uint64_t next_sid_ = 1;
  std::size_t max_payload_ = 0;  // announced by the server; 0 until known
  // One entry per PING in flight, in order; null for the keep-alive PINGs.
  std::deque<std::shared_ptr<std::promise<base::Status>>> pong_waiters_;
  std::size_t pings_queued_ = 0;  // PINGs in out_, not yet taken by the writer
  std::string ws_control_;  // framed control replies (pongs) for the writer

  // What reading the socket changes: the parser and decoder, the read
  // buffer and what handling the input finds. Held by whichever thread
  // reads (the event loop, or a waiting caller), and taken before mu_.
  std::mutex read_mu_;
  // The running session's socket when waiting callers may read it too (plain
  // TCP where the system allows it); cleared before the socket closes.
  std::optional<NativeSocket> read_socket_;
  // The running session's socket once it is shared (then stream_ no longer
  // holds it); changed by the event loop only.
  std::unique_ptr<SharedSocket> shared_;
  std::uint64_t read_session_ = 0;  // the session read_socket_ belongs to
  bool caller_reading_ = false;
  // Why a caller's read ended the session; the event loop ends it.
  std::optional<base::Error> read_failure_;
  Parser parser_;
  WsDecoder ws_decoder_;
  std::string read_buf_;
  std::optional<std::string> server_error_;
  std::optional<base::Error> stream_error_;  // what the decoders found wrong

  // Event-loop thread only.
  std::unique_ptr<Stream> stream_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer wake_;
  asio::steady_timer ping_timer_;
  asio::steady_timer retry_timer_;
  asio::steady_timer handshake_timer_;
  bool tls_active_ = false;
  bool trust_loaded_ = false;  // tls_ctx_ holds the system's trust store
  // Past the handshake. Also read by a caller reading the shared socket,
  // which it can only while the session runs.
  bool running_ = false;
  std::uint64_t session_number_ = 0;
  bool handshake_timed_out_ = false;
  std::string leftover_;  // bytes read past the WebSocket upgrade answer
  std::optional<std::string> info_;
  bool got_pong_ = false;
  std::atomic<int> pings_out_ = 0;  // reset by whichever thread reads the PONG
  std::atomic<std::uint32_t> mask_state_;
};

}  // namespace nats
