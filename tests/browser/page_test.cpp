// The admin page in headless Chromium against the real binary: `connector
// setup` with a git host double, and `connector run --admin` with a real
// nats-server, the development middleware, a signed catalogue kit and a real
// Python plugin. This program starts what the page talks to; the browser
// scenarios are the Node scripts beside it (playwright-core), which get the
// addresses in their environment and fail with a message on the first
// broken expectation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "middleware.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildResult;
using testing_support::RunProgram;
using testing_support::TempDir;

constexpr char kAdminToken[] = "page-admin-token-0123456789abcdefghijkl";
constexpr char kGitToken[] = "glpat-page-token";

class PageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BROWSER_BINARY)) << "install chromium (scripts/deps.sh)";
    ASSERT_TRUE(fs::exists(std::string(NODE_MODULES) + "/playwright-core"))
        << "run npm ci at the top of the clone (scripts/deps.sh)";
    ::chmod(dir_.path().c_str(), 0755);  // plugins reach their bundle
    fs::create_directories(SCREENSHOT_DIR);
    addr_ = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  }

  std::map<std::string, std::string> Env() const {
    return {{"VORN_ADMIN_TOKEN", kAdminToken}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  // Runs one scenario script; its output is shown when it fails.
  void Scenario(const std::string& script, std::map<std::string, std::string> env) {
    env.insert({{"PAGE_URL", "http://" + addr_ + "/?t=" + kAdminToken},
                {"CONFIG", config_},
                {"BROWSER", BROWSER_BINARY},
                {"SCREENSHOTS", SCREENSHOT_DIR},
                {"PROFILE_DIR", dir_.File("browser-profile")}});
    Child node({"/usr/bin/node", std::string(BROWSER_SCRIPTS) + "/" + script}, env);
    const ChildResult result = node.Wait(240s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    if (result.exit_code == 0) std::cout << result.out;
  }

  // `connector setup` serving the page; null when it did not start.
  std::unique_ptr<Child> StartSetup() {
    auto setup = std::make_unique<Child>(
        std::vector<std::string>{CONNECTOR_BINARY, "setup", "--config", config_, "--addr", addr_}, Env());
    const bool up = setup->WaitForErr("in your browser") &&
                    testing_support::WaitForPort(std::stoi(addr_.substr(addr_.find(':') + 1)), 10s);
    EXPECT_TRUE(up) << setup->ErrSoFar();
    return up ? std::move(setup) : nullptr;
  }

  // The git host double, answering for kGitToken.
  std::unique_ptr<Child> StartGitHost() {
    const std::string port_file = dir_.File("githost.port");
    auto host = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", GITHOST_SCRIPT, "--token", kGitToken, "--port-file", port_file});
    for (int i = 0; i < 200 && base::ReadFile(port_file).value_or("").empty(); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    git_url_ = "http://127.0.0.1:" + std::string(base::TrimSpace(base::ReadFile(port_file).value_or("")));
    return host;
  }

  void Ok(const ChildResult& r) { ASSERT_EQ(r.exit_code, 0) << r.out << r.err; }

  ChildResult Publish(std::vector<std::string> args) {
    args.insert(args.begin(), PUBLISH_BINARY);
    return RunProgram(args, {{"VORN_TRUSTED_KEYS", publisher_key_}});
  }

  // A signed offline kit with the hosted fixture plugin at 1.0.0 and 1.1.0.
  void MakeKit() {
    ASSERT_NO_FATAL_FAILURE(Ok(Publish({"keygen", "--out", dir_.File("keys")})));
    publisher_key_ = std::string(base::TrimSpace(base::ReadFile(dir_.File("keys/publisher.pub")).value_or("")));
    const std::string fixtures = CONNECTOR_PLUGIN_FIXTURES;
    const std::string manifest = base::ReadFile(fixtures + "/hosted/manifest.yaml").value();
    for (const std::string version : {"1.0.0", "1.1.0"}) {
      const std::string tree = dir_.File("src/hosted-" + version);
      fs::create_directories(tree);
      std::string m = manifest;
      m.replace(m.find("version: 1.0.0"), 14, "version: " + version);
      base::WriteFileAtomic(tree + "/manifest.yaml", m, 0644).value();
      fs::copy_file(fixtures + "/hosted/main.py", tree + "/main.py");
      fs::copy_file(fixtures + "/rpclib.py", tree + "/rpclib.py");
      const std::string bundle = dir_.File("hosted-" + version + ".tar.gz");
      ASSERT_NO_FATAL_FAILURE(Ok(Publish({"pack", tree, "--out", bundle})));
      ASSERT_NO_FATAL_FAILURE(Ok(Publish({"sign", bundle, "--key", dir_.File("keys/publisher.key")})));
      ASSERT_NO_FATAL_FAILURE(Ok(Publish({"add", bundle, "--catalog", dir_.File("work/catalog.json")})));
    }
    ASSERT_NO_FATAL_FAILURE(Ok(Publish({"publish", dir_.File("work/catalog.json"), "--key",
                                        dir_.File("keys/publisher.key"), "--kit", dir_.File("kit")})));
  }

  TempDir dir_;
  const std::string config_ = dir_.File("c.yaml");
  std::string addr_, git_url_, publisher_key_;
};

TEST_F(PageInBrowser, SetupConfiguresProvidersAndConnectionSettings) {
  auto githost = StartGitHost();
  auto setup = StartSetup();
  ASSERT_TRUE(setup);

  Scenario("setup_page.mjs", {{"GITHOST_URL", git_url_}, {"GITHOST_TOKEN", kGitToken},
                              {"STATE_DIR", dir_.File("state")}});

  // What the page saved is what the file holds: the token only in its own file.
  const std::string written = base::ReadFile(config_).value_or("");
  EXPECT_NE(written.find("state_dir: " + dir_.File("state")), std::string::npos) << written;
  EXPECT_NE(written.find("listen: 127.0.0.1:8766"), std::string::npos) << written;
  EXPECT_EQ(written.find(kGitToken), std::string::npos) << written;
  EXPECT_EQ(base::ReadFile(dir_.File("state/secrets/provider-0.token")).value_or(""), kGitToken);

  setup->Signal(SIGINT);
  EXPECT_EQ(setup->Wait(10s).exit_code, 0);
}

TEST_F(PageInBrowser, RunInstallsAndManagesAConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
  const auto callout = devmiddleware::AuthCallout::Generate();
  testing_support::NatsServer nats({.config = callout.ServerConfig()});
  auto started = devmiddleware::Middleware::Start(nats.NatsUrl(), "K-page", callout);
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<devmiddleware::Middleware> mw = std::move(*started);
  ASSERT_NO_FATAL_FAILURE(MakeKit());
  base::WriteFileAtomic(config_,
                        "middleware_url: " + nats.WsUrl() + "\nstate_dir: " + dir_.File("state") + "\n", 0644)
      .value();
  std::map<std::string, std::string> env = Env();
  env.insert({{"VORN_TRUSTED_KEYS", publisher_key_}, {"VORN_CATALOG_URL", "file://" + dir_.File("kit")}});
  ASSERT_NO_FATAL_FAILURE(Ok(RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-page"}, env)));

  Child run({CONNECTOR_BINARY, "run", "--config", config_, "--admin", addr_}, env);
  ASSERT_TRUE(run.WaitForErr("local web UI — open", 15s)) << run.ErrSoFar();
  ASSERT_TRUE(testing_support::WaitForPort(std::stoi(addr_.substr(addr_.find(':') + 1)), 10s));

  Scenario("run_page.mjs", {{"PAIRING_CODE", mw->NewCode()}});

  run.Signal(SIGTERM);
  const ChildResult ended = run.Wait(15s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  if (HasFailure()) std::cout << "connector run:\n" << ended.err;
}

// Texts from plugins, answers and inputs reach the page as text: fed
// through every place the page shows them, markup never runs.
TEST_F(PageInBrowser, MarkupFromAnswersIsShownAsText) {
  auto setup = StartSetup();
  ASSERT_TRUE(setup);
  Scenario("escaping.mjs", {{"STATE_DIR", dir_.File("state")}});
  setup->Signal(SIGINT);
  EXPECT_EQ(setup->Wait(10s).exit_code, 0);
}

// The connection form's rules, fed plugin answers shaped for each of them.
TEST_F(PageInBrowser, ConnectionFormFollowsTheSchemaAndWebhookMode) {
  auto setup = StartSetup();
  ASSERT_TRUE(setup);
  Scenario("form.mjs", {});
  setup->Signal(SIGINT);
  EXPECT_EQ(setup->Wait(10s).exit_code, 0);
}

}  // namespace
