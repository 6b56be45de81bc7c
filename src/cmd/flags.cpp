/*
 * Parses command-line flags against a registered set: Text, Bool and Multi each record one flag
 * with a pointer to the caller's variable, which they set to the default at once. Parse then walks
 * the arguments, stores values through those pointers and keeps what follows the flags for the
 * caller.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace cmd {

bool ParseBool(const std::string& value, bool& out) {
  // Only these twelve spellings parse; "yes" or "on" is an error.
  static const std::vector<std::string> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) {
    out = true;
    return true;
  }
  if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) {
    out = false;
    return true;
  }
  return false;
}

void FlagSet::Text(std::string& target, std::string name, std::string default_value,
                   std::string description) {
  target = default_value;
  // Exactly one of the three target pointers is set, and Set chooses its action by which one it
  // is.
  flags_.push_back({std::move(name), std::move(description), std::move(default_value), &target,
                    nullptr, nullptr});
}

void FlagSet::Bool(bool& target, std::string name, bool default_value, std::string description) {
  target = default_value;
  flags_.push_back({std::move(name), std::move(description), default_value ? "true" : "false",
                    nullptr, &target, nullptr});
}

void FlagSet::Multi(std::vector<std::string>& target, std::string name, std::string description) {
  target.clear();
  flags_.push_back({std::move(name), std::move(description), "", nullptr, nullptr, &target});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Set(const Flag& flag, const std::string& value) const {
  if (flag.text != nullptr) {
    *flag.text = value;
    return "";
  }
  if (flag.list != nullptr) {
    flag.list->push_back(value);
    return "";
  }
  if (!ParseBool(value, *flag.boolean)) {
    return "invalid boolean value " + base::Quote(value) + " for -" + flag.name + ": parse error";
  }
  return "";
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintDefaults(err);
    return Outcome::kError;
  };
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument not starting with "-", or a bare "-", ends the flags and stays in the
    // rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // One or two dashes are alike: "-config=x" and "--config=x" both give name "config" and value
    // "x"; a third dash or an empty name is rejected.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // -h and -help print the usage only when no flag of that name is registered.
      if (name == "h" || name == "help") {
        PrintDefaults(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean takes a value only after "=": "-v false" sets true and leaves "false" as the first
    // remaining argument.
    if (flag->boolean != nullptr && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (std::string problem = Set(*flag, *value); !problem.empty()) return fail(problem);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorted by name, so the order of registration does not affect the listing.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  out << "Usage of " << name_ << ":\n";
  for (const Flag* f : sorted) {
    const char* type = f->text != nullptr ? " string" : f->list != nullptr ? " value" : "";
    out << "  -" << f->name << type << "\n    \t"
        << f->description;
    // Text defaults show only when not empty, and boolean ones only when true.
    if (f->text != nullptr && !f->default_text.empty()) {
      out << " (default " << base::Quote(f->default_text) << ")";
    } else if (f->boolean != nullptr && f->default_text == "true") {
      out << " (default true)";
    }
    out << "\n";
  }
}

}  // namespace cmd
