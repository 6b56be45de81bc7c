// HTTPGate: the one way a plugin reaches other systems.
//
// A plugin sends each HTTP request with `vorn/http`; the gate of its instance
// matches it against the instance's egress rules, attaches the operator's
// credential, sends it and returns the answer. Host rules name hosts the
// operator configured (loopback and private addresses allowed, never
// link-local, link-local multicast or unspecified ones). The web rule admits
// public web sites under its policy: such a request carries no credential,
// its host must resolve to public addresses only, and it is sent to exactly
// the address that was vetted, directly, never through a proxy. Redirects
// are not followed; an exchange is limited to 60 s and its answer's body to
// 32 MiB, counted while it arrives.
//
// At most `max_in_flight` requests of one gate are on the network at once;
// more wait for a free place within their own time limit. Connections are
// kept and reused across the requests of one gate. Stop cancels the requests
// in flight and every later one.
//
// Lifetime: always held through a shared_ptr; the handler keeps its gate
// alive. Safe for concurrent use; the journal is called concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy_env.h"
#include "egress/http_message.h"
#include "egress/public_ip.h"
#include "egress/rule.h"

namespace egress {

// Answers one request of a plugin: (context, method, params) -> result.
using MethodHandler = std::function<base::Result<nlohmann::json>(
    const base::Context& ctx, const std::string& method, const nlohmann::json& params)>;

using Journal = std::function<void(const HTTPLogEntry&)>;

struct GateOptions {
  // Looks names up, for the web rule's vetting and the host rules' check.
  LookupFunc lookup = systemLookup;
  // Where the forward proxy is read from (https_proxy, no_proxy, ...).
  base::EnvLookup env = base::SystemEnv;
  std::int64_t max_body = 32 << 20;
  base::Duration timeout = std::chrono::seconds(60);
  std::size_t max_in_flight = 8;
};

class CurlPool;

class HTTPGate : public std::enable_shared_from_this<HTTPGate> {
  struct Made {};  // only NewHTTPGate makes gates, so each is held by a shared_ptr

 public:
  HTTPGate(Made, std::vector<Rule> rules, std::map<std::string, Credential> creds, Journal journal,
           GateOptions options);
  HTTPGate(const HTTPGate&) = delete;
  HTTPGate& operator=(const HTTPGate&) = delete;
  ~HTTPGate();

  // Sends one request of the plugin and returns the answer, any status
  // included; refusals and failures are the texts the plugin sees, starting
  // "vorn/http: ". Writes one journal entry when there is a journal.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const std::string& credential,
                                const std::string& method, const std::string& url,
                                const std::map<std::string, std::string>& headers,
                                const std::string& body, bool binary);

  // Answers `vorn/http`, `vorn/url_allowed` and `vorn/log`; other methods go
  // to `next`, or fail with "unknown method %q" without one.
  MethodHandler Handler(MethodHandler next = nullptr);

  // Cancels the requests in flight and waits for them to end; later
  // requests fail with "vorn/http: context canceled".
  void Stop();

 private:
  base::Result<HTTPResponse> Send(const base::Context& ctx, const std::string& credential,
                                  const std::string& method, const std::string& url,
                                  const std::map<std::string, std::string>& headers,
                                  const std::string& body, bool binary, int& status);
  friend std::shared_ptr<HTTPGate> NewHTTPGate(std::vector<Rule>, std::map<std::string, Credential>,
                                               Journal, GateOptions);

  base::Status refuseDangerous(const std::string& host) const;
  nlohmann::json urlAllowed(const std::string& url) const;

  const std::vector<Rule> rules_;
  const std::map<std::string, Credential> creds_;
  const Journal journal_;
  const GateOptions options_;
  const std::pair<base::Context, base::Canceler> life_;  // ended by Stop
  const std::unique_ptr<CurlPool> pool_;
};

// A gate for an instance's rules (in manifest order) and credentials (by
// name); `journal` may be empty.
std::shared_ptr<HTTPGate> NewHTTPGate(std::vector<Rule> rules,
                                      std::map<std::string, Credential> creds, Journal journal,
                                      GateOptions options = {});

// A context carrying the tool call's id, which the gate's journal records.
base::Context WithCallID(const base::Context& ctx, std::string id);
// The id WithCallID attached; empty when none.
std::string CallID(const base::Context& ctx);

}  // namespace egress
