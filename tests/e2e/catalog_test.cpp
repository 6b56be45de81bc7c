// `connector catalog` and `connector install` against catalogues published
// for real with connector-publish: an offline kit, a site served over HTTP
// and a docker-registry on loopback; and what `connector run` then reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "bundle/digest.h"
#include "bundle/store.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "unit/oci/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildResult;
using testing_support::RunProgram;
using testing_support::TempDir;

// A publisher with a key pair and a catalogue working file, and an operator
// with a configuration whose state directory starts empty.
class CatalogCommands : public ::testing::Test {
 protected:
  // The constructor runs keygen first, while pub_ is still empty, so that one run gets an empty
  // VORN_TRUSTED_KEYS. The trimmed public key then becomes pub_, which every later publish,
  // connector run and store check trusts. If publisher.pub cannot be read, pub_ is simply empty.
  // The configuration points at a state directory that is not created here.
  CatalogCommands() {
    Ok(Publish({"keygen", "--out", tmp_.File("keys")}));
    pub_ = std::string(base::TrimSpace(base::ReadFile(tmp_.File("keys/publisher.pub")).value_or("")));
    cfg_ = tmp_.Write("connector.yaml", "state_dir: " + tmp_.File("state") + "\nproviders: []\n");
  }

  // Because ASSERT_EQ sits in a void helper, a failure returns only from Ok, not from the calling
  // test. Both streams of the child are printed with the failure.
  static void Ok(const ChildResult& r) { ASSERT_EQ(r.exit_code, 0) << r.out << r.err; }

  ChildResult Publish(std::vector<std::string> args) {
    args.insert(args.begin(), PUBLISH_BINARY);
    return RunProgram(args, {{"VORN_TRUSTED_KEYS", pub_}});
  }

  // Packs, signs and lists one version; returns the bundle's digest.
  std::string Release(const std::string& name, const std::string& version) {
    // Each name and version gets its own source tree and bundle file, so releasing 1.0.0 and 1.0.1
    // overwrites nothing. The manifest's host_api, summary and two tools are what kShowOne expects
    // to see back.
    const std::string tree = tmp_.File("src/" + name + "-" + version);
    fs::create_directories(tree);
    base::WriteFileAtomic(tree + "/manifest.yaml",
                          "name: " + name + "\nversion: " + version +
                              "\nhost_api: 2\npublisher: Tests\nsummary: The " + name +
                              " plugin\nentry: main.py\ntools:\n"
                              "  - {name: now, read_only: true, summary: \"Tells the time\"}\n"
                              "  - {name: set, summary: \"Sets the time\"}\n",
                          0644)
        .value();
    // main.py prints the version, so two versions of one plugin never have the same bytes or
    // digest. The mismatch test depends on that.
    base::WriteFileAtomic(tree + "/main.py", "print('" + version + "')\n", 0644).value();
    const std::string bundle = tmp_.File(name + "-" + version + ".tar.gz");
    Ok(Publish({"pack", tree, "--out", bundle}));
    Ok(Publish({"sign", bundle, "--key", tmp_.File("keys/publisher.key")}));
    Ok(Publish({"add", bundle, "--catalog", Catalogue()}));
    // The digest is taken over the bundle file's bytes after pack, sign and add. Tests compare it
    // with what the store resolves, and its first 12 characters with the install message.
    return bundle::Digest(base::ReadFile(bundle).value());
  }

  // Edits a version in the working catalogue, as a publisher marks one.
  void Edit(const std::string& name, const std::string& version, const nlohmann::json& fields) {
    // Every version entry matching both name and version is merged with fields by json update:
    // existing keys are overwritten and new ones added. With no match the file is only re-dumped
    // with indent 2. Call Edit before PublishTo, because publish reads the working file as it
    // stands at that moment.
    nlohmann::json doc = nlohmann::json::parse(base::ReadFile(Catalogue()).value());
    for (nlohmann::json& e : doc["plugins"]) {
      if (e["name"] != name) continue;
      for (nlohmann::json& v : e["versions"]) {
        if (v["version"] == version) v.update(fields);
      }
    }
    base::WriteFileAtomic(Catalogue(), doc.dump(2), 0644).value();
  }

  std::string Catalogue() const { return tmp_.File("work/catalog.json"); }

  // flag chooses the destination kind (--kit or --site with a directory, --registry with a URL).
  // more goes after it, for example --connector v99.0.0.
  void PublishTo(const std::string& flag, const std::string& dest, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"publish", Catalogue(), "--key", tmp_.File("keys/publisher.key"), flag, dest};
    args.insert(args.end(), more.begin(), more.end());
    Ok(Publish(args));
  }

  // --config goes after the caller's words, so the subcommand comes first. std::map::insert keeps
  // existing keys, so an env entry the caller passes for VORN_TRUSTED_KEYS or VORN_CATALOG_URL
  // wins over the defaults.
  ChildResult Connector(std::vector<std::string> args, const std::string& url,
                        std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), CONNECTOR_BINARY);
    args.insert(args.end(), {"--config", cfg_});
    env.insert({{"VORN_TRUSTED_KEYS", pub_}, {"VORN_CATALOG_URL", url}});
    return RunProgram(args, env);
  }

  // The installed version's digest when the store holds it intact.
  std::string Installed(const std::string& name, const std::string& version) const {
    // The store over state/plugins trusts only pub_. When nothing resolves the result is "". A
    // failed integrity check is recorded as a non-fatal failure, and the digest is still returned.
    const bundle::Store store(tmp_.File("state/plugins"), {pub_});
    auto got = store.Resolve(name, version);
    if (!got) return "";
    EXPECT_TRUE(store.CheckIntegrity(*got)) << name << " " << version;
    return got->digest;
  }

  TempDir tmp_;
  std::string pub_, cfg_;
};

// The expected text is the header from name and summary, the publisher, then one block per
// version. That block has host API, three fixed lines and one line per manifest tool, with
// read-only tools marked. The space before the newline on the egress line is part of the expected
// text.
constexpr const char* kShowOne =
    "x — The x plugin\n"
    "издатель: Tests\n"
    "\n"
    "  версия 1.0.0 (host API 2)\n"
    "    выход наружу: по полям \n"
    "    учётные данные: нет\n"
    "    вебхуки: нет\n"
    "    инструмент now [только чтение] — Tells the time\n"
    "    инструмент set — Sets the time\n";

// One release is published as an offline kit, a static site and an OCI registry. The same list,
// show and install results must then come back from each source.
TEST_F(CatalogCommands, EverySourceListsShowsAndInstalls) {
  const std::string digest = Release("x", "1.0.0");
  PublishTo("--kit", tmp_.File("kit"));
  PublishTo("--site", tmp_.File("site"));
  oci_test::Registry registry;
  ASSERT_TRUE(registry.started());
  PublishTo("--registry", "oci+http://" + registry.host() + "/vorn/plugins");
  // The site directory is served by Python's http.server on a free loopback port. WaitForPort
  // gives it up to 10 s before any client connects.
  const int port = testing_support::FreePort();
  Child site({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", tmp_.File("site"),
              std::to_string(port)});
  ASSERT_TRUE(testing_support::WaitForPort(port, std::chrono::seconds(10)));

  for (const std::string& url : {"file://" + tmp_.File("kit"), "http://127.0.0.1:" + std::to_string(port),
                                 "oci+http://" + registry.host() + "/vorn/plugins"}) {
    SCOPED_TRACE(url);
    // State is wiped before each source. Otherwise the second round would find x already
    // installed, and a catalogue cached from the previous source could hide a failing one.
    fs::remove_all(tmp_.File("state"));
    ChildResult list = Connector({"catalog"}, url);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    // The name column is 15 wide ("x" plus 14 spaces) and the version column 11 wide ("1.0.0" plus
    // 6 spaces).
    EXPECT_EQ(list.out, "x              1.0.0      The x plugin\n");
    ChildResult show = Connector({"catalog", "show", "x"}, url);
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_EQ(show.out, kShowOne);
    ChildResult install = Connector({"install", "x"}, url);
    EXPECT_EQ(install.exit_code, 0) << install.err;
    // Only the first 12 characters of the digest are printed.
    EXPECT_EQ(install.out, "установлен x 1.0.0 (" + digest.substr(0, 12) + ")\n");
    EXPECT_EQ(install.err, "");  // not a terminal: no progress
    EXPECT_EQ(Installed("x", "1.0.0"), digest);
  }
}

// Behind a forward proxy (a real tinyproxy), the catalogue and the registry
// are reached through it, by the connector and by connector-publish alike;
// no_proxy goes around it.
TEST_F(CatalogCommands, CatalogueAndRegistryAreReachedThroughTheProxy) {
  const std::string digest = Release("x", "1.0.0");
  oci_test::Registry registry;
  ASSERT_TRUE(registry.started());
  testing_support::Tinyproxy proxy;
  // This map is passed to the connector runs. The publish run below sets the same proxy directly
  // in its environment.
  const std::map<std::string, std::string> proxied = {{"http_proxy", proxy.Url()}};
  const std::string url = "oci+http://" + registry.host() + "/vorn/plugins";
  Ok(RunProgram({PUBLISH_BINARY, "publish", Catalogue(), "--key", tmp_.File("keys/publisher.key"),
                 "--registry", url},
                {{"VORN_TRUSTED_KEYS", pub_}, {"http_proxy", proxy.Url()}}));
  // The PUT seen by the proxy proves connector-publish used http_proxy.
  EXPECT_TRUE(proxy.Saw("PUT http://" + registry.host() + "/v2/vorn/plugins/"));
  // The request count after publishing is the baseline. Growth beyond it can only come from the
  // connector's list and install.
  const std::size_t published = proxy.Requests().size();

  ChildResult list = Connector({"catalog"}, url, proxied);
  EXPECT_EQ(list.out, "x              1.0.0      The x plugin\n") << list.err;
  ChildResult install = Connector({"install", "x"}, url, proxied);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(Installed("x", "1.0.0"), digest);
  EXPECT_TRUE(proxy.Saw("GET http://" + registry.host() + "/v2/vorn/plugins/"));
  const std::size_t used = proxy.Requests().size();
  EXPECT_GT(used, published);

  // State is cleared so this install downloads again instead of finding x already present.
  fs::remove_all(tmp_.File("state"));
  ChildResult around = Connector({"install", "x"}, url, {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(around.exit_code, 0) << around.err;
  EXPECT_EQ(proxy.Requests().size(), used);
}

TEST_F(CatalogCommands, VersionsAreChosenByNumberAndRefusalsSaySo) {
  // By number 1.10.0 is newer than 1.9.0, although "1.9.0" sorts later as a string. 2.0.0 is
  // higher still, but it is withdrawn below, so a plain install must pick 1.10.0.
  Release("x", "1.9.0");
  const std::string newest = Release("x", "1.10.0");
  const std::string withdrawn = Release("x", "2.0.0");
  Edit("x", "2.0.0", {{"status", "withdrawn"}, {"reason", "loses data"}});
  Release("y", "1.0.0");
  // y's only version asks for host_api 3. The expected texts show this build treats it as having
  // no compatible version.
  Edit("y", "1.0.0", {{"host_api", 3}});
  PublishTo("--kit", tmp_.File("kit"));
  const std::string kit = "file://" + tmp_.File("kit");

  ChildResult list = Connector({"catalog", "everything"}, kit);  // an unknown word is ignored
  // A text wider than its column is followed by a single space, as in y's row.
  EXPECT_EQ(list.out,
            "x              1.10.0     The x plugin\n"
            "y              нет совместимой версии The y plugin\n");
  // show without a plugin name prints the same as the plain list.
  EXPECT_EQ(Connector({"catalog", "show"}, kit).out, list.out);
  const std::string show = Connector({"catalog", "show", "x"}, kit).out;
  EXPECT_NE(show.find("\n  версия 1.9.0 (host API 2)\n"), std::string::npos) << show;
  EXPECT_NE(show.find("\n  версия 2.0.0 (host API 2)  [withdrawn: loses data]\n"), std::string::npos) << show;

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  // The cases share one state directory, so installs accumulate. An explicit @2.0.0 installs the
  // withdrawn version. For an unknown plugin with no version, the message has an empty version
  // after the space. A bare install exits 1 here, not 2.
  const std::vector<Case> cases = {
      {{"install", "x"}, 0, "установлен x 1.10.0 (" + newest.substr(0, 12) + ")\n", ""},
      {{"install", "x@2.0.0"}, 0, "установлен x 2.0.0 (" + withdrawn.substr(0, 12) + ")\n", ""},
      {{"install", "x@3.0.0"}, 1, "", "в каталоге нет x 3.0.0\n"},
      {{"install", "nope"}, 1, "", "в каталоге нет nope \n"},
      {{"install", "y"}, 1, "", "нет версии y, совместимой с этой сборкой коннектора\n"},
      {{"install"}, 1, "", "usage: connector install <plugin>[@version] --config <path>\n"},
      {{"catalog", "show", "nope"}, 1, "", "в каталоге нет плагина \"nope\"\n"},
  };
  for (const Case& c : cases) {
    // The trace names each case by its last argument.
    SCOPED_TRACE(c.args.back());
    ChildResult r = Connector(c.args, kit);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(Installed("x", "1.10.0"), newest);
  EXPECT_EQ(Installed("x", "2.0.0"), withdrawn);
  // 1.9.0 was never asked for, and y was refused, so neither is in the store.
  EXPECT_EQ(Installed("x", "1.9.0"), "");
  EXPECT_EQ(Installed("y", "1.0.0"), "");

  // The source gone: the list comes from the cache, with a warning; an
  // install never uses the cache.
  const std::string gone = "file://" + tmp_.File("no-kit");
  // The earlier list left a copy of the catalogue under the state directory. An unreachable source
  // still lists, with exit 0, the same output and the source's error as a warning.
  ChildResult cached = Connector({"catalog"}, gone);
  EXPECT_EQ(cached.exit_code, 0);
  EXPECT_EQ(cached.out, list.out);
  EXPECT_EQ(cached.err, "catalogue unreachable (offline kit: open " + tmp_.File("no-kit/catalog.json") +
                            ": no such file or directory) — showing the last one read\n");
  // Install exits 1 even though the cached catalogue lists x 1.9.0.
  ChildResult install = Connector({"install", "x@1.9.0"}, gone);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err,
            "catalogue: offline kit: open " + tmp_.File("no-kit/catalog.json") + ": no such file or directory\n");
  EXPECT_EQ(Installed("x", "1.9.0"), "");
}

TEST_F(CatalogCommands, ABundleThatIsNotTheOneListedIsNotInstalled) {
  Release("x", "1.0.0");
  Release("x", "1.0.1");
  // The publisher's slip: 1.0.1 is listed with 1.0.0's bytes, so its size
  // and signature are right for what is served.
  const std::string bundles = tmp_.File("work/bundles/");
  for (const std::string suffix : {".tar.gz", ".tar.gz.sig"}) {
    fs::copy_file(bundles + "x-1.0.0" + suffix, bundles + "x-1.0.1" + suffix,
                  fs::copy_options::overwrite_existing);
  }
  // The size is set to that of 1.0.0's bundle, so size and signature both fit the served bytes.
  // What still differs is which release those bytes are.
  Edit("x", "1.0.1", {{"size", fs::file_size(bundles + "x-1.0.0.tar.gz")}});
  PublishTo("--kit", tmp_.File("kit"));
  ChildResult r = Connector({"install", "x@1.0.1"}, "file://" + tmp_.File("kit"));
  EXPECT_EQ(r.exit_code, 1);
  // The refusal must start with "install: " and mention 1.0.0, the version the served bytes carry.
  EXPECT_TRUE(r.err.starts_with("install: ")) << r.err;
  EXPECT_NE(r.err.find("1.0.0"), std::string::npos) << r.err;
  EXPECT_EQ(Installed("x", "1.0.1"), "");
  // The bytes must not end up stored under their own version either.
  EXPECT_EQ(Installed("x", "1.0.0"), "");
}

// The catalogue install read stays under the state directory: the reports
// of `connector run` name the installed plugin, a newer version of it and a
// newer connector. (Without root the instance does not start; its report
// names the newer version all the same.)
TEST_F(CatalogCommands, ReportsOfTheRunNameWhatTheCatalogueOffers) {
  const std::string digest = Release("x", "1.0.0");
  Release("x", "1.1.0");
  // --connector v99.0.0 is what the report later shows as core_latest.
  PublishTo("--kit", tmp_.File("kit"), {"--connector", "v99.0.0"});
  const std::string kit = "file://" + tmp_.File("kit");
  // The install reads the kit while it still exists. The run below sees only a gone source.
  ChildResult installed = Connector({"install", "x@1.0.0"}, kit);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;

  const auto callout = devmiddleware::AuthCallout::Generate();
  testing_support::NatsServer server({.config = callout.ServerConfig()});
  // The pairing code given here must match the one pair sends below.
  auto started = devmiddleware::Middleware::Start(server.NatsUrl(), "K-catalog", callout);
  ASSERT_TRUE(started) << started.error().message();
  const std::unique_ptr<devmiddleware::Middleware> mw = std::move(*started);
  // The configuration is rewritten with the middleware URL and one instance of the installed x
  // 1.0.0 before pairing and running.
  base::WriteFileAtomic(cfg_,
                        "middleware_url: " + server.WsUrl() + "\nstate_dir: " + tmp_.File("state") +
                            "\nproviders: []\nplugins:\n"
                            "    - id: 01HZX3K4M5N6P7QA\n      plugin: x\n      version: 1.0.0\n"
                            "      slug: x\n",
                        0644)
      .value();
  // The source is gone by now: reports read the catalogue the install kept.
  const std::map<std::string, std::string> env{{"VORN_TRUSTED_KEYS", pub_},
                                               {"VORN_CATALOG_URL", "file://" + tmp_.File("no-kit")}};
  ChildResult paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", cfg_, "--code", "K-catalog"}, env);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  Child run({CONNECTOR_BINARY, "run", "--config", cfg_}, env);

  nlohmann::json report;
  // The loop polls up to 400 × 50 ms = 20 s for a report carrying both instances and plugins.
  // Within one sweep the last matching payload is kept.
  for (int i = 0; i < 400 && report.is_null(); ++i) {
    for (const nlohmann::json& r : mw->PayloadsFor("connector_report")) {
      if (r.contains("instances") && r.contains("plugins")) report = r;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(report.is_null()) << "no report with instances and plugins";
  EXPECT_EQ(report["core_latest"], "v99.0.0");
  EXPECT_EQ(report["plugins"],
            (nlohmann::json{{{"name", "x"}, {"version", "1.0.0"}, {"digest", digest}}}));
  EXPECT_EQ(report["instances"][0]["slug"], "x");
  // 1.1.0 comes from the catalogue kept at install time, because the configured source no longer
  // exists.
  EXPECT_EQ(report["instances"][0]["latest"], "1.1.0") << report["instances"].dump();
  // SIGTERM must end the run cleanly, with exit 0 within 10 s.
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(10s).exit_code, 0);
}

}  // namespace
