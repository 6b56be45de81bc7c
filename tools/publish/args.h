// The command line of one connector-publish command: one positional argument
// at most and "--name value" (or "--name=value", one dash also accepted)
// options.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace publish {

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool help = false;

  // The option's value, or `fallback` when it was not given.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
};

// Parses `argv` against the option names the command takes. Errors are
// usage errors (exit status 2).
base::Result<Args> ParseArgs(const std::vector<std::string>& argv,
                             const std::vector<std::string>& option_names);

}  // namespace publish
