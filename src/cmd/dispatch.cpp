/*
 * Routes the first argument to its subcommand with the remaining arguments, and prints the usage
 * text to standard error with status 2 when there is no argument or it is unknown.
 */
#include <iostream>

#include "cmd/commands.h"
#include "cmd/version.h"

namespace cmd {

void PrintUsage(std::ostream& out) {
  out << "usage:\n"
         "  connector setup --config <path> [--addr 127.0.0.1:8765]   # local web UI: providers, "
         "tokens, repos, pairing\n"
         "  connector catalog [show <plugin>] --config <path>        # what can be installed\n"
         "  connector install <plugin>[@version] --config <path>     # install from the catalogue\n"
         "  connector instance list|show|set|secret|rm|check|log     # connections, scriptable\n"
         "  connector run   --config <path> [--admin 127.0.0.1:8765]  # run (optionally serving "
         "the local web UI)\n"
         "  connector pair  --config <path> --code <pairing-code> [--label <name>]\n"
         "  connector version\n";
}

int Dispatch(const Args& args) {
  if (args.empty()) {
    PrintUsage(std::cerr);
    return 2;
  }
  const std::string& command = args[0];
  // Each subcommand sees only what follows its own name.
  const Args rest(args.begin() + 1, args.end());
  if (command == "run") return cmdRun(rest);
  if (command == "pair") return cmdPair(rest);
  if (command == "setup") return cmdSetup(rest);
  if (command == "catalog") return cmdCatalog(rest);
  if (command == "install") return cmdInstall(rest);
  if (command == "instance") return cmdInstance(rest);
  // The version is printed to standard output for three spellings, with status 0; anything else,
  // --help included, gets the usage.
  if (command == "version" || command == "--version" || command == "-v") {
    std::cout << kVersion << "\n";
    return 0;
  }
  PrintUsage(std::cerr);
  return 2;
}

}  // namespace cmd
