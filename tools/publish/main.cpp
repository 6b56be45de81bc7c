// connector-publish: makes publisher keys, packs and signs plugin bundles,
// keeps a catalogue of them and publishes it (an offline kit, files for an
// HTTP server, or an OCI registry), and verifies bundles and catalogues
// exactly as the connector does.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"

namespace publish {
namespace {

// Printed for top-level help, and also with the two usage errors that have no command to attach
// to: no command and an unknown command.
constexpr const char* kUsage =
    "usage: connector-publish <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  keygen --out DIR                    write a new key pair: DIR/publisher.key, DIR/publisher.pub\n"
    "  pack DIR --out FILE                 check DIR/manifest.yaml and write the bundle FILE\n"
    "  sign FILE --key KEYFILE [--out SIG] write the signature of FILE (default FILE.sig)\n"
    "  verify FILE|URL [--sig SIG]         check a bundle, a catalogue file or a published\n"
    "                                      catalogue as the connector does\n"
    "  add BUNDLE --catalog FILE [--category C] [--docs-url U] [--source-url U]\n"
    "             [--released DATE] [--changelog TEXT]\n"
    "                                      check a signed BUNDLE and list its version in the\n"
    "                                      catalogue FILE (bundles/ beside it gets the files)\n"
    "  publish FILE --key KEYFILE (--kit DIR | --site DIR | --registry oci://HOST[/PREFIX])\n"
    "          [--connector VERSION]       sign the catalogue FILE and publish it with its bundles\n"
    "\n"
    "Each command takes -h. Exit status: 0 done, 1 failure, 2 usage.\n";

// One subcommand's rules. `options` are the names ParseArgs accepts. `needs_positional` means
// exactly one positional argument must be given when true, and none may be given when false. Each
// name in `required` must have a non-empty value.
struct Command {
  const char* name;
  const char* usage;
  std::vector<std::string> options;
  bool needs_positional;
  std::vector<std::string> required;
};

const std::vector<Command>& Commands() {
  // A function-local static, so the table is built once on first use; keygen is the one command
  // without a positional argument.
  static const std::vector<Command> commands = {
      {"keygen", "usage: connector-publish keygen --out DIR\n", {"out"}, false, {"out"}},
      {"pack", "usage: connector-publish pack DIR --out FILE\n", {"out"}, true, {"out"}},
      {"sign", "usage: connector-publish sign FILE --key KEYFILE [--out SIG]\n", {"key", "out"}, true, {"key"}},
      {"verify", "usage: connector-publish verify FILE|URL [--sig SIG]\n", {"sig"}, true, {}},
      {"add",
       "usage: connector-publish add BUNDLE --catalog FILE [--category C] [--docs-url U] "
       "[--source-url U] [--released DATE] [--changelog TEXT]\n",
       {"catalog", "category", "docs-url", "source-url", "released", "changelog"},
       true,
       {"catalog"}},
      {"publish",
       "usage: connector-publish publish FILE --key KEYFILE (--kit DIR | --site DIR | "
       "--registry oci://HOST[/PREFIX]) [--connector VERSION]\n",
       {"key", "kit", "site", "registry", "connector"},
       true,
       {"key"}},
  };
  return commands;
}

// Every usage error goes to stderr with the specific problem and the usage text, and exits with
// status 2.
int Usage(const std::string& problem, const char* usage) {
  std::fprintf(stderr, "connector-publish: %s\n%s", problem.c_str(), usage);
  return 2;
}

base::Result<std::string> Run(const std::string& name, const Args& args) {
  // Only keygen is run without a positional argument, so `target` is empty only there.
  const std::string target = args.positional.empty() ? "" : args.positional[0];
  // keygen, pack and sign print nothing on success: after their TRY they fall through the other
  // name checks to the empty string at the end.
  if (name == "keygen") TRY(Keygen(args.Get("out")));
  if (name == "pack") TRY(Pack(target, args.Get("out")));
  // The signature defaults to the target with ".sig" appended, the name that Add passes to
  // CheckBundle.
  if (name == "sign") TRY(Sign(target, args.Get("key"), args.Get("out", target + ".sig")));
  if (name == "verify") return Verify(target, args.Get("sig"));
  if (name == "add") {
    // Options that were not given come back empty; an empty `released` makes Add use today's date.
    return Add(target, args.Get("catalog"),
               {.category = args.Get("category"),
                .docs_url = args.Get("docs-url"),
                .source_url = args.Get("source-url"),
                .released = args.Get("released"),
                .changelog = args.Get("changelog")});
  }
  if (name == "publish") {
    return Publish(target, args.Get("key"), args.Get("connector"),
                   {.kit = args.Get("kit"), .site = args.Get("site"), .registry = args.Get("registry")});
  }
  return std::string();
}

int Main(const std::vector<std::string>& argv) {
  if (argv.empty()) return Usage("no command given", kUsage);
  // Top-level help goes to stdout and exits 0, unlike a missing command, which is a usage error.
  if (argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const Command& c : Commands()) {
    if (argv[0] != c.name) continue;
    auto args = ParseArgs({argv.begin() + 1, argv.end()}, c.options);
    if (!args) return Usage(args.error().message(), c.usage);
    // Help is checked after parsing but before the positional and required-option checks, so an
    // unknown option still fails while missing ones go unreported.
    if (args->help) {
      std::fputs(c.usage, stdout);
      return 0;
    }
    if (c.needs_positional && args->positional.empty()) return Usage("missing argument", c.usage);
    if (!c.needs_positional && !args->positional.empty()) {
      return Usage("unexpected argument " + args->positional[0], c.usage);
    }
    for (const std::string& option : c.required) {
      // An option given with an empty value, as in --out=, counts as missing.
      if (args->Get(option).empty()) return Usage("--" + option + " is required", c.usage);
    }
    // This counts the options given, not their values, so --kit= with --site DIR is two
    // destinations and is refused.
    if (std::string(c.name) == "publish" &&
        args->options.count("kit") + args->options.count("site") + args->options.count("registry") != 1) {
      return Usage("give one of --kit, --site and --registry", c.usage);
    }
    // Errors from Run are failures with exit status 1; its text goes to stdout as it is, so each
    // command supplies its own trailing newline.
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
  // argv[0], the program name, is dropped, so Main sees the command first.
  return publish::Main(std::vector<std::string>(argv + 1, argv + argc));
}
