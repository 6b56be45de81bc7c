// `connector run --admin` end to end: the real binary serving the admin API
// beside the run, against a real nats-server, the development middleware and
// a signed Python plugin.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/files.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Child;
using testing_support::NatsServer;
using testing_support::RunProgram;
using testing_support::TempDir;

constexpr char kToken[] = "admin-token-0123456789abcdefghijklmnop";

// Each test gets its own nats-server with the auth callout, the development middleware on it, a
// config naming both, and a free loopback address for the admin page.
class AdminRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // K-admin is the pairing code that PairAndInstall later hands to connector pair.
    auto started = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-admin", callout_);
    ASSERT_TRUE(started) << started.error().message();
    mw_ = std::move(*started);
    ::chmod(dir_.path().c_str(), 0755);  // plugins reach their bundle
    const std::string tmp = dir_.Write("c.yaml.new", "middleware_url: " + server_.WsUrl() +
                                                         "\nstate_dir: " + dir_.File("state") + "\n");
    // Written under another name and then renamed, so the config appears whole under config_.
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
    addr_ = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  }

  // Pairs with the middleware, then installs the hosted fixture plugin signed with key_ into the
  // state directory, passing scratch_ along.
  void PairAndInstall() {
    auto paired = RunProgram({CONNECTOR_BINARY, "pair", "--config", config_, "--code", "K-admin"}, Env());
    ASSERT_EQ(paired.exit_code, 0) << paired.err;
    bundle_test::InstallHosted(dir_.File("state"), key_, scratch_, CONNECTOR_PLUGIN_FIXTURES);
  }

  // VORN_TRUSTED_KEYS carries key_'s public half, matching the key the installed plugin was signed
  // with; PATH is fixed for the children.
  std::map<std::string, std::string> Env() const {
    return {{"VORN_ADMIN_TOKEN", kToken},
            {"VORN_TRUSTED_KEYS", key_.Public()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  }

  std::unique_ptr<Child> StartRun(const std::string& addr) {
    return std::make_unique<Child>(
        std::vector<std::string>{CONNECTOR_BINARY, "run", "--config", config_, "--admin", addr}, Env());
  }

  // Empty when /api/state cannot be reached; saves send it, and an empty one is refused with 409
  // below.
  std::string Fingerprint() {
    auto state = Api("GET", "/api/state", "");
    return state ? state->value("fingerprint", "") : "";
  }

  // One API call as the page makes it; the answer's JSON.
  std::optional<json> Api(const std::string& method, const std::string& target, const std::string& body,
                          int* status = nullptr) {
    // Returns nullopt when connecting, sending or reading within 60 s fails; a body that is not
    // JSON fails the test but is still returned, discarded.
    testing_support::HttpConnection conn(addr_);
    if (!conn.Connected()) return std::nullopt;
    std::map<std::string, std::string> headers = {
        {"Host", addr_}, {"X-Vorn-Token", kToken}, {"X-Vorn-Local", "1"}, {"Content-Type", "application/json"}};
    if (!conn.Send(testing_support::Request(target, body, headers, method))) return std::nullopt;
    auto reply = conn.Read(60s);
    if (!reply) return std::nullopt;
    if (status != nullptr) *status = reply->status;
    json parsed = json::parse(reply->body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply->status << " " << reply->body;
    return parsed;
  }

  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  // Declared after callout_ because members are initialised in declaration order, and the server's
  // config comes from callout_.
  NatsServer server_{{.config = callout_.ServerConfig()}};
  std::unique_ptr<devmiddleware::Middleware> mw_;
  TempDir dir_, scratch_;
  // Relies on dir_ being declared, and so built, first.
  const std::string config_ = dir_.File("c.yaml");
  bundle_test::TestKey key_;
  std::string addr_;
};

TEST_F(AdminRunE2E, ConnectionsSavedOnThePageRunAtOnceAndPairingAgainTakesEffect) {
  if (::geteuid() != 0) GTEST_SKIP() << "plugins run under users of their own: run as root";
  ASSERT_NO_FATAL_FAILURE(PairAndInstall());
  // The identity from the first pairing; its connector_id names the subject the run answers on.
  const auto first = identity::Load(dir_.File("state")).value();
  auto run = StartRun(addr_);
  // Not a terminal: the launch URL is logged without its token.
  ASSERT_TRUE(run->WaitForErr("local web UI — open http://" + addr_ + "/?t=$VORN_ADMIN_TOKEN", 15s));
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + first.connector_id, 15s));

  int status = 0;
  auto plugins = Api("GET", "/api/plugins", "");
  ASSERT_TRUE(plugins);
  EXPECT_EQ((*plugins)["enabled"], true);
  EXPECT_EQ((*plugins)["installed"][0]["name"], "hosted");

  // Saved with the current fingerprint; the slug desk comes from the alias Desk.
  auto saved = Api("POST", "/api/instances/save",
                   json({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Desk"},
                         {"config", {{"greeting", "moin"}}}, {"fingerprint", Fingerprint()}})
                       .dump(),
                   &status);
  ASSERT_TRUE(saved);
  ASSERT_EQ(status, 200) << saved->dump();
  EXPECT_EQ((*saved)["slug"], "desk");
  // Started before the answer: the middleware can call it right away.
  auto echoed = mw_->Call(first.connector_id, "mcp/call",
                          {{"slug", "desk"}, {"tool", "echo"}, {"arguments", {{"q", 1}}}, {"call_id", "c-1"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ((*echoed)["result"]["greeting"], "moin") << echoed->dump();

  // The scripted commands reach the running connector: its check and log.
  auto checked = RunProgram({CONNECTOR_BINARY, "instance", "check", "desk", "--config", config_,
                             "--addr", addr_},
                            Env());
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  // The check's JSON line followed by an empty line.
  EXPECT_EQ(checked.out, R"({"ok":true,"result":{"detail":"greeting is moin","ok":true}})"
                         "\n\n");
  testing_support::ChildResult logged;
  // The log line may lag the check, so the log is read up to 50 times, 100 ms apart, about 5 s in
  // all.
  for (int i = 0; i < 50; ++i) {
    logged = RunProgram({CONNECTOR_BINARY, "instance", "log", "desk", "--config", config_, "--addr",
                         addr_},
                        Env());
    if (logged.out.find("checking the connection") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(logged.exit_code, 0) << logged.err;
  // A line of the form HH:MM:SS, two spaces, then the message, at the start of the output or after
  // a newline.
  EXPECT_TRUE(std::regex_search(logged.out, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d  checking the connection\n")))
      << logged.out;

  // A second tab with the old fingerprint is refused and changes nothing.
  const std::string before = base::ReadFile(config_).value();
  // The empty fingerprint cannot match the current one, and the file must stay byte for byte the
  // same.
  auto stale = Api("POST", "/api/instances/save",
                   json({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Other"}, {"fingerprint", ""}}).dump(),
                   &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(base::ReadFile(config_).value(), before);

  // Pairing from the page: the run serves the new identity.
  auto paired = Api("POST", "/api/pair", json({{"code", mw_->NewCode()}}).dump(), &status);
  ASSERT_TRUE(paired);
  EXPECT_EQ(*paired, json({{"ok", true}}));
  const auto second = identity::Load(dir_.File("state")).value();
  ASSERT_NE(second.connector_id, first.connector_id);
  ASSERT_TRUE(run->WaitForErr("paired again — now serving as connector " + second.connector_id, 15s));
  ASSERT_TRUE(run->WaitForErr("answering tool calls on events.connector." + second.connector_id, 15s));
  // The line comes as the responder starts; its subscription follows.
  const json params = {{"slug", "desk"}, {"tool", "echo"}, {"arguments", json::object()}, {"call_id", "c-2"}};
  // Tried up to 101 times, 50 ms apart, until the new subscription answers.
  auto again = mw_->Call(second.connector_id, "mcp/call", params, 2000);
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(50ms);
    again = mw_->Call(second.connector_id, "mcp/call", params, 2000);
  }
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["ok"], true);

  // A clean stop exits 0, logs connector stopped and never writes the admin token to the log.
  run->Signal(SIGTERM);
  const auto ended = run->Wait(10s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("connector stopped\n"), std::string::npos);
  EXPECT_EQ(ended.err.find(kToken), std::string::npos) << "the admin token in the log";
}

// Another socket already holds the admin page's port; the run must log the admin failure and go on
// serving and reporting.
TEST_F(AdminRunE2E, ABusyAddressLeavesTheRunWithoutThePage) {
  ASSERT_NO_FATAL_FAILURE(PairAndInstall());
  // Bound to loopback port 0 so the kernel picks a free port, which getsockname reads back; the
  // listener stays open until the end so the run cannot take it.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  // The first report may come before or after the admin server gives up:
  // the two start side by side.
  const std::size_t reports = mw_->PayloadsFor("connector_report").size();
  auto run = StartRun("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  EXPECT_TRUE(run->WaitForErr("admin server: ", 15s));
  EXPECT_TRUE(run->WaitForErr("answering tool calls", 15s));
  // Waits up to 200 times 50 ms, about 10 s, for a report beyond the count taken before the start.
  for (int i = 0; i < 200 && mw_->PayloadsFor("connector_report").size() == reports; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(mw_->PayloadsFor("connector_report").size(), reports);
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(10s).exit_code, 0);
  ::close(busy);
}

// Without pairing, the run must end with exit 1 and the pairing hint, and the admin server must
// not keep the process up.
TEST_F(AdminRunE2E, AFailingRunIsNotKeptAliveByThePage) {
  auto run = StartRun(addr_);  // never paired
  const auto ended = run->Wait(15s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("run: load state (pair first?)"), std::string::npos) << ended.err;
}

}  // namespace
