// The catalogue client over its three sources: an offline kit directory, a
// web server (a strict double: it serves files and nothing else) and a real
// registry; the cache; downloads into spool files.
#include "catalog/client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "bundle/trusted_keys.h"
#include "unit/catalog/publisher.h"
#include "unit/oci/registry.h"

namespace catalog {
namespace {

using namespace std::chrono_literals;
using catalog_test::Document;
using catalog_test::Publisher;
using catalog_test::Site;
using oci_test::Answer;
using oci_test::Conn;
using oci_test::SeenRequest;
using oci_test::WireServer;
using testing_support::TempDir;

// Gives the error's message, or "(none)" when the result holds a value, so an expected error and a
// success compare as plain strings.
template <typename T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "(none)" : r.error().message();
}

// The entries of a directory, "." and ".." aside.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  // Sorted so that comparisons don't depend on the order of the directory listing. Tests use it to
  // prove that spool and store directories hold nothing stray.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Bytes(const Downloaded& d) {
  // Reads the whole downloaded bundle through its mapping into a string for comparison.
  return std::string(d.bundle->Map().value());
}

const Version& VersionOf(const Index& index, const std::string& version) {
  // Looks the version up under the plugin named x, the only plugin Document writes; the
  // dereference assumes the lookup succeeds.
  return *index.Find("x", version).value().version;
}

TEST(CatalogSources, EachURLFormAsksWhereItShould) {
  WireServer server([](const SeenRequest& req, Conn& conn) {
    // The catalogue is there and its signature is not: both are asked for.
    conn.Send(req.target.ends_with("catalog.json") ? Answer("200 OK", "{}")
                                                   : Answer("404 Not Found", ""));
  });
  const std::string h = server.host();
  struct Case {
    std::string url;
    std::vector<std::string> asked;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://" + h + "/kit/", {"GET /kit/catalog.json", "GET /kit/catalog.json.sig"},
       "catalogue returned 404 Not Found for catalog.json.sig"},
      {"http://" + h + "/kit///", {"GET /kit/catalog.json", "GET /kit/catalog.json.sig"}, ""},
      {"http://" + h, {"GET /catalog.json", "GET /catalog.json.sig"}, ""},
      {"oci+http://" + h + "/vorn/plugins/", {"GET /v2/vorn/plugins/catalog/manifests/v1"},
       "vorn/plugins/catalog:v1: not published"},
      {"oci+http://" + h, {"GET /v2/catalog/manifests/v1"}, "catalog:v1: not published"},
      {"oci+http://" + h + "//vorn//", {"GET /v2/vorn/catalog/manifests/v1"}, ""},
      {"oci+http://oci://" + h + "/p", {"GET /v2/p/catalog/manifests/v1"}, ""},
  };
  // Counts the requests already checked, so each case compares only the targets its own client
  // asked for.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Client client(c.url, {}, "");
    const auto fetched = client.Fetch(base::Context::Background());
    // An empty error means the message is not checked, only the requests. Without keys, every case
    // still fails somewhere.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(fetched), c.error);
    }
    const auto targets = server.Targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + seen, targets.end()), c.asked);
    seen = targets.size();
  }
}

TEST(CatalogSources, BundlePathsStayBelowTheBase) {
  // Every request is refused, so each download fails and only the path that was asked for matters.
  WireServer server([](const SeenRequest&, Conn& conn) { conn.Send(Answer("404 Not Found", "")); });
  struct Case {
    std::string bundle, asked;
  };
  // Dot segments are resolved and clamped at the base, and a leading slash is taken as relative.
  // Even a full URL becomes a path below /kit, with its double slash collapsed.
  const std::vector<Case> cases = {
      {"bundles/x-1.0.tar.gz", "GET /kit/bundles/x-1.0.tar.gz"},
      {"a/../b.tar.gz", "GET /kit/b.tar.gz"},
      {"../../../etc/passwd", "GET /kit/etc/passwd"},
      {"/abs/x.tar.gz", "GET /kit/abs/x.tar.gz"},
      {"http://elsewhere/x.tar.gz", "GET /kit/http:/elsewhere/x.tar.gz"},
  };
  const Client client(server.origin() + "/kit", {}, "");
  TempDir spool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const Version v{.version = "1.0", .size = 1, .bundle = c.bundle};
    // The error names the bundle path as the catalogue gave it, while the request itself uses the
    // cleaned path.
    EXPECT_EQ(ErrorOf(client.Download(base::Context::Background(), "x", v, spool.path())),
              "catalogue returned 404 Not Found for " + c.bundle);
    EXPECT_EQ(server.Targets().back(), c.asked);
  }
  // In a registry, a bundle is the plugin's repository tagged by version.
  const Client registry("oci+http://" + server.host() + "/vorn/plugins", {}, "");
  // The catalogue's bundle field plays no part here: the request goes to repository x under the
  // registry path, tagged with the version.
  EXPECT_EQ(ErrorOf(registry.Download(base::Context::Background(), "x",
                                      {.version = "1.0.0", .size = 1, .bundle = "ignored"},
                                      spool.path())),
            "vorn/plugins/x:1.0.0: not published");
  EXPECT_EQ(server.Targets().back(), "GET /v2/vorn/plugins/x/manifests/1.0.0");
  // A failed download leaves no spool file behind.
  EXPECT_TRUE(Entries(spool.path()).empty());
}

TEST(CatalogSources, AnOfflineKitIsFlatAndEveryFileSigned) {
  const Publisher publisher;
  TempDir kit, spool;
  // The catalogue gives 1.0 a size of 6, the length of the bytes "bundle" that the kit holds for
  // it.
  const std::string doc = Document("2026-01-01T00:00:00Z", {"1.0"}, {{"1.0", 6}});
  publisher.WriteKit(kit.path(), doc, {{"x-1.0", "bundle"}});
  const Client client("file://" + kit.path(), publisher.Keys(), "");
  const Index index = client.Fetch(base::Context::Background()).value();
  // The catalogue names bundles/x-1.0.tar.gz: the kit holds x-1.0.tar.gz.
  const auto got = client.Download(base::Context::Background(), "x", VersionOf(index, "1.0"), spool.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Bytes(*got), "bundle");
  // The signature returned with the download is the kit's .sig file, checked here over the bytes
  // that were read.
  EXPECT_TRUE(bundle::Verify("bundle", got->signature, publisher.Keys()));

  // Files are removed one at a time, each step pinning the error for one more missing piece. First
  // goes the bundle's signature, then the catalogue's signature, then the catalogue itself; last,
  // a directory in its place opens but fails to read.
  std::filesystem::remove(kit.File("x-1.0.tar.gz.sig"));
  EXPECT_EQ(ErrorOf(client.Download(base::Context::Background(), "x", VersionOf(index, "1.0"), spool.path())),
            "offline kit: x-1.0.tar.gz is not signed: open " + kit.File("x-1.0.tar.gz.sig") +
                ": no such file or directory");
  std::filesystem::remove(kit.File("catalog.json.sig"));
  EXPECT_EQ(ErrorOf(client.Fetch(base::Context::Background())),
            "offline kit: catalog.json is not signed: open " + kit.File("catalog.json.sig") +
                ": no such file or directory");
  std::filesystem::remove(kit.File("catalog.json"));
  EXPECT_EQ(ErrorOf(client.Fetch(base::Context::Background())),
            "offline kit: open " + kit.File("catalog.json") + ": no such file or directory");
  std::filesystem::create_directory(kit.File("catalog.json"));
  EXPECT_EQ(ErrorOf(client.Fetch(base::Context::Background())),
            "offline kit: read " + kit.File("catalog.json") + ": is a directory");
}

// The same catalogue and bundle from each kind of source.
TEST(CatalogSources, EverySourceGivesTheSameVerifiedCatalogueAndBundle) {
  const Publisher publisher;
  // The test requires only that progress is non-empty, in ascending order and ends at the full
  // size.
  const std::string bundle(300'000, 'b');
  const std::string doc =
      Document("2026-01-01T00:00:00Z", {"1.0"}, {{"1.0", static_cast<std::int64_t>(bundle.size())}});
  TempDir kit, spool;
  publisher.WriteKit(kit.path(), doc, {{"x-1.0", bundle}});
  // The web site holds the bundle under /kit/bundles/, as the catalogue names it, unlike the flat
  // kit.
  Site site(publisher.SiteFiles(doc, {{"x-1.0", bundle}}));
  oci_test::Registry registry;
  ASSERT_TRUE(registry.started());
  // Pushes the catalogue as catalog:v1 and the bundle as repository x tagged 1.0, both under the
  // given prefix.
  publisher.Push(registry.host(), "vorn/plugins", doc, {{"x-1.0", bundle}});

  for (const std::string& url : {"file://" + kit.path(), site.base(),
                                 "oci+http://" + registry.host() + "/vorn/plugins/"}) {
    SCOPED_TRACE(url);
    const Client client(url, publisher.Keys(), "");
    const auto index = client.Fetch(base::Context::Background());
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->plugins.at(0).name, "x");
    std::vector<std::int64_t> progress;
    const auto got = client.Download(
        base::Context::Background(), "x", VersionOf(*index, "1.0"), spool.path(),
        [&](std::int64_t received, std::int64_t size) {
          EXPECT_EQ(size, static_cast<std::int64_t>(bundle.size()));
          progress.push_back(received);
        });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(*got), bundle);
    EXPECT_TRUE(bundle::Verify(bundle, got->signature, publisher.Keys()));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(bundle.size()));
  }
  // Spool files have no name: nothing is left behind, also while they live.
  EXPECT_TRUE(Entries(spool.path()).empty());
}

TEST(CatalogFetch, ACatalogueThatDoesNotVerifyOrReadIsRefusedAndNeverCached) {
  const Publisher publisher, stranger;
  TempDir kit, cache;
  const std::string good = Document("2026-01-01T00:00:00Z", {"1.0"});
  publisher.WriteKit(kit.path(), good, {});
  // The cache is a catalog subdirectory; the first good fetch fills it, and every later case
  // checks that it is unchanged.
  const Client client("file://" + kit.path(), publisher.Keys(), cache.File("catalog"));
  ASSERT_TRUE(client.Fetch(base::Context::Background()));
  struct Case {
    std::string what;
    catalog::Signed served;
    std::string error;
  };
  const std::string later = Document("2027-01-01T00:00:00Z", {"1.0", "2.0"});
  // The first three cases fail verification and the last three verify but don't decode. Messages
  // are prefixed by stage, and parser details follow the colon, so only the prefix is compared.
  const std::vector<Case> cases = {
      {"another key", stranger.Sign(later), "catalogue signature: bundle is not signed by a trusted key"},
      {"another document's signature", {later, publisher.Sign(good).signature},
       "catalogue signature: bundle is not signed by a trusted key"},
      {"a truncated signature", {later, publisher.Sign(later).signature.substr(0, 63)},
       "catalogue signature: bundle is not signed by a trusted key"},
      {"signed, not JSON", publisher.Sign("<html>maintenance</html>"), "catalogue is not readable: "},
      {"signed, not a catalogue", publisher.Sign(R"({"plugins": "x"})"),
       "catalogue is not readable: plugins must be a list"},
      {"signed, a bad time", publisher.Sign(R"({"generated_at": "2027-13-01T00:00:00Z"})"),
       "catalogue is not readable: generated_at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are rewritten before each fetch, replacing the previous case's pair.
    ASSERT_TRUE(base::WriteFileAtomic(kit.File("catalog.json"), c.served.payload, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(kit.File("catalog.json.sig"), c.served.signature, 0644));
    const std::string error = ErrorOf(client.Fetch(base::Context::Background()));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The cache still holds the first good document and Cached() still verifies it, so a refused
    // fetch leaves no trace.
    EXPECT_EQ(base::ReadFile(cache.File("catalog/catalog.json")).value(), good);
    EXPECT_TRUE(client.Cached());
  }
}

TEST(CatalogCache, ShownWhenTheSourceIsDownAndRefusedWhenEdited) {
  const Publisher publisher;
  TempDir kit, state;
  const std::string doc = Document("2026-01-01T00:00:00Z", {"1.0"}, {}, "v0.9.0");
  publisher.WriteKit(kit.path(), doc, {});
  // The cache sits several levels below the temporary directory, and the fetch creates the missing
  // levels.
  const std::string cache_dir = state.File("deep/state/catalog");
  const Client client("file://" + kit.path() + "/", publisher.Keys(), cache_dir);
  ASSERT_TRUE(client.Fetch(base::Context::Background()));
  struct stat st {};
  ASSERT_EQ(::stat(cache_dir.c_str(), &st), 0);
  // Masked with 07777 so that only permission and special bits are compared: 0755 for the
  // directory, 0644 for the document.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((cache_dir + "/catalog.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(base::ReadFile(cache_dir + "/catalog.json").value(), doc);

  // With the kit gone the fetch fails, yet Cached() still returns the last verified document.
  std::filesystem::remove_all(kit.path());
  EXPECT_TRUE(ErrorOf(client.Fetch(base::Context::Background())).starts_with("offline kit: open "));
  const auto cached = client.Cached();
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->connector, "v0.9.0");
  // A client with no source at all reads the same cache (the run loop's).
  EXPECT_EQ(Client("", publisher.Keys(), cache_dir).Cached().value().connector, "v0.9.0");

  std::string edited = doc;
  // Changing the cached document without re-signing makes Cached() refuse it, so each read checks
  // the cache against its signature.
  edited.replace(edited.find("v0.9.0"), 6, "v9.9.9");
  ASSERT_TRUE(base::WriteFileAtomic(cache_dir + "/catalog.json", edited, 0644));
  EXPECT_EQ(ErrorOf(client.Cached()), "cached catalogue signature: bundle is not signed by a trusted key");

  // A client with no cache path and a cache missing its signature both report the not-exist kind,
  // set apart from the signature error above.
  const auto none = Client("file:///nowhere", publisher.Keys(), "").Cached();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::kNotExist));
  std::filesystem::remove(cache_dir + "/catalog.json.sig");
  EXPECT_TRUE(client.Cached().error().Is(base::kNotExist));
}

TEST(CatalogCache, AnOlderCatalogueIsRefusedAndNotCached) {
  const Publisher publisher;
  TempDir kit, cache;
  const Client client("file://" + kit.path(), publisher.Keys(), cache.path());
  // Rewrites the kit's catalogue and its signature in place, so the same client fetches the new
  // document.
  auto serve = [&](const std::string& doc) { publisher.WriteKit(kit.path(), doc, {}); };
  const std::string march = Document("2026-03-01T00:00:00Z", {"1.0"});
  serve(march);
  ASSERT_TRUE(client.Fetch(base::Context::Background()));
  // An old catalogue replayed still offers 0.9, which March withdrew.
  serve(Document("2026-01-01T00:00:00Z", {"0.9", "1.0"}));
  EXPECT_EQ(ErrorOf(client.Fetch(base::Context::Background())),
            "catalogue generated at 2026-01-01T00:00:00Z is older than the one read before, "
            "generated at 2026-03-01T00:00:00Z");
  serve(R"({"plugins": []})");
  EXPECT_EQ(ErrorOf(client.Fetch(base::Context::Background())),
            "catalogue generated at an unknown time is older than the one read before, "
            "generated at 2026-03-01T00:00:00Z");
  // Neither refused document replaced the cached March one.
  EXPECT_EQ(base::ReadFile(cache.File("catalog.json")).value(), march);
  // The same time (a fresh signature of the same catalogue) and later ones pass.
  const std::string same = Document("2026-03-01T01:00:00+01:00", {"1.0", "1.1"});
  serve(same);
  ASSERT_TRUE(client.Fetch(base::Context::Background()));
  serve(Document("2026-04-01T00:00:00Z", {"1.2"}));
  ASSERT_TRUE(client.Fetch(base::Context::Background()));
  // The April catalogue replaced the cache, so versions[0] is its only version, 1.2.
  EXPECT_EQ(client.Cached().value().plugins[0].versions[0].version, "1.2");
}

// Two sources fetched into one cache at the same time, read all along: the
// document and the signature on disk always belong together.
TEST(CatalogCache, ConcurrentFetchesNeverLeaveAMismatchedPair) {
  const Publisher publisher;
  TempDir a, b, cache;
  publisher.WriteKit(a.path(), Document("2026-01-01T00:00:00Z", {"1.0"}, {}, "v1.0.0"), {});
  publisher.WriteKit(b.path(), Document("2026-01-01T00:00:00Z", {"1.0", "1.1"}, {}, "v2.0.0"), {});
  // Two clients of different kits share one cache path, and the documents differ in connector, so
  // the final pair shows which fetch wrote last.
  const Client from_a("file://" + a.path(), publisher.Keys(), cache.path());
  const Client from_b("file://" + b.path(), publisher.Keys(), cache.path());
  ASSERT_TRUE(from_a.Fetch(base::Context::Background()));
  std::atomic<int> fetch_failures = 0, read_failures = 0, reads = 0;
  std::atomic<bool> done = false;
  // Reads without pause until the fetchers are done. Each read verifies the document against its
  // signature, so a mismatched pair would count as a failure.
  std::jthread reader([&] {
    while (!done) {
      if (!from_a.Cached()) ++read_failures;
      ++reads;
    }
  });
  {
    // Four threads, two per client, each fetching 25 times. The jthreads join when this scope
    // closes, before done is set.
    std::vector<std::jthread> fetchers;
    for (const Client* client : {&from_a, &from_b, &from_a, &from_b}) {
      fetchers.emplace_back([&, client] {
        for (int i = 0; i < 25; ++i) {
          if (!client->Fetch(base::Context::Background())) ++fetch_failures;
        }
      });
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(fetch_failures, 0);
  EXPECT_EQ(read_failures, 0);
  // Ensures the reader actually ran.
  EXPECT_GT(reads, 0);
  const std::string connector = from_a.Cached().value().connector;
  EXPECT_TRUE(connector == "v1.0.0" || connector == "v2.0.0");
}

TEST(CatalogDownload, TheBundleMustBeTheSizeTheCatalogueGives) {
  const Publisher publisher;
  TempDir kit, spool;
  const Client client("file://" + kit.path(), publisher.Keys(), "");
  struct Case {
    std::int64_t size;
    std::string bytes, error;
  };
  // Exactly the declared size passes, and so does zero with an empty bundle. More bytes or fewer
  // fail: "01234" is 5 of 10. A declared size below 0 or above 268435456 gets its own message.
  const std::vector<Case> cases = {
      {10, "0123456789", ""},
      {10, "0123456789abc", "the bundle of x 1.0 is larger than the 10 bytes the catalogue gives"},
      {10, "01234", "the bundle of x 1.0 is 5 bytes, not the 10 bytes the catalogue gives"},
      {0, "", ""},
      {-1, "", "the catalogue gives x 1.0 a size of -1 bytes; a bundle holds at most 268435456"},
      {268'435'457, "", "the catalogue gives x 1.0 a size of 268435457 bytes; a bundle holds at most 268435456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case rewrites the kit and fetches again, so the index carries that case's size.
    publisher.WriteKit(kit.path(), Document("2026-01-01T00:00:00Z", {"1.0"}, {{"1.0", c.size}}),
                       {{"x-1.0", c.bytes}});
    const Index index = client.Fetch(base::Context::Background()).value();
    const auto got = client.Download(base::Context::Background(), "x", VersionOf(index, "1.0"), spool.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Bytes(*got), c.bytes);
    } else {
      EXPECT_EQ(ErrorOf(got), c.error);
    }
  }
  // No case leaves a spool file behind, whether it passed or failed.
  EXPECT_TRUE(Entries(spool.path()).empty());
}

TEST(CatalogDownload, AServerThatFailsBreaksOffOrNeverEndsEndsTheDownload) {
  const Publisher publisher;
  const std::string doc = Document("2026-01-01T00:00:00Z", {"1.0"}, {{"1.0", 1000}});
  // The site files include no bundle, so every bundle request falls through to the case's answer.
  const std::map<std::string, std::string> files = publisher.SiteFiles(doc, {});
  struct Case {
    std::string what;
    std::function<void(Conn&)> bundle_answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"500", [](Conn& c) { c.Send(Answer("500 Internal Server Error", "oops")); },
       "catalogue returned 500 Internal Server Error for bundles/x-1.0.tar.gz"},
      {"closes mid-body",
       [](Conn& c) {
         // Declares 1000 bytes but sends the 9 bytes "only this" and closes: 1000 - 9 = 991
         // remain, as the error says.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
         c.Close();
       },
       "reading the answer: transfer closed with 991 bytes remaining to read"},
      {"never ends",
       [](Conn& c) {
         // Sends 6 of the 1000 bytes, then holds the connection until the client goes away, so
         // only the client's time limit can end the read.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nslowly");
         c.WaitForClient();
         c.Close();
       },
       "reading the answer: context deadline exceeded"},
      {"never answers",
       [](Conn& c) {
         // Sends nothing, so the limit is hit before any answer arrives, and the error names the
         // earlier stage.
         c.WaitForClient();
         c.Close();
       },
       "reaching the catalogue: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireServer server([&](const SeenRequest& req, Conn& conn) {
      const auto it = files.find(req.target);
      if (it != files.end()) {
        conn.Send(Answer("200 OK", it->second));
      } else {
        c.bundle_answer(conn);
      }
    });
    TempDir spool;
    // The 600ms limit in the client options is what ends the stalled cases; the 5s bound below
    // checks that each case ends by it rather than hanging.
    const Client client(server.origin() + "/kit", publisher.Keys(), "", {.http = 600ms});
    const Index index = client.Fetch(base::Context::Background()).value();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf(client.Download(base::Context::Background(), "x", VersionOf(index, "1.0"),
                                      spool.path())),
              c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Entries(spool.path()).empty());
  }
}

TEST(CatalogDownload, TheStoreInstallsOnlyTheBundleAskedFor) {
  const Publisher publisher;
  TempDir kit, state, scratch;
  // The catalogue's 2.0.0 points at a validly signed bundle of 1.0.0.
  const std::string old_bundle = bundle_test::DemoBundle(scratch, 0, "1.0.0");
  const auto size = static_cast<std::int64_t>(old_bundle.size());
  // Both versions get the same bytes, the 1.0.0 bundle, and the plugin is renamed demo. The bundle
  // paths keep the x- names that WriteKit stores the kit under.
  nlohmann::json doc = nlohmann::json::parse(Document("2026-01-01T00:00:00Z", {"2.0.0", "1.0.0"},
                                                      {{"2.0.0", size}, {"1.0.0", size}}));
  doc["plugins"][0]["name"] = "demo";
  publisher.WriteKit(kit.path(), doc.dump(), {{"x-2.0.0", old_bundle}, {"x-1.0.0", old_bundle}});
  const Client client("file://" + kit.path(), publisher.Keys(), "");
  const Index index = client.Fetch(base::Context::Background()).value();
  std::filesystem::create_directories(state.File("plugins"));
  const bundle::Store store(state.File("plugins"), publisher.Keys());

  // 2.0.0 is tried before and after a valid 1.0.0 install, so it is refused both with an empty
  // store and next to an installed version.
  for (const std::string version : {"2.0.0", "1.0.0", "2.0.0"}) {
    SCOPED_TRACE(version);
    const Version& v = *index.Find("demo", version).value().version;
    // Downloads go into the store's own directory, so any leftover spool or staging file would
    // show in its listing.
    const Downloaded got = client.Download(base::Context::Background(), "demo", v, state.File("plugins")).value();
    const auto installed = store.Install(got.bundle->Map().value(), got.signature,
                                         bundle::Wanted{"demo", version});
    if (version == "2.0.0") {
      // The download and its signature pass. Install, given the wanted name and version, refuses
      // because the bundle's manifest says 1.0.0.
      EXPECT_EQ(ErrorOf(installed), "bundle holds demo 1.0.0, not the demo 2.0.0 that was asked for");
    } else {
      ASSERT_TRUE(installed) << installed.error().message();
      EXPECT_EQ(installed->manifest.version, "1.0.0");
    }
  }
  // Only the bundle asked for as itself is in the store; no staging is left.
  EXPECT_EQ(store.List().value().size(), 1u);
  // All three downloads spooled into this directory, yet only the installed plugin's entry
  // remains.
  EXPECT_EQ(Entries(state.File("plugins")).size(), 1u);
}

}  // namespace
}  // namespace catalog
