/*
 * Runs terminal setup as one Wizard object that asks through an Asker and prints to the output,
 * checking the context after each answer so that an interrupt ends the run with the context's
 * error. Run loads the current configuration leniently, replaces the relay address, state
 * directory and providers, checks the result, writes the token files, saves, and then asks about
 * pairing. A host or token problem while adding a provider is printed and that provider skipped.
 */
#include "admin/wizard.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "admin/instance_edit.h"
#include "admin/setup_hosts.h"
#include "admin/wizard_asker.h"
#include "admin/wizard_selection.h"
#include "base/host_name.h"
#include "config/load.h"
#include "config/save.h"

namespace admin {
namespace {

// Offered as the default answer when the loaded configuration has no state directory.
constexpr std::string_view kDefaultStateDir = "/var/lib/connector";

// One run of the wizard: the questions, the answers so far and where the
// messages go.
class Wizard {
 public:
  Wizard(const base::Context& ctx, std::istream& in, std::ostream& out, int typing_fd)
      : ctx_(ctx), out_(out), ask_(newAsker(in, out, typing_fd)) {}

  base::Status Run(const std::string& cfg_path, const std::string& version, const PairFunc& pair);

 private:
  base::Result<std::string> ask(std::string_view prompt, std::string_view def = {});
  base::Result<std::vector<config::Provider>> askProviders(const std::string& state_dir);
  // One provider from its kind on; none when it is skipped.
  base::Result<std::optional<config::Provider>> askProvider(const std::string& kind);
  base::Result<std::vector<std::string>> askRepos(const std::vector<provider::RepoRef>& repos);
  base::Status askPairing(const std::string& cfg_path, const std::string& version,
                          const PairFunc& pair);
  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    out_ << fmt::format(format, std::forward<Args>(args)...) << std::flush;
  }

  base::Context ctx_;
  std::ostream& out_;
  Asker ask_;
};

// An interrupt ends the input as well: the answer read then is not one.
base::Result<std::string> Wizard::ask(std::string_view prompt, std::string_view def) {
  std::string answer = ask_(prompt, def);
  TRY(ctx_.Check());
  return answer;
}

base::Result<std::optional<config::Provider>> Wizard::askProvider(const std::string& kind) {
  config::Provider p{.kind = kind};
  p.base_url = TRY(ask("Base URL"));
  // Hidden bypasses ask, so the context is checked by hand on the next line.
  p.token = ask_.Hidden("Токен доступа");
  TRY(ctx_.Check());
  auto host = SetupHostClient(p.kind, p.base_url);
  // A refused client, a failed listing, no visible repositories or an empty pick each skip this
  // provider with a message, and the caller asks for the next kind; only context errors end the
  // run from here.
  if (!host) {
    say("  ошибка: {}\n", host.error().message());
    return std::nullopt;
  }
  auto repos = VisibleRepos(ctx_, **host, p.token);
  if (!repos) {
    say("  нет доступа: {}\n", repos.error().message());
    return std::nullopt;
  }
  if (repos->empty()) {
    say("  токен валиден, но репозиториев не видно — пропускаю\n");
    return std::nullopt;
  }
  p.repos = TRY(askRepos(*repos));
  if (p.repos.empty()) {
    say("  ничего не выбрано — пропускаю провайдера\n");
    return std::nullopt;
  }
  return p;
}

base::Result<std::vector<std::string>> Wizard::askRepos(
    const std::vector<provider::RepoRef>& repos) {
  for (std::size_t i = 0; i < repos.size(); ++i) {
    // Listed from 1 for the operator; parseSelection is given the count, and the indices it
    // returns index repos directly.
    say("   {}) {}{}\n", i + 1, repos[i].repo, repos[i].is_private ? " (private)" : "");
  }
  const std::string answer = TRY(ask("Выберите репозитории (напр. 1,3 или all)"));
  std::vector<std::string> chosen;
  for (std::size_t index : parseSelection(answer, repos.size())) {
    chosen.push_back(repos[index].repo);
  }
  return chosen;
}

// The providers added in this run, each holding its token and the file it
// is going to be written to: provider-<n>.token, numbered in the order
// added.
base::Result<std::vector<config::Provider>> Wizard::askProviders(const std::string& state_dir) {
  std::vector<config::Provider> added;
  for (;;) {
    const std::string kind =
        TRY(ask("Провайдер (gitlab/ghe/github/gitea/bitbucket-server/bitbucket, пусто=готово)"));
    if (kind.empty()) return added;
    std::optional<config::Provider> p = TRY(askProvider(kind));
    if (!p) continue;
    // Numbered by added.size() before the push, so the first kept provider gets provider-0 and a
    // skipped one uses no number; writeTokens relies on this numbering.
    p->token_file = fmt::format("{}/provider-{}.token", SecretsDir(state_dir), added.size());
    say("  добавлено: {} ({} репо)\n", p->kind, p->repos.size());
    added.push_back(std::move(*p));
  }
}

base::Status writeTokens(const std::string& state_dir, const std::vector<config::Provider>& added) {
  for (std::size_t i = 0; i < added.size(); ++i) {
    // Index i matches the number askProviders put in token_file, because added keeps its order.
    TRY(WriteSecretFile(state_dir, fmt::format("provider-{}.token", i), added[i].token));
  }
  return {};
}

base::Status Wizard::askPairing(const std::string& cfg_path, const std::string& version,
                                const PairFunc& pair) {
  const std::string code = TRY(ask("Код привязки из приложения Vorn (пусто=позже)"));
  if (code.empty()) {
    say("Позже выполните: connector pair --config {} --code <код>\n", cfg_path);
    return {};
  }
  // Reads back the configuration just saved, strictly, so pairing works from what is on disk.
  const config::Config cfg = TRY(config::Load(cfg_path));
  if (auto paired = pair(cfg, code, base::HostName(), version); !paired) {
    say("привязка не удалась: {}\n", paired.error().message());
    // A failed pairing is printed and also returned, so the wizard ends with that error although
    // the configuration stays saved.
    return paired;
  }
  say("готово — агент привязан. Запустите: connector run --config {}\n", cfg_path);
  return {};
}

base::Status Wizard::Run(const std::string& cfg_path, const std::string& version,
                         const PairFunc& pair) {
  // What the wizard does not ask about stays as the file has it.
  config::Config next = config::LoadLenient(cfg_path).value_or(config::Config{});
  say("Настройка коннектора Vorn. Токен остаётся у вас (в локальном файле).\n");
  next.middleware_url =
      TRY(ask("Адрес relay (обычно менять не нужно)",
              next.middleware_url.empty() ? config::kDefaultMiddlewareURL : next.middleware_url));
  next.state_dir =
      TRY(ask("Каталог состояния (state_dir)",
              next.state_dir.empty() ? std::string(kDefaultStateDir) : next.state_dir));
  // The secrets folder is made before any provider is asked for, so a folder that cannot be made
  // stops the run before a token is typed.
  TRY(MakeSecretsDir(next.state_dir));
  next.providers = TRY(askProviders(next.state_dir));
  if (next.providers.empty()) {
    say("\nНи одного провайдера не добавлено. Это допустимо: интеграции\n"
        "ставятся отдельно — посмотрите `connector catalog`.\n");
  }
  // The token files are written only for a configuration that will be.
  TRY(config::CheckSavable(next));
  // Reached only after CheckSavable passes, so a refused configuration leaves no token files;
  // writing before Save means a failed write stops the run before the file names any token file.
  TRY(writeTokens(next.state_dir, next.providers));
  TRY(config::Save(cfg_path, next));
  say("Конфиг сохранён: {}\n", cfg_path);
  // Pairing comes last, against the configuration now saved.
  return askPairing(cfg_path, version, pair);
}

}  // namespace

base::Status RunWizard(const base::Context& ctx, const std::string& cfg_path,
                       const std::string& version, const PairFunc& pair, std::istream& in,
                       std::ostream& out, int typing_fd) {
  // A fresh Wizard for each call, so its asker and context belong to this run alone.
  return Wizard(ctx, in, out, typing_fd).Run(cfg_path, version, pair);
}

}  // namespace admin
