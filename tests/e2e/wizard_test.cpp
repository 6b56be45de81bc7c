// `connector setup --cli` end to end: the real binary answering piped input
// and a terminal (tmux), githost.py as the git hosts, and for pairing a real
// nats-server with the development middleware as the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "config/load.h"
#include "identity/state.h"
#include "middleware.h"
#include "support/child.h"
#include "support/githost.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ChildResult;
using testing_support::RunProgram;
using testing_support::TempDir;

// These constants are the wizard's exact output, and the tests compare standard output byte for
// byte. Any change of wording in the binary has to be made here too.
constexpr const char* kGreeting =
    "Настройка коннектора Vorn. Токен остаётся у вас (в локальном файле).\n";
constexpr const char* kProviderPrompt =
    "Провайдер (gitlab/ghe/github/gitea/bitbucket-server/bitbucket, пусто=готово): ";
constexpr const char* kNoProviders =
    "\nНи одного провайдера не добавлено. Это допустимо: интеграции\n"
    "ставятся отдельно — посмотрите `connector catalog`.\n";
constexpr const char* kCodePrompt = "Код привязки из приложения Vorn (пусто=позже): ";

// Masks with 07777, so the setuid, setgid and sticky bits take part in the comparison and an
// expected 0600 rules them out. A failed stat records a failure and returns 0 from the zeroed
// struct.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The error_code overload of directory_iterator does not throw: a missing directory yields the end
// iterator and an empty list. This lets RefusalsWriteNothing pass whether or not the secrets
// directory was created.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

class WizardE2E : public ::testing::Test {
 protected:
  // Runs the wizard with `input` as its standard input.
  ChildResult Wizard(const std::string& input) const {
    // The shell redirects the file into the wizard, so its input is a regular file, not a
    // terminal. $0 is the binary, $1 the config and $2 the input file, and exec makes the exit
    // code the wizard's own.
    const std::string input_file = tmp_.Write("input.txt", input);
    return RunProgram({"/bin/sh", "-c", "exec \"$0\" setup --cli --config \"$1\" < \"$2\"",
                       CONNECTOR_BINARY, cfg_, input_file});
  }
  // A configuration naming this test's state directory and `relay`.
  void WriteConfig(const std::string& relay, const std::string& more = "") const {
    // Written atomically with mode 0600. `more` is appended verbatim, so it must be whole YAML
    // lines.
    base::WriteFileAtomic(cfg_, "middleware_url: " + relay + "\nstate_dir: " + state_ + "\n" + more,
                          0600)
        .value();
  }
  // githost.py with the token "good-token"; its base URL.
  std::string StartGitHost() {
    // The host accepts only "good-token". host_ keeps it alive for the whole test.
    host_ = std::make_unique<testing_support::GitHost>(tmp_, "good-token");
    return host_->base();
  }
  // The expected output when the pairing code is left empty: the code prompt, then the command to
  // pair later.
  std::string Later() const {
    return kCodePrompt + std::string("Позже выполните: connector pair --config ") + cfg_ +
           " --code <код>\n";
  }
  std::string Saved() const { return "Конфиг сохранён: " + cfg_ + "\n"; }
  std::string Secrets() const { return state_ + "/secrets"; }

  TempDir tmp_;
  const std::string cfg_ = tmp_.File("c.yaml");
  const std::string state_ = tmp_.File("state");
  std::unique_ptr<testing_support::GitHost> host_;
};

// Input gives an empty relay answer, which takes the built-in default, then the state directory.
// End of input at the provider prompt and at the code prompt counts as an empty answer, ending the
// providers and deferring pairing.
TEST_F(WizardE2E, WithoutAFileTheBuiltInDefaultsAreOffered) {
  const ChildResult run = Wizard("\n" + state_ + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kGreeting +
                         std::string("Адрес relay (обычно менять не нужно) "
                                     "[wss://middleware.vorn.app/nats]: "
                                     "Каталог состояния (state_dir) [/var/lib/connector]: ") +
                         kProviderPrompt + kNoProviders + Saved() + Later());
  EXPECT_EQ(run.err, "");
  const auto cfg = config::Load(cfg_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->middleware_url, "wss://middleware.vorn.app/nats");
  EXPECT_EQ(cfg->state_dir, state_);
  EXPECT_TRUE(cfg->providers.empty());
  // The secrets directory is created with mode 0700 and left empty even when no provider was
  // added.
  EXPECT_EQ(Mode(Secrets()), 0700u);
  EXPECT_EQ(FilesIn(Secrets()), std::vector<std::string>{});
}

// Empty input takes every default from the file. The answers replace the
// relay address, the state directory and the providers; the rest of the
// file (instances, webhooks, sections this version does not read) stays.
TEST_F(WizardE2E, EmptyInputKeepsTheFilesValuesAndWhatIsNotAsked) {
  const std::string old_token = tmp_.Write("old.token", "old-secret");
  WriteConfig("nats://relay.example:4222",
              "providers:\n"
              "  - kind: gitea\n    base_url: https://git.example\n    repos: [a/b]\n"
              "    token_file: " + old_token + "\n"
              "plugins:\n"
              "  - id: 0123456789ABCDEF\n    plugin: tracker\n    version: 1.2.0\n"
              "    slug: tracker\n    enabled: false\n    config:\n      project: OPS\n"
              "    credentials:\n      - name: api\n        kind: bearer\n"
              "        token_file: " + old_token + "\n"
              "webhooks:\n  listen: 127.0.0.1:9000\n  host: hooks.example\n"
              "jira:\n  url: https://jira.example\n");
  // Read before the run, so the expected config is exactly this with providers cleared: plugins,
  // webhooks and unknown sections must come through unchanged.
  const config::Config before = config::LoadLenient(cfg_).value();

  const ChildResult run = Wizard("");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kGreeting +
                         std::string("Адрес relay (обычно менять не нужно) "
                                     "[nats://relay.example:4222]: "
                                     "Каталог состояния (state_dir) [") +
                         state_ + "]: " + kProviderPrompt + kNoProviders + Saved() + Later());
  const config::Config after = config::LoadLenient(cfg_).value();
  config::Config expected = before;
  expected.providers.clear();
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(after.plugins.empty());
  EXPECT_FALSE(after.unknown.empty());
  EXPECT_EQ(after.webhooks.listen, "127.0.0.1:9000");
}

// Providers: checked by listing, chosen by number, skipped with a reason;
// token files numbered among the providers added, 0600 in a 0700 folder.
TEST_F(WizardE2E, ProvidersAreCheckedChosenAndNumbered) {
  // Three hosts: base accepts "good-token", other accepts "other-token", and empty accepts
  // "good-token" but is started with --no-repos.
  const std::string base = StartGitHost();
  const TempDir other_dir, empty_dir;
  const testing_support::GitHost other(other_dir, "other-token");
  const testing_support::GitHost empty(empty_dir, "good-token", {"--no-repos"});
  WriteConfig("nats://relay.example:4222");
  // The input walks through six providers. ghe on base picks repository 1 and is added. gitlab on
  // base is refused access, and "svn" is an unknown kind. gitea picks "0, 6, x", none of them
  // valid, so it is skipped. bitbucket-server sees no repositories and is skipped. gitlab on
  // other, with the token padded by spaces, picks "2 1 2" and is added with two repositories.
  const ChildResult run = Wizard(
      "\n\n"
      "ghe\n" + base + "\ngood-token\n1\n"
      "gitlab\n" + base + "\nother-token\n"
      "svn\n" + base + "\ngood-token\n"
      "gitea\n" + base + "\ngood-token\n0, 6, x\n"
      "bitbucket-server\n" + empty.base() + "\ngood-token\n"
      "gitlab\n" + other.base() + "\n  other-token  \n2 1 2\n" +
      "\n\n");
  const std::string ask_host = kProviderPrompt + std::string("Base URL: Токен доступа: ");
  const std::string repos_prompt = "Выберите репозитории (напр. 1,3 или all): ";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kGreeting +
                         std::string("Адрес relay (обычно менять не нужно) "
                                     "[nats://relay.example:4222]: "
                                     "Каталог состояния (state_dir) [") +
                         state_ + "]: " +
                         ask_host + "   1) acme/api (private)\n   2) acme/site\n" + repos_prompt +
                         "  добавлено: ghe (1 репо)\n" +
                         ask_host + "  нет доступа: provider: no access to repository: no access\n" +
                         ask_host + "  ошибка: provider: unknown kind \"svn\"\n" +
                         ask_host + "   1) acme/api\n" + repos_prompt +
                         "  ничего не выбрано — пропускаю провайдера\n" +
                         ask_host + "  токен валиден, но репозиториев не видно — пропускаю\n" +
                         ask_host + "   1) group/sub/tool (private)\n   2) group/open\n" +
                         repos_prompt + "  добавлено: gitlab (2 репо)\n" + kProviderPrompt +
                         Saved() + Later());
  const auto cfg = config::LoadLenient(cfg_);
  ASSERT_TRUE(cfg);
  // Token files are numbered by position among the providers actually added, ghe as 0 and gitlab
  // as 1; skipped providers take no number. The repeated "2" adds no second entry.
  const std::vector<config::Provider> expected = {
      {.kind = "ghe", .base_url = base, .repos = {"acme/api"},
       .token_file = Secrets() + "/provider-0.token"},
      {.kind = "gitlab", .base_url = other.base(), .repos = {"group/open", "group/sub/tool"},
       .token_file = Secrets() + "/provider-1.token"},
  };
  EXPECT_EQ(cfg->providers, expected);
  EXPECT_EQ(FilesIn(Secrets()), (std::vector<std::string>{"provider-0.token", "provider-1.token"}));
  // The stored token has lost the spaces it was typed with.
  EXPECT_EQ(base::ReadFile(Secrets() + "/provider-0.token").value_or(""), "good-token");
  EXPECT_EQ(base::ReadFile(Secrets() + "/provider-1.token").value_or(""), "other-token");
  EXPECT_EQ(Mode(Secrets() + "/provider-0.token"), 0600u);
  EXPECT_EQ(Mode(Secrets() + "/provider-1.token"), 0600u);
  EXPECT_EQ(Mode(Secrets()), 0700u);
  // The token never reaches the config file, which only names token_file.
  EXPECT_EQ(base::ReadFile(cfg_).value_or("").find("good-token"), std::string::npos);
}

// What the agent would refuse stops the wizard before a token file is
// written and leaves the configuration as it was.
TEST_F(WizardE2E, RefusalsWriteNothing) {
  // Each case pairs a bad relay or state answer with a valid provider. The wizard must fail before
  // that provider's token file is written and leave the config byte for byte as it was.
  const std::string base = StartGitHost();
  WriteConfig("nats://relay.example:4222");
  const std::string before = base::ReadFile(cfg_).value();
  const std::string provider = "ghe\n" + base + "\ngood-token\nall\n\n";
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a relay address with another scheme", "http://relay.example/nats\n\n" + provider,
       "refusing to write a config the agent would not load: "
       "middleware_url scheme must be ws/wss/nats, got \"http\""},
      {"a relay address that is no URL", "relay.example\n\n" + provider,
       "refusing to write a config the agent would not load: "
       "middleware_url is not a valid URL: \"relay.example\""},
      {"a state directory below a file", "\n" + cfg_ + "/state\n" + provider,
       "mkdir " + cfg_ + "/state: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult run = Wizard(c.input);
    EXPECT_EQ(run.exit_code, 1);
    // Only the end of the line is compared, because a log prefix comes before " setup: ".
    EXPECT_TRUE(run.err.ends_with(" setup: " + c.error + "\n")) << run.err;
    EXPECT_EQ(FilesIn(Secrets()), std::vector<std::string>{});
    EXPECT_EQ(base::ReadFile(cfg_).value(), before);
  }
}

// Adds a real nats-server whose clients other than the middleware authenticate through callout_.
// Each test starts its own middleware with the pairing code it accepts.
class WizardPairingE2E : public WizardE2E {
 protected:
  // Every client but the middleware is under the service's permissions.
  devmiddleware::AuthCallout callout_ = devmiddleware::AuthCallout::Generate();
  testing_support::NatsServer server_{{.config = callout_.ServerConfig()}};
};

TEST_F(WizardPairingE2E, PairsWithTheCodeGiven) {
  auto mw = devmiddleware::Middleware::Start(server_.NatsUrl(), "K-ok", callout_);
  ASSERT_TRUE(mw) << mw.error().message();
  // The code is typed as " K-ok " with spaces, and the claim must still carry "K-ok", so the
  // answer is trimmed before pairing.
  const ChildResult run = Wizard(server_.WsUrl() + "\n" + state_ + "\n\n K-ok \n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with(Saved() + kCodePrompt +
                                "готово — агент привязан. Запустите: connector run --config " +
                                cfg_ + "\n"))
      << run.out;
  auto state = identity::Load(state_);
  ASSERT_TRUE(state) << state.error().message();
  const auto claims = (*mw)->PayloadsFor("connector_claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["code"], "K-ok");
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated. The claim's label must equal this host name.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(claims[0]["label"], host);
  // The public key sent in the claim must match the identity saved in the state directory.
  EXPECT_EQ(claims[0]["pubkey"], state->GetIdentity().value().PubB64());
  EXPECT_EQ((*mw)->PayloadsFor("connector_report").at(0)["version"], "v0.7.4");
}

// The middleware accepts only "right", so "wrong" is refused. The config is already saved, no
// state is written, the exit code is 1, and the reason appears on both standard output and
// standard error.
TEST_F(WizardPairingE2E, AFailedPairingStopsAfterSaving) {
  auto mw = devmiddleware::Middleware::Start(server_.NatsUrl(), "right", callout_);
  ASSERT_TRUE(mw) << mw.error().message();
  const ChildResult run = Wizard(server_.NatsUrl() + "\n" + state_ + "\n\nwrong\n");
  EXPECT_EQ(run.exit_code, 1);
  const std::string why = "claim: data.cmd.connector_claim: invalid or used pairing code";
  EXPECT_TRUE(run.out.ends_with(Saved() + kCodePrompt + "привязка не удалась: " + why + "\n"))
      << run.out;
  EXPECT_TRUE(run.err.ends_with(" setup: " + why + "\n")) << run.err;
  EXPECT_TRUE(config::Load(cfg_)) << "saved before pairing";
  EXPECT_FALSE(identity::Load(state_));
}

}  // namespace
