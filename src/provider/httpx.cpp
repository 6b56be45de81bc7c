/*
 * Sends one JSON request through libcurl, and turns reply bodies into messages or JSON. DoJSON
 * builds the header list and hands curl a Transfer that collects the body up to kMaxBody and
 * carries the context. It returns status and body whatever the status; only transport failures, an
 * oversize body or an ended context become errors.
 */
#include "provider/httpx.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/curl_roots.h"
#include "base/json.h"
#include "base/text.h"

namespace provider::httpx {
namespace {

// curl_global_init must run once before any transfer and must not be raced, so concurrent first
// calls go through call_once.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reaches both callbacks through curl's user pointer: the write callback fills body and sets
// too_large, and the progress callback polls ctx.
struct Transfer {
  explicit Transfer(const base::Context& c) : ctx(&c) {}
  std::string body;
  bool too_large = false;
  const base::Context* ctx;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Stops before passing kMaxBody and keeps nothing of the chunk that would cross it; returning
  // less than n makes curl fail the transfer.
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// A nonzero return aborts the transfer, so an ended context cancels a request in flight.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

base::Result<Response> DoJSON(const base::Context& ctx, const Client& client,
                              const std::string& method, const std::string& url,
                              const std::optional<nlohmann::json>& body,
                              const std::map<std::string, std::string>& headers) {
  // Lives until perform ends, because CURLOPT_POSTFIELDS uses this buffer without copying it.
  const std::string payload = body ? base::DumpJSON(*body) : std::string();
  InitCurl();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return base::Failf("build request: cannot make a transfer");
  std::map<std::string, std::string> all = {{"User-Agent", "vorn-connector"}};
  if (body) all["Content-Type"] = "application/json";
  // The map holds one value per name, so a caller header whose canonical name matches a default
  // replaces that default.
  for (const auto& [name, value] : headers) all[base::CanonicalHeader(name)] = value;
  Headers list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : all) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns the list head, which is the same node once the list is non-empty.
    // Releasing before reset keeps the unique_ptr from freeing that head; on failure the old list
    // stays owned and is freed.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return base::Failf("build request: out of memory");
    (void)list.release();
    list.reset(grown);
  }
  Transfer transfer(ctx);
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  base::TrustSystemRoots(h);
  // Redirects are not followed: a 3xx comes back as the response status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Checked first, because an oversize body also ends perform with a failed code, and this
    // message says why.
    if (transfer.too_large) {
      return base::Failf("read response: body larger than {} bytes", kMaxBody);
    }
    if (auto ended = ctx.Err()) {
      return base::Fail(
          ended->WrapAs(fmt::format("request {} {}: {}", method, url, ended->message())));
    }
    return base::Failf("request {} {}: {}", method, url,
                       error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  Response response;
  // Any HTTP status, 404 or 500 included, is returned as a response for the caller to judge.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

// Example: {"message":"Not Found"} gives "Not Found", and {"errors":[{"message":"bad"}]} gives
// "bad". {"message":5} is not of the expected shape, so the trimmed raw body comes back. An empty
// body gives an empty string.
std::string Message(const std::string& body) {
  if (body.empty()) return {};
  auto doc = base::ParseJSON(body);
  if (doc && doc->is_object()) {
    auto text = [&](const char* key) -> std::string {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A key of the wrong type means the body is not of the expected shape.
    auto shaped = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) {
      auto it = doc->find(key);
      return it == doc->end() || it->is_null() || ((*it).*is)();
    };
    auto texts_only = [&] {
      auto it = doc->find("errorMessages");
      return it == doc->end() || !it->is_array() ||
             std::ranges::all_of(*it, [](const nlohmann::json& v) { return v.is_string(); });
    };
    const bool expected_shape = shaped("message", &nlohmann::json::is_string) &&
                                shaped("error", &nlohmann::json::is_string) &&
                                shaped("errorMessages", &nlohmann::json::is_array) && texts_only();
    if (expected_shape) {
      if (auto m = text("message"); !m.empty()) return m;
      if (auto e = text("error"); !e.empty()) return e;
      if (auto it = doc->find("errorMessages");
          it != doc->end() && !it->empty() && (*it)[0].is_string()) {
        return (*it)[0].get<std::string>();
      }
      if (auto it = doc->find("errors");
          it != doc->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
        auto m = (*it)[0].find("message");
        if (m != (*it)[0].end() && m->is_string() && !m->get<std::string>().empty()) {
          return m->get<std::string>();
        }
      }
    }
  }
  return std::string(base::TrimSpace(body));
}

base::Result<nlohmann::json> Decode(const std::string& body) {
  return TRY_WRAP(base::ParseJSON(body), "decode response");
}

}  // namespace provider::httpx
