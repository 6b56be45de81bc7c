// `connector instance` against the real binary: a configuration with two
// instances of a signed plugin installed in the store, outputs compared
// whole, and the file read back after every change.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "bundle/state_dir.h"
#include "config/load.h"
#include "support/child.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunProgram;

// Instance ids of the two configured instances: kOps is the enabled "ops" with alias, config and a
// credential, kQuiet the disabled "quiet".
constexpr char kOps[] = "01HZX3K4M5N6P7Q8";
constexpr char kQuiet[] = "01HZX3K4M5N6P7Q9";

// Two credentials: api allows bearer or basic with header X-Api-Key, hook only header with X-Hook.
// The config_schema types drive how --set values are coerced.
constexpr char kManifest[] =
    "name: tracker\nversion: 1.0.0\nhost_api: 2\nentry: main.py\n"
    "credentials:\n"
    "  - {name: api, kinds: [bearer, basic], header: X-Api-Key}\n"
    "  - {name: hook, kinds: [header], header: X-Hook}\n"
    "config_schema:\n"
    "  type: object\n"
    "  properties:\n"
    "    url: {type: string, format: uri}\n"
    "    verbose: {type: boolean}\n"
    "    n: {type: integer}\n"
    "    ratio: {type: number}\n"
    "    tags: {type: array, items: {type: string}}\n"
    "    label: {type: string}\n";

// STATE is replaced by the real state directory in the fixture. The ops credential also names a
// username, header and password_file that show leaves out; the label shows how show escapes <, >
// and &.
const std::string kFile = std::string(
                              "state_dir: STATE\n"
                              "plugins:\n"
                              "    - id: ") +
                          kOps +
                          "\n      plugin: tracker\n      version: 1.0.0\n      slug: ops\n"
                          "      alias: Ops desk\n      config:\n          label: <b>&co\n"
                          "      credentials:\n"
                          "          - {name: api, kind: basic, username: bot-user, header: X-Secret-Header,\n"
                          "             token_file: /s/api.token, password_file: /s/password.token}\n"
                          "    - id: " +
                          kQuiet +
                          "\n      plugin: tracker\n      version: 1.0.0\n      slug: quiet\n"
                          "      enabled: false\n";

// The constructor uses EXPECT, not ASSERT: it marks failures but carries on. It prepares the state
// dir, installs tracker 1.0.0 signed with key_ under state/plugins and writes the config.
class InstanceCommands : public ::testing::Test {
 protected:
  InstanceCommands() {
    EXPECT_TRUE(bundle::PrepareStateDir(State()).has_value());
    const std::string manifest = tmp_.Write("manifest.yaml", kManifest);
    const std::string main = tmp_.Write("main.py", "print('tracker')\n");
    bundle_test::InstallSigned(State() + "/plugins", key_,
                               bundle_test::PackFiles(tmp_, {{"manifest.yaml", manifest}, {"main.py", main}}));
    std::string text = kFile;
    // Replaces the single STATE placeholder; 5 is its length.
    text.replace(text.find("STATE"), 5, State());
    cfg_ = tmp_.Write("connector.yaml", text);
  }

  std::string State() const { return tmp_.File("state"); }

  // The command with --config appended; `input` becomes its standard input.
  ChildResult Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                  std::map<std::string, std::string> env = {}) const {
    // VORN_ADMIN_TOKEN defaults to empty through try_emplace, so a caller's value wins. The binary
    // runs behind /bin/sh so that exec "$0" "$@" keeps the arguments as given while stdin comes
    // from the written file, empty when no input is passed.
    args.insert(args.begin(), "instance");
    args.insert(args.end(), {"--config", cfg_});
    env["VORN_TRUSTED_KEYS"] = key_.Public();
    env.try_emplace("VORN_ADMIN_TOKEN", "");
    const std::string in = tmp_.Write("stdin", input.value_or(""));
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + in, CONNECTOR_BINARY});
    return RunProgram(args, env);
  }

  // File gives the raw text for byte-for-byte comparisons; Cfg reads it back through the lenient
  // loader; Instance finds one by id, recording a failure and returning a default when absent.
  std::string File() const { return base::ReadFile(cfg_).value(); }
  config::Config Cfg() const { return config::LoadLenient(cfg_).value(); }
  config::PluginInstance Instance(const std::string& id) const {
    for (const auto& p : Cfg().plugins) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no instance " << id;
    return {};
  }

  testing_support::TempDir tmp_;
  bundle_test::TestKey key_;
  std::string cfg_;
};

// Keys sorted, two-space indent; of the credential only kind, name and token_file appear.
constexpr char kShowOps[] =
    "{\n"
    "  \"alias\": \"Ops desk\",\n"
    "  \"config\": {\n"
    "    \"label\": \"\\u003cb\\u003e\\u0026co\"\n"
    "  },\n"
    "  \"credentials\": [\n"
    "    {\n"
    "      \"kind\": \"basic\",\n"
    "      \"name\": \"api\",\n"
    "      \"token_file\": \"/s/api.token\"\n"
    "    }\n"
    "  ],\n"
    "  \"dev_project\": \"\",\n"
    "  \"enabled\": true,\n"
    "  \"id\": \"01HZX3K4M5N6P7Q8\",\n"
    "  \"plugin\": \"tracker\",\n"
    "  \"slug\": \"ops\",\n"
    "  \"version\": \"1.0.0\"\n"
    "}\n";

// List puts the alias on its own indented line under its instance. Show finds an instance by slug
// or by id with the same output, and slugs match case-sensitively.
TEST_F(InstanceCommands, ListShowAndRefusals) {
  const ChildResult list = Run({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "01HZX3K4M5N6P7Q8  ops              tracker    1.0.0    включено\n"
            "           Ops desk\n"
            "01HZX3K4M5N6P7Q9  quiet            tracker    1.0.0    выключено\n");
  for (const char* ref : {"ops", kOps}) {
    const ChildResult show = Run({"show", ref});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_EQ(show.out, kShowOps);
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string before = File();
  const std::vector<Case> cases = {
      {{"show"}, "which instance? give its id or slug (connector instance list)\n"},
      {{"show", "nope"}, "нет подключения \"nope\"\n"},
      {{"show", "OPS"}, "нет подключения \"OPS\"\n"},
      {{"rm"}, "which instance? give its id or slug (connector instance list)\n"},
      {{"frob"}, "unknown instance command \"frob\"\n"},
      {{"secret", "ops"}, "--secret <name> is required\n"},
  };
  // Every refusal exits 1, prints nothing on stdout and leaves the file byte-identical.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ChildResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(File(), before);

  // Called without the Run wrapper, so no --config: the bare subcommand prints usage, list alone
  // demands --config.
  const auto bare = RunProgram({CONNECTOR_BINARY, "instance"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err,
            "usage: connector instance list|show|set|secret|rm|enable|disable|check|log [ref] "
            "--config <path>\n");
  const auto no_config = RunProgram({CONNECTOR_BINARY, "instance", "list"});
  EXPECT_EQ(no_config.err, "--config is required\n");
  // A directory as the config fails at the read.
  const auto unreadable = RunProgram({CONNECTOR_BINARY, "instance", "list", "--config", State()});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err, "config: read config: read " + State() + ": is a directory\n");
  // An unknown flag exits 2, not 1, with the flag parser's error and usage.
  const ChildResult bad_flag = Run({"list", "--nope"});
  EXPECT_EQ(bad_flag.exit_code, 2);
  EXPECT_TRUE(bad_flag.err.starts_with("flag provided but not defined: -nope\nUsage of instance:\n"))
      << bad_flag.err;
}

// No ref means a new instance: its generated 16-character id is captured from the output, and its
// slug defaults to the plugin name.
TEST_F(InstanceCommands, SetCreatesAndChangesInstances) {
  const ChildResult created = Run({"set", "--plugin", "tracker", "--version", "1.0.0"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  std::string id;
  ASSERT_TRUE(RE2::FullMatch(created.out, "сохранено: tracker \\(([0-9A-HJKMNP-TV-Z]{16})\\)\n", &id))
      << created.out;
  const config::PluginInstance fresh = Instance(id);
  EXPECT_EQ(fresh.slug, "tracker");
  EXPECT_EQ(fresh.plugin, "tracker");
  EXPECT_EQ(fresh.version, "1.0.0");
  EXPECT_EQ(Cfg().plugins.size(), 3u);

  // The expected slug quiet_2 follows the alias Quiet while quiet is already taken by the other
  // instance.
  const ChildResult renamed = Run({"set", "ops", "--alias", "Quiet", "--dev-project", "infra"});
  EXPECT_EQ(renamed.out, std::string("сохранено: quiet_2 (") + kOps + ")\n") << renamed.err;
  EXPECT_EQ(Instance(kOps).slug, "quiet_2");
  EXPECT_EQ(Instance(kOps).dev_project, "infra");
  ASSERT_EQ(Instance(kOps).credentials.size(), 1u);  // kept, user name and all
  EXPECT_EQ(Instance(kOps).credentials[0].username, "bot-user");

  const std::string before = File();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A ref that matches nothing is taken as a new instance, which needs both --plugin and
  // --version; a version or plugin not in the store is refused.
  const std::vector<Case> refusals = {
      {{"set", "nothing", "--plugin", "tracker"}, "a new instance needs --plugin and --version\n"},
      {{"set", "--version", "1.0.0"}, "a new instance needs --plugin and --version\n"},
      {{"set", "quiet", "--version", "9.9.9"}, "plugin tracker 9.9.9 is not installed\n"},
      {{"set", "--plugin", "other", "--version", "1.0.0"}, "plugin other 1.0.0 is not installed\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.err);
    const ChildResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(File(), before);

  // --dry-run prints the instance as it would be saved, here verbose "1" coerced to true, and
  // writes nothing.
  const ChildResult dry = Run({"set", "quiet", "--set", "verbose=1", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, std::string("проверено, записано НЕ будет:\n{\n"
                                 "  \"alias\": \"\",\n"
                                 "  \"config\": {\n"
                                 "    \"verbose\": true\n"
                                 "  },\n"
                                 "  \"credentials\": [],\n"
                                 "  \"dev_project\": \"\",\n"
                                 "  \"enabled\": false,\n"
                                 "  \"id\": \"") +
                         kQuiet +
                         "\",\n"
                         "  \"plugin\": \"tracker\",\n"
                         "  \"slug\": \"quiet\",\n"
                         "  \"version\": \"1.0.0\"\n"
                         "}\n");
  EXPECT_EQ(File(), before);
}

TEST_F(InstanceCommands, SetCoercesByTheSchemaAndValidates) {
  struct Case {
    std::string set;
    std::string err;            // empty: accepted
    config::Value stored = {};  // the value then
  };
  // Integers come back as doubles, and "-2.5e1" passes as integer -25. List items split on commas
  // with blank items dropped, so "a, ,b" gives [a, b] and an empty value an empty list. Only the
  // first '=' splits, so the URL keeps its own.
  const std::vector<Case> cases = {
      {"verbose=T", "", true},
      {"verbose=False", "", false},
      {"verbose=yes", "verbose must be true or false\n"},
      {"n=3", "", 3.0},
      {"n=-2.5e1", "", -25.0},
      {"n=3x", "n must be a number\n"},
      {"ratio=0.25", "", 0.25},
      {"tags=a, ,b", "", config::Value::array({"a", "b"})},
      {"tags=", "", config::Value::array()},
      {"label=1", "", "1"},
      {"url=https://t.example/a=b", "", "https://t.example/a=b"},
      {"url=not a url", "url must be a full URL including https://\n"},
      {"unknown=1", "unknown is not a setting this plugin understands\n"},
      {"url", "--set expects key=value, got \"url\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // Taken per case: refused cases must leave the file as it was, while accepted ones build on
    // each other in quiet's config.
    const std::string before = File();
    const ChildResult r = Run({"set", "quiet", "--set", c.set});
    EXPECT_EQ(r.err, c.err);
    if (!c.err.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(File(), before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    const std::string key = c.set.substr(0, c.set.find('='));
    EXPECT_EQ(Instance(kQuiet).config.at(key), c.stored);
  }
  // Several in one go, in order: the last one of a key counts.
  const ChildResult many = Run({"set", "quiet", "--set", "n=1", "--set", "n=2", "--set", "label=x,y"});
  EXPECT_EQ(many.exit_code, 0) << many.err;
  EXPECT_EQ(Instance(kQuiet).config.at("n"), 2.0);
  EXPECT_EQ(Instance(kQuiet).config.at("label"), "x,y");
}

TEST_F(InstanceCommands, SecretGoesToAPrivateFileAndOnlyItsNameToTheConfig) {
  // The cases run in turn on ops, each replacing the credential of that name. api without
  // --account gets bearer, the first kind it allows, plus its manifest header; with --account it
  // becomes basic, the password file being the same token file. hook stays header and drops the
  // account; extra, unknown to the manifest, gets bearer without a header.
  struct Case {
    std::vector<std::string> flags;
    std::string kind_line;
    config::InstanceCredential record;  // token_file and password_file filled below
  };
  const std::string api = State() + "/secrets/tracker-" + kOps + "-api.token";
  const std::vector<Case> cases = {
      {{"--secret", "api"}, "вид доступа: bearer\n",
       {.header = "X-Api-Key", .name = "api", .kind = "bearer", .token_file = api}},
      {{"--secret", "api", "--account", "bot@example"}, "вид доступа: basic, учётная запись bot@example\n",
       {.name = "api", .kind = "basic", .username = "bot@example", .token_file = api, .password_file = api}},
      {{"--secret", "hook", "--account", "bot"}, "вид доступа: header\n",
       {.header = "X-Hook", .name = "hook", .kind = "header",
        .token_file = State() + "/secrets/tracker-" + kOps + "-hook.token"}},
      {{"--secret", "extra"}, "вид доступа: bearer\n",
       {.name = "extra", .kind = "bearer", .token_file = State() + "/secrets/tracker-" + kOps + "-extra.token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind_line);
    std::vector<std::string> args = {"secret", "ops"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The value read from stdin is stored trimmed of the surrounding spaces and newlines.
    const ChildResult r = Run(args, "  secret-" + c.record.name + "\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "введите значение и нажмите Ctrl-D:\n");
    EXPECT_EQ(r.out, "записано в " + c.record.token_file +
                         " (права 0600), в конфиг попала только ссылка\n" + c.kind_line);
    EXPECT_EQ(base::ReadFile(c.record.token_file).value_or(""), "secret-" + c.record.name);
    struct stat st {};
    ASSERT_EQ(::stat(c.record.token_file.c_str(), &st), 0);
    // 07777 also keeps the setuid, setgid and sticky bits, so the file must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int named = 0;
    for (const auto& cred : Instance(kOps).credentials) {
      if (cred.name != c.record.name) continue;
      ++named;
      EXPECT_EQ(cred, c.record);
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(File().find("secret-"), std::string::npos);
  }

  const std::string before = File();
  // Whitespace-only input is refused before any secret file or config change.
  const ChildResult empty = Run({"secret", "quiet", "--secret", "api"}, " \n\t\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "введите значение и нажмите Ctrl-D:\nпустое значение\n");
  EXPECT_EQ(File(), before);
  EXPECT_FALSE(std::filesystem::exists(State() + "/secrets/tracker-" + std::string(kQuiet) + "-api.token"));
}

TEST_F(InstanceCommands, RemoveEnableAndDisable) {
  const std::string before = File();
  const ChildResult dry = Run({"rm", "ops", "--dry-run"});
  EXPECT_EQ(dry.out, std::string("будет удалено: ops (") + kOps + ")\n");
  EXPECT_EQ(File(), before);

  struct Case {
    std::vector<std::string> args;
    std::string out;
    // nullopt means no enabled key in the file: ops has none until disable writes one, and enable
    // then keeps it written as true.
    std::optional<bool> ops, quiet;  // the enabled flags in the file after
  };
  const std::vector<Case> cases = {
      {{"enable", "quiet"}, "quiet: включено\n", std::nullopt, true},
      {{"disable", kOps}, "ops: выключено\n", false, true},
      {{"enable", "ops"}, "ops: включено\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const ChildResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Instance(kOps).enabled, c.ops);
    EXPECT_EQ(Instance(kQuiet).enabled, c.quiet);
  }
  const ChildResult rm = Run({"rm", "ops"});
  EXPECT_EQ(rm.out, "удалено: ops\n");
  ASSERT_EQ(Cfg().plugins.size(), 1u);
  EXPECT_EQ(Cfg().plugins[0].id, kQuiet);
  // Removing an already removed instance reports it as not found.
  EXPECT_EQ(Run({"rm", "ops"}).err, "нет подключения \"ops\"\n");
}

TEST_F(InstanceCommands, LiveCallsNeedATokenAndARunningConnector) {
  const ChildResult no_token = Run({"check", "ops"});
  EXPECT_EQ(no_token.exit_code, 1);
  EXPECT_EQ(no_token.err,
            "live checks need the admin token: set VORN_ADMIN_TOKEN to the one the connector printed\n");
  // The token is asked for before the configuration is even read.
  const auto no_config = RunProgram({CONNECTOR_BINARY, "instance", "check", "ops"}, {{"VORN_ADMIN_TOKEN", ""}});
  EXPECT_EQ(no_config.err, no_token.err);

  const std::string addr = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string token;
  };
  // Nothing listens on the fresh port: check with a token and log with an empty one both fail on
  // connecting, so log does not stop at the token.
  for (const Case& c : {Case{{"check", "ops", "--addr", addr}, "t0ken"},
                        Case{{"log", "ops", "--addr", addr}, ""}}) {
    SCOPED_TRACE(c.args[0]);
    const ChildResult r = Run(c.args, std::nullopt, {{"VORN_ADMIN_TOKEN", c.token}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(RE2::FullMatch(r.err, "connector is not running on " + RE2::QuoteMeta(addr) + ": .*[Cc]onnect.*\n"))
        << r.err;
  }
  // An unknown ref is reported before any connection is tried.
  EXPECT_EQ(Run({"log", "nope", "--addr", addr}).err, "нет подключения \"nope\"\n");
}

}  // namespace
