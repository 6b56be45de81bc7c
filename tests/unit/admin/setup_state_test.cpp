// The setup API's reading side (state), the token check against a git host
// (validate) and pairing.
#include <chrono>
#include <thread>

#include "admin_fixture.h"
#include "base/host_name.h"
#include "config/save.h"
#include "identity/pair.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/githost.h"
#include "support/nats_server.h"
#include "unit/bundle/bundle_util.h"

namespace {

using admin_test::AdminFixture;
using nlohmann::json;
using namespace std::chrono_literals;

// The state tests need nothing beyond the shared admin fixture.
class SetupState : public AdminFixture {};

TEST_F(SetupState, MissingFileGivesEmptyValuesAndTheDefaultURL) {
  const admin::Response r = Call("/api/state");
  EXPECT_EQ(r.status, 200);
  // The expected body lists every key, so any key added to or dropped from the response fails
  // here. v0.7.4 is the version the server reports throughout these tests.
  EXPECT_EQ(Body(r), json({{"version", "v0.7.4"},
                           {"core_latest", ""},
                           {"fingerprint", ""},
                           {"middleware_url", "wss://middleware.vorn.app/nats"},
                           {"state_dir", ""},
                           {"webhooks", {{"listen", ""}, {"host", ""}}},
                           {"paired", false},
                           {"providers", json::array()},
                           {"ignored", json::array()}}));
}

TEST_F(SetupState, ShowsTheConfigurationButNoTokenOrItsSource) {
  // The token file sits outside the state directory, and its name and content both appear in the
  // forbidden list below.
  const std::string token_file = tmp_.Write("gh.token", "ghp-very-secret");
  // The config names a token file, an environment variable, a retired section (jira) and an
  // unknown one (zz_later); none of the token sources may show in the response.
  base::WriteFileAtomic(CfgPath(),
                        "middleware_url: wss://m.example/nats\n"
                        "state_dir: " + StateDir() + "\n"
                        "webhooks:\n    listen: 127.0.0.1:9000\n    host: hooks.example\n"
                        "providers:\n"
                        "    - kind: github\n      base_url: https://github.com\n"
                        "      repos: [acme/api, acme/web]\n      token_file: " + token_file + "\n"
                        "    - kind: gitea\n      base_url: https://git.example\n"
                        "      token_env: GITEA_TOKEN_VARIABLE\n"
                        "jira:\n    url: x\n"
                        "zz_later:\n    a: 1\n",
                        0600)
      .value();
  const admin::Response r = Call("/api/state");
  EXPECT_EQ(r.status, 200);
  // Even the bare word "token" must be absent, so neither token_file nor token_env can appear as a
  // key.
  for (const std::string secret : {"ghp-very-secret", "gh.token", "GITEA_TOKEN_VARIABLE", "token"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
  }
  const json body = Body(r);
  // Clients get the same fingerprint that config::Fingerprint computes, which a later save sends
  // back.
  EXPECT_EQ(body["fingerprint"], config::Fingerprint(CfgPath()).value());
  EXPECT_EQ(body["middleware_url"], "wss://m.example/nats");
  EXPECT_EQ(body["state_dir"], StateDir());
  EXPECT_EQ(body["webhooks"], json({{"listen", "127.0.0.1:9000"}, {"host", "hooks.example"}}));
  // A provider with no repos in the file is shown with repos as null, not as an empty array.
  EXPECT_EQ(body["providers"],
            json({{{"kind", "github"}, {"base_url", "https://github.com"}, {"repos", {"acme/api", "acme/web"}}},
                  {{"kind", "gitea"}, {"base_url", "https://git.example"}, {"repos", nullptr}}}));
  // jira comes first with the retired section's own notice; zz_later follows with the fixed note
  // for sections this version does not know.
  ASSERT_EQ(body["ignored"].size(), 2u);
  EXPECT_EQ(body["ignored"][0]["name"], "jira");
  EXPECT_EQ(body["ignored"][0]["note"], std::string(config::RetiredSections()[0].notice));
  EXPECT_EQ(body["ignored"][1],
            json({{"name", "zz_later"},
                  {"note", "этот раздел появился в более новой версии коннектора — обновите его."}}));
  EXPECT_EQ(body["paired"], false);

  // Writing identity state into the state directory is enough to turn paired to true; the config
  // file stays as it was.
  identity::Save(StateDir(), {.seed = "s", .connector_id = "c", .org = "o", .access = "a", .refresh = "r"})
      .value();
  EXPECT_EQ(Body(Call("/api/state"))["paired"], true);
}

TEST_F(SetupState, UnreadableConfigurationIsAServerError) {
  // An unclosed flow sequence makes the YAML unparsable.
  base::WriteFileAtomic(CfgPath(), "providers: [unclosed\n", 0600).value();
  const admin::Response r = Call("/api/state");
  EXPECT_EQ(r.status, 500);
  const json body = Body(r);
  ASSERT_TRUE(body.contains("error"));
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("parse config: ")) << body;
  // The body carries only the error, with no partial state alongside it.
  EXPECT_EQ(body.size(), 1u);
}

// A catalogue cache announcing connector versions around ours.
class SetupStateWithCatalogue : public ::testing::Test {
 protected:
  // Builds a fresh server per call whose catalogue client gets a cache signed with key_. The
  // remote URL names no existing path, so the announced version comes from the cached file.
  std::string CoreLatest(const std::string& announced) {
    const testing_support::TempDir cache;
    const std::string doc = json({{"plugins", json::array()}, {"connector", announced}}).dump();
    base::WriteFileAtomic(cache.File("catalog.json"), doc, 0644).value();
    // The signature sits beside the document and is made with key_, whose public half the client
    // is given, so the cache verifies.
    base::WriteFileAtomic(cache.File("catalog.json.sig"), key_.Sign(doc), 0644).value();
    admin::Server::Options options;
    options.catalog =
        std::make_shared<catalog::Client>("file:///nowhere", std::vector{key_.Public()}, cache.path());
    const admin_test::AdminRoutes routes(std::move(options));
    return routes.Body(routes.Call("/api/state"))["core_latest"];
  }
  bundle_test::TestKey key_;
};

// Only a version above v0.7.4 is reported, with or without the leading v. 0.7.10 counts as newer
// than 0.7.4, so components compare as numbers, not as text. An equal, older or empty version
// gives "".
TEST_F(SetupStateWithCatalogue, CoreLatestIsANewerAnnouncedVersion) {
  EXPECT_EQ(CoreLatest("v0.8.0"), "v0.8.0");
  EXPECT_EQ(CoreLatest("0.7.10"), "0.7.10");
  EXPECT_EQ(CoreLatest("v0.7.4"), "");
  EXPECT_EQ(CoreLatest("v0.7.3"), "");
  EXPECT_EQ(CoreLatest(""), "");
}

// The git hosts' REST APIs, played by githost.py with the token "good-token".
class SetupValidate : public AdminFixture {
 protected:
  // ctx lets a test pass an already cancelled context through to the handler.
  admin::Response Validate(const json& body, base::Context ctx = base::Context::Background()) {
    return Call("/api/validate", body.dump(), ctx);
  }
  // host_ serves the git hosts' APIs and accepts only good-token. base_ is a reference into host_,
  // so it relies on host_ being declared first.
  const testing_support::GitHost host_{tmp_, "good-token"};
  const std::string& base_ = host_.base();
};

TEST_F(SetupValidate, ListsWhatTheTokenSeesOrSaysWhyNot) {
  // With the good token, ghe lists each repository with its default branch and private flag.
  const admin::Response ok = Validate({{"kind", "ghe"}, {"base_url", base_}, {"token", "good-token"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), json({{"ok", true},
                            {"repos",
                             {{{"repo", "acme/api"}, {"default_branch", "main"}, {"private", true}},
                              {{"repo", "acme/site"}, {"default_branch", "gh-pages"}, {"private", false}}}}}));
  struct Case {
    std::string name;
    json body;
    int status;
    std::string error;
  };
  // A wrong token or an unknown kind still answers 200 with ok false, because the request was
  // understood and the check itself failed. Only malformed bodies get 400.
  const std::vector<Case> cases = {
      {"wrong token", {{"kind", "gitea"}, {"base_url", base_}, {"token", "bad"}}, 200,
       "provider: no access to repository: no access"},
      {"unsupported kind", {{"kind", "svn"}, {"base_url", base_}, {"token", "good-token"}}, 200,
       "provider: unknown kind \"svn\""},
      {"not JSON", "{", 400, "bad request"},
      {"kind of another type", {{"kind", 1}}, 400, "bad request"},
      {"base_url of another type", {{"kind", "ghe"}, {"base_url", true}}, 400, "bad request"},
      {"token of another type", {{"kind", "ghe"}, {"base_url", base_}, {"token", {1}}}, 400,
       "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A string case is sent as raw text, so "{" reaches the server unparsed instead of as a JSON
    // string.
    const admin::Response r =
        c.body.is_string() ? Call("/api/validate", c.body.get<std::string>()) : Validate(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), json({{"ok", false}, {"error", c.error}}));
  }
  // Validating never writes a config file.
  EXPECT_FALSE(std::filesystem::exists(CfgPath()));
}

TEST_F(SetupValidate, TheListingEndsWithTheRequest) {
  // The context is cancelled before the call, so the listing must stop with the cancellation error
  // rather than return repositories.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel.Cancel();
  const json body = Body(Validate({{"kind", "ghe"}, {"base_url", base_}, {"token", "good-token"}}, ctx));
  EXPECT_EQ(body["ok"], false);
  EXPECT_NE(body["error"].get<std::string>().find("context canceled"), std::string::npos) << body;
}

// Pairing through a recording PairFunc.
class SetupPair : public AdminFixture {
 protected:
  // Records the arguments of each pairing call, keeping only the middleware URL from the config.
  struct Call_ {
    std::string middleware_url, code, label, version;
  };
  SetupPair() : AdminFixture(Options(calls_)) {}
  static admin::Server::Options Options(std::vector<Call_>& calls) {
    admin::Server::Options o;
    // The lambda captures the vector by reference, so every pairing call made by the server
    // appends to calls_.
    o.pair = [&calls](const config::Config& cfg, const std::string& code, const std::string& label,
                      const std::string& version) -> base::Status {
      calls.push_back({cfg.middleware_url, code, label, version});
      // The code "refused" makes the fake fail with a fixed message, which the route must pass on.
      if (code == "refused") return base::Failf("pairing code expired");
      return {};
    };
    return o;
  }
  // Writes a config whose one provider has a real token file but no middleware_url, so a strict
  // load has to supply the default URL.
  void WriteValidConfig() const {
    const std::string token = tmp_.Write("t", "tok");
    config::Config cfg;
    cfg.state_dir = StateDir();
    cfg.providers.push_back(
        {.kind = "github", .base_url = "https://github.com", .repos = {"a/b"}, .token_file = token});
    config::Save(CfgPath(), cfg).value();
  }
  std::vector<Call_> calls_;
};

TEST_F(SetupPair, NeedsACodeAndALoadableConfiguration) {
  // A missing, empty or non-string code, or a body that is not an object, gets 400 "code required"
  // before any config is read.
  for (const std::string body : {"", "{", R"({"code": ""})", R"({"code": 5})", R"({})", "[1]"}) {
    SCOPED_TRACE(body);
    const admin::Response r = Call("/api/pair", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"ok", false}, {"error", "code required"}}));
  }
  // A valid code with no config answers 200 with ok false, giving a fixed prefix followed by the
  // load error; the pair function is never called.
  const admin::Response missing = Call("/api/pair", R"({"code": "C0DE"})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(Body(missing),
            json({{"ok", false},
                  {"error", "сначала настройте провайдера и сохраните: read config: open " + CfgPath() +
                                ": no such file or directory"}}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SetupPair, PairsWithTheStrictConfigurationCodeHostNameAndVersion) {
  WriteValidConfig();
  // The extra key is ignored.
  const admin::Response ok = Call("/api/pair", R"({"code": "C0DE", "other": 1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), json({{"ok", true}}));
  const admin::Response refused = Call("/api/pair", R"({"code": "refused"})");
  // A pairing failure is still 200, and its message becomes the error.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(Body(refused), json({{"ok", false}, {"error", "pairing code expired"}}));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].middleware_url, "wss://middleware.vorn.app/nats");  // defaulted: strict load
  EXPECT_EQ(calls_[0].code, "C0DE");
  // The label is the machine's host name, and it must not be empty.
  EXPECT_EQ(calls_[0].label, base::HostName());
  EXPECT_FALSE(calls_[0].label.empty());
  EXPECT_EQ(calls_[0].version, "v0.7.4");
}

// Pairing for real: the connector's own pairing against the development
// middleware on a real nats-server.
class SetupPairLive : public AdminFixture {
 protected:
  SetupPairLive() : AdminFixture(Options()) {}
  static admin::Server::Options Options() {
    admin::Server::Options o;
    // The real identity::Pair takes the place of the recording fake.
    o.pair = identity::Pair;
    return o;
  }
};

TEST_F(SetupPairLive, PairsThroughTheMiddlewareAndStateThenSaysSo) {
  testing_support::NatsServer server;
  // The development middleware is started on a real nats-server and given K-admin as the code it
  // will accept.
  auto mw = devmiddleware::Middleware::Start(server.NatsUrl(), "K-admin");
  ASSERT_TRUE(mw) << mw.error().message();
  // The config points at the server's websocket URL and has no providers, which pairing accepts.
  base::WriteFileAtomic(CfgPath(),
                        "middleware_url: " + server.WsUrl() + "\nstate_dir: " + StateDir() + "\nproviders: []\n",
                        0600)
      .value();

  // The middleware refuses an unknown code, and paired stays false.
  const json refused = Body(Call("/api/pair", R"({"code": "wrong"})"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("invalid or used pairing code"), std::string::npos)
      << refused;
  EXPECT_EQ(Body(Call("/api/state"))["paired"], false);

  const admin::Response ok = Call("/api/pair", R"({"code": "K-admin"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), json({{"ok", true}}));
  EXPECT_EQ(Body(Call("/api/state"))["paired"], true);
  // The middleware records every claim payload, including refused ones.
  const auto claims = (*mw)->PayloadsFor("connector_claim");
  ASSERT_EQ(claims.size(), 2u);  // the refused code, then the right one
  EXPECT_EQ(claims[1]["label"], base::HostName());
  // A single report follows the successful pairing and carries the connector's version.
  const auto reports = (*mw)->PayloadsFor("connector_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["version"], "v0.7.4");
}

}  // namespace
