// A NATS client connection over nats:// (plain TCP, upgraded to TLS when the
// server requires it), tls://, ws:// and wss://.
//
// Threading: each Connection runs one event-loop thread that only does I/O
// (reading, writing, answering the server's PINGs, pinging an idle server).
// Message handlers run on their subscription's own thread, and synchronous
// subscriptions are read by their caller, so a slow consumer never stalls the
// connection or other subscriptions; only direct subscriptions, whose
// handlers merely hand a message on, run on the event loop. Two exceptions
// to "only the event loop does I/O", both on a plain TCP socket (nats:// or
// ws://): a thread ending a WriteBatch may send it itself when the writer
// has nothing in flight, and one thread at a time waiting in AwaitReading
// may read the socket itself (and run direct handlers). All methods are
// safe for concurrent use.
//
// Reconnection: when the connection is lost (network error, server restart,
// a "-ERR" after which the server closes it, malformed input, two PINGs
// without answer) the client reconnects forever, `reconnect_wait` apart,
// asking the token handler again each time; subscriptions are re-established,
// and messages published meanwhile are held (up to `reconnect_buffer` bytes)
// and sent once the connection is back.
//
// Refusals: the server keeps the connection when it refuses a subscription
// or a publish (a permissions violation), and so does the client. The
// refusal is logged once; a refused subscription ends with the server's
// text (see Subscription), and a refused publish is reported to
// `publish_refused`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy_env.h"
#include "nats/parser.h"

namespace nats {

struct Options {
  // nats://host[:4222], tls://host[:4222], ws://host[:80][/path], wss://host[:443][/path].
  std::string url{};
  // Upgrade path for ws:// and wss://; empty: the URL's own path, or "/".
  std::string ws_path{};
  // Authentication: the handler, when set, is asked at every connection and
  // reconnection and wins over the fixed token.
  std::string token{};
  std::function<std::string()> token_handler{};
  std::string name{};
  // Where the forward proxy is read from (https_proxy, no_proxy, ...) at
  // every connection.
  base::EnvLookup env = base::SystemEnv;
  // Inbox() names subjects "<inbox_prefix>.<id>".
  std::string inbox_prefix = "_INBOX";
  base::Duration connect_timeout = std::chrono::seconds(5);
  base::Duration reconnect_wait = std::chrono::seconds(2);
  // When the first attempt fails, return a connection that keeps trying in
  // the background instead of failing.
  bool retry_on_failed_connect = false;
  base::Duration ping_interval = std::chrono::minutes(2);
  int max_pings_out = 2;
  std::size_t reconnect_buffer = 8 * 1024 * 1024;
  // Messages a subscription holds before it drops new ones.
  std::size_t max_pending_msgs = 65536;
  // Called on the connection's I/O thread when the server refuses a publish
  // to `subject`, with the server's text; it must not block.
  std::function<void(std::string_view subject, const base::Error& refusal)> publish_refused{};
  // Called on the connection's I/O thread when a session with the server
  // begins (true, subscriptions sent again) and when it ends (false); it
  // must not block.
  std::function<void(bool connected)> connection_changed{};
};

inline constexpr base::Sentinel kConnectionClosed{"nats: connection closed"};
// A payload larger than the server accepts; the message names both sizes.
inline constexpr base::Sentinel kMaxPayloadExceeded{"nats: maximum payload exceeded"};

class Core;
struct SubState;
class Wake;

// A subscription; destroying it unsubscribes. For a handler or direct
// subscription the destructor waits until a handler call in progress has
// returned.
//
// A subscription the server refuses ends with the server's text as its
// error ("nats: Permissions Violation for Subscription to ..."); it is not
// subscribed again after a reconnection.
class Subscription {
 public:
  Subscription(std::weak_ptr<Core> core, std::shared_ptr<SubState> state);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next message of a synchronous subscription, waiting until `ctx` ends;
  // kConnectionClosed once the subscription or its connection is closed, the
  // refusal once the server has refused it.
  base::Result<Msg> NextMsg(const base::Context& ctx);
  // Waits until the server refuses the subscription (its error) or `ctx`
  // ends (ok).
  base::Status AwaitRefusal(const base::Context& ctx);
  void Unsubscribe();

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<SubState> state_;
};

using MsgHandler = std::function<void(Msg)>;
// The handler of a direct subscription: each message, then once its end
// (kConnectionClosed, or the server's refusal).
using DirectHandler = std::function<void(base::Result<Msg>)>;

// Who sends a WriteBatch as it ends.
enum class BatchSend {
  // The calling thread itself, when the writer has nothing in flight and the
  // stream is plain TCP, nats:// or ws:// (no hand-over to the event loop);
  // else the event loop.
  kCallerWhenIdle,
  // The event loop. While other requests wait for their replies it is about
  // to wake for those anyway, and one write of its carries the batches of
  // several threads, where a send from each would cost the server a read each.
  kEventLoop,
};

// While a WriteBatch lives, what its thread sends on the connection is held
// (other threads' sending goes on); then it leaves in one write, sent as
// `BatchSend` says. A flush is never held: it covers what was sent before
// the batch. Batches of one thread on one connection nest (the outermost
// says who sends); a batch opened while the thread has one open on another
// connection holds nothing.
class WriteBatch {
 public:
  WriteBatch(std::shared_ptr<Core> core, BatchSend send);
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  ~WriteBatch();

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::string> parts_;  // what the batch holds, when it is the outermost
};

class Connection {
 public:
  // Connects and waits for the first attempt's outcome (bounded by
  // connect_timeout). Its failure is returned unless retry_on_failed_connect.
  static base::Result<std::unique_ptr<Connection>> Connect(Options options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes

  // `data` is taken by value: moved in, a large payload is not copied when
  // it is sent from a WriteBatch. A payload larger than the server accepts
  // fails at once with kMaxPayloadExceeded.
  base::Status Publish(std::string_view subject, std::string data,
                       std::string_view reply = {});
  // With `max_msgs` above 0 the server ends the subscription by itself once it
  // has delivered that many messages (no UNSUB needed after the last), and
  // NextMsg then gives kConnectionClosed.
  base::Result<std::unique_ptr<Subscription>> SubscribeSync(std::string_view subject,
                                                            std::uint64_t max_msgs = 0);
  // Handler subscription; `queue` may be empty (no queue group). The handler
  // runs on the subscription's own thread, one message at a time.
  base::Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                        std::string_view queue, MsgHandler handler);
  // Direct subscription: the handler runs on the thread reading the
  // connection as each message arrives (the I/O thread, or a thread in
  // AwaitReading), without a thread of its own, so it must only hand the
  // message on (to a waiting thread) and never block, close the connection
  // or end its own subscription. `queue` may be empty (no queue group).
  base::Result<std::unique_ptr<Subscription>> SubscribeDirect(std::string_view subject,
                                                              std::string_view queue,
                                                              DirectHandler handler);
  // Waits until `ready()` holds or `ctx` ends. The thread sleeps on `wake`
  // (its own, such as ThisThreadWake), which whoever makes `ready()` hold
  // must notify. Meanwhile the thread may read the connection and handle
  // what arrives itself, so that what it waits for needs no hand-over from
  // the I/O thread; direct handlers may then run on it.
  void AwaitReading(const base::Context& ctx, Wake& wake, const std::function<bool()>& ready);
  // Waits until the server has processed everything sent so far, at most `timeout`.
  base::Status Flush(base::Duration timeout);
  WriteBatch BatchWrites(BatchSend send = BatchSend::kCallerWhenIdle);
  // The subject "<inbox_prefix>.<id>".
  std::string Inbox(std::string_view id) const;
  // Unsubscribes everything, lets the messages already received be handled
  // (at most `timeout`), then closes.
  base::Status Drain(base::Duration timeout);
  // Closes at once; pending waits end with kConnectionClosed.
  void Close();
  bool IsConnected() const;

 private:
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace nats
