/*
 * Performs one libcurl GET whose body streams into a Sink as it arrives. HttpGet builds the header
 * list, sets the options and runs the transfer against a Transfer record. OnHeader, OnBody and
 * OnProgress fill that record and stop the exchange on a non-200 answer, on the body cap, on a
 * sink error or on the context's end. Afterwards HttpGet reads the record to decide whether the
 * stop counts as an answer or as an error, and whether the error arose before or after the
 * answer's head arrived.
 */
#include "oci/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/curl_roots.h"
#include "base/text.h"

namespace oci {
namespace {

// Asks curl for 128 KiB write chunks, so a large blob reaches the sink in fewer pieces.
constexpr long kBufferBytes = 128 * 1024;
constexpr long kMaxRedirects = 10;

void InitCurl() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it exactly once, whichever thread sends
  // the first GET.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrase for an answer whose status line has none (HTTP/2).
std::string_view ReasonFor(long status) {
  // Only common statuses have an entry; any other status gets an empty reason, e.g. "418 ".
  static const std::map<long, std::string_view> kReasons = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  const auto it = kReasons.find(status);
  return it == kReasons.end() ? std::string_view() : it->second;
}

// What one exchange has seen so far; filled by libcurl's callbacks.
struct Transfer {
  const base::Context& ctx;
  const GetRequest& request;
  Sink& sink;
  long status = 0;
  std::string status_text{};
  bool head_done = false;  // the latest answer's header block is complete
  std::int64_t received = 0;
  bool cut = false;
  bool refused_body = false;  // the body of an answer other than 200, not read
  std::optional<base::Error> sink_error{};
};

// Runs once per header line, for every answer of a redirect chain. A status line resets the state,
// so the final answer's status is the one that remains.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line = base::TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(space + 1));
    t.status = 0;
    // Only the first three characters are parsed; an unreadable code leaves status 0, which later
    // counts as no answer.
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), t.status);
    t.status_text = rest.size() > 3 ? std::string(rest)
                                    : fmt::format("{} {}", t.status, ReasonFor(t.status));
    t.head_done = false;
  } else if (line.empty()) {
    // The blank line after the headers ends the head, so an error after this point counts as
    // having an answer.
    t.head_done = true;
  }
  // Returning anything but n would make curl abort the transfer.
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Redirect and error bodies are refused. Returning 0 makes curl stop with CURLE_WRITE_ERROR,
  // which HttpGet accepts because refused_body is set.
  if (t.status != 200) {
    t.refused_body = true;
    return 0;  // nobody reads it: ends the exchange
  }
  // Example: max_body 10, received 8 and a 5-byte piece give room 2 and take 2. The piece is then
  // marked cut and the transfer stops.
  const auto room = static_cast<size_t>(std::max<std::int64_t>(0, t.request.max_body - t.received));
  const size_t take = std::min(n, room);
  if (take > 0) {
    if (auto written = t.sink.Write({data, take}); !written) {
      // Kept so HttpGet can return the sink's error unchanged instead of curl's write error.
      t.sink_error = written.error();
      return 0;
    }
    t.received += static_cast<std::int64_t>(take);
  }
  if (take < n) {
    t.cut = true;
    return 0;
  }
  return n;
}

// A nonzero return aborts the transfer. Because curl calls this periodically, a timeout or a
// cancelled context also stops a stalled transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.Done() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

base::Result<List> HeaderList(const GetRequest& request) {
  List list(nullptr, curl_slist_free_all);
  // Copied so the "Accept:" line can be added without changing the request.
  std::vector<std::string> lines = request.headers;
  const bool has_accept = std::ranges::any_of(
      lines, [](const std::string& h) { return base::AsciiLower(h).starts_with("accept:"); });
  // curl removes a header given with nothing after its colon, so its default Accept header is not
  // sent.
  if (!has_accept) lines.emplace_back("Accept:");  // no Accept unless asked for
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return base::Failf("build request: out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// `error` must outlive curl_easy_perform, because curl writes its message there when the transfer
// fails.
void SetOptions(CURL* h, const GetRequest& request, Transfer& t, curl_slist* headers, char* error) {
  // A https URL stays on https through every redirect.
  const char* protocols = base::AsciiLower(request.url).starts_with("https:") ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorn-connector");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  base::TrustSystemRoots(h);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps curl from using signals for DNS timeouts, which multithreaded callers need.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!request.user.empty()) {
    // Sent to the URL's host only, never to where a redirect leads.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; they must be on for OnProgress to see the context end.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
}

}  // namespace

base::Result<GetAnswer> HttpGet(const base::Context& ctx, const GetRequest& request, Sink& body) {
  InitCurl();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return base::Failf("build request: cannot make a transfer");
  const List headers = TRY(HeaderList(request));
  // The derived context ends at the timeout or with ctx. It covers the whole perform call, and
  // OnProgress watches it.
  auto [limited, cancel] = base::WithTimeout(ctx, request.timeout);
  Transfer t{.ctx = limited, .request = request, .sink = body};
  char error[CURL_ERROR_SIZE] = {};
  SetOptions(easy.get(), request, t, headers.get(), error);
  const CURLcode rc = curl_easy_perform(easy.get());
  // Built before checking rc, so the early returns below can hand back what the callbacks saw.
  const GetAnswer answer{.status = t.status, .status_text = t.status_text, .cut = t.cut};
  if (rc == CURLE_OK) return answer;
  // Checked first: a sink failure also shows up as CURLE_WRITE_ERROR, but the sink's own error is
  // returned.
  if (t.sink_error) return base::Fail(*t.sink_error);
  // Stops made on purpose by OnBody (a cut body or a refused non-200 body) are answers, not
  // failures.
  if (rc == CURLE_WRITE_ERROR && (t.cut || t.refused_body)) return answer;
  // Needs both a complete head and a parsed status; otherwise the failure is reported as the
  // request's unreachable text.
  const bool answered = t.head_done && t.status != 0;
  if (auto ended = limited.Err()) {
    // The context's error is wrapped, not replaced, so callers can still tell a timeout or
    // cancellation apart.
    return base::Fail(ended->Wrap(answered ? "reading the answer" : request.unreachable));
  }
  // curl's error buffer is usually more specific than the generic text for the code.
  const std::string reason = error[0] != '\0' ? error : curl_easy_strerror(rc);
  return base::Failf("{}: {}", answered ? "reading the answer" : request.unreachable, reason);
}

}  // namespace oci
