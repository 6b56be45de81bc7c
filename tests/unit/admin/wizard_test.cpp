// The terminal wizard's parts: reading the choice of repositories, asking
// with defaults, hiding typed tokens on a terminal; and the wizard run in
// process over streams against githost.py (the git hosts' REST APIs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "admin/echo.h"
#include "admin/wizard.h"
#include "admin/wizard_asker.h"
#include "admin/wizard_selection.h"
#include "base/files.h"
#include "base/host_name.h"
#include "config/load.h"
#include "support/githost.h"
#include "support/temp_dir.h"

namespace {

using Picked = std::vector<std::size_t>;

// parseSelection takes 1-based numbers, with or without a plus sign, separated by commas or
// spaces, and returns 0-based indices in the order given, dropping repeats. It skips tokens that
// are out of range or not plain numbers. all or *, in any case and trimmed, picks everything only
// when it is the whole answer. For example "3 1 3" of 5 gives 3→2, 1→0, and the second 3 is a
// repeat, so the result is {2,0}.
TEST(WizardSelection, PicksByNumberInTheOrderGivenAndSkipsTheRest) {
  struct Case {
    std::string answer;
    std::size_t n;
    Picked picked;
  };
  const std::vector<Case> cases = {
      {"1,3", 5, {0, 2}},
      {"3 1 3", 5, {2, 0}},
      {"ALL", 5, {0, 1, 2, 3, 4}},
      {"*", 3, {0, 1, 2}},
      {"  All \t", 2, {0, 1}},
      {"all", 0, {}},
      {"0, 6, x", 5, {}},
      {"", 5, {}},
      {"   ", 5, {}},
      {"5", 5, {4}},
      {"6", 5, {}},
      {",, 2 ,,, 1,", 5, {1, 0}},
      {"2,2,2", 5, {1}},
      {"+2", 5, {1}},
      {"-1", 5, {}},
      {"2.0", 5, {}},
      {"1e1", 5, {}},
      {"1x", 5, {}},
      {"1\t2", 5, {}},  // a tab does not separate
      {"99999999999999999999", 5, {}},
      {"all,1", 5, {0}},
      {"1 *", 5, {0}},
      {"1", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admin::parseSelection(c.answer, c.n), c.picked) << '"' << c.answer << "\" of " << c.n;
  }
}

// Over arbitrary answers: every pick lies in the list, none twice, and
// writing the picks back as numbers gives the same picks.
TEST(WizardSelection, PicksAreAlwaysDistinctIndicesOfTheList) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 random(20261216);
  // The alphabet covers digits, both separators, the letters of all, the star, signs and a tab, so
  // random answers hit the edge cases above.
  const std::string alphabet = "0123456789, ,*alALx+-\t";
  for (int round = 0; round < 5000; ++round) {
    std::string answer;
    // Answers are 0 to 11 characters long and lists have 0 to 7 items, including empty ones.
    for (std::size_t len = random() % 12; len > 0; --len) answer += alphabet[random() % alphabet.size()];
    const std::size_t n = random() % 8;
    const Picked picked = admin::parseSelection(answer, n);
    std::set<std::size_t> seen;
    std::string again;
    for (std::size_t index : picked) {
      ASSERT_LT(index, n) << '"' << answer << '"';
      ASSERT_TRUE(seen.insert(index).second) << '"' << answer << '"';
      again += std::to_string(index + 1) + ",";
    }
    // Parsing the picks again as comma-separated 1-based numbers must give the same list, which
    // shows that order is kept and nothing is dropped.
    ASSERT_EQ(admin::parseSelection(again, n), picked) << '"' << answer << '"';
  }
}

// One ask: its prompt, its default, and the value the ask must return.
struct Exchange {
  std::string prompt;
  std::string def;
  std::string answer;  // what the ask returns
};

// Runs the asks in order over `input`; checks each answer and the whole
// output.
void ExpectAsks(const std::string& input, const std::vector<Exchange>& asks,
                const std::string& output) {
  // Prompts and answers both go through in-memory streams.
  std::istringstream in(input);
  std::ostringstream out;
  admin::Asker ask = admin::newAsker(in, out);
  for (const Exchange& e : asks) EXPECT_EQ(ask(e.prompt, e.def), e.answer) << e.prompt;
  EXPECT_EQ(out.str(), output);
}

// The Asker trims the answer and returns the default for an empty or blank line or at the end of
// input. It shows the default in brackets only when the default is not empty, and prompts add no
// line feed.
TEST(WizardAsker, PromptsWithTheDefaultAndReturnsItForNoAnswer) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<Exchange> asks;
    std::string output;
  };
  // A line of kMaxAnswerLine-1 characters is the longest one accepted. One character more ends the
  // input, so every later ask gets its default even though "next" follows.
  const std::string max_line(admin::kMaxAnswerLine - 1, 'a');
  const std::vector<Case> cases = {
      {"an answer", "  x y \n", {{"Q", "d", "x y"}}, "Q [d]: "},
      {"an empty line", "\n", {{"Q", "d", "d"}}, "Q [d]: "},
      {"blanks only", " \t \n", {{"Q", "d", "d"}}, "Q [d]: "},
      {"no default", "\n", {{"Q", "", ""}}, "Q: "},
      {"a carriage return", "v\r\n\r\n", {{"Q", "", "v"}, {"R", "d", "d"}}, "Q: R [d]: "},
      {"no input", "", {{"Q", "d", "d"}, {"R", "", ""}}, "Q [d]: R: "},
      {"a last line without a line feed", "a\nlast", {{"Q", "", "a"}, {"R", "", "last"}, {"S", "d", "d"}},
       "Q: R: S [d]: "},
      {"the longest line", max_line + "\nnext\n", {{"Q", "", max_line}, {"R", "", "next"}}, "Q: R: "},
      {"a line too long ends the input", max_line + "b\nnext\n",
       {{"Q", "d", "d"}, {"R", "e", "e"}}, "Q [d]: R [e]: "},
      {"lines in order", "one\n\nthree\n", {{"A", "", "one"}, {"B", "2", "2"}, {"C", "", "three"}},
       "A: B [2]: C: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAsks(c.input, c.asks, c.output);
  }
}

TEST(WizardAsker, HiddenAskWithoutTerminalIsAnOrdinaryAsk) {
  // A pipe's read end is not a terminal, so Hidden cannot turn echo off and reads like an ordinary
  // ask from in.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::istringstream in(" tok \n");
  std::ostringstream out;
  admin::Asker ask = admin::newAsker(in, out, pipe_fds[0]);
  EXPECT_EQ(ask.Hidden("T"), "tok");
  // The input is used up, so an ask with no default returns empty.
  EXPECT_EQ(ask.Hidden("U"), "");
  EXPECT_EQ(out.str(), "T: U: ");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A pseudo-terminal's two sides.
struct Pty {
  Pty() {
    // The slave side stands for the program's terminal and the master side for the keyboard and
    // screen. O_NOCTTY keeps it from becoming the test's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  // Types `line` on the keyboard's side; the line as the program reads it.
  std::string Type(const std::string& line) const {
    // Writing to the master side is typing.
    EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char buf[256];
    const ssize_t n = ::read(slave, buf, sizeof buf);  // the line is processed (and echoed) now
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // What the terminal has shown on the screen's side since the last look.
  std::string Shown() const {
    std::string shown;
    char buf[256];
    // Reads until nothing arrives for 200 ms, so output that comes a little late is still
    // collected.
    for (pollfd p{.fd = master, .events = POLLIN, .revents = 0}; ::poll(&p, 1, 200) > 0;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<std::size_t>(n));
    }
    return shown;
  }
  // c_lflag holds the ECHO, ECHONL and ICANON bits that the tests check.
  tcflag_t LocalFlags() const {
    termios mode{};
    EXPECT_EQ(::tcgetattr(slave, &mode), 0);
    return mode.c_lflag;
  }
  int master = -1;
  int slave = -1;
};

TEST(WizardEcho, TurnsTheTerminalsEchoOffAndPutsItBack) {
  Pty pty;
  const tcflag_t before = pty.LocalFlags();
  // A new pty echoes by default; without this, finding echo off later would prove nothing.
  ASSERT_NE(before & ECHO, 0u);
  {
    // HiddenTyping is scoped: it clears echo when built and restores the saved flags when
    // destroyed.
    const admin::HiddenTyping hidden(pty.slave);
    EXPECT_TRUE(hidden.active());
    EXPECT_EQ(pty.LocalFlags() & (ECHO | ECHONL), 0u);
    EXPECT_EQ(pty.LocalFlags() & ICANON, before & ICANON);  // lines are still lines
  }
  // Every local flag comes back as it was, not just ECHO.
  EXPECT_EQ(pty.LocalFlags(), before);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe and an invalid descriptor cannot be switched, so HiddenTyping reports itself inactive
  // instead of failing.
  EXPECT_FALSE(admin::HiddenTyping(pipe_fds[0]).active());
  EXPECT_FALSE(admin::HiddenTyping(-1).active());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// What is typed into the terminal while the echo is off does not come back
// to the screen's side; after, it does again.
TEST(WizardEcho, TypingIsNotShownWhileHidden) {
  Pty pty;
  {
    const admin::HiddenTyping hidden(pty.slave);
    ASSERT_TRUE(hidden.active());
    // The program still reads the whole line, because canonical mode stays on.
    EXPECT_EQ(pty.Type("s3cret\n"), "s3cret\n");
    EXPECT_EQ(pty.Shown(), "");
  }
  EXPECT_EQ(pty.Type("visible\n"), "visible\n");
  // With echo back, the terminal shows the line with its line feed output as CR LF.
  EXPECT_EQ(pty.Shown(), "visible\r\n");
}

// The wizard in process, against githost.py with the token "good-token".
class WizardRun : public ::testing::Test {
 protected:
  WizardRun() {
    // Each run starts from a config with a middleware URL and state_dir, which the wizard offers
    // as defaults.
    base::WriteFileAtomic(cfg_, "middleware_url: nats://127.0.0.1:1\nstate_dir: " + state_ + "\n",
                          0600)
        .value();
  }

  base::Status Run(const std::string& input, const admin::PairFunc& pair,
                   const base::Context& ctx = base::Context::Background()) {
    std::istringstream in(input);
    // The wizard writes every prompt to out_, so a test can compare the whole transcript.
    return admin::RunWizard(ctx, cfg_, "v0.7.4", pair, in, out_);
  }

  testing_support::TempDir tmp_;
  const std::string cfg_ = tmp_.File("c.yaml");
  const std::string state_ = tmp_.File("state");
  const testing_support::GitHost host_{tmp_, "good-token"};
  const std::string& base_ = host_.base();
  std::ostringstream out_;
};

// Pairing gets the saved configuration as the agent loads it (tokens
// resolved from their files), the code, the host name and the version.
TEST_F(WizardRun, SavesThenPairsWithTheStoredConfiguration) {
  struct Paired {
    config::Config cfg;
    std::string code, label, version;
  };
  std::optional<Paired> paired;
  const auto pair = [&](const config::Config& cfg, const std::string& code,
                        const std::string& label, const std::string& version) -> base::Status {
    paired = Paired{cfg, code, label, version};
    return {};
  };
  // Two empty lines keep both defaults. Then come ghe, its URL and token, "2,1" to pick acme/site
  // then acme/api, an empty provider to end the list, and a code whose surrounding blanks are
  // trimmed.
  ASSERT_TRUE(Run("\n\nghe\n" + base_ + "\ngood-token\n2,1\n\n  K-1 \n", pair));
  EXPECT_EQ(out_.str(),
            "Настройка коннектора Vorn. Токен остаётся у вас (в локальном файле).\n"
            "Адрес relay (обычно менять не нужно) [nats://127.0.0.1:1]: "
            "Каталог состояния (state_dir) [" + state_ + "]: "
            "Провайдер (gitlab/ghe/github/gitea/bitbucket-server/bitbucket, пусто=готово): "
            "Base URL: Токен доступа: "
            "   1) acme/api (private)\n"
            "   2) acme/site\n"
            "Выберите репозитории (напр. 1,3 или all): "
            "  добавлено: ghe (2 репо)\n"
            "Провайдер (gitlab/ghe/github/gitea/bitbucket-server/bitbucket, пусто=готово): "
            "Конфиг сохранён: " + cfg_ + "\n"
            "Код привязки из приложения Vorn (пусто=позже): "
            "готово — агент привязан. Запустите: connector run --config " + cfg_ + "\n");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->code, "K-1");
  EXPECT_EQ(paired->label, base::HostName());
  EXPECT_EQ(paired->version, "v0.7.4");
  ASSERT_EQ(paired->cfg.providers.size(), 1u);
  const config::Provider& p = paired->cfg.providers[0];
  // The picks keep the order typed, not the order listed.
  EXPECT_EQ(p.repos, (std::vector<std::string>{"acme/site", "acme/api"}));
  // The token went to the first token file under the state directory's secrets. p.token shows that
  // pairing got the config as loaded, with the token read back from that file.
  EXPECT_EQ(p.token_file, state_ + "/secrets/provider-0.token");
  EXPECT_EQ(p.token, "good-token");
}

TEST_F(WizardRun, AFailedPairingIsShownAndReturned) {
  const auto pair = [](const config::Config&, const std::string&, const std::string&,
                       const std::string&) -> base::Status {
    return base::Failf("claim: invalid or used pairing code");
  };
  // Empty lines accept both defaults and add no provider; K-2 is then the pairing code.
  auto done = Run("\n\n\nK-2\n", pair);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "claim: invalid or used pairing code");
  const std::string out = out_.str();
  EXPECT_TRUE(out.ends_with("Код привязки из приложения Vorn (пусто=позже): "
                            "привязка не удалась: claim: invalid or used pairing code\n"))
      << out;
  EXPECT_TRUE(config::Load(cfg_)) << "the configuration is saved before pairing";
}

// An interrupt ends the input; the answer read then is not taken.
TEST_F(WizardRun, AnInterruptStopsTheWizardBeforeItWritesAnything) {
  // Snapshot used to show that the wizard leaves the file untouched.
  const std::string before = base::ReadFile(cfg_).value();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the run, so the first answer read is dropped and the wizard stops after the
  // first prompt.
  cancel();
  bool pair_called = false;
  auto done = Run("wss://other.example/nats\n\n", [&](auto&&...) -> base::Status {
    pair_called = true;
    return {};
  }, ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(base::kCanceled)) << done.error().message();
  EXPECT_EQ(out_.str(),
            "Настройка коннектора Vorn. Токен остаётся у вас (в локальном файле).\n"
            "Адрес relay (обычно менять не нужно) [nats://127.0.0.1:1]: ");
  EXPECT_EQ(base::ReadFile(cfg_).value(), before);
  // The state directory is never created, so no token or identity was written.
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_FALSE(pair_called);
}

}  // namespace
