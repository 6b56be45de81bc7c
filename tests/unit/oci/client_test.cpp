// The registry client against a real registry (docker-registry, plain and
// TLS) and, for what a registry will not do on request (odd statuses,
// redirects, broken and endless bodies, malformed manifests), against a
// scripted server.
#include "oci/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "oci/manifest.h"
#include "publish/push.h"
#include "unit/oci/registry.h"
#include "unit/oci/wire_server.h"

namespace oci {
namespace {

using namespace std::chrono_literals;
using oci_test::Answer;
using oci_test::Conn;
using oci_test::Registry;
using oci_test::SeenRequest;
using oci_test::WireServer;

// What one pull gave: Pull's status plus the texts its two sinks collected, which are kept even
// when the status is a failure.
struct Pulled {
  base::Status status;
  std::string payload, signature;
};

// Pulls with the payload sink capped at payload_limit, while the signature sink keeps its default.
// Defaults to a background context.
Pulled PullFrom(const Client& client, std::string_view repo, std::string_view tag,
                std::int64_t payload_limit = kMaxBodyBytes,
                const base::Context& ctx = base::Context::Background()) {
  StringSink payload, signature;
  // The aggregate's members are initialized in order, so Pull has run and filled both sinks before
  // their texts are copied out below.
  Pulled out{client.Pull(ctx, repo, tag, {payload, payload_limit}, {signature}), {}, {}};
  out.payload = payload.text;
  out.signature = signature.text;
  return out;
}

// Yields "(none)" on success, so comparing it with an expected error text fails readably instead
// of calling error() on a success.
std::string ErrorOf(const Pulled& p) { return p.status ? "(none)" : p.status.error().message(); }

// Each text becomes one octet-stream layer in the order given; Pull reads the first as payload and
// the second as signature. A failed ASSERT here ends only this helper, not the calling test.
void Push(const publish::Registry& at, const std::string& repo, const std::string& tag,
          const std::vector<std::string>& layers) {
  std::vector<publish::Blob> blobs;
  for (const std::string& layer : layers) blobs.push_back({"application/octet-stream", layer});
  auto pushed = publish::PushArtifact(at, repo, tag, blobs);
  ASSERT_TRUE(pushed) << pushed.error().message();
}

// One registry serves the whole suite: started once, deleted after the last test. Each test fails
// at SetUp if it never started, and each test pushes repositories of its own.
class RealRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registry_ = new Registry(); }
  static void TearDownTestSuite() { delete registry_; }
  void SetUp() override { ASSERT_TRUE(registry_->started()) << "docker-registry did not start"; }

  static publish::Registry Target() { return {.host = registry_->host(), .plain = true}; }
  static Client Plain() { return Client{.host = registry_->host(), .plain = true}; }

  static Registry* registry_;
};
Registry* RealRegistry::registry_ = nullptr;

// A third layer is ignored; only the first two are read, as payload and signature.
TEST_F(RealRegistry, PullsTheFirstTwoLayersWhateverFollows) {
  Push(Target(), "vorn/plugins/two", "1.0.0", {"payload-two", "sig-two"});
  Push(Target(), "vorn/plugins/three", "1.0.0", {"payload-three", "sig-three", "extra"});
  for (const auto& [repo, payload, sig] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"vorn/plugins/two", "payload-two", "sig-two"},
           {"vorn/plugins/three", "payload-three", "sig-three"}}) {
    SCOPED_TRACE(repo);
    const Pulled p = PullFrom(Plain(), repo, "1.0.0");
    ASSERT_TRUE(p.status) << ErrorOf(p);
    EXPECT_EQ(p.payload, payload);
    EXPECT_EQ(p.signature, sig);
  }
}

// A single layer is refused with its count, and an unknown tag and an unknown repository both read
// as "not published".
TEST_F(RealRegistry, RefusesWhatIsNotAPublishedPair) {
  Push(Target(), "vorn/plugins/one", "1.0.0", {"only"});
  Push(Target(), "vorn/plugins/here", "1.0.0", {"p", "s"});
  EXPECT_EQ(ErrorOf(PullFrom(Plain(), "vorn/plugins/one", "1.0.0")),
            "vorn/plugins/one:1.0.0: expected a payload and a signature, got 1 layers");
  EXPECT_EQ(ErrorOf(PullFrom(Plain(), "vorn/plugins/here", "2.0.0")),
            "vorn/plugins/here:2.0.0: not published");
  EXPECT_EQ(ErrorOf(PullFrom(Plain(), "vorn/plugins/nowhere", "1.0.0")),
            "vorn/plugins/nowhere:1.0.0: not published");
}

// Overwrites the stored blob file with text of equal length, so the manifest still names the old
// digest while the content hashes differently.
TEST_F(RealRegistry, ABlobAlteredAfterPublicationFailsItsDigest) {
  const std::string payload = "the published payload";
  Push(Target(), "vorn/plugins/altered", "1.0.0", {payload, "sig"});
  const std::string digest = digestOf(payload);
  const std::string altered = "THE published payload";
  ASSERT_EQ(altered.size(), payload.size());
  std::ofstream(registry_->BlobFile(digest), std::ios::binary | std::ios::trunc) << altered;
  EXPECT_EQ(ErrorOf(PullFrom(Plain(), "vorn/plugins/altered", "1.0.0")),
            "vorn/plugins/altered: blob digest mismatch: manifest says " + digest +
                ", content is " + digestOf(altered));
}

// A cap of 10 cuts the 20-byte payload to "0123456789". The error names the digest of that prefix,
// so the cut content reaches the digest check rather than failing earlier.
TEST_F(RealRegistry, ABlobLongerThanItsCapIsCutAndFailsItsDigest) {
  Push(Target(), "vorn/plugins/long", "1.0.0", {"0123456789abcdefghij", "sig"});
  EXPECT_EQ(ErrorOf(PullFrom(Plain(), "vorn/plugins/long", "1.0.0", 10)),
            "vorn/plugins/long: blob digest mismatch: manifest says " +
                digestOf("0123456789abcdefghij") + ", content is " + digestOf("0123456789"));
}

// The first pull fails while connecting, before the artifact even exists, with a certificate
// error. Once SSL_CERT_FILE names the registry's certificate, the push and the pull succeed. The
// variable is removed again so later tests do not inherit it.
TEST(RegistryOverTLS, PullsWhenTheCertificateIsTrustedAndOnlyThen) {
  Registry registry(Registry::Transport::kTLS);
  ASSERT_TRUE(registry.started());
  const Client client{.host = registry.host()};
  const Pulled untrusted = PullFrom(client, "vorn/plugins/catalog", "v1");
  EXPECT_TRUE(ErrorOf(untrusted).starts_with("vorn/plugins/catalog:v1: reaching the registry: "))
      << ErrorOf(untrusted);
  EXPECT_NE(ErrorOf(untrusted).find("certificate"), std::string::npos) << ErrorOf(untrusted);

  ::setenv("SSL_CERT_FILE", registry.cert_file().c_str(), 1);
  Push({.host = registry.host()}, "vorn/plugins/catalog", "v1", {"{}", "sig"});
  const Pulled trusted = PullFrom(client, "vorn/plugins/catalog", "v1");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted.status) << ErrorOf(trusted);
  EXPECT_EQ(trusted.payload, "{}");
  // The same requests in plain HTTP reach no TLS listener.
  EXPECT_FALSE(PullFrom(Client{.host = registry.host(), .plain = true}, "vorn/plugins/catalog", "v1")
                   .status);
}

// A manifest naming these blobs, as a registry would send it.
std::string ManifestOf(const std::vector<std::string>& digests) {
  // Each layer gets media type "x" and size 1; the pulls below look at the layer digests.
  nlohmann::json layers = nlohmann::json::array();
  for (const std::string& d : digests) layers.push_back({{"mediaType", "x"}, {"digest", d}, {"size", 1}});
  return nlohmann::json{{"schemaVersion", 2}, {"layers", layers}}.dump();
}

// Serves one artifact (manifest under any tag, blobs by digest) the way a
// registry does, unless `answer` takes the request first.
struct Scripted {
  // By default answer takes nothing, so every request falls through to the registry-like routing
  // below.
  std::string payload = "payload", signature = "signature";
  std::function<bool(const SeenRequest&, Conn&)> answer = [](const SeenRequest&, Conn&) { return false; };

  // The handler holds this pointer, so the Scripted must outlive the server using it. Each test
  // declares it first, so it is destroyed after the server.
  WireServer::Handler Handler() {
    return [this](const SeenRequest& req, Conn& conn) {
      if (answer(req, conn)) return;
      // A manifest path under any tag gets a manifest naming the payload's and the signature's
      // digests. Blobs are matched by the digest that ends the target; anything else gets a 404.
      if (req.target.find("/manifests/") != std::string::npos) {
        conn.Send(Answer("200 OK", ManifestOf({digestOf(payload), digestOf(signature)})));
      } else if (req.target.ends_with(digestOf(payload))) {
        conn.Send(Answer("200 OK", payload));
      } else if (req.target.ends_with(digestOf(signature))) {
        conn.Send(Answer("200 OK", signature));
      } else {
        conn.Send(Answer("404 Not Found", ""));
      }
    };
  }
};

// Shows the exact order: the manifest, then the payload blob, then the signature blob. Only the
// manifest request sends Accept, listing the OCI type before the Docker v2 type. Without
// credentials no Authorization header goes out.
TEST(RegistryRequests, ManifestThenBothBlobsWithTheirAcceptValues) {
  Scripted script;
  WireServer server(script.Handler());
  const Pulled p = PullFrom(Client{.host = server.host(), .plain = true}, "vorn/plugins/catalog", "v1");
  ASSERT_TRUE(p.status) << ErrorOf(p);
  EXPECT_EQ(server.Targets(),
            (std::vector<std::string>{"GET /v2/vorn/plugins/catalog/manifests/v1",
                                      "GET /v2/vorn/plugins/catalog/blobs/" + digestOf("payload"),
                                      "GET /v2/vorn/plugins/catalog/blobs/" + digestOf("signature")}));
  const auto requests = server.Requests();
  EXPECT_EQ(requests[0].Header("accept"),
            "application/vnd.oci.image.manifest.v1+json, "
            "application/vnd.docker.distribution.manifest.v2+json");
  EXPECT_EQ(requests[1].Header("accept"), "(absent)");
  EXPECT_EQ(requests[0].Header("authorization"), "(absent)");
}

// on_manifest picks which request gets the status. Manifest failures carry the "repo:tag:" prefix
// and blob failures do not. 404 reads "not published". Every other status, 2xx ones other than 200
// included, is reported by its status line whatever the JSON body says.
TEST(RegistryRequests, StatusesOtherThan200AreReportedByTheirText) {
  struct Case {
    std::string status;
    bool on_manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404 Not Found", true, "r/x:1.0.0: not published"},
      {"401 Unauthorized", true, "r/x:1.0.0: registry returned 401 Unauthorized"},
      {"403 Forbidden", true, "r/x:1.0.0: registry returned 403 Forbidden"},
      {"500 Internal Server Error", true, "r/x:1.0.0: registry returned 500 Internal Server Error"},
      {"429 Slow Down Please", true, "r/x:1.0.0: registry returned 429 Slow Down Please"},
      {"204 No Content", true, "r/x:1.0.0: registry returned 204 No Content"},
      {"404 Not Found", false, "not published"},
      {"503 Service Unavailable", false, "registry returned 503 Service Unavailable"},
      {"206 Partial Content", false, "registry returned 206 Partial Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Scripted script;
    // Only requests of the chosen kind get the status; the rest are served as usual.
    script.answer = [&](const SeenRequest& req, Conn& conn) {
      const bool manifest = req.target.find("/manifests/") != std::string::npos;
      if (manifest != c.on_manifest) return false;
      conn.Send(Answer(c.status, "{\"errors\":[{\"code\":\"DENIED\"}]}"));
      return true;
    };
    WireServer server(script.Handler());
    EXPECT_EQ(ErrorOf(PullFrom(Client{.host = server.host(), .plain = true}, "r/x", "1.0.0")),
              c.error);
  }
}

// The registry answers blob requests with a 307 pointing at a second server. The manifest request
// carries Basic credentials, as base64 of "user:pass". Both blobs are fetched from storage, and
// none of those requests carries Authorization.
TEST(RegistryRequests, BlobsAreFollowedWhereTheRegistryRedirectsWithoutItsCredentials) {
  Scripted storage_script;
  WireServer storage(storage_script.Handler());
  Scripted script;
  script.answer = [&](const SeenRequest& req, Conn& conn) {
    if (req.target.find("/blobs/") == std::string::npos) return false;
    // The Location is absolute: the storage origin, then "/storage", then the original target.
    // Storage's routing matches only the digest suffix, so the extra prefix does not matter.
    conn.Send(Answer("307 Temporary Redirect", "",
                     {"Location: " + storage.origin() + "/storage" + req.target}));
    return true;
  };
  WireServer server(script.Handler());
  const Client client{.host = server.host(), .plain = true, .user = "reader", .pass = "secret"};
  const Pulled p = PullFrom(client, "r/x", "1.0.0");
  ASSERT_TRUE(p.status) << ErrorOf(p);
  EXPECT_EQ(p.payload, "payload");
  EXPECT_EQ(p.signature, "signature");
  EXPECT_EQ(storage.Targets().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("authorization"),
            "Basic " + base::Base64Encode("reader:secret"));
  for (const SeenRequest& r : storage.Requests()) EXPECT_EQ(r.Header("authorization"), "(absent)");
}

// An HTML page and JSON whose "layers" is not an array both fail with the "manifest is not
// readable: " prefix.
TEST(RegistryRequests, AManifestThatIsNotOneIsNotReadable) {
  for (const std::string& body : {std::string("<html>login</html>"), std::string(R"({"layers": 3})")}) {
    SCOPED_TRACE(body);
    Scripted script;
    script.answer = [&](const SeenRequest& req, Conn& conn) {
      if (req.target.find("/manifests/") == std::string::npos) return false;
      conn.Send(Answer("200 OK", body));
      return true;
    };
    WireServer server(script.Handler());
    EXPECT_TRUE(ErrorOf(PullFrom(Client{.host = server.host(), .plain = true}, "r/x", "1.0.0"))
                    .starts_with("r/x:1.0.0: manifest is not readable: "));
  }
}

// Each bad digest is refused with its quoted text, and only the manifest request is made. The five
// cases are an upper-case digit, a path-like text after "sha256:", another algorithm, a
// 40-character cut and the empty string.
TEST(RegistryRequests, AMalformedDigestNeverReachesAURL) {
  const std::string good = digestOf("payload");
  std::string upper = good;
  // Index 20 lies in the hex part, after the 7 characters of "sha256:". Lower-case hex never holds
  // 'A', so this breaks only the lower-case rule.
  upper[20] = 'A';
  for (const std::string& digest : {upper, std::string("sha256:../../../../etc/passwd"),
                                    std::string("md5:0cc175b9c0f1b6a831c399e269772661"),
                                    good.substr(0, 40), std::string()}) {
    SCOPED_TRACE(digest);
    Scripted script;
    script.answer = [&](const SeenRequest& req, Conn& conn) {
      conn.Send(Answer("200 OK", ManifestOf({digest, good})));
      return req.target.find("/manifests/") != std::string::npos;
    };
    WireServer server(script.Handler());
    EXPECT_EQ(ErrorOf(PullFrom(Client{.host = server.host(), .plain = true}, "r/x", "1.0.0")),
              "r/x: the manifest names a blob " + base::Quote(digest) +
                  ", which is not sha256: and 64 lower-case hexadecimal digits");
    EXPECT_EQ(server.Targets().size(), 1u);
  }
}

// Every pair is refused before any request goes out. The cases include "..", a query, an
// upper-case letter, an empty segment, an empty repository or tag, and a tag that starts with a
// dot.
TEST(RegistryRequests, ARepositoryOrTagThatIsNotOneIsNeverAsked) {
  Scripted script;
  WireServer server(script.Handler());
  const Client client{.host = server.host(), .plain = true};
  for (const auto& [repo, tag] : std::vector<std::pair<std::string, std::string>>{
           {"r/x", "../../x"}, {"r/x", "1.0?x=1"}, {"r/../x", "1.0"}, {"R/x", "1.0"},
           {"r//x", "1.0"}, {"", "1.0"}, {"r/x", ""}, {"r/x", ".hidden"}}) {
    EXPECT_EQ(ErrorOf(PullFrom(client, repo, tag)),
              repo + ":" + tag + ": not a repository name and tag a registry can serve");
  }
  EXPECT_TRUE(server.Targets().empty());
}

// The promised 1000 bytes stop after 10 when the connection closes, and the error starts with
// "reading the answer: " without the repository prefix.
TEST(RegistryRequests, BodiesThatBreakOffOrNeverEndFailWithoutHanging) {
  Scripted broken;
  broken.answer = [&](const SeenRequest& req, Conn& conn) {
    if (req.target.find("/blobs/") == std::string::npos) return false;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart of it");
    conn.Close();
    return true;
  };
  WireServer broken_server(broken.Handler());
  const std::string error =
      ErrorOf(PullFrom(Client{.host = broken_server.host(), .plain = true}, "r/x", "1.0.0"));
  EXPECT_TRUE(error.starts_with("reading the answer: ")) << error;

  Scripted endless;
  endless.answer = [&](const SeenRequest& req, Conn& conn) {
    if (req.target.find("/blobs/") == std::string::npos) return false;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nstarted");
    // The connection is held open until the client goes, so only the client's 700 ms timeout can
    // end the read. The 10 s bound below is what catches a hang.
    conn.WaitForClient();
    conn.Close();
    return true;
  };
  WireServer endless_server(endless.Handler());
  const auto start = std::chrono::steady_clock::now();
  const Pulled p = PullFrom(Client{.host = endless_server.host(), .plain = true, .timeout = 700ms},
                            "r/x", "1.0.0");
  EXPECT_EQ(ErrorOf(p), "reading the answer: context deadline exceeded");
  EXPECT_TRUE(p.status.error().Is(base::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The server never answers, so only the cancel after 300 ms ends the pull. The error keeps the
// kCanceled kind under the "reaching the registry" text.
TEST(RegistryRequests, ARegistryThatNeverAnswersOrIsNotThereIsUnreachable) {
  Scripted silent;
  silent.answer = [](const SeenRequest&, Conn& conn) {
    conn.WaitForClient();
    conn.Close();
    return true;
  };
  WireServer server(silent.Handler());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A jthread joins when it leaves scope, and by then cancel has run.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const Pulled canceled = PullFrom(Client{.host = server.host(), .plain = true}, "r/x", "1.0.0",
                                   kMaxBodyBytes, ctx);
  EXPECT_EQ(ErrorOf(canceled), "r/x:1.0.0: reaching the registry: context canceled");
  EXPECT_TRUE(canceled.status.error().Is(base::kCanceled));

  // Nothing listens on port 1.
  const Pulled gone = PullFrom(Client{.host = "127.0.0.1:1", .plain = true}, "r/x", "1.0.0");
  EXPECT_TRUE(ErrorOf(gone).starts_with("r/x:1.0.0: reaching the registry: ")) << ErrorOf(gone);
}

}  // namespace
}  // namespace oci
