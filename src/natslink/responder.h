// The responder: answers the middleware's calls to this connector.
//
// Calls arrive on the connector's own connection (authenticated with the
// access token) on subjects below "events.connector.<cid>.", as
// {"method", "params"} objects with a NATS reply subject. Each is handled in
// a task of its own and answered {"ok": true, "result": ...} or
// {"ok": false, "error": "<reason>"}. Several processes serving the same
// connector id share the calls (queue group <cid>): each call reaches one.
//
// Serve and Close may be called from different threads; the handler must be
// safe for concurrent calls.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nats {
class Connection;
struct Msg;
}  // namespace nats

namespace natslink {

using TokenFunc = std::function<std::string()>;
// Answers one call: the run's context, the method and the raw params.
using Handler = std::function<base::Result<nlohmann::json>(
    const base::Context&, const std::string& method, const nlohmann::json& params)>;

class Responder {
 public:
  Responder(std::unique_ptr<nats::Connection> conn, std::string cid);
  ~Responder();

  // Installs `handler`, subscribes, and answers calls until `ctx` ends; then
  // unsubscribes, waits for the calls in progress and returns. A failed
  // subscription is returned at once ("subscribe %s: %w").
  base::Status Serve(const base::Context& ctx, Handler handler);
  // Closes the connection (no drain).
  void Close();

 private:
  void Answer(const base::Context& ctx, const nats::Msg& msg);

  std::unique_ptr<nats::Connection> conn_;
  const std::string cid_;
  std::shared_mutex mu_;
  Handler handler_;
  // Calls in progress.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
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
