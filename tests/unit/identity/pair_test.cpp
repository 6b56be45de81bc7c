/*
 * Runs Pair against a real NATS server with a scripted middleware double, and checks what Pair
 * sends, saves and logs. A successful pairing sends one connector_claim, saves the returned
 * identity and tokens to the state dir, then sends one connector_report. A failed claim leaves no
 * state file and sends no report. A state dir that cannot be made fails before the code is sent,
 * and a refused first report is only logged. LogCapture replaces the process-wide log sink for the
 * test's lifetime.
 */
#include "identity/pair.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace identity {
namespace {

using nlohmann::json;
using testing_support::NatsServer;
using testing_support::TempDir;

// Collects log lines for the test's duration.
class LogCapture {
 public:
  // The sink is called on whatever thread logs, so appends are made under mu_. The destructor
  // installs an empty sink, so the sink no longer refers to this object once it is gone.
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Only the middleware URL and the state dir are set; every other field keeps Config's default.
config::Config ConfigFor(const std::string& url, const std::string& state_dir) {
  config::Config cfg;
  cfg.middleware_url = url;
  cfg.state_dir = state_dir;
  return cfg;
}

TEST(PairTest, ClaimsSavesAndReports) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-123");
  ASSERT_TRUE(mw) << mw.error().message();
  TempDir tmp;
  config::Config cfg = ConfigFor(server.WsUrl(), tmp.File("state"));
  cfg.providers = {{.kind = "github", .base_url = "https://github.com", .repos = {"o/a", "o/b"}},
                   {.kind = "gitea", .base_url = "https://git.local", .repos = {"x/y"}}};
  LogCapture logs;
  // The code must match the one the double was started with.
  auto paired = Pair(cfg, "K-123", "host-1", "v0.7.4");
  ASSERT_TRUE(paired) << paired.error().message();

  const auto claims = (*mw)->PayloadsFor("connector_claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["op"], "connector_claim");
  EXPECT_EQ(claims[0]["code"], "K-123");
  EXPECT_EQ(claims[0]["label"], "host-1");
  auto state = Load(cfg.state_dir);
  ASSERT_TRUE(state) << state.error().message();
  auto id = state->GetIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(claims[0]["pubkey"], id->PubB64()) << "the saved seed is the claimed key";
  EXPECT_EQ(state->org, "dev-org");
  // Two dots mean the saved access token has three dot-separated parts.
  EXPECT_EQ(std::count(state->access.begin(), state->access.end(), '.'), 2);

  const auto reports = (*mw)->PayloadsFor("connector_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["op"], "connector_report");
  EXPECT_EQ(reports[0]["token"], state->access);
  EXPECT_EQ(reports[0]["version"], "v0.7.4");
  // Every repo of every provider is listed in config order, each with has_creds true.
  EXPECT_EQ(reports[0]["repos"], json::parse(R"([
      {"provider":"github","base_url":"https://github.com","repo":"o/a","has_creds":true},
      {"provider":"github","base_url":"https://github.com","repo":"o/b","has_creds":true},
      {"provider":"gitea","base_url":"https://git.local","repo":"x/y","has_creds":true}])"));
  EXPECT_NE(logs.text().find("paired: connector " + state->connector_id + " in org dev-org"), std::string::npos);
  // None of the saved secrets may appear anywhere in the captured log.
  for (const std::string& secret : {state->access, state->refresh, state->seed}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << "secret in the log";
  }

  // Pairing again replaces the identity; the spent code is refused.
  auto again = Pair(cfg, "K-123", "host-1", "v0.7.4");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "claim: data.cmd.connector_claim: invalid or used pairing code");
  // NewCode issues a fresh code that the double accepts. The seed saved afterwards differs from
  // the first one, so a new pairing does not reuse the saved key.
  ASSERT_TRUE(Pair(cfg, (*mw)->NewCode(), "host-1", "v0.7.4"));
  EXPECT_NE(Load(cfg.state_dir)->seed, state->seed);
}

TEST(PairTest, ReposAreNullWithoutProviders) {
  EXPECT_TRUE(ReposFor(config::Config{}).is_null());
}

TEST(PairTest, FailuresWriteNothing) {
  NatsServer server;
  struct Case {
    const char* name;
    const char* claim_reply;  // null: the double's own answer
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"wrong code", nullptr, "nope", "claim: data.cmd.connector_claim: invalid or used pairing code"},
      {"refused", R"({"error":"org suspended"})", "K", "claim: data.cmd.connector_claim: org suspended"},
      {"ok false", R"({"ok":false})", "K", "claim: data.cmd.connector_claim failed"},
      {"missing keys", R"({"connector_id":"c1","org":"o"})", "K", "incomplete claim response"},
      {"key not a text", R"({"connector_id":"c1","access":7,"refresh":"r"})", "K", "incomplete claim response"},
      {"not an object", R"(["c1"])", "K", "claim: parse reply: reply is not a JSON object"},
      {"not json", R"(connector_id=c1)", "K", ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own middleware and TempDir, so state or a report left by an earlier case
    // cannot satisfy a later one.
    auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K");
    ASSERT_TRUE(mw);
    if (c.claim_reply != nullptr) (*mw)->Override("connector_claim", c.claim_reply);
    TempDir tmp;
    auto paired = Pair(ConfigFor(server.NatsUrl(), tmp.path()), c.code, "l", "v");
    ASSERT_FALSE(paired) << c.name;
    // An empty expected text means only the "claim: parse reply: " prefix is checked, because the
    // JSON parser's own wording follows it.
    if (*c.error != '\0') {
      EXPECT_EQ(paired.error().message(), c.error) << c.name;
    } else {
      EXPECT_EQ(paired.error().message().rfind("claim: parse reply: ", 0), 0u) << paired.error().message();
    }
    EXPECT_FALSE(base::ReadFile(tmp.File("state.json"))) << c.name << ": nothing written";
    EXPECT_TRUE((*mw)->PayloadsFor("connector_report").empty()) << c.name;
  }
}

TEST(PairTest, UnwritableStateDirFailsBeforeTheCodeIsSpent) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K");
  ASSERT_TRUE(mw);
  TempDir tmp;
  tmp.Write("file", "x");
  // The state dir would sit below a regular file, so creating it fails.
  auto paired = Pair(ConfigFor(server.NatsUrl(), tmp.File("file/state")), "K", "l", "v");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message().rfind("mkdir state dir: ", 0), 0u) << paired.error().message();
  // An empty received() and an unchanged code() show that nothing reached the double, so the code
  // is still usable.
  EXPECT_TRUE((*mw)->received().empty()) << "the code was not sent";
  EXPECT_EQ((*mw)->code(), "K");
}

TEST(PairTest, FailedFirstReportIsOnlyLogged) {
  NatsServer server;
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K");
  ASSERT_TRUE(mw);
  (*mw)->Override("connector_report", R"({"error":"report store down"})");
  TempDir tmp;
  LogCapture logs;
  ASSERT_TRUE(Pair(ConfigFor(server.NatsUrl(), tmp.path()), "K", "l", "v"));
  // Pair still succeeds and the state is saved, even though the report was refused.
  EXPECT_TRUE(Load(tmp.path()));
  EXPECT_NE(logs.text().find("initial report failed (will retry on run): data.cmd.connector_report: "
                             "report store down"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace identity
