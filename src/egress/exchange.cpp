/*
 * Runs one HTTP exchange on a leased libcurl handle. Exchange builds the header and connect-to
 * lists, resets and configures the easy handle, and drives it on the lease's multi handle until it
 * ends or the context does. The callbacks fill a Transfer. OnHeader keeps the final answer's
 * status and headers and checks the content type, OnBody caps the body, and OnOpenSocket refuses
 * addresses that are off the pin or, without a pin, never valid. A refusal recorded by a callback
 * is the error returned.
 */
#include "egress/exchange.h"

#include <charconv>
#include <chrono>
#include <memory>

#include "base/curl_roots.h"
#include "base/text.h"
#include "egress/curl_socket.h"
#include "egress/public_ip.h"

namespace egress {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 30s;
constexpr long kKeepAliveSeconds = 30;

using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What one transfer has seen so far; filled by libcurl's callbacks.
struct Transfer {
  const Outgoing& out;
  int status = 0;             // of the latest status line
  bool answer_begun = false;  // the final answer's headers have all arrived
  std::map<std::string, std::string> headers{};
  std::string body{};
  std::optional<base::Error> refusal{};  // a check of ours that ended the transfer
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (t.answer_begun) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // For example, "HTTP/1.1 200 OK" and "HTTP/2 200" both give "200". Headers are cleared so only
    // those after the latest status line remain, as after a 100 Continue.
    const std::string_view code = base::TrimSpace(line.substr(line.find(' ') + 1)).substr(0, 3);
    std::from_chars(code.data(), code.data() + code.size(), t.status);
    t.headers.clear();
    return n;
  }
  if (!base::TrimSpace(line).empty()) {
    const size_t colon = line.find(':');
    // Folded continuation lines and lines without a colon are skipped. emplace keeps the first
    // value of a repeated header.
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return n;
    t.headers.emplace(base::CanonicalHeader(base::TrimSpace(line.substr(0, colon))),
                      base::TrimSpace(line.substr(colon + 1)));
    return n;
  }
  if (t.status >= 100 && t.status < 200) return n;  // an interim answer; the real one follows
  t.answer_begun = true;
  // The content type is checked only on 2xx answers and only when the request carries types; a
  // missing header is checked as "".
  if (t.out.types != nullptr && t.status / 100 == 2) {
    const auto type = t.headers.find("Content-Type");
    auto allowed = t.out.types->AllowsType(type == t.headers.end() ? "" : type->second);
    if (!allowed) {
      t.refusal = allowed.error().Wrap("vorn/http");
      return 0;  // ends the transfer before the body
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The check runs before appending, so the body never exceeds max_body. For example, with 900
  // bytes held and a 1000-byte limit, a 200-byte chunk ends the transfer.
  if (t.body.size() + n > static_cast<size_t>(t.out.max_body)) {
    t.refusal = base::Error(
        fmt::format("vorn/http: response is larger than the {} byte limit", t.out.max_body));
    return 0;
  }
  t.body.append(data, n);
  return n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  // Through a proxy, the one connection made is to the operator's proxy;
  // the pin is what the tunnel is asked for.
  if (t.out.proxy) return OpenSocket(*address);
  // ip is empty for a family SocketAddressText does not format. With a pin, SameAddress then
  // fails; without one, the empty check refuses it.
  const std::string ip = SocketAddressText(*address);
  if (t.out.pin && !SameAddress(ip, *t.out.pin)) {
    t.refusal = base::Error(
        fmt::format("vorn/http: refusing to connect to {}, which is not the vetted address {}", ip,
                    *t.out.pin));
    return CURL_SOCKET_BAD;
  }
  if (!t.out.pin && (ip.empty() || isNeverValidTarget(ip))) {
    t.refusal = base::Error(fmt::format(
        "vorn/http: {} resolves to {}, which is never a valid integration target", t.out.host, ip));
    return CURL_SOCKET_BAD;
  }
  return OpenSocket(*address);
}

base::Status AddLine(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return base::Failf("vorn/http: out of memory");
  (void)list.release();
  list.reset(grown);
  return {};
}

// The header lines for libcurl. libcurl's own Accept and Expect (which would
// hold a body back for a second) and the form type it gives a body are left
// out unless the plugin set them: the request carries what the plugin wrote.
base::Result<List> HeaderLines(const Outgoing& out) {
  List list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : out.headers) {
    // "Name;" is libcurl's form for a header with an empty value. "Name:" with nothing after it
    // removes a header libcurl would otherwise add itself.
    TRY(AddLine(list, value.empty() ? name + ";" : name + ": " + value));
  }
  if (!out.headers.contains("Accept")) TRY(AddLine(list, "Accept:"));
  if (!out.headers.contains("Expect")) TRY(AddLine(list, "Expect:"));
  if (!out.body.empty() && !out.headers.contains("Content-Type"))
    TRY(AddLine(list, "Content-Type:"));
  return list;
}

// Runs the transfer until it ends (its result) or `ctx` ends (nullopt).
std::optional<CURLcode> Drive(CURLM* multi, const base::Context& ctx) {
  // curl_multi_wakeup breaks the poll of up to one second, so an ended context is noticed at once.
  const base::DoneCallback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (ctx.Done()) return std::nullopt;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  // The lease's multi handle carries only this easy handle, so its DONE message holds the
  // transfer's result.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return CURLE_OK;
}

void SetOptions(CURL* h, const Outgoing& out, const base::Context& ctx, Transfer& t,
                curl_slist* headers, curl_slist* connect_to, char* error) {
  curl_easy_setopt(h, CURLOPT_CURLU, out.url);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  // HEAD also needs NOBODY, or libcurl would wait for a body that never comes.
  if (base::AsciiLower(out.method) == "head") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!out.body.empty()) {
    // POSTFIELDS points into out.body without copying it, so out must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorn-connector");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  base::TrustSystemRoots(h);
  // Redirects are not followed; a 3xx answer comes back to the caller as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The proxy's CONNECT answer is kept out of OnHeader, which therefore sees only the origin's
  // answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
    // The timeout is at least 1 ms, because 0 means no timeout to libcurl. For example, 0.3 ms
    // left rounds up to 1, and a deadline already passed also becomes 1.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (out.pin) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  // The proxy was chosen from the environment already; libcurl must not
  // choose again.
  curl_easy_setopt(h, CURLOPT_PROXY, out.proxy ? out.proxy->url.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // With a pin, the proxy is asked through CONNECT for the pinned address that CONNECT_TO names.
  if (out.proxy && out.pin) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

// "::<pin>:": whatever the URL's host and port, connect to the pin at the
// URL's port.
base::Result<List> ConnectTo(const Outgoing& out) {
  List list(nullptr, curl_slist_free_all);
  if (!out.pin) return list;
  const bool v6 = out.pin->find(':') != std::string::npos;
  TRY(AddLine(list, v6 ? "::[" + *out.pin + "]:" : "::" + *out.pin + ":"));
  return list;
}

}  // namespace

base::Result<Incoming> Exchange(const CurlPool::Lease& lease, const base::Context& ctx,
                                const Outgoing& out, int& status) {
  // Both lists must live until the transfer ends, because libcurl uses them by pointer.
  const List headers = TRY(HeaderLines(out));
  const List connect_to = TRY(ConnectTo(out));
  Transfer t{.out = out};
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = lease.easy();
  // The reset clears the options and callbacks set by the previous transfer on this handle.
  curl_easy_reset(h);
  SetOptions(h, out, ctx, t, headers.get(), connect_to.get(), error);
  if (curl_multi_add_handle(lease.multi(), h) != CURLM_OK) {
    return base::Failf("vorn/http: cannot start the transfer");
  }
  const std::optional<CURLcode> rc = Drive(lease.multi(), ctx);
  curl_multi_remove_handle(lease.multi(), h);
  // status is set once the final answer's headers have all arrived, so the caller learns it even
  // when reading the body fails.
  if (t.answer_begun) status = t.status;
  const std::string_view stage = t.answer_begun ? "vorn/http: reading response" : "vorn/http";
  // libcurl's timeout comes from the context's deadline, so a timeout after the context has ended
  // is reported as the context's error.
  if (!rc || (*rc == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
    return base::Fail(ctx.Err()->Wrap(stage));
  }
  if (*rc != CURLE_OK) {
    // A callback's refusal makes libcurl report a generic error, so the refusal, which says why,
    // is returned instead.
    if (t.refusal) return base::Fail(*t.refusal);
    return base::Failf("{}: {}", stage, error[0] != '\0' ? error : curl_easy_strerror(*rc));
  }
  return Incoming{.status = t.status, .headers = std::move(t.headers), .body = std::move(t.body)};
}

}  // namespace egress
