/*
 * Plays the hosted service for the local demo over one NATS connection. It answers connector
 * requests on data.cmd.*, optionally answers the server's auth callout, and calls connectors on
 * their events subjects. Each request is logged, then Answer routes it to an override, Claim,
 * Refresh or AnswerAuthorised, and the reply goes to the inbox named in its body. Claim spends the
 * pairing code and creates a connector with tokens; Refresh rotates them; ConnectorOf lets the
 * callout admit holders of a live access token. One mutex guards this state, which NATS callbacks
 * and outside callers share.
 */
#include "middleware.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "nkey.h"

namespace devmiddleware {
namespace {

using nlohmann::json;

// Twice `bytes` hex characters, e.g. 6 bytes give a 12-character code; empty when the random
// source fails.
std::string RandomHex(std::size_t bytes) {
  auto raw = base::RandomBytes(bytes);
  return raw ? base::HexEncode(*raw) : std::string();
}

std::string Refuse(std::string_view why) {
  return base::DumpJSON({{"error", why}});
}

std::string Ok(json extra = json::object()) {
  extra["ok"] = true;
  return base::DumpJSON(extra);
}

// A token in the form of a JSON Web Token; the connector reads the payload
// without checking the signature part.
std::string MakeToken(const std::string& cid, std::int64_t expiry, const std::string& jti) {
  const std::string header = base::Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  const std::string payload =
      base::Base64URLEncode(base::DumpJSON({{"cid", cid}, {"exp", expiry}, {"jti", jti}}));
  return header + "." + payload + "." + base::Base64URLEncode(RandomHex(16));
}

bool IsText(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string();
}

// An Ed25519 public key in DER (SubjectPublicKeyInfo) is this header and the 32 key bytes.
constexpr std::string_view kEd25519SpkiHeader("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error NatsError(std::string_view what, natsStatus s) {
  return base::Error(fmt::format("{}: {}", what, natsStatus_GetText(s)));
}

}  // namespace

// Subscriptions are destroyed before the connection they belong to is closed and destroyed.
struct Middleware::Nats {
  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  natsSubscription* callout_sub = nullptr;
  ~Nats() {
    if (sub != nullptr) natsSubscription_Destroy(sub);
    if (callout_sub != nullptr) natsSubscription_Destroy(callout_sub);
    if (conn != nullptr) {
      natsConnection_Close(conn);
      natsConnection_Destroy(conn);
    }
  }
};

base::Result<std::unique_ptr<Middleware>> Middleware::Start(const std::string& nats_url, std::string code,
                                                           std::optional<AuthCallout> callout) {
  std::unique_ptr<Middleware> mw(new Middleware());
  // An empty code is replaced by a random 12-hex-character one.
  mw->code_ = code.empty() ? RandomHex(6) : std::move(code);
  mw->callout_ = std::move(callout);
  mw->nats_ = std::make_unique<Nats>();
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, nats_url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, "dev-middleware");
  // -1 keeps reconnecting without limit, trying every 100 ms.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  // Only with a callout does the middleware log in as its own user, with the password ServerConfig
  // wrote into the server's configuration.
  if (s == NATS_OK && mw->callout_) {
    s = natsOptions_SetUserInfo(opts, std::string(kMiddlewareUser).c_str(), mw->callout_->password().c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&mw->nats_->conn, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return base::Fail(NatsError("connect", s));
  // Captureless, so it converts to the C callback type; `self` carries the Middleware.
  auto on_msg = [](natsConnection* conn, natsSubscription*, natsMsg* msg, void* self) {
    OnMessage(self, conn, natsMsg_GetSubject(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
  };
  s = natsConnection_Subscribe(&mw->nats_->sub, mw->nats_->conn, "data.cmd.*", on_msg, mw.get());
  if (s == NATS_OK && mw->callout_) {
    s = natsConnection_Subscribe(&mw->nats_->callout_sub, mw->nats_->conn, std::string(kCalloutSubject).c_str(),
                                 OnAuthorisationRequest, mw.get());
  }
  // The flush makes the server confirm the subscriptions before Start returns; on failure mw is
  // destroyed, which drains and closes the connection.
  if (s == NATS_OK) s = natsConnection_FlushTimeout(mw->nats_->conn, 5000);
  if (s != NATS_OK) return base::Fail(NatsError("subscribe", s));
  return mw;
}

Middleware::~Middleware() {
  // A drained subscription has run its last callback, which may be touching
  // this object, before the wait returns.
  if (nats_) {
    for (natsSubscription* sub : {nats_->sub, nats_->callout_sub}) {
      // Drain stops new deliveries; the wait allows up to 5 s for pending callbacks.
      if (sub != nullptr && natsSubscription_Drain(sub) == NATS_OK) natsSubscription_WaitForDrainCompletion(sub, 5000);
    }
  }
  nats_.reset();
}

void Middleware::OnAuthorisationRequest(natsConnection* conn, natsSubscription*, natsMsg* msg, void* self) {
  auto* mw = static_cast<Middleware*>(self);
  const std::string_view request(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  // This handler is subscribed only when callout_ is set; ConnectorOf takes mu_ itself.
  auto answer = mw->callout_->Answer(request, [mw](std::string_view token) { return mw->ConnectorOf(token); });
  if (answer && natsMsg_GetReply(msg) != nullptr) {
    natsConnection_Publish(conn, natsMsg_GetReply(msg), answer->data(), static_cast<int>(answer->size()));
  } else if (!answer) {
    base::Log("dev middleware: {}", answer.error().message());
  }
  natsMsg_Destroy(msg);
}

std::string Middleware::ConnectorOf(std::string_view token) const {
  std::lock_guard lock(mu_);
  for (const auto& [cid, connector] : connectors_) {
    // A token counts only while its expiry, in epoch seconds, is still ahead, so a rotated or
    // expired token maps to no connector.
    if (connector.access == token && connector.access_expiry > Now()) return cid;
  }
  return {};
}

void Middleware::OnMessage(void* self, natsConnection* conn, const char* subject, const char* data,
                           int len) {
  auto* mw = static_cast<Middleware*>(self);
  // The op is the subject after "data.cmd.", e.g. "data.cmd.connector_claim" gives
  // "connector_claim".
  const std::string op = std::string(subject).substr(std::string_view("data.cmd.").size());
  const std::string_view text(data, static_cast<std::size_t>(len));
  auto parsed = base::ParseJSON(text);
  // A body that is not JSON is kept as a JSON string, so it still shows up in the received log.
  json request = parsed ? std::move(*parsed) : json(std::string(text));
  {
    std::lock_guard lock(mw->mu_);
    mw->received_.push_back({op, request});
  }
  // Replies go to the inbox named in the body's "reply", not to the NATS reply subject.
  if (!request.is_object() || !IsText(request, "reply")) return;  // no inbox to answer on
  const std::string inbox = request["reply"].get<std::string>();
  const std::string reply = mw->Answer(op, request);
  natsConnection_Publish(conn, inbox.c_str(), reply.data(), static_cast<int>(reply.size()));
}

std::string Middleware::Answer(const std::string& op, const json& request) {
  {
    std::lock_guard lock(mu_);
    // An override for this op wins over every check, including the op match below.
    if (auto it = overrides_.find(op); it != overrides_.end()) return it->second;
  }
  // The body's op must repeat the subject's: op "connector_refresh" sent on
  // data.cmd.connector_claim is refused.
  if (request.value("op", json()) != op) return Refuse("op does not match the subject");
  if (op == "connector_claim") return Claim(request);
  if (op == "connector_refresh") return Refresh(request);
  return AnswerAuthorised(op, request);
}

void Middleware::RefuseEvents(std::set<std::string> event_ids) {
  std::lock_guard lock(mu_);
  refused_events_ = std::move(event_ids);
}

void Middleware::SetAccessLifetime(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  access_ttl_ = ttl;
}

void Middleware::IssueTokens(const std::string& cid, Connector& connector) {
  connector.refresh_jti = RandomHex(8);
  // Callers hold mu_, which guards access_ttl_. Access lasts access_ttl_ seconds and refresh lasts
  // 30 days (2592000 s); the fresh refresh_jti is what the next refresh signature must cover.
  connector.access_expiry = Now() + access_ttl_.count();
  connector.access = MakeToken(cid, connector.access_expiry, RandomHex(8));
  connector.refresh = MakeToken(cid, Now() + 30 * 24 * 3600, connector.refresh_jti);
}

std::string Middleware::Claim(const json& request) {
  if (!IsText(request, "pubkey") || !IsText(request, "label") || !IsText(request, "code")) {
    return Refuse("claim needs pubkey, label and code");
  }
  auto der = base::Base64URLDecode(request["pubkey"].get<std::string>());
  // 44 bytes is the 12-byte header plus 32 key bytes; a bad key is refused before the code is
  // looked at, so it does not spend the code.
  if (!der || der->size() != 44 || !der->starts_with(kEd25519SpkiHeader)) {
    return Refuse("pubkey is not an Ed25519 public key");
  }
  std::lock_guard lock(mu_);
  // Checked and cleared under the lock, so only one claim can spend a code; once it is spent,
  // claims are refused until NewCode.
  if (code_.empty() || request["code"] != code_) return Refuse(kBadCode);
  code_.clear();  // spent
  // The counter keeps ids unique, e.g. the first claim gives "cn-1-" followed by 8 hex characters.
  const std::string cid = fmt::format("cn-{}-{}", ++next_id_, RandomHex(4));
  Connector& connector = connectors_[cid];
  connector.pubkey = der->substr(kEd25519SpkiHeader.size());
  IssueTokens(cid, connector);
  return base::DumpJSON({{"connector_id", cid},
                         {"org", "dev-org"},
                         {"access", connector.access},
                         {"refresh", connector.refresh}});
}

std::string Middleware::Refresh(const json& request) {
  if (!IsText(request, "refresh") || !IsText(request, "sig") || !IsText(request, "version")) {
    return Refuse("refresh needs refresh, sig and version");
  }
  std::lock_guard lock(mu_);
  for (auto& [cid, connector] : connectors_) {
    // A connector is found by its current refresh token; after a rotation the old token matches
    // nothing and ends as "revoked".
    if (connector.refresh != request["refresh"]) continue;
    auto sig = base::Base64URLDecode(request["sig"].get<std::string>());
    // The connector signs this text with the key it gave at claim, checked against the stored 32
    // raw key bytes.
    const std::string message = "connector-refresh:" + cid + ":" + connector.refresh_jti;
    if (!sig || !nkey::Verify(connector.pubkey, message, *sig)) return Refuse("bad signature");
    IssueTokens(cid, connector);
    return base::DumpJSON({{"access", connector.access}, {"refresh", connector.refresh}});
  }
  return Refuse("revoked");
}

std::string Middleware::AnswerAuthorised(const std::string& op, const json& request) {
  std::lock_guard lock(mu_);
  bool known = false;
  if (IsText(request, "token")) {
    // The token must equal the current access token of some connector; which connector does not
    // matter here.
    for (const auto& [cid, connector] : connectors_) known = known || connector.access == request["token"];
  }
  if (!known) return Refuse(kUnauthorized);
  if (op == "connector_report") {
    if (!IsText(request, "version") || !request.contains("repos")) return Refuse("report needs version and repos");
    return Ok();
  }
  if (op == "connector_jobs") {
    json jobs = json::array();
    // Jobs are moved out and the queue is cleared, so each job goes to the first connector that
    // asks.
    for (auto& job : jobs_) jobs.push_back(std::move(job));
    jobs_.clear();
    return base::DumpJSON({{"jobs", jobs}});
  }
  const bool chunked = op == "connector_upload" || op == "connector_download";
  if (chunked && (!IsText(request, "job_id") || !request.value("seq", json()).is_number_integer())) {
    return Refuse("chunk needs job_id and seq");
  }
  if (op == "connector_upload") {
    auto data = IsText(request, "data") ? base::Base64Decode(request["data"].get<std::string>())
                                        : base::Result<std::string>(base::Fail(base::Error("")));
    if (!data || !request.value("last", json()).is_boolean()) return Refuse("upload needs data and last");
    uploads_[request["job_id"].get<std::string>()] += *data;
    return Ok();
  }
  if (op == "connector_download") {
    const auto& chunks = downloads_[request["job_id"].get<std::string>()];
    const auto seq = request["seq"].get<std::int64_t>();
    // An empty download still has chunk 0: max(0, 1) allows seq 0, which returns empty data with
    // last true.
    if (seq < 0 || static_cast<std::size_t>(seq) >= std::max<std::size_t>(chunks.size(), 1)) {
      return Refuse("no such chunk");
    }
    const std::string data = chunks.empty() ? "" : base::Base64Encode(chunks[seq]);
    // With 3 chunks, seq 2 gives 3 >= 3, so last is true.
    return base::DumpJSON({{"data", data}, {"last", static_cast<std::size_t>(seq) + 1 >= chunks.size()}});
  }
  if (op == "connector_job_result") {
    for (const char* key : {"job_id", "status", "pr_url", "error"}) {
      if (!IsText(request, key)) return Refuse(fmt::format("job result needs {}", key));
    }
    return Ok();
  }
  if (op == "connector_event") {
    for (const char* key : {"version", "source", "integration", "dev_project", "event_id", "issue_key",
                            "summary", "author", "trigger", "action", "instruction", "url", "at",
                            "context", "repo", "ref"}) {
      if (!IsText(request, key)) return Refuse(fmt::format("event needs {}", key));
    }
    // Refusal applies only once every field is present, so a malformed event reports its missing
    // field instead.
    if (refused_events_.contains(request["event_id"].get<std::string>())) return Refuse("event refused");
    return Ok();
  }
  return Refuse("unknown operation");
}

std::string Middleware::code() const {
  std::lock_guard lock(mu_);
  return code_;
}

std::string Middleware::NewCode() {
  std::lock_guard lock(mu_);
  code_ = RandomHex(6);
  return code_;
}

std::vector<Received> Middleware::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<json> Middleware::PayloadsFor(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& r : received_) {
    if (r.op == op) out.push_back(r.payload);
  }
  return out;
}

void Middleware::Override(const std::string& op, std::string raw_reply) {
  std::lock_guard lock(mu_);
  overrides_[op] = std::move(raw_reply);
}

void Middleware::AddJob(json job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

void Middleware::SetDownload(const std::string& job_id, std::string data, std::size_t chunk) {
  std::vector<std::string> chunks;
  // Pieces of `chunk` bytes, the last one shorter: 10 bytes with chunk 4 give 4, 4 and 2.
  for (std::size_t i = 0; i < data.size(); i += chunk) chunks.push_back(data.substr(i, chunk));
  std::lock_guard lock(mu_);
  downloads_[job_id] = std::move(chunks);
}

std::string Middleware::Uploaded(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(job_id);
  return it == uploads_.end() ? std::string() : it->second;
}

base::Result<json> Middleware::Call(const std::string& cid, const std::string& method,
                                    const json& params, int timeout_ms) {
  // E.g. cid "cn-1-0a1b2c3d" and method "mcp/list" give "events.connector.cn-1-0a1b2c3d.mcp/list".
  const std::string subject = "events.connector." + cid + "." + method;
  const std::string body = base::DumpJSON({{"method", method}, {"params", params}});
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nats_->conn, subject.c_str(), body.data(),
                                        static_cast<int>(body.size()), timeout_ms);
  // A timeout or missing responder fails here with the NATS status text; a reply that is not JSON
  // fails in the final parse.
  if (s != NATS_OK) return base::Fail(NatsError("call " + method, s));
  const std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return base::ParseJSON(text);
}

}  // namespace devmiddleware
