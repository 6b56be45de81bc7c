// connector instance secret <ref> --secret <name> [--account <user>]: reads
// a credential from standard input into its own file of the secrets folder
// and points the instance's credential record at it.
#include <fmt/format.h>

#include <iostream>
#include <iterator>

#include "admin/instance_edit.h"
#include "base/text.h"
#include "cmd/fatal.h"
#include "cmd/instance.h"

namespace cmd::instance {
namespace {

std::string readSecret() {
  std::cerr << "введите значение и нажмите Ctrl-D:\n";
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) fatal("read: {}", "standard input cannot be read");
  const std::string value(base::TrimSpace(text));
  if (value.empty()) fatal("пустое значение");
  return value;
}

}  // namespace

void secret(const Invocation& in) {
  const std::string& name = in.flags.secret;
  if (name.empty()) fatal("--secret <name> is required");
  config::Snapshot snap = mustLoadLenient(in.flags.config);
  config::PluginInstance& p = snap.cfg.plugins[instanceByRef(snap.cfg, in.ref)];
  const std::string value = readSecret();

  auto file = admin::WriteSecretFile(snap.cfg.state_dir,
                                     admin::SecretFileName(p.plugin, p.id, name), value);
  if (!file) fatal("{}", file.error().message());
  // Neither the version nor the credential need be known: the secret is
  // kept as a bearer token then.
  const auto installed = pluginStore(snap.cfg).Resolve(p.plugin, p.version);
  const bundle::CredSpec* spec = installed ? admin::FindCredSpec(installed->manifest, name) : nullptr;
  const std::string kind = admin::CredentialKind(spec, in.flags.account);
  const config::InstanceCredential record =
      admin::CredentialRecord(name, kind, in.flags.account, spec, *file);
  admin::PutCredential(p, record);

  mustWrite(in.flags.config, snap.cfg, snap.fingerprint);
  std::cout << fmt::format("записано в {} (права 0600), в конфиг попала только ссылка\n", *file);
  std::cout << fmt::format("вид доступа: {}{}\n", kind,
                           record.username.empty() ? "" : ", учётная запись " + record.username);
}

}  // namespace cmd::instance
