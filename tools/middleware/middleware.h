// A development stand-in for the hosted middleware, on the NATS project's own
// C client (libnats), so the connector's client is exercised against one it
// did not write.
//
// It answers the connector's operations on "data.cmd.<op>" in the service's
// shapes, strictly: a request with a wrong or missing "op", "reply", token or
// required key is refused with an "error" reply (and recorded, like every
// payload). Pairing codes are one-time; tokens are JWT-shaped (header,
// payload with cid, exp and jti, signature part). It can also call a
// connector ("mcp/list", "mcp/call") on "events.connector.<cid>.<method>".
// Given an AuthCallout, it also answers the server's auth callout, so every
// other client gets the service's permissions (callout.h).
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nats/nats.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "callout.h"

namespace devmiddleware {

struct Received {
  std::string op;          // from the subject
  nlohmann::json payload;  // as decoded; a string when the data was not JSON
};

class Middleware {
 public:
  // Connects to `nats_url` (nats:// or ws://) and starts answering. An empty
  // `code` means a fresh random pairing code. With `callout`, it connects as
  // the middleware's own user of a server configured by
  // `callout->ServerConfig()` and authorises every other client; without,
  // the server must let anyone do anything (benchmarks).
  static base::Result<std::unique_ptr<Middleware>> Start(const std::string& nats_url, std::string code = "",
                                                         std::optional<AuthCallout> callout = std::nullopt);
  ~Middleware();
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // The current one-time pairing code.
  std::string code() const;
  // Issues a new one-time code and returns it.
  std::string NewCode();
  // Every request received so far, in order.
  std::vector<Received> received() const;
  std::vector<nlohmann::json> PayloadsFor(std::string_view op) const;
  // From now on, `op` is answered with `raw_reply` as is (for failure tests).
  void Override(const std::string& op, std::string raw_reply);
  // Queues a job for the next connector_jobs poll.
  void AddJob(nlohmann::json job);
  // Makes `data` downloadable for `job_id` in chunks of `chunk` bytes.
  void SetDownload(const std::string& job_id, std::string data, std::size_t chunk = 64 * 1024);
  // The bytes uploaded for `job_id` so far.
  std::string Uploaded(const std::string& job_id) const;
  // connector_event requests for these event ids are refused from now on.
  void RefuseEvents(std::set<std::string> event_ids);
  // Access tokens issued from now on expire `ttl` after issue (default 1 h).
  void SetAccessLifetime(std::chrono::seconds ttl);
  // Calls connector `cid` and returns its reply object.
  base::Result<nlohmann::json> Call(const std::string& cid, const std::string& method,
                                    const nlohmann::json& params, int timeout_ms = 30000);

 private:
  struct Connector {
    std::string pubkey;  // raw Ed25519
    std::string access;
    std::int64_t access_expiry = 0;  // seconds since the epoch
    std::string refresh;
    std::string refresh_jti;
  };
  struct Nats;

  Middleware() = default;
  // The connector whose current, unexpired access token `token` is.
  std::string ConnectorOf(std::string_view token) const;
  static void OnAuthorisationRequest(natsConnection* conn, natsSubscription* sub, natsMsg* msg, void* self);
  static void OnMessage(void* self, natsConnection* conn, const char* subject, const char* data,
                        int len);
  // The reply text to one request (empty: no inbox to answer on).
  std::string Answer(const std::string& op, const nlohmann::json& request);
  std::string Claim(const nlohmann::json& request);
  std::string Refresh(const nlohmann::json& request);
  std::string AnswerAuthorised(const std::string& op, const nlohmann::json& request);
  void IssueTokens(const std::string& cid, Connector& connector);

  std::optional<AuthCallout> callout_;
  std::unique_ptr<Nats> nats_;
  mutable std::mutex mu_;
  std::string code_;
  std::vector<Received> received_;
  std::map<std::string, std::string> overrides_;
  std::map<std::string, Connector> connectors_;  // by connector id
  std::vector<nlohmann::json> jobs_;
  std::map<std::string, std::vector<std::string>> downloads_;
  std::map<std::string, std::string> uploads_;
  std::set<std::string> refused_events_;
  int next_id_ = 0;
  std::chrono::seconds access_ttl_{3600};
};

// Refusal texts the double answers with.
inline constexpr std::string_view kBadCode = "invalid or used pairing code";
inline constexpr std::string_view kUnauthorized = "unauthorized";

}  // namespace devmiddleware
