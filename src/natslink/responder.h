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
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "natslink/call_pool.h"

namespace nats {
class Connection;
struct Msg;
}  // namespace nats

namespace natslink {

using TokenFunc = std::function<std::string()>;
// Answers one call: the run's context, the method and the raw params.
using Handler = std::function<base::Result<nlohmann::json>(
    const base::Context&, const std::string& method, const nlohmann::json& params)>;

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

class Responder {
 public:
  Responder(std::unique_ptr<nats::Connection> conn, std::string cid);
  // Closes the connection and waits for the calls in progress.
  ~Responder();

  // Installs `handler`, subscribes, and answers calls until `ctx` ends; then
  // unsubscribes, waits for the calls in progress and returns. The calls get
  // `ctx`, so its end cancels them. A failed subscription is returned
  // ("subscribe %s: %w"): at once, or when the server refuses it.
  base::Status Serve(const base::Context& ctx, Handler handler);
  // Closes the connection (no drain).
  void Close();

 private:
  // Takes a call for the pool, or answers it at once when the pool is full.
  void Accept(const base::Context& ctx, nats::Msg msg);
  void Answer(const base::Context& ctx, const nats::Msg& msg);
  // Sends `reply`; a result larger than the server accepts is answered with
  // a failure naming both sizes.
  void Send(const std::string& to, std::string reply);

  std::unique_ptr<nats::Connection> conn_;
  const std::string cid_;
  std::shared_mutex mu_;
  Handler handler_;
  // Last, so that its threads end before what they use.
  CallPool pool_{kCallThreads, kQueuedCalls};
};

// Connects as connector `cid`; `token` is asked for the access token at every
// connection and reconnection. A server not reachable yet is retried in the
// background.
base::Result<std::unique_ptr<Responder>> Connect(const std::string& url, const std::string& cid,
                                                 TokenFunc token);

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
