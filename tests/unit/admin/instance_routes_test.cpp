/*
 * Drives the instance routes of a RouteFixture end to end: saves, checks, log reads, deletes and
 * upgrades. Each call is followed by reading back the configuration file, the secret files or the
 * running instances. Save stamps every body with the file's current fingerprint so it passes the
 * conflict check, while the refused cases and the race pass stale or shared ones. Each test is
 * skipped where plugins cannot be isolated.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "config/ids.h"
#include "config/load.h"
#include "route_fixture.h"

namespace admin_test {
namespace {

using nlohmann::json;

class InstanceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so no instance is started.
    if (!pluginhost_test::CanIsolate()) {
      GTEST_SKIP() << "needs root or CAP_SETUID, CAP_SETGID and CAP_CHOWN";
    }
  }

  // Saves with the file's current fingerprint.
  Answer Save(json body) {
    // Read just before posting, so the save matches whatever the file holds at that moment.
    body["fingerprint"] = f_.Fingerprint();
    return f_.Post("/api/instances/save", body);
  }
  // Reads the file again on each call, so every Saved sees the latest save.
  config::Config Loaded() const { return config::LoadLenient(f_.cfg_path()).value(); }
  config::PluginInstance Saved(const std::string& id) const {
    for (const auto& inst : Loaded().plugins) {
      if (inst.id == id) return inst;
    }
    // An unknown id fails the test but returns an empty instance, so the caller's checks can still
    // run.
    ADD_FAILURE() << "no instance " << id;
    return {};
  }
  std::string SecretFile(const std::string& id, const std::string& name) {
    // Assumes the plugin is "hosted" and follows the plugin-id-name.token layout under the state
    // directory.
    return f_.host().state_dir() + "/secrets/hosted-" + id + "-" + name + ".token";
  }

  RouteFixture f_;
};

TEST_F(InstanceRoutesTest, SavesStartTheConnectionBeforeTheAnswer) {
  const Answer first = Save({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Team Tracker"},
                             {"config", {{"greeting", "hi"}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The server generates the id because this body has none.
  const std::string id = first.body["id"];
  EXPECT_TRUE(config::IsInstanceID(id)) << id;
  // "Team Tracker" gives team_tracker, so the second instance with the same alias gets
  // team_tracker_2.
  EXPECT_EQ(first.body["slug"], "team_tracker");
  // The manager already lists the instance when the answer arrives, so it is started inside the
  // save.
  ASSERT_NE(f_.host().manager().Instance("team_tracker"), nullptr) << "not started by the save";

  const Answer second = Save({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Team Tracker"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body["slug"], "team_tracker_2");
  EXPECT_NE(second.body["id"], id);

  // Same alias: same slug; a new alias: a new slug, and the old one stops.
  EXPECT_EQ(Save({{"id", id}, {"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Team Tracker"}})
                .body["slug"],
            "team_tracker");
  const Answer renamed =
      Save({{"id", id}, {"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "Ops"}});
  EXPECT_EQ(renamed.body["slug"], "ops");
  EXPECT_NE(f_.host().manager().Instance("ops"), nullptr);
  EXPECT_EQ(f_.host().manager().Instance("team_tracker"), nullptr);

  // The check runs the plugin's own, and its log line can be read back.
  const Answer checked = f_.Post("/api/instances/check", {{"id", id}});
  EXPECT_EQ(checked.status, 200);
  // The outer ok belongs to the route; the inner result is what the plugin's own check returned.
  EXPECT_EQ(checked.body, json({{"ok", true}, {"result", {{"ok", true}, {"detail", "greeting is hello"}}}}));
  // Standard error is read on a thread of its own: the line may come a
  // moment after the answer.
  Answer log;
  bool found = false;
  // Polls up to 100 times, 50 ms apart, which is about five seconds in all.
  for (int i = 0; i < 100 && !found; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = f_.Get("/api/instances/log?id=" + id);
    ASSERT_EQ(log.status, 200);
    for (const json& line : log.body["lines"]) {
      found = found || line["text"] == "checking the connection";
      // Each log line carries its time as a string.
      EXPECT_TRUE(line["at"].is_string());
    }
  }
  EXPECT_TRUE(found) << log.body;
  // For an unknown id only ok is checked, not the status.
  EXPECT_EQ(f_.Post("/api/instances/check", {{"id", "0000000000000000"}}).body["ok"], false);

  // Deleting stops it; an id that nothing has changes nothing and is no error.
  ASSERT_EQ(f_.Post("/api/instances/delete", {{"id", id}, {"fingerprint", f_.Fingerprint()}}).status, 200);
  EXPECT_EQ(f_.host().manager().Instance("ops"), nullptr);
  const std::string before = f_.ConfigText();
  EXPECT_EQ(f_.Post("/api/instances/delete", {{"id", id}, {"fingerprint", f_.Fingerprint()}}).body,
            json({{"ok", true}}));
  // A second delete of the same id leaves the file byte for byte as it was.
  EXPECT_EQ(f_.ConfigText(), before);
}

TEST_F(InstanceRoutesTest, CredentialsGoToSecretFilesAndEmptyFieldsKeepThem) {
  f_.host().Install("hosted", "1.1.0", "",
                    {{"{name: api, kinds: [bearer]}", "{name: api, kinds: [bearer, basic], header: X-Api}"}});
  const json base = {{"plugin", "hosted"}, {"version", "1.1.0"}, {"alias", "creds"}};
  json with_secret = base;
  // A secret for a name the plugin does not declare is dropped, so only one credential is stored.
  with_secret["credentials"] = {{"api", "s3cret"}, {"unknown", "x"}};
  const Answer bearer = Save(with_secret);
  ASSERT_EQ(bearer.status, 200) << bearer.body;
  const std::string id = bearer.body["id"];
  const std::string file = SecretFile(id, "api");
  EXPECT_EQ(base::ReadFile(file).value(), "s3cret");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Permission bits only; 0600 means only the owner can read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Saved(id).credentials.size(), 1u);
  EXPECT_EQ(Saved(id).credentials[0],
            (config::InstanceCredential{.header = "X-Api", .name = "api", .kind = "bearer", .token_file = file}));
  // The config holds the file path, never the secret value.
  EXPECT_EQ(f_.ConfigText().find("s3cret"), std::string::npos);

  // A user name makes it basic, both references on the one file.
  json basic = base;
  basic["id"] = id;
  basic["credentials"] = {{"api", "pw"}};
  // Spaces around the user name are trimmed before it is stored.
  basic["credential_users"] = {{"api", "  ann@example.com "}};
  ASSERT_EQ(Save(basic).status, 200);
  EXPECT_EQ(Saved(id).credentials[0],
            (config::InstanceCredential{.name = "api", .kind = "basic", .username = "ann@example.com",
                                        .token_file = file, .password_file = file}));

  // Empty fields keep what is stored and write nothing; a new user name
  // still reaches a basic credential.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  json keep = base;
  keep["id"] = id;
  keep["credentials"] = {{"api", ""}};
  keep["credential_users"] = {{"api", "bob"}};
  ASSERT_EQ(Save(keep).status, 200);
  // The file was made read-only above and still holds "pw", so the empty field wrote nothing.
  EXPECT_EQ(base::ReadFile(file).value(), "pw");
  EXPECT_EQ(Saved(id).credentials[0].username, "bob");
  EXPECT_EQ(Saved(id).credentials[0].kind, "basic");
  // Nothing the page reads back carries the secret.
  EXPECT_EQ(f_.Get("/api/plugins").body.dump().find("pw\""), std::string::npos);
}

TEST_F(InstanceRoutesTest, WebhookSecretsAndTheEnabledFlag) {
  // Only this version takes webhooks; the 1.0.0 instance below gets neither flag nor secret.
  f_.host().Install("hosted", "1.2.0", "webhook: deliver\n");
  const json base = {{"plugin", "hosted"}, {"version", "1.2.0"}, {"alias", "hooks"}};
  json on = base;
  on["webhook"] = true;
  // Turning the webhook on makes a secret, and saving again with it on keeps the same one. Off
  // clears it, and on again makes a new one.
  const std::string id = Save(on).body["id"];
  const std::string secret = Saved(id).webhook_secret;
  EXPECT_TRUE(config::IsInstanceID(secret)) << secret;
  on["id"] = id;
  ASSERT_EQ(Save(on).status, 200);
  EXPECT_EQ(Saved(id).webhook_secret, secret);
  json off = on;
  off["webhook"] = false;
  ASSERT_EQ(Save(off).status, 200);
  EXPECT_EQ(Saved(id).webhook_secret, "");
  ASSERT_EQ(Save(on).status, 200);
  EXPECT_NE(Saved(id).webhook_secret, secret);
  EXPECT_FALSE(Saved(id).webhook_secret.empty());

  // A plugin that takes no webhooks gets neither flag nor secret.
  json none = {{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "plain"}, {"webhook", true}};
  const std::string plain = Save(none).body["id"];
  // The flag stays unset, not false.
  EXPECT_FALSE(Saved(plain).webhook.has_value());
  EXPECT_EQ(Saved(plain).webhook_secret, "");

  // Disabled stays disabled when an edit does not say (the page never does).
  json disabled = on;
  disabled["enabled"] = false;
  // Disabling stops the running instance at once.
  ASSERT_EQ(Save(disabled).status, 200);
  EXPECT_EQ(f_.host().manager().Instance("hooks"), nullptr);
  ASSERT_EQ(Save(on).status, 200);
  // The body "on" has no enabled key, so the stored false is kept.
  EXPECT_EQ(Saved(id).enabled, std::optional<bool>(false));
  // Only an explicit true starts the instance again.
  disabled["enabled"] = true;
  ASSERT_EQ(Save(disabled).status, 200);
  EXPECT_NE(f_.host().manager().Instance("hooks"), nullptr);
}

TEST_F(InstanceRoutesTest, RefusedRequestsChangeNothing) {
  // A first secret is stored, so the stale-fingerprint case can show the file unchanged.
  const std::string id = Save({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "one"},
                               {"credentials", {{"api", "first"}}}})
                             .body["id"];
  const std::string before = f_.ConfigText();
  const std::string fp = f_.Fingerprint();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // Malformed JSON and wrong shapes or types get 400 with a generic message, and a missing version
  // names plugin and version. Settings the schema rejects get 400 with a message not checked here.
  // A stale or empty fingerprint gets 409.
  const Case cases[] = {
      {"/api/instances/save", "not json", 400, "bad request"},
      {"/api/instances/save", "[]", 400, "bad request"},
      {"/api/instances/save", R"({"plugin": 1})", 400, "bad request"},
      {"/api/instances/save", R"({"enabled": "yes"})", 400, "bad request"},
      {"/api/instances/save", R"({"config": []})", 400, "bad request"},
      {"/api/instances/save", R"({"credentials": {"api": 5}})", 400, "bad request"},
      {"/api/instances/save", R"({"webhook": 1})", 400, "bad request"},
      {"/api/instances/save", R"({"plugin": "hosted", "version": "9.9.9"})", 400,
       "plugin hosted 9.9.9 is not installed"},
      {"/api/instances/save", R"({"plugin": "hosted", "version": "1.0.0", "config": {"delay_ms": -1}})",
       400, ""},
      {"/api/instances/save", R"({"plugin": "hosted", "version": "1.0.0", "config": {"nope": 1}})",
       400, ""},
      // A stale fingerprint: refused before any secret file is replaced.
      {"/api/instances/save",
       json({{"id", id}, {"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "one"},
             {"credentials", {{"api", "second"}}}, {"fingerprint", "stale"}})
           .dump(),
       409, "config changed on disk since it was read: reload and re-apply your change"},
      {"/api/instances/delete", R"({"id": 7})", 400, "bad request"},
      {"/api/instances/delete", json({{"id", id}, {"fingerprint", ""}}).dump(), 409,
       "config changed on disk since it was read: reload and re-apply your change"},
      {"/api/instances/upgrade", R"({"version": true})", 400, "bad request"},
      {"/api/instances/upgrade", json({{"id", "0000000000000000"}, {"version", "1.0.0"}, {"fingerprint", fp}}).dump(),
       404, "нет такого подключения"},
      {"/api/instances/upgrade", json({{"id", id}, {"version", "2.0.0"}, {"fingerprint", fp}}).dump(), 400,
       "plugin hosted 2.0.0 is not installed"},
      {"/api/instances/check", "{", 400, "bad request"},
  };
  for (const Case& c : cases) {
    const Answer answer = f_.PostText(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body << " " << answer.body;
    EXPECT_EQ(answer.body["ok"], false) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body["error"], c.error) << c.body;
    }
    EXPECT_EQ(f_.ConfigText(), before) << c.body;
  }
  // The stale save was refused before the secret write, so the file still holds "first".
  EXPECT_EQ(base::ReadFile(SecretFile(id, "api")).value(), "first");
  // 10 << 20 is 10485760 bytes of '[', a body both huge and deeply nested, and it still gets a
  // plain 400.
  EXPECT_EQ(f_.PostText("/api/instances/save", std::string(10 << 20, '[')).status, 400);
}

TEST_F(InstanceRoutesTest, UpgradesOnlyToVersionsTheSettingsFit) {
  const std::string id =
      Save({{"plugin", "hosted"}, {"version", "1.0.0"}, {"alias", "up"}, {"config", {{"greeting", "hey"}}}})
          .body["id"];
  // 2.0.0 requires a setting the instance lacks.
  f_.host().Install("hosted", "2.0.0", "    token: {type: string}\n  required: [token]\n");
  f_.host().Install("1.5.0");
  const Answer refused = f_.Post("/api/instances/upgrade", {{"id", id}, {"version", "2.0.0"}, {"fingerprint", f_.Fingerprint()}});
  EXPECT_EQ(refused.status, 400);
  // rfind at position 0 checks that the error starts with this prefix, whatever reason follows.
  EXPECT_EQ(refused.body["error"].get<std::string>().rfind("настройки этого подключения не подходят версии 2.0.0: ", 0), 0u)
      << refused.body;
  EXPECT_EQ(Saved(id).version, "1.0.0");
  const Answer upgraded = f_.Post("/api/instances/upgrade", {{"id", id}, {"version", "1.5.0"}, {"fingerprint", f_.Fingerprint()}});
  EXPECT_EQ(upgraded.body, json({{"ok", true}, {"id", id}, {"from", "1.0.0"}, {"to", "1.5.0"}}));
  EXPECT_EQ(Saved(id).version, "1.5.0");
  // The upgrade keeps the stored settings.
  EXPECT_EQ(Saved(id).config.at("greeting"), "hey");
  auto reports = f_.host().manager().Reports();
  // There is one report, for the new version, so the running instance was replaced, not doubled.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].version, "1.5.0");
}

TEST_F(InstanceRoutesTest, OfTwoWritersWithOneFingerprintExactlyOneWins) {
  // Both writers send this one fingerprint; once one save changes the file, the other's
  // fingerprint is stale.
  const std::string fp = f_.Fingerprint();
  std::atomic<int> won{0}, conflicted{0};
  std::vector<std::jthread> writers;
  for (const std::string alias : {"left", "right"}) {
    writers.emplace_back([&, alias] {
      const Answer a = f_.Post("/api/instances/save", {{"plugin", "hosted"}, {"version", "1.0.0"},
                                                       {"alias", alias}, {"fingerprint", fp}});
      (a.status == 200 ? won : conflicted)++;
      EXPECT_TRUE(a.status == 200 || a.status == 409) << a.body;
    });
  }
  // Clearing the vector joins both threads before the counts are read.
  writers.clear();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicted, 1);
  // Only the winner's instance is in the file.
  ASSERT_EQ(Loaded().plugins.size(), 1u);
}

}  // namespace
}  // namespace admin_test
