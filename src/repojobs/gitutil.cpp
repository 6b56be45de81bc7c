#include "repojobs/gitutil.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "base/child.h"

namespace repojobs::gitutil {
namespace {

constexpr std::string_view kHidden = "xxxxx";

// Always in force: no prompts, no stored credentials. A transfer that stalls
// is given up only after ten minutes without a single byte: a large
// repository's server may be quiet for minutes while it prepares its pack,
// and the job's own deadline bounds a slow transfer.
const Settings& BaseSettings() {
  static const Settings settings = {"credential.helper=", "core.askPass=", "http.lowSpeedLimit=1",
                                    "http.lowSpeedTime=600"};
  return settings;
}

struct Invocation {
  std::vector<std::string> args;  // what git runs
  Settings settings;              // passed through the environment
  std::vector<std::string> secrets;
};

// The user information "user:password" and its password.
void AddUserInfoSecrets(const std::string& user_info, std::vector<std::string>& secrets) {
  secrets.push_back(user_info);
  if (auto colon = user_info.find(':'); colon != std::string::npos) {
    secrets.push_back(user_info.substr(colon + 1));
  }
}

// A setting's value, its last word (the credential of "Authorization: Bearer
// <token>") and, for Basic, what that word decodes to: a host may repeat any
// of them on git's standard error.
void AddSecretsOf(const std::string& setting_value, std::vector<std::string>& secrets) {
  if (setting_value.empty()) return;
  secrets.push_back(setting_value);
  const auto blank = setting_value.find_last_of(' ');
  if (blank == std::string::npos || blank + 1 == setting_value.size()) return;
  const std::string word = setting_value.substr(blank + 1);
  secrets.push_back(word);
  if (setting_value.substr(0, blank).ends_with("Basic")) {
    if (auto user_info = base::Base64Decode(word)) AddUserInfoSecrets(*user_info, secrets);
  }
}

// Moves the user information of URL arguments into a Basic authorisation
// header. A URL that does not parse may hold a credential whose end cannot be
// told, so it is refused without being shown.
base::Result<Invocation> Prepare(const std::vector<std::string>& args, const Settings& settings) {
  Invocation inv{.args = {}, .settings = settings, .secrets = {}};
  for (const auto& s : settings) {
    if (auto eq = s.find('='); eq != std::string::npos) AddSecretsOf(s.substr(eq + 1), inv.secrets);
  }
  for (const auto& arg : args) {
    if (arg.find("://") == std::string::npos) {
      inv.args.push_back(arg);
      continue;
    }
    auto url = base::Url::Parse(arg);
    if (!url) return base::Failf("git {}: a remote URL does not parse", args.front());
    if (!url->HasUserInfo()) {
      inv.args.push_back(arg);
      continue;
    }
    const std::string user_info = url->UserInfo();
    inv.settings = WithCredentialsOf(arg, std::move(inv.settings));
    inv.secrets.push_back(base::Base64Encode(user_info));
    AddUserInfoSecrets(user_info, inv.secrets);
    inv.args.push_back(Redact(arg, {}));
  }
  std::erase_if(inv.secrets, [](const std::string& s) { return s.size() < 4; });
  return inv;
}

std::map<std::string, std::string> Environment(const Settings& settings) {
  std::map<std::string, std::string> env = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}, {"LC_ALL", "C"}};
  Settings all = BaseSettings();
  all.insert(all.end(), settings.begin(), settings.end());
  env["GIT_CONFIG_COUNT"] = std::to_string(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto eq = all[i].find('=');
    env[fmt::format("GIT_CONFIG_KEY_{}", i)] = all[i].substr(0, eq);
    env[fmt::format("GIT_CONFIG_VALUE_{}", i)] =
        eq == std::string::npos ? std::string() : all[i].substr(eq + 1);
  }
  return env;
}

// The arguments as a message shows them: "-c <name>" for each setting of the
// caller, then git's own arguments.
std::string Shown(const Settings& settings, const std::vector<std::string>& args,
                  const std::vector<std::string>& secrets) {
  std::vector<std::string> shown;
  for (const auto& s : settings) {
    shown.push_back("-c");
    shown.push_back(s.substr(0, s.find('=')));
  }
  shown.insert(shown.end(), args.begin(), args.end());
  return Redact(fmt::format("{}", fmt::join(shown, " ")), secrets);
}

}  // namespace

Settings WithCredentialsOf(const std::string& url, Settings settings) {
  auto parsed = base::Url::Parse(url);
  if (!parsed || !parsed->HasUserInfo()) return settings;
  settings.push_back("http.extraHeader=Authorization: Basic " +
                     base::Base64Encode(parsed->UserInfo()));
  return settings;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  static const RE2 user_info(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s]*@)");
  RE2::GlobalReplace(&text, user_info, R"(\1)");
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kHidden);
      at += kHidden.size();
    }
  }
  return text;
}

base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& args, const Settings& settings) {
  const Invocation inv = TRY(Prepare(args, settings));
  base::ChildSpec spec{.argv = {"git"}, .dir = dir, .env = Environment(inv.settings)};
  spec.argv.insert(spec.argv.end(), inv.args.begin(), inv.args.end());
  const std::string shown = Shown(settings, inv.args, inv.secrets);
  auto outcome = base::RunChild(ctx, spec);
  if (!outcome) {
    return base::Fail(base::Error(fmt::format("cannot run git: {}", outcome.error().message()),
                                  kCannotRunGit));
  }
  if (outcome->exit_code == 0) return std::move(outcome->out);
  std::string why(base::TrimSpace(outcome->err));
  if (why.empty()) why = base::DescribeExit(*outcome);
  const std::string message = fmt::format("git {}: {}", shown, Redact(why, inv.secrets));
  if (auto ended = ctx.Err()) return base::Fail(ended->WrapAs(message));
  return base::Fail(base::Error(message));
}

base::Status MirrorClone(const base::Context& ctx, const std::string& url, const std::string& dir,
                         const Settings& settings) {
  TRY(Run(ctx, "", {"clone", "--mirror", "--quiet", "--", url, dir}, settings));
  return {};
}

base::Status Clone(const base::Context& ctx, const std::string& url, const std::string& dir,
                   const Settings& settings) {
  TRY(Run(ctx, "", {"clone", "--no-checkout", "--quiet", "--", url, dir}, settings));
  return {};
}

base::Status Push(const base::Context& ctx, const std::string& dir, const std::string& remote,
                  const std::string& branch, const Settings& settings) {
  TRY(CheckBranch(ctx, branch));
  TRY(Run(ctx, dir, {"push", "--", remote, branch}, settings));
  return {};
}

base::Status CheckBranch(const base::Context& ctx, const std::string& name) {
  if (name.empty() || name.starts_with('-') || name.starts_with('+')) {
    return base::Failf("invalid branch name {}", base::Quote(name));
  }
  // Run outside any repository, where "@{-1}" and the like mean nothing.
  if (auto checked = Run(ctx, "/", {"check-ref-format", "--branch", name}); !checked) {
    TRY(ctx.Check());
    if (checked.error().Is(kCannotRunGit)) return base::Fail(checked.error());
    return base::Failf("invalid branch name {}", base::Quote(name));
  }
  return {};
}

}  // namespace repojobs::gitutil
