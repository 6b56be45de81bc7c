/*
 * Serves a plugin's HTTP requests under its instance's egress rules. NewHTTPGate builds each gate
 * inside a shared_ptr, and Handler sends `vorn/http` calls to Do. Do times Send and writes the
 * journal entry. Send parses the URL, matches a rule and vets the host. A web rule pins one public
 * address; the other rules refuse never-valid targets. Send then picks a proxy, re-parses the URL
 * with libcurl, builds the headers and credential, leases a pooled slot and runs Exchange. Every
 * request's context is tied to the gate's `life_` context, which Stop cancels before it waits for
 * the pool to go idle.
 */
#include "egress/http_gate.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/text.h"
#include "egress/curl_pool.h"
#include "egress/curl_socket.h"
#include "egress/exchange.h"
#include "egress/request_headers.h"

namespace egress {
namespace {

using nlohmann::json;

// The context key type for the call id; it is in an anonymous namespace, so only WithCallID and
// CallID can set or read it.
struct CallIDValue {
  std::string id;
};

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Returns an empty string on any failure, so a part the URL lacks (no explicit port, say) reads
// the same as an empty one.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Empty ports match only each other; numeric text compares by value, so "8080" and "08080" match
// but "" and "80" do not.
bool SamePort(std::string_view a, std::string_view b) {
  auto number = [](std::string_view s) {
    int n = -1;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
  };
  return a.empty() ? b.empty() : number(a) == number(b);
}

// Whether libcurl reads the URL's host and port as the rules were matched
// with. It writes numeric IPv4 forms ("2130706433") as dotted quads and IPv6
// addresses shortened, so addresses are compared as addresses.
bool SameEndpoint(CURLU* curl_url, const base::Url& url) {
  std::string host = UrlPart(curl_url, CURLUPART_HOST);
  // libcurl gives an IPv6 host in brackets ("[::1]") while base::Url's Hostname is compared bare,
  // so the brackets are stripped first.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string want = url.Hostname();
  // Names compare case-insensitively; addresses written differently by the two parsers fall back
  // to SameAddress.
  const bool same_host =
      base::AsciiLower(host) == base::AsciiLower(want) || SameAddress(host, want);
  return same_host && SamePort(UrlPart(curl_url, CURLUPART_PORT), url.Port());
}

// The URL as libcurl sends it: parsed by libcurl itself and held to the
// host the rules were matched with, so that the two parsers cannot disagree
// about where a credential goes. User information is dropped, so that
// libcurl never makes an Authorization header of the plugin's own.
base::Result<CurlUrl> CurlUrlFor(const std::string& text, const base::Url& url) {
  // curl_url returns null only when it cannot allocate.
  CurlUrl out(curl_url(), curl_url_cleanup);
  if (!out) return base::Failf("vorn/http: out of memory");
  if (const CURLUcode rc = curl_url_set(out.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    return base::Failf("vorn/http: {}", curl_url_strerror(rc));
  }
  // Refuses the URL when libcurl reads another host or port than the one the rules matched, so no
  // credential follows a differently parsed URL.
  if (!SameEndpoint(out.get(), url)) {
    return base::Failf("vorn/http: {} is not a usable URL", base::Quote(text));
  }
  // These parts are cleared only after the endpoint check, which reads only host and port.
  curl_url_set(out.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(out.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(out.get(), CURLUPART_OPTIONS, nullptr, 0);
  return out;
}

}  // namespace

// The initializers run in declaration order, so `options_` is set before `pool_` reads
// `max_in_flight` from it. `life_` descends from Background, not from any caller, so only Stop
// ends it.
HTTPGate::HTTPGate(Made, std::vector<Rule> rules, std::map<std::string, Credential> creds,
                   Journal journal, GateOptions options)
    : rules_(std::move(rules)),
      creds_(std::move(creds)),
      journal_(std::move(journal)),
      options_(std::move(options)),
      life_(base::WithCancel(base::Context::Background())),
      pool_(std::make_unique<CurlPool>(options_.max_in_flight)) {}

// Defined here, where CurlPool is complete; the header only forward-declares it, and the
// unique_ptr's deleter needs the full type.
HTTPGate::~HTTPGate() = default;

std::shared_ptr<HTTPGate> NewHTTPGate(std::vector<Rule> rules,
                                      std::map<std::string, Credential> creds, Journal journal,
                                      GateOptions options) {
  // Made is private, so only this friend can build an HTTPGate, and always inside a shared_ptr,
  // which Handler's shared_from_this requires.
  return std::make_shared<HTTPGate>(HTTPGate::Made{}, std::move(rules), std::move(creds),
                                    std::move(journal), std::move(options));
}

base::Result<HTTPResponse> HTTPGate::Do(const base::Context& ctx, const std::string& credential,
                                        const std::string& method, const std::string& url,
                                        const std::map<std::string, std::string>& headers,
                                        const std::string& body, bool binary) {
  // Taken before Send, so the journaled duration covers the rule check, lookups, the pool wait and
  // the exchange.
  const auto start = base::Clock::now();
  // Stays 0 when Send fails before an answer's status is known.
  int status = 0;
  auto response = Send(ctx, credential, method, url, headers, body, binary, status);
  if (journal_) {
    journal_(HTTPLogEntry{.call_id = CallID(ctx),
                          .credential = credential,
                          .method = method,
                          .url = url,
                          .status = status,
                          .duration = base::Clock::now() - start,
                          .error = response ? std::string() : response.error().message()});
  }
  return response;
}

base::Result<HTTPResponse> HTTPGate::Send(const base::Context& caller,
                                          const std::string& credential, const std::string& method,
                                          const std::string& url,
                                          const std::map<std::string, std::string>& headers,
                                          const std::string& body, bool binary, int& status) {
  auto parsed = base::Url::Parse(url);
  if (!parsed || parsed->Hostname().empty()) {
    return base::Failf("vorn/http: {} is not a usable URL", base::Quote(url));
  }
  const std::string verb = method.empty() ? "GET" : method;
  // Fails when no rule admits this host and verb; an empty method has already become "GET" here.
  const Rule* rule = TRY(matchRule(rules_, *parsed, verb));
  Outgoing out{
      .method = verb, .host = parsed->Hostname(), .body = body, .max_body = options_.max_body};
  // Web requests must carry no credential and go only to the single vetted public address kept in
  // `pin`.
  if (rule->web) {
    if (!credential.empty()) {
      return base::Failf("vorn/http: a web request never carries a credential");
    }
    out.pin = TRY_WRAP(publicAddressFor(out.host, options_.lookup), "vorn/http");
    out.types = &*rule->web;
  } else {
    TRY(refuseDangerous(out.host));
  }
  out.proxy = TRY_WRAP(base::ProxyFor(parsed->Scheme(), out.host, options_.env), "vorn/http");

  // Derived from the caller's context, so the caller's own cancel or deadline still applies,
  // capped by the gate's timeout.
  auto [ctx, cancel] = base::WithTimeout(caller, options_.timeout);
  // Once Stop ends the gate's life, this cancels the request's context, ending a pool wait or
  // exchange at once. `stopped` is a named local, so the registration lasts until Send returns.
  const base::DoneCallback stopped = life_.first.OnDone([&cancel] { cancel(); });
  // The method goes on the wire as written, so anything that is not an HTTP token is refused.
  if (!IsHTTPToken(verb)) return base::Failf("vorn/http: invalid method {}", base::Quote(verb));
  // `curl_url` owns the CURLU and `out.url` only borrows it; it lives until Send returns, past
  // Exchange.
  const CurlUrl curl_url = TRY(CurlUrlFor(url, *parsed));
  out.url = curl_url.get();
  // The plugin's headers are built first, so AttachCredential works on them; it may still refuse.
  out.headers = TRY(PluginHeaders(headers));
  if (!credential.empty()) {
    const auto cred = creds_.find(credential);
    if (cred == creds_.end()) {
      return base::Failf("vorn/http: no credential named {} is configured",
                         base::Quote(credential));
    }
    TRY(AttachCredential(out.headers, credential, cred->second));
  }

  const std::string origin =
      parsed->Scheme() + "://" + base::AsciiLower(parsed->Host()) + "@" + out.pin.value_or("");
  // Acquired under `ctx`, so waiting for one of the `max_in_flight` places is bounded by the
  // timeout and by Stop.
  const CurlPool::Lease lease = TRY_WRAP(pool_->Acquire(ctx, origin), "vorn/http");
  // Exchange sets `status` as soon as the answer's status is known, even when reading the body
  // then fails.
  Incoming in = TRY(Exchange(lease, ctx, out, status));
  HTTPResponse response{.status = in.status, .headers = std::move(in.headers)};
  // When binary, only `body_base64` is filled and `body` stays empty.
  if (binary) {
    response.body_base64 = base::Base64Encode(in.body);
  } else {
    response.body = std::move(in.body);
  }
  return response;
}

base::Status HTTPGate::refuseDangerous(const std::string& host) const {
  std::vector<std::string> addresses = {host};
  // An IP literal is judged as it is; a name is judged by every address the lookup returns.
  if (!isIPLiteral(host)) {
    auto found = options_.lookup(host);
    if (!found) {
      return base::Fail(found.error().WrapAs(
          fmt::format("vorn/http: cannot resolve {}: {}", host, found.error().message())));
    }
    addresses = std::move(*found);
  }
  for (const std::string& address : addresses) {
    // One never-valid address refuses the whole host.
    if (isNeverValidTarget(address)) {
      return base::Failf("vorn/http: {} resolves to {}, which is never a valid integration target",
                         host, address);
    }
  }
  return {};
}

json HTTPGate::urlAllowed(const std::string& url) const {
  auto answer = [](bool allowed, std::string reason) {
    return json{{"allowed", allowed}, {"reason", std::move(reason)}};
  };
  // Only the first web rule in `rules_` is consulted; `urlAllowed` always answers JSON and never
  // fails.
  const auto web = std::ranges::find_if(rules_, [](const Rule& r) { return r.web.has_value(); });
  if (web == rules_.end()) return answer(false, "this plugin has no web access");
  auto parsed = base::Url::Parse(url);
  if (!parsed) return answer(false, "not a URL");
  if (auto allowed = web->web->Allows(*parsed); !allowed) {
    return answer(false, allowed.error().message());
  }
  return answer(true, "");
}

MethodHandler HTTPGate::Handler(MethodHandler next) {
  // The closure holds a shared_ptr to the gate, so the gate lives as long as any copy of the
  // handler.
  return [self = shared_from_this(), next = std::move(next)](
             const base::Context& ctx, const std::string& method,
             const json& params) -> base::Result<json> {
    if (method == "vorn/http") {
      const HTTPRequest req = TRY_WRAP(DecodeHTTPRequest(params), "vorn/http: bad request");
      const HTTPResponse response = TRY(
          self->Do(ctx, req.credential, req.method, req.url, req.headers, req.body, req.binary));
      return response.ToJSON();
    }
    if (method == "vorn/url_allowed") {
      const std::string url = TRY_WRAP(DecodeURLQuestion(params), "vorn/url_allowed: bad request");
      return self->urlAllowed(url);
    }
    // `vorn/log` is answered here with an empty object and is never forwarded.
    if (method == "vorn/log") return json::object();
    if (next) return next(ctx, method, params);
    return base::Failf("unknown method {}", base::Quote(method));
  };
}

void HTTPGate::Stop() {
  // Cancelling first makes in-flight exchanges end, so WaitIdle can return; the order matters.
  life_.second.Cancel();
  pool_->WaitIdle();
}

base::Context WithCallID(const base::Context& ctx, std::string id) {
  return ctx.WithValue(CallIDValue{std::move(id)});
}

std::string CallID(const base::Context& ctx) {
  const CallIDValue* value = ctx.Value<CallIDValue>();
  // An empty string when the context carries no id, as the journal records it.
  return value != nullptr ? value->id : std::string();
}

}  // namespace egress
