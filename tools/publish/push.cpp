/*
 * Talks to an OCI registry over libcurl. Send performs one request and hands back its status, body
 * and Location header without judging them, and Expect turns an unexpected status into an error.
 * PushBlob builds on these to check for one blob and upload it when missing; PushArtifact pushes
 * the empty config and each layer that way before putting the manifest that names them.
 * ParseRegistry and RepositoryOf give the scheme, host and repository every request uses, and
 * libcurl's global setup, done once, is the only shared state.
 */
#include "push.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "oci/manifest.h"

namespace publish {
namespace {

// The OCI "empty" config: two bytes, "{}".
constexpr std::string_view kEmptyConfig = "{}";
// The config's media type in each manifest; its size there is the 2 bytes of kEmptyConfig.
constexpr std::string_view kEmptyConfigType = "application/vnd.oci.empty.v1+json";

// What Send hands back: the HTTP status, the Location header and the body, which Expect quotes in
// errors.
struct Answer {
  long status = 0;
  std::string location{};
  std::string body{};
};

// Appends each chunk; returning the full count tells libcurl all of it was taken, anything less
// would abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once per header line, status line included; the name is matched without regard to case
// and the value trimmed. A later Location replaces an earlier one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      base::AsciiLower(base::TrimSpace(line.substr(0, colon))) == "location") {
    static_cast<Answer*>(user)->location = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One request to the registry; statuses are judged by the caller.
base::Result<Answer> Send(const Registry& registry, const std::string& method,
                          const std::string& url, const std::string& content_type,
                          std::string_view body) {
  static std::once_flag once;
  // libcurl's global setup has to run before any handle is made; call_once runs it once even
  // across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return base::Failf("cannot make a transfer");
  List headers(nullptr, curl_slist_free_all);
  // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting before
  // it sends a body.
  for (const std::string& line : {"Content-Type: " + content_type, std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return base::Failf("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // HEAD set only as a custom verb would leave libcurl waiting for a body; NOBODY tells it none
  // comes.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method == "POST" || method == "PUT") {
    // libcurl does not copy these bytes, so `body` has to stay alive until perform returns, which
    // it does here; the custom verb above still decides between POST and PUT.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "connector-publish");
  // Keeps libcurl from using signals, which matters in threaded programs; the timeout bounds each
  // whole transfer at 600 seconds.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  if (!registry.user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, registry.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, registry.pass.c_str());
  }
  // A non-empty SSL_CERT_FILE replaces the default certificate bundle.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Only transport failures are errors here; every HTTP status, 4xx and 5xx included, comes back
  // as an Answer.
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return base::Failf("{} {}: {}", method, url, error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

base::Status Expect(const Answer& answer, long status, const std::string& what) {
  if (answer.status == status) return {};
  return base::Failf("{}: the registry answered {}: {}", what, answer.status,
                     base::TrimSpace(answer.body));
}

std::string Origin(const Registry& registry) {
  return (registry.plain ? "http://" : "https://") + registry.host;
}

// Uploads one blob unless the registry has it already.
base::Status PushBlob(const Registry& registry, const std::string& repo, std::string_view bytes,
                      const std::string& digest) {
  const std::string base = Origin(registry) + "/v2/" + repo + "/blobs/";
  const Answer head = TRY(Send(registry, "HEAD", base + digest, "application/octet-stream", ""));
  // Any other status, a 404 as much as a refusal, goes on to an upload.
  if (head.status == 200) return {};
  const Answer started = TRY(Send(registry, "POST", base + "uploads/", "application/octet-stream", ""));
  TRY(Expect(started, 202, "start the upload of " + digest));
  std::string upload = started.location;
  // A Location given as a path alone is made absolute against the same origin, then the digest is
  // added as one more query parameter: "/v2/r/blobs/uploads/u1?s=2" becomes
  // "<origin>/v2/r/blobs/uploads/u1?s=2&digest=<digest>".
  if (upload.starts_with("/")) upload = Origin(registry) + upload;
  upload += (upload.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  const Answer put = TRY(Send(registry, "PUT", upload, "application/octet-stream", bytes));
  return Expect(put, 201, "upload " + digest);
}

// Strips every leading and trailing "/": "//team/apps/" gives "team/apps".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<Registry> ParseRegistry(std::string_view url) {
  Registry registry;
  if (url.starts_with("oci+http://")) {
    registry.plain = true;
    // 11 and 6 are the lengths of the two scheme prefixes.
    url.remove_prefix(11);
  } else if (url.starts_with("oci://")) {
    url.remove_prefix(6);
  } else {
    return base::Failf("{} is not a registry: give oci://host[/prefix] or oci+http://host[/prefix]",
                       url);
  }
  const size_t slash = url.find('/');
  registry.host = std::string(url.substr(0, slash));
  if (slash != std::string_view::npos) registry.prefix = std::string(Trim(url.substr(slash + 1)));
  if (registry.host.empty()) return base::Failf("the registry URL names no host");
  return registry;
}

std::string RepositoryOf(const Registry& registry, std::string_view name) {
  return registry.prefix.empty() ? std::string(name) : registry.prefix + "/" + std::string(name);
}

base::Result<std::string> PushArtifact(const Registry& registry, const std::string& repo,
                                       const std::string& tag, const std::vector<Blob>& layers) {
  // The config blob goes first, and its digest and fixed size of 2 go into the manifest.
  const std::string config_digest = oci::digestOf(kEmptyConfig);
  TRY(PushBlob(registry, repo, kEmptyConfig, config_digest));
  nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", oci::kManifestMediaType},
      {"config", {{"mediaType", kEmptyConfigType}, {"digest", config_digest}, {"size", 2}}},
      {"layers", nlohmann::json::array()}};
  // Layers keep the caller's order in the manifest, and each blob is in place before the manifest
  // naming it is put.
  for (const Blob& layer : layers) {
    const std::string digest = oci::digestOf(layer.bytes);
    TRY(PushBlob(registry, repo, layer.bytes, digest));
    manifest["layers"].push_back(
        {{"mediaType", layer.media_type}, {"digest", digest}, {"size", layer.bytes.size()}});
  }
  const std::string text = base::DumpJSON(manifest);
  const Answer put = TRY(Send(registry, "PUT", Origin(registry) + "/v2/" + repo + "/manifests/" + tag,
                              std::string(oci::kManifestMediaType), text));
  TRY(Expect(put, 201, "put the manifest of " + repo + ":" + tag));
  // The digest is taken over the exact text that was sent, so it names the stored manifest.
  return oci::digestOf(text);
}

}  // namespace publish
