/*
 * Pulls a signed artifact from an OCI registry. Pull checks the repository and tag, fetches the
 * manifest into memory, decodes it, and streams layers 0 and 1 through blob into the caller's
 * sinks. blob checks the form of each digest before it goes into a URL, hashes every piece on its
 * way to the sink, and compares the sum with the manifest's digest once the body ends. Every
 * request goes through get, which adds the credentials, the time limit and the Accept header, and
 * turns any status but 200 into an error.
 */
#include "oci/client.h"

#include "base/sha256.h"
#include "base/text.h"
#include "oci/http_get.h"

namespace oci {
namespace {

// Offered next to the OCI type in every Accept header, so a registry that only serves Docker
// manifests still answers.
constexpr std::string_view kDockerManifestMediaType =
    "application/vnd.docker.distribution.manifest.v2+json";

// Only lower-case letters count: an upper-case letter anywhere makes IsRepository reject the name.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-case letters and digits, joined by ".", "_" or "-", in components
// joined by "/": a repository name as registries take it.
bool IsRepository(std::string_view repo) {
  if (repo.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = repo.find('/', start);
    // On the last component slash is npos, so slash - start is huge and substr clamps to the end.
    // An empty component, as in "a//b" or a trailing "/", fails on the next line.
    const std::string_view part = repo.substr(start, slash - start);
    if (part.empty() || !IsAlnum(part.front()) || !IsAlnum(part.back())) return false;
    for (const char c : part) {
      if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsTag(std::string_view tag) {
  // Up to 128 characters and no leading "." or "-": "v1.2_rc-1" passes, ".v1" and "-v1" fail.
  if (tag.empty() || tag.size() > 128 || tag.front() == '.' || tag.front() == '-') return false;
  for (const char c : tag) {
    const bool word = IsAlnum(c) || (c >= 'A' && c <= 'Z') || c == '_';
    if (!word && c != '.' && c != '-') return false;
  }
  return true;
}

// Hashes a blob on its way to the layer's sink.
class Hashing final : public Sink {
 public:
  explicit Hashing(Sink& next) : next_(next) {}
  // Hashes the piece before handing it on, so Digest reflects every byte offered to the sink,
  // including bytes the sink refuses.
  base::Status Write(std::string_view piece) override {
    sum_.Add(piece);
    return next_.Write(piece);
  }
  std::string Digest() { return "sha256:" + sum_.HexDigest(); }

 private:
  Sink& next_;
  base::Sha256 sum_;
};

}  // namespace

std::string Client::url(std::string_view repo, std::string_view kind,
                        std::string_view reference) const {
  return fmt::format("{}://{}/v2/{}/{}/{}", plain ? "http" : "https", host, repo, kind, reference);
}

base::Status Client::Pull(const base::Context& ctx, std::string_view repo, std::string_view tag,
                          Layer payload, Layer signature) const {
  // Both names go straight into the URL, so they are checked before any request is made.
  if (!IsRepository(repo) || !IsTag(tag)) {
    return base::Failf("{}:{}: not a repository name and tag a registry can serve", repo, tag);
  }
  StringSink manifest_text;
  if (auto got = get(ctx, url(repo, "manifests", tag), kManifestMediaType, manifest_text,
                     kMaxBodyBytes);
      !got) {
    return base::Fail(got.error().Wrap(fmt::format("{}:{}", repo, tag)));
  }
  // The text may have been cut at kMaxBodyBytes; a cut manifest then fails to decode here.
  auto manifest = DecodeManifest(manifest_text.text);
  if (!manifest) {
    return base::Fail(manifest.error().Wrap(fmt::format("{}:{}: manifest is not readable", repo, tag)));
  }
  if (manifest->layers.size() < 2) {
    return base::Failf("{}:{}: expected a payload and a signature, got {} layers", repo, tag,
                       manifest->layers.size());
  }
  // The signature is fetched only after the payload's digest has matched.
  TRY(blob(ctx, repo, manifest->layers[0], payload));
  return blob(ctx, repo, manifest->layers[1], signature);
}

base::Status Client::blob(const base::Context& ctx, std::string_view repo, const Descriptor& layer,
                          Layer into) const {
  // Checked before the digest becomes part of a URL.
  if (!IsDigest(layer.digest)) {
    return base::Failf("{}: the manifest names a blob {}, which is not sha256: and 64 lower-case "
                       "hexadecimal digits",
                       repo, base::Quote(layer.digest));
  }
  Hashing hashing(into.sink);
  // An empty accept leaves out the Accept line. The body is cut at the layer's limit, and a cut
  // body then yields a digest that differs from the manifest's.
  TRY(get(ctx, url(repo, "blobs", layer.digest), "", hashing, into.limit));
  const std::string content = hashing.Digest();
  if (content != layer.digest) {
    return base::Failf("{}: blob digest mismatch: manifest says {}, content is {}", repo,
                       layer.digest, content);
  }
  return {};
}

base::Status Client::get(const base::Context& ctx, const std::string& url, std::string_view accept,
                         Sink& body, std::int64_t limit) const {
  // The credentials go with every request, blobs included; the time limit applies to each request
  // on its own.
  GetRequest request{.url = url,
                     .unreachable = "reaching the registry",
                     .user = user,
                     .password = pass,
                     .timeout = timeout,
                     .max_body = limit};
  if (!accept.empty()) {
    // The caller's media type comes first, with the Docker manifest type as the fallback.
    request.headers.push_back(fmt::format("Accept: {}, {}", accept, kDockerManifestMediaType));
  }
  const GetAnswer answer = TRY(HttpGet(ctx, request, body));
  // A 404 gets a short message of its own; the caller wraps it with repo:tag or the repository
  // name.
  if (answer.status == 404) return base::Failf("not published");
  if (answer.status != 200) return base::Failf("registry returned {}", answer.status_text);
  return {};
}

}  // namespace oci
