// The subcommands. Each takes the arguments after its own name and returns
// the process's exit status: 0 done, 1 fatal error, 2 usage error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cmd {

using Args = std::vector<std::string>;

// Chooses the subcommand by the first argument (argv without the program name).
int Dispatch(const Args& args);

// The eight-line usage text.
void PrintUsage(std::ostream& out);

int cmdRun(const Args& args);
int cmdPair(const Args& args);
int cmdSetup(const Args& args);
int cmdCatalog(const Args& args);
int cmdInstall(const Args& args);
int cmdInstance(const Args& args);

}  // namespace cmd
