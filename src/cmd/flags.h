// Command-line flags of one subcommand.
//
// Flags take one or two leading dashes, as "-name value" or "-name=value"; a
// boolean flag stands alone (true) or takes "=value". Parsing stops at the
// first argument that is not a flag (or after "--"); what follows is left in
// Rest(). "-h" and "-help" print the flag list.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cmd {

// Reads the spellings of true and false a boolean flag accepts ("1", "t",
// "T", "TRUE", "true", "True" and their false counterparts) into `out`;
// false when `value` is none of them.
bool ParseBool(const std::string& value, bool& out);

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    kHelp,   // the flag list was asked for and printed: exit 0
    kError,  // the error and the flag list were printed: exit 2
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Binds `target` (set to `default_value` now) to the flag `name`.
  void Text(std::string& target, std::string name, std::string default_value,
            std::string description);
  void Bool(bool& target, std::string name, bool default_value, std::string description);
  // A repeatable flag: each occurrence appends its value to `target`
  // (emptied now), in order.
  void Multi(std::vector<std::string>& target, std::string name, std::string description);

  // Errors and help go to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  const std::vector<std::string>& Rest() const { return rest_; }
  // The exit status of a command whose parse ended with `outcome`.
  static int ExitStatus(Outcome outcome) { return outcome == Outcome::kError ? 2 : 0; }

  // Every flag with its description and default, sorted by name.
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string description;
    std::string default_text;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::vector<std::string>* list = nullptr;
  };
  const Flag* Find(const std::string& name) const;
  // Returns an error text, or empty when the flag was set.
  std::string Set(const Flag& flag, const std::string& value) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace cmd
