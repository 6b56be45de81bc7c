/*
 * Parses a command's arguments in one pass. Help flags set `help`; anything that does not start
 * with a dash, or is a lone "-", is positional. Every other argument names an option, whose value
 * follows '=' or is the next argument. A missing value, an unknown option or a second positional
 * argument makes the parse fail.
 */
#include "args.h"

#include <algorithm>

namespace publish {

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

base::Result<Args> ParseArgs(const std::vector<std::string>& argv,
                             const std::vector<std::string>& option_names) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      args.help = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      args.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argv.size()) {
      // The next argument is taken as the value even when it starts with a dash.
      value = argv[++i];
    } else {
      return base::Failf("option --{} needs a value", name);
    }
    if (std::find(option_names.begin(), option_names.end(), name) == option_names.end()) {
      return base::Failf("unknown option --{}", name);
    }
    // A repeated option keeps its last value.
    args.options[name] = value;
  }
  if (args.positional.size() > 1) return base::Failf("unexpected argument {}", args.positional[1]);
  return args;
}

}  // namespace publish
