// `connector setup --cli` on a terminal, as an operator sees it: the binary
// runs in a tmux pane, the test types with send-keys and reads the screen
// with capture-pane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/child.h"
#include "support/githost.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunProgram;
using testing_support::TempDir;

constexpr const char* kProviderPrompt =
    "Провайдер (gitlab/ghe/github/gitea/bitbucket-server/bitbucket, пусто=готово):";

// A prompt the screen ends with, and the answer typed then.
struct Step {
  std::string prompt;
  std::string answer;
};

// A tmux server of its own (its own socket) with one 200-column pane that
// runs `script` with sh.
class Pane {
 public:
  Pane(const TempDir& dir, const std::string& script)
      : socket_(dir.File("tmux.sock")), script_(dir.Write("pane.sh", script)) {
    const auto started = Tmux({"new-session", "-d", "-s", "w", "-x", "200", "-y", "50",
                               "/bin/sh " + script_});
    EXPECT_EQ(started.exit_code, 0) << started.err;
  }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;
  ~Pane() { Tmux({"kill-server"}); }

  // Types `keys` (tmux key names: "Enter", "C-c", or literal text).
  void Send(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "w"};
    args.insert(args.end(), keys.begin(), keys.end());
    const auto sent = Tmux(args);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
  }
  // Types `text` literally and presses Enter.
  void Answer(const std::string& text) const {
    if (!text.empty()) Send({"-l", text});
    Send({"Enter"});
  }
  void Converse(const std::vector<Step>& steps) const {
    for (const Step& step : steps) {
      WaitForLastLine(step.prompt);
      Answer(step.answer);
    }
  }
  // The screen's lines, trailing empty lines left out.
  std::string Screen() const {
    std::string screen = Tmux({"capture-pane", "-p", "-t", "w"}).out;
    while (screen.ends_with("\n\n")) screen.pop_back();
    return screen;
  }
  // Waits until the screen's last non-empty line is `line` (a prompt
  // waiting for its answer); the screen then.
  std::string WaitForLastLine(const std::string& line) const {
    std::string screen;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      screen = Screen();
      if (screen.ends_with("\n" + line + "\n") || screen == line + "\n") return screen;
    }
    ADD_FAILURE() << "waited for the line \"" << line << "\"; the screen:\n" << screen;
    return screen;
  }

 private:
  testing_support::ChildResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-u", "-S", socket_, "-f", "/dev/null"});
    return RunProgram(args, {{"LANG", "C.UTF-8"}, {"TERM", "xterm"}}, 10s);
  }

  std::string socket_;
  std::string script_;
};

class WizardTerminal : public ::testing::Test {
 protected:
  WizardTerminal() {
    base::WriteFileAtomic(cfg_, "middleware_url: nats://relay.example:4222\nstate_dir: " +
                                    tmp_.File("state") + "\n", 0600)
        .value();
  }
  // The wizard, then its exit status and whether the terminal echoes again.
  // The shell ignores the interrupt that Ctrl-C sends the whole pane, so it
  // lives on to report; the wizard catches it.
  std::string Script() const {
    return "trap '' INT\n" + std::string(CONNECTOR_BINARY) + " setup --cli --config " + cfg_ +
           "\necho \"exit $?\"\n"
           "echo \"tty: $(stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo)\"\n"
           "exec sleep 600\n";
  }

  // The questions before the token, each with its answer: the file's
  // defaults, then a GitHub Enterprise host.
  std::vector<Step> UpToTheToken() const {
    return {{"Адрес relay (обычно менять не нужно) [nats://relay.example:4222]:", ""},
            {"Каталог состояния (state_dir) [" + tmp_.File("state") + "]:", ""},
            {kProviderPrompt, "ghe"},
            {"Base URL:", base_}};
  }

  TempDir tmp_;
  const std::string cfg_ = tmp_.File("c.yaml");
  const testing_support::GitHost host_{tmp_, "good-token"};
  const std::string& base_ = host_.base();
};

TEST_F(WizardTerminal, TheTokenIsNotShownAndTheAnswersAre) {
  Pane pane(tmp_, Script());
  pane.Converse(UpToTheToken());
  pane.Converse({{"Токен доступа:", "good-token"},
                 {"Выберите репозитории (напр. 1,3 или all):", "2"},
                 {kProviderPrompt, ""},
                 {"Код привязки из приложения Vorn (пусто=позже):", ""}});
  const std::string screen = pane.WaitForLastLine("tty: echo");
  EXPECT_EQ(screen,
            "Настройка коннектора Vorn. Токен остаётся у вас (в локальном файле).\n"
            "Адрес relay (обычно менять не нужно) [nats://relay.example:4222]:\n"
            "Каталог состояния (state_dir) [" + tmp_.File("state") + "]:\n" +
            kProviderPrompt + " ghe\n"
            "Base URL: " + base_ + "\n"
            "Токен доступа:\n"
            "   1) acme/api (private)\n"
            "   2) acme/site\n"
            "Выберите репозитории (напр. 1,3 или all): 2\n"
            "  добавлено: ghe (1 репо)\n" +
            kProviderPrompt + "\n"
            "Конфиг сохранён: " + cfg_ + "\n"
            "Код привязки из приложения Vorn (пусто=позже):\n"
            "Позже выполните: connector pair --config " + cfg_ + " --code <код>\n"
            "exit 0\n"
            "tty: echo\n");
  EXPECT_EQ(base::ReadFile(tmp_.File("state/secrets/provider-0.token")).value_or(""),
            "good-token");
}

// Ctrl-C while a token is half typed: the wizard stops at once, writes
// nothing and leaves the terminal echoing.
TEST_F(WizardTerminal, CtrlCAtTheTokenPromptRestoresTheEcho) {
  const std::string before = base::ReadFile(cfg_).value();
  Pane pane(tmp_, Script());
  pane.Converse(UpToTheToken());
  pane.WaitForLastLine("Токен доступа:");
  pane.Send({"-l", "half-typed"});
  pane.Send({"C-c"});
  const std::string screen = pane.WaitForLastLine("tty: echo");
  EXPECT_EQ(screen.find("half-typed"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" setup: context canceled\nexit 1\ntty: echo\n"), std::string::npos)
      << screen;
  EXPECT_EQ(base::ReadFile(cfg_).value(), before);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("state/secrets/provider-0.token")));
}

}  // namespace
