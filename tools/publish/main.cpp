// connector-publish: makes publisher keys, packs and signs plugin bundles,
// and verifies a bundle exactly as the connector would before installing.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"

namespace publish {
namespace {

constexpr const char* kUsage =
    "usage: connector-publish <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  keygen --out DIR                    write a new key pair: DIR/publisher.key, DIR/publisher.pub\n"
    "  pack DIR --out FILE                 check DIR/manifest.yaml and write the bundle FILE\n"
    "  sign FILE --key KEYFILE [--out SIG] write the signature of FILE (default FILE.sig)\n"
    "  verify FILE [--sig SIG]             check FILE as the connector does before installing\n"
    "\n"
    "Each command takes -h. Exit status: 0 done, 1 failure, 2 usage.\n";

struct Command {
  const char* name;
  const char* usage;
  std::vector<std::string> options;
  bool needs_positional;
  std::vector<std::string> required;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"keygen", "usage: connector-publish keygen --out DIR\n", {"out"}, false, {"out"}},
      {"pack", "usage: connector-publish pack DIR --out FILE\n", {"out"}, true, {"out"}},
      {"sign", "usage: connector-publish sign FILE --key KEYFILE [--out SIG]\n", {"key", "out"}, true, {"key"}},
      {"verify", "usage: connector-publish verify FILE [--sig SIG]\n", {"sig"}, true, {}},
  };
  return commands;
}

int Usage(const std::string& problem, const char* usage) {
  std::fprintf(stderr, "connector-publish: %s\n%s", problem.c_str(), usage);
  return 2;
}

base::Result<std::string> Run(const std::string& name, const Args& args) {
  const std::string target = args.positional.empty() ? "" : args.positional[0];
  if (name == "keygen") TRY(Keygen(args.Get("out")));
  if (name == "pack") TRY(Pack(target, args.Get("out")));
  if (name == "sign") TRY(Sign(target, args.Get("key"), args.Get("out", target + ".sig")));
  if (name == "verify") return VerifyBundle(target, args.Get("sig", target + ".sig"));
  return std::string();
}

int Main(const std::vector<std::string>& argv) {
  if (argv.empty()) return Usage("no command given", kUsage);
  if (argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const Command& c : Commands()) {
    if (argv[0] != c.name) continue;
    auto args = ParseArgs({argv.begin() + 1, argv.end()}, c.options);
    if (!args) return Usage(args.error().message(), c.usage);
    if (args->help) {
      std::fputs(c.usage, stdout);
      return 0;
    }
    if (c.needs_positional && args->positional.empty()) return Usage("missing argument", c.usage);
    if (!c.needs_positional && !args->positional.empty()) {
      return Usage("unexpected argument " + args->positional[0], c.usage);
    }
    for (const std::string& option : c.required) {
      if (args->Get(option).empty()) return Usage("--" + option + " is required", c.usage);
    }
    auto printed = Run(c.name, *args);
    if (!printed) {
      std::fprintf(stderr, "connector-publish: %s\n", printed.error().message().c_str());
      return 1;
    }
    std::fputs(printed->c_str(), stdout);
    return 0;
  }
  return Usage("unknown command " + argv[0], kUsage);
}

}  // namespace
}  // namespace publish

int main(int argc, char** argv) {
  return publish::Main(std::vector<std::string>(argv + 1, argv + argc));
}
