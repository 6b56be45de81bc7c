// The responder: answers the middleware's calls to this connector.
//
// Calls arrive on the connector's own connection (authenticated with the
// access token) on subjects below "events.connector.<cid>.", as
// {"method", "params"} objects with a NATS reply subject. Each is answered
// {"ok": true, "result": ...} or {"ok": false, "error": "<reason>"}, also
// when it cannot be served: a call for which no thread is free and the
// queue is full, or whose result is larger than the server accepts, gets a
// failure at once. Several processes serving the same connector id share the
// calls (queue group <cid>): each call reaches one.
//
// Serve and Close may be called from different threads; the handler must be
// safe for concurrent calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "natslink/call_pool.h"
#include "natslink/connection_state.h"

namespace nats {
class Connection;
struct Msg;
}  // namespace nats

namespace natslink {

using TokenFunc = std::function<std::string()>;
// Answers one call: the run's context, the method and the raw params.
using Handler = std::function<base::Result<nlohmann::json>(
    const base::Context&, const std::string& method, const nlohmann::json& params)>;

// What a call started by a Starter is answered with, once, from any thread.
using Reply = std::function<void(base::Result<nlohmann::json>)>;
// Runs work for a started call on a pool thread; when the pool cannot take
// it, the call is answered as busy instead.
using Defer = std::function<void(std::function<void()>)>;
// Starts a call on the thread that reads the connection, which it must not
// hold up: true when it took the call (answering through the Reply, at once
// or later), false to leave it to the handler on a pool thread.
using Starter = std::function<bool(const base::Context&, const std::string& method,
                                   const nlohmann::json& params, const Reply&, const Defer&)>;

// How many calls are answered at once, and how many more wait for a thread.
// A call may take up to 30 s (a plugin's tool call). The rate gate admits 120
// calls a minute per plugin connection, 2 a second: at 30 s each that is up
// to 60 calls of one connection in progress, so 64 threads serve a busy
// connection without queueing, and several connections share them. As every
// call ends within 30 s, a queue no longer than the pool means a queued call
// starts within 30 s, before its caller's own wait is over; a call beyond
// that is refused at once rather than left to time out. Threads start only
// as calls need them, so an idle connector holds none.
inline constexpr std::size_t kCallThreads = 64;
inline constexpr std::size_t kQueuedCalls = 64;

// Whether calls can reach the responder: subscribed, on a connection that
// is up. Fed by the connection's I/O thread and by Serve; `tell` hears each
// change. Safe for concurrent use.
class ServingState {
 public:
  explicit ServingState(StateFunc tell) : tell_(std::move(tell)) {}
  void Connected(bool up);
  void Subscribed(bool on);

 private:
  void TellLocked();

  const StateFunc tell_;
  std::mutex mu_;
  bool connected_ = false;
  bool subscribed_ = false;
  bool serving_ = false;
};

struct Call;

class Responder {
 public:
  // `state`, when given, is the one `conn` reports its connection to.
  Responder(std::unique_ptr<nats::Connection> conn, std::string cid,
            std::shared_ptr<ServingState> state = nullptr);
  // Closes the connection and waits for the calls in progress.
  ~Responder();

  // Installs `handler`, subscribes, and answers calls until `ctx` ends; then
  // unsubscribes, waits for the calls in progress and returns. The calls get
  // `ctx`, so its end cancels them. A failed subscription is returned
  // ("subscribe %s: %w"): at once, or when the server refuses it.
  // A `starter`, when given, is offered each call that comes while others
  // are in progress: calls it can leave waiting for a plugin without holding
  // a thread need none of the pool's. A lone call goes to the pool, whose
  // waiting thread reads it and serves it without a hand-over.
  base::Status Serve(const base::Context& ctx, Handler handler, Starter starter = nullptr);
  // Closes the connection (no drain).
  void Close();

 private:
  // Takes a call for the pool, or answers it at once when the pool is full.
  void Accept(const base::Context& ctx, nats::Msg msg);
  // Offers the call to the starter; false when it did not take it.
  bool Start(const base::Context& ctx, const std::string& reply_to, const Call& call);
  void Answer(const base::Context& ctx, const std::string& reply_to,
              const base::Result<Call>& call);
  // How an idle pool thread waits for its next call.
  void AwaitCall(nats::Wake& wake, const std::function<bool()>& ready);
  // Sends `reply`; a result larger than the server accepts is answered with
  // a failure naming both sizes.
  void Send(const std::string& to, std::string reply);

  std::shared_ptr<ServingState> state_;  // outlives conn_, which reports to it
  std::unique_ptr<nats::Connection> conn_;
  const std::string cid_;
  std::shared_mutex mu_;
  Handler handler_;
  Starter starter_;
  // Last, so that its threads end before what they use. While no call
  // runs, the idle thread that takes the next call reads the connection
  // itself, so that the call reaches it without a hand-over.
  CallPool pool_{kCallThreads, kQueuedCalls,
                 [this](nats::Wake& wake, const std::function<bool()>& ready) { AwaitCall(wake, ready); }};
};

// Connects as connector `cid`; `token` is asked for the access token at every
// connection and reconnection. A server not reachable yet is retried in the
// background. `on_state`, when given, hears whether calls can arrive:
// subscribed (while Serve runs) on a connection that is up.
base::Result<std::unique_ptr<Responder>> Connect(const std::string& url, const std::string& cid,
                                                 TokenFunc token, StateFunc on_state = {});

// The reply to one call, as sent: the handler's outcome in the reply shape,
// or the failure for a result that cannot be encoded.
std::string EncodeAnswer(const base::Result<nlohmann::json>& outcome);
// One call as the middleware sends it; params stay raw.
struct Call {
  std::string method;
  nlohmann::json params;
};
// Reads a call; the error is the reason to answer ("request is not
// readable: ...").
base::Result<Call> DecodeCall(std::string_view data);

}  // namespace natslink
