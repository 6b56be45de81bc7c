// Drives the real binary: exit statuses, what goes to which stream, and the
// exact texts operators and scripts see.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace {

using testing_support::RunProgram;
using testing_support::TempDir;

// This is the exact text expected on stderr, with nothing on stdout, whenever the subcommand is
// missing or not recognised.
const char kUsage[] =
    "usage:\n"
    "  connector setup --config <path> [--addr 127.0.0.1:8765]   # local web UI: providers, "
    "tokens, "
    "repos, pairing\n"
    "  connector catalog [show <plugin>] --config <path>        # what can be installed\n"
    "  connector install <plugin>[@version] --config <path>     # install from the catalogue\n"
    "  connector instance list|show|set|secret|rm|check|log     # connections, scriptable\n"
    "  connector run   --config <path> [--admin 127.0.0.1:8765]  # run (optionally serving the "
    "local web UI)\n"
    "  connector pair  --config <path> --code <pairing-code> [--label <name>]\n"
    "  connector version\n";

std::vector<std::string> Cmd(std::vector<std::string> args) {
  args.insert(args.begin(), CONNECTOR_BINARY);
  return args;
}

// A log line: "YYYY/MM/DD HH:MM:SS <message>\n".
bool IsLogLine(const std::string& text, const std::string& message) {
  // The whole text must match: a timestamp of the digit shape shown, one space, the message, and
  // exactly one newline. QuoteMeta makes characters in paths and quotes, such as '.' or '(', match
  // literally.
  return RE2::FullMatch(text,
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + RE2::QuoteMeta(message) + "\n");
}

TEST(CliTest, UsageForMissingOrUnknownSubcommand) {
  // The cases are: no arguments, the help spellings, near misses that differ by case or spelling
  // or dash count, and an unknown word with an argument. All of them must exit 2 with the usage.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"-h"}, {"--help"}, {"-version"}, {"Run"}, {"versions"}, {"frobnicate", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = RunProgram(Cmd(args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(CliTest, VersionCommands) {
  // All three spellings print the version. None of them reads the configuration named after them.
  for (const char* v : {"version", "--version", "-v"}) {
    // A configuration that cannot be read must not matter: nothing is read.
    auto r = RunProgram(Cmd({v, "--config", "/nonexistent/connector.yaml"}));
    EXPECT_EQ(r.exit_code, 0) << v;
    EXPECT_EQ(r.out, "v0.7.4\n") << v;
    EXPECT_EQ(r.err, "") << v;
  }
}

TEST(CliTest, MissingRequiredFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Missing required flags exit 2. pair gives one message whether --code or --config is the one
  // missing, and --admin does not stand in for --config.
  const std::vector<Case> cases = {
      {{"run"}, "run requires --config\n"},
      {{"run", "--admin", "127.0.0.1:8765"}, "run requires --config\n"},
      {{"pair", "--config", "x"}, "pair requires --config and --code\n"},
      {{"pair", "--code", "K"}, "pair requires --config and --code\n"},
      {{"setup", "--cli"}, "setup requires --config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunProgram(Cmd(c.args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliTest, FlagHelpAndFlagErrors) {
  // Asking for flag help exits 0 and writes the flag list to stderr, in the order admin, config,
  // health.
  auto help = RunProgram(Cmd({"run", "--help"}));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err,
            "Usage of run:\n"
            "  -admin string\n"
            "    \talso serve the local web UI on this loopback address (e.g. 127.0.0.1:8765)\n"
            "  -config string\n"
            "    \tpath to the YAML config file\n"
            "  -health string\n"
            "    \talso serve /healthz, /readyz and /metrics on this loopback address (e.g. 127.0.0.1:9464)\n");

  auto pair_help = RunProgram(Cmd({"pair", "-h"}));
  EXPECT_EQ(pair_help.exit_code, 0);
  EXPECT_NE(pair_help.err.find("one-time pairing code from the Vorn app"), std::string::npos);
  EXPECT_NE(pair_help.err.find("human label for this connector (default: hostname)"),
            std::string::npos);

  // An undefined flag exits 2. The error comes first, then setup's flag usage, which shows the
  // default address.
  auto bad = RunProgram(Cmd({"setup", "--config", "c.yaml", "--bogus"}));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of setup:\n"))
      << bad.err;
  EXPECT_NE(bad.err.find("(default \"127.0.0.1:8765\")"), std::string::npos);
}

TEST(CliTest, PairReportsConfigurationErrors) {
  TempDir dir;
  const std::string missing = dir.File("missing.yaml");
  const std::string https = dir.Write("https.yaml",
                                      "middleware_url: https://example.com/nats\n"
                                      "state_dir: /var/lib/connector\n"
                                      "providers: []\n");
  struct Case {
    std::string path, message;
  };
  // Both failures must be reported by pair as one log line with exit 1.
  std::vector<Case> cases = {
      {missing, "config: read config: open " + missing + ": no such file or directory"},
      {https, "config: middleware_url scheme must be ws/wss/nats, got \"https\""},
  };
  // Secret files that once exhausted memory or blocked for ever.
  const std::string fifo = dir.File("fifo");
  // Reading this FIFO would block for ever without a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 100000 bytes is over the 65536-byte limit on secret files.
  const std::string big = dir.Write("big", std::string(100000, 't'));
  for (const auto& [file, reason] : std::vector<std::pair<std::string, std::string>>{
           {"/dev/zero", "not a regular file"},
           {fifo, "not a regular file"},
           {big, "file is larger than 65536 bytes"},
           {dir.path(), "is a directory"},
       }) {
    // Naming each file by cases.size() keeps names unique: the two cases above make the first one
    // secret2.yaml, then secret3 to secret5.
    const std::string cfg = dir.Write("secret" + std::to_string(cases.size()) + ".yaml",
                                      "state_dir: /var/lib/connector\n"
                                      "providers:\n"
                                      "    - kind: gitea\n"
                                      "      base_url: https://git.example\n"
                                      "      repos: [a/b]\n"
                                      "      token_file: " +
                                          file + "\n");
    cases.push_back({cfg, "config: provider[0]: read token_file: read " + file + ": " + reason});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The 2 s limit, checked by timed_out, proves that /dev/zero and the FIFO are refused without
    // being read.
    auto r = RunProgram(Cmd({"pair", "--config", c.path, "--code", "K"}), {},
                        std::chrono::seconds(2));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsLogLine(r.err, c.message)) << r.err;
  }
}

TEST(CliTest, ScriptableCommandsEndThroughFatal) {
  // One plain line, no log prefix.
  auto r = RunProgram(Cmd({"instance", "list"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--config is required\n");
}

}  // namespace
