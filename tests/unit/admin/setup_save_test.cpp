// The setup save: what it writes, where provider tokens go, and that a
// refused save leaves every file as it was.
#include <barrier>
#include <thread>

#include "admin_fixture.h"
#include "config/load.h"
#include "config/save.h"

namespace {

using admin_test::AdminFixture;
using nlohmann::json;

// The exact error a save returns when the config on disk no longer matches the fingerprint it was
// read with; both the stale-fingerprint case and the two-writer race expect it with status 500.
constexpr const char* kConflict =
    "config changed on disk since it was read: reload and re-apply your change";

// Fixture for /api/save: builds request bodies and reads back what the save left on disk, relying
// on AdminFixture for the paths (CfgPath, StateDir, Secrets) and for Call.
class SetupSave : public AdminFixture {
 protected:
  // Builds a complete save request with a fixed middleware URL, the fixture's state directory and
  // the given providers. An empty fingerprint asks that the config file not exist yet, as the
  // "file expected not to exist" case shows.
  json Request(json providers, const std::string& fingerprint) const {
    return {{"middleware_url", "wss://m.example/nats"},
            {"state_dir", StateDir()},
            {"providers", std::move(providers)},
            {"fingerprint", fingerprint}};
  }
  // Every provider built here allows the single repo acme/api, so it passes the allowlist check.
  // An empty token means keep the token file this provider already has.
  static json Provider(const std::string& kind, const std::string& url, const std::string& token) {
    return {{"kind", kind}, {"base_url", url}, {"token", token}, {"repos", {"acme/api"}}};
  }
  // The fingerprint of the config file as it now stands; value() throws if it cannot be computed,
  // so this is called only once a file exists.
  std::string Fingerprint() const { return config::Fingerprint(CfgPath()).value(); }
  admin::Response Save(const json& req) const { return Call("/api/save", req.dump()); }
  // Token files live under Secrets(), which the first save creates with mode 0700.
  std::string TokenFile(const std::string& name) const { return Secrets() + "/" + name; }
  // The token file each configured provider names, in order.
  std::vector<std::string> Refs() const {
    std::vector<std::string> refs;
    // A lenient load reads token_file names without needing the files, so a reference to a file
    // not yet written (provider-4.token below) still loads.
    const config::Config cfg = config::LoadLenient(CfgPath()).value();
    for (const config::Provider& p : cfg.providers) {
      refs.push_back(p.token_file);
    }
    return refs;
  }
};

// Every malformed body, whether unparsable, of the wrong JSON type or unterminated, gets the same
// generic 400. Only a well-formed body that lacks state_dir gets its own message.
TEST_F(SetupSave, BadBodiesAreRefusedAndWriteNothing) {
  const std::vector<std::string> bodies = {
      "", "not json", "[]", "\"text\"", "{\"state_dir\": \"/s\"", R"({"middleware_url": 1})",
      R"({"state_dir": true})", R"({"fingerprint": 7})", R"({"providers": {}})",
      R"({"providers": [1]})", R"({"providers": [{"kind": 1}]})",
      R"({"providers": [{"base_url": false}]})", R"({"providers": [{"token": []}]})",
      R"({"providers": [{"repos": "acme/api"}]})", R"({"providers": [{"repos": [1]}]})",
      R"({"webhooks": "x"})", R"({"webhooks": {"listen": 8080}})", R"({"webhooks": {"host": {}}})"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const admin::Response r = Call("/api/save", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"ok", false}, {"error", "bad request"}}));
  }
  // This body is well formed, so it gets past the shape checks and fails at the state_dir check,
  // before any file or directory is created.
  const admin::Response no_dir = Call("/api/save", R"({"middleware_url": "wss://m/nats"})");
  EXPECT_EQ(no_dir.status, 400);
  EXPECT_EQ(Body(no_dir), json({{"ok", false}, {"error", "state_dir required"}}));
  // Neither the config nor the state directory may exist after the refused bodies, so validation
  // has to come before any write.
  EXPECT_FALSE(std::filesystem::exists(CfgPath()));
  EXPECT_FALSE(std::filesystem::exists(StateDir()));
}

TEST_F(SetupSave, FirstSaveWritesReferencesAndTokenFilesOnly) {
  json req = Request({Provider("github", "https://github.com", "ghp-secret-1"),
                      Provider("gitea", "https://git.example", "gitea-secret-2")},
                     "");
  req["unknown_key"] = {1, 2};  // ignored
  req["webhooks"] = {{"listen", "127.0.0.1:9000"}, {"host", "hooks.example"}};
  const admin::Response r = Save(req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"ok", true}}));

  EXPECT_EQ(Mode(Secrets()), 0700u);
  // On a first save, names follow position: the provider at index 0 gets provider-0.token and the
  // one at index 1 gets provider-1.token.
  EXPECT_EQ(Refs(), (std::vector<std::string>{TokenFile("provider-0.token"),
                                              TokenFile("provider-1.token")}));
  // StateFiles lists exactly these two files, so the save writes nothing else under the state
  // directory.
  EXPECT_EQ(StateFiles(), (std::map<std::string, std::string>{
                              {TokenFile("provider-0.token"), "ghp-secret-1"},
                              {TokenFile("provider-1.token"), "gitea-secret-2"}}));
  EXPECT_EQ(Mode(TokenFile("provider-0.token")), 0600u);
  const std::string text = ReadCfg();
  // Token values live only in their own files; the YAML holds just the file paths.
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  const config::Config saved = config::Load(CfgPath()).value();  // strict: tokens resolve
  EXPECT_EQ(saved.providers[1].token, "gitea-secret-2");
  EXPECT_EQ(saved.webhooks, (config::Webhooks{"127.0.0.1:9000", "hooks.example"}));
}

// Blank tokens keep the token file of the provider of the same kind and base
// URL, wherever it now stands; new tokens go to files nobody names.
TEST_F(SetupSave, ProvidersKeepTheirOwnTokenFiles) {
  const std::string gh = "https://github.com", gl = "https://gitlab.example";
  ASSERT_EQ(Save(Request({Provider("github", gh, "tok-a"), Provider("gitlab", gl, "tok-b")}, ""))
                .status,
            200);
  // Remembered by name so later steps can check that each file keeps its content.
  const std::string a = TokenFile("provider-0.token"), b = TokenFile("provider-1.token");

  // The first removed: the second keeps ITS file, not the first's.
  ASSERT_EQ(Save(Request({Provider("gitlab", gl, "")}, Fingerprint())).status, 200);
  // Matching goes by kind and base URL, not by position: gitlab moved from index 1 to index 0 yet
  // still names provider-1.token.
  EXPECT_EQ(Refs(), std::vector<std::string>{b});
  EXPECT_EQ(config::Load(CfgPath()).value().providers[0].token, "tok-b");

  // Added back with a new token: a free file, and b untouched. The file of
  // the removed provider stays on disk, so the new one takes the next name.
  ASSERT_EQ(Save(Request({Provider("gitlab", gl, ""), Provider("github", gh, "tok-c")},
                         Fingerprint()))
                .status,
            200);
  // provider-0 and provider-1 both still exist on disk, so the first free name is provider-2.
  const std::string c = TokenFile("provider-2.token");
  EXPECT_EQ(Refs(), (std::vector<std::string>{b, c}));
  EXPECT_EQ(base::ReadFile(b).value(), "tok-b");
  EXPECT_EQ(base::ReadFile(c).value(), "tok-c");
  // The removed provider's file is still there with its old content after two later saves.
  EXPECT_EQ(base::ReadFile(a).value(), "tok-a");

  // A new token for a kept provider: written to a new file, the old one
  // left as it was; the same kind at another URL is another provider.
  ASSERT_EQ(Save(Request({Provider("gitlab", gl, "tok-d"), Provider("github", gh, ""),
                          Provider("github", "https://ghe.example", "")},
                         Fingerprint()))
                .status,
            200);
  const std::vector<std::string> refs = Refs();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[1], c);
  // The new gitlab token went to a new file rather than over b, which the next line shows
  // unchanged.
  EXPECT_EQ(base::ReadFile(refs[0]).value(), "tok-d");
  EXPECT_EQ(base::ReadFile(b).value(), "tok-b");
  EXPECT_EQ(refs[2], TokenFile("provider-4.token"));  // no token yet: a name, no file
  EXPECT_FALSE(std::filesystem::exists(refs[2]));
  // Here gitlab at index 0 took provider-3 and the github at the new URL, at index 2, took
  // provider-4. Both are names that neither the disk nor the configuration uses.
  EXPECT_EQ(refs[0], TokenFile("provider-3.token"));
}

// The file is written by hand with sections the setup form never sends. A save with no providers
// must replace only middleware_url and state_dir and carry plugins, webhooks and the unknown
// section through unchanged.
TEST_F(SetupSave, KeepsInstancesWebhooksAndUnknownSections) {
  const std::string text = "middleware_url: wss://old.example/nats\n"
                           "state_dir: /old\n"
                           "webhooks:\n    listen: 127.0.0.1:9000\n"
                           "plugins:\n    - id: 01HZX3K4M5N6P7Q8\n      plugin: jira\n"
                           "      version: 1.0.0\n      slug: jira\n"
                           "future_section:\n    x: 1\n";
  base::WriteFileAtomic(CfgPath(), text, 0600).value();
  const config::Config before = config::LoadLenient(CfgPath()).value();
  // The request has no webhooks key, so equal webhooks before and after show that an absent key
  // keeps the stored value.
  ASSERT_EQ(Save(Request(json::array(), Fingerprint())).status, 200);
  const config::Config after = config::LoadLenient(CfgPath()).value();
  EXPECT_EQ(after.middleware_url, "wss://m.example/nats");
  EXPECT_EQ(after.state_dir, StateDir());
  EXPECT_EQ(after.plugins, before.plugins);
  EXPECT_EQ(after.webhooks, before.webhooks);
  EXPECT_EQ(after.unknown, before.unknown);
}

// Each refused case is checked against a snapshot of the config text and of every state file,
// taken after one good save.
TEST_F(SetupSave, RefusedSavesChangeNoFile) {
  ASSERT_EQ(Save(Request({Provider("github", "https://github.com", "tok-a")}, "")).status, 200);
  const std::string cfg = ReadCfg();
  const auto files = StateFiles();
  const std::string current = Fingerprint();
  struct Case {
    std::string name;
    json req;
    int status;
    std::string error;
  };
  // The fingerprint is current, so only the empty middleware URL makes this case fail; tok-new
  // must not reach disk.
  json no_url = Request({Provider("github", "https://github.com", "tok-new")}, current);
  no_url["middleware_url"] = "";
  const std::vector<Case> cases = {
      {"invalid configuration", no_url, 400, "middleware_url is required"},
      {"provider without repos",
       Request({{{"kind", "gitea"}, {"base_url", "https://g.example"}, {"token", "tok-new"}}},
               current),
       400, "provider[0]: at least one repo is required in the allowlist"},
      {"stale fingerprint",
       Request({Provider("gitlab", "https://gitlab.example", "tok-new")}, "0123abcd"), 500,
       kConflict},
      {"file expected not to exist",
       Request({Provider("gitlab", "https://gitlab.example", "tok-new")}, ""), 500, kConflict},
  };
  // Validation failures answer 400 and conflicts answer 500. In every case StateFiles must match
  // the snapshot, so no file holding tok-new may remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const admin::Response r = Save(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(ReadCfg(), cfg);
    EXPECT_EQ(StateFiles(), files);
  }
}

// Two saves from the same reading: one wins, the other is refused as a
// conflict, and the files are exactly the winner's.
TEST_F(SetupSave, OfTwoWritersWithOneFingerprintExactlyOneWins) {
  // The first save gives github tok-0, so each writer can leave its token blank and keep it.
  ASSERT_EQ(Save(Request({Provider("github", "https://github.com", "tok-0")}, "")).status, 200);
  // Twenty rounds vary how the two threads interleave. Each round reads the fingerprint that the
  // previous winner left.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string fp = Fingerprint();
    std::array<admin::Response, 2> answers;
    // Both threads wait at the barrier so that their saves start as close together as possible.
    std::barrier start(2);
    auto writer = [&](int w) {
      json req = Request({Provider("github", "https://github.com", ""),
                          Provider("gitea", "https://g.example",
                                   "tok-" + std::to_string(round) + "-" + std::to_string(w))},
                         fp);
      // A distinct URL per writer shows which writer's config ended up on disk.
      req["middleware_url"] = "wss://writer" + std::to_string(w) + ".example/nats";
      start.arrive_and_wait();
      answers[w] = Save(req);
    };
    // Writer 1 runs on its own thread while writer 0 runs on this one.
    std::thread other(writer, 1);
    writer(0);
    other.join();
    // Exactly one save may succeed; equal statuses would mean both won or both lost.
    ASSERT_NE(answers[0].status, answers[1].status) << answers[0].body << answers[1].body;
    const int winner = answers[0].status == 200 ? 0 : 1;
    EXPECT_EQ(answers[winner].status, 200);
    EXPECT_EQ(answers[1 - winner].status, 500);
    EXPECT_EQ(Body(answers[1 - winner]), json({{"ok", false}, {"error", kConflict}}));
    const config::Config saved = config::Load(CfgPath()).value();
    EXPECT_EQ(saved.middleware_url, "wss://writer" + std::to_string(winner) + ".example/nats");
    // The blank token kept tok-0 through every round.
    EXPECT_EQ(saved.providers[0].token, "tok-0");
    EXPECT_EQ(saved.providers[1].token,
              "tok-" + std::to_string(round) + "-" + std::to_string(winner));
    // The loser's token file is gone: every token file left is one a
    // configuration of this or an earlier round named.
    for (const auto& [path, content] : StateFiles()) {
      // The loser's token is unique to this round and writer, so finding it in any file would mean
      // its write was left behind.
      EXPECT_NE(content, "tok-" + std::to_string(round) + "-" + std::to_string(1 - winner))
          << path;
    }
  }
}

}  // namespace
