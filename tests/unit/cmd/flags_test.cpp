/*
 * These tests cover FlagSet, a command-line parser that binds flags to caller-owned variables.
 * Each test registers flags on a fresh set and calls Parse with a word list and an ostringstream
 * for diagnostics. It then checks the bound values, Rest() (the words left after parsing stops),
 * the Outcome, the exit status ExitStatus derives from it, and the exact text written on error or
 * help.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cmd {
namespace {

// Registration happens in the constructor, before any Parse, so every test starts from the
// registered defaults rather than from values left by an earlier case.
struct SetupFlags {
  std::string config, addr;
  bool cli = false;
  FlagSet set{"setup"};
  SetupFlags() {
    set.Text(config, "config", "", "path to the YAML config file (created/updated here)");
    set.Text(addr, "addr", "127.0.0.1:8765", "loopback address for the web UI");
    set.Bool(cli, "cli", false,
             "interactive terminal wizard instead of the web UI (for headless hosts)");
  }
};

TEST(FlagsTest, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string config, addr;
    bool cli;
    std::vector<std::string> rest;
  };
  // A flag may take one or two dashes and a value after "=" or as the next word. A bool changes
  // only through "=", and the last occurrence wins. A text flag swallows the next word even when
  // it looks like a flag. "-addr=a=b" splits at the first "=". Parsing stops at the first non-flag
  // word; "--" is consumed when it stops parsing, but a lone "-" is kept in Rest().
  const std::vector<Case> cases = {
      {{}, "", "127.0.0.1:8765", false, {}},
      {{"-config", "c.yaml"}, "c.yaml", "127.0.0.1:8765", false, {}},
      {{"--config=c.yaml", "--addr", "127.0.0.1:9"}, "c.yaml", "127.0.0.1:9", false, {}},
      {{"--cli", "-config", "x"}, "x", "127.0.0.1:8765", true, {}},
      {{"-cli=false", "--cli=T"}, "", "127.0.0.1:8765", true, {}},
      {{"--config", "--cli"},
       "--cli",
       "127.0.0.1:8765",
       false,
       {}},  // a text flag takes the next word
      {{"-config=", "-addr=a=b"}, "", "a=b", false, {}},
      {{"-config", "a", "extra", "-cli"}, "a", "127.0.0.1:8765", false, {"extra", "-cli"}},
      {{"--", "-cli"}, "", "127.0.0.1:8765", false, {"-cli"}},
      {{"-", "-cli"}, "", "127.0.0.1:8765", false, {"-", "-cli"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SetupFlags f;
    std::ostringstream err;
    // On success nothing may be written to the error stream.
    ASSERT_EQ(f.set.Parse(c.args, err), FlagSet::Outcome::kOk) << err.str();
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.cli, c.cli);
    EXPECT_EQ(f.set.Rest(), c.rest);
    EXPECT_EQ(err.str(), "");
  }
}

// Flags are listed sorted by name. Text flags show "string" and their default in quotes, which is
// left out when the default is empty. Bool flags show no type and, here, no default.
const char kSetupFlagList[] =
    "Usage of setup:\n"
    "  -addr string\n"
    "    \tloopback address for the web UI (default \"127.0.0.1:8765\")\n"
    "  -cli\n"
    "    \tinteractive terminal wizard instead of the web UI (for headless hosts)\n"
    "  -config string\n"
    "    \tpath to the YAML config file (created/updated here)\n";

TEST(FlagsTest, ErrorsPrintMessageAndFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Three dashes and an empty name before "=" are both bad syntax. A text flag at the very end has
  // no argument.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-cli=maybe"}, "invalid boolean value \"maybe\" for -cli: parse error"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SetupFlags f;
    std::ostringstream err;
    auto outcome = f.set.Parse(c.args, err);
    EXPECT_EQ(outcome, FlagSet::Outcome::kError);
    // Every error maps to exit status 2.
    EXPECT_EQ(FlagSet::ExitStatus(outcome), 2);
    EXPECT_EQ(err.str(), c.message + "\n" + kSetupFlagList);
  }
}

TEST(FlagsTest, HelpPrintsFlagList) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    SetupFlags f;
    std::ostringstream err;
    // Help wins even after valid flags and stops parsing before "-nope", so only the flag list is
    // printed, with no error line, and the exit status is 0.
    auto outcome = f.set.Parse({"-config", "x", h, "-nope"}, err);
    EXPECT_EQ(outcome, FlagSet::Outcome::kHelp) << h;
    EXPECT_EQ(FlagSet::ExitStatus(outcome), 0);
    EXPECT_EQ(err.str(), kSetupFlagList);
  }
}

}  // namespace
}  // namespace cmd

namespace cmd {
namespace {

// Multi appends each occurrence in order. The vector is cleared first, so "stale" never survives,
// even when the flag is absent. Commas are not split, and "--set=" adds an empty string. In the
// usage text the type reads "value".
TEST(FlagsTest, RepeatableFlagCollectsEveryValueInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--set", "a=1"}, {"a=1"}},
      {{"--set", "a=1", "-set=b=2,3", "--set="}, {"a=1", "b=2,3", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> values = {"stale"};
    FlagSet set("instance");
    set.Multi(values, "set", "setting, key=value (repeatable)");
    std::ostringstream err;
    ASSERT_EQ(set.Parse(c.args, err), FlagSet::Outcome::kOk) << err.str();
    EXPECT_EQ(values, c.values);
  }
  std::vector<std::string> values;
  FlagSet set("instance");
  set.Multi(values, "set", "setting, key=value (repeatable)");
  std::ostringstream err;
  EXPECT_EQ(set.Parse({"--set"}, err), FlagSet::Outcome::kError);
  EXPECT_EQ(err.str(),
            "flag needs an argument: -set\n"
            "Usage of instance:\n"
            "  -set value\n"
            "    \tsetting, key=value (repeatable)\n");
}

}  // namespace
}  // namespace cmd
