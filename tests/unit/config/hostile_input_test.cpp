// Files that once crashed, hung or corrupted the reader and writer: each must
// be refused clearly at load, or survive a write and a second load unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "config/load.h"
#include "config/save.h"
#include "config/secrets.h"
#include "config/yaml_write.h"
#include "test_util.h"

namespace config {
namespace {

class HostileInputTest : public config_test::TempDirTest {
 protected:
  static constexpr std::string_view kHead =
      "middleware_url: wss://m.example/nats\n"
      "state_dir: /var/lib/connector\n";

  // Load, write, load again: the two configurations must be equal.
  void ExpectRoundTrip(const std::string& yaml) {
    // An ASSERT here only leaves this helper. On a failed second load the written file is printed
    // to show what the writer produced.
    auto first = Load(Write("in.yaml", yaml));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(Save(Path("out.yaml"), *first).has_value());
    auto second = Load(Path("out.yaml"));
    ASSERT_TRUE(second.has_value()) << second.error().message() << "\n" << Read(Path("out.yaml"));
    EXPECT_EQ(*first, *second);
  }
};

// The nesting limit of 256 must be reported even at 5000 levels, so the depth check has to fire
// before any limit a parser library may have of its own.
TEST_F(HostileInputTest, TextsThatAreRefusedWithTheirLine) {
  struct Case {
    std::string name, yaml, want;
  };
  const std::vector<Case> cases = {
      {"raw invalid byte", std::string(kHead) + "extra: \"caf\xe9\"\n",
       "parse config: line 3: the text is not valid UTF-8"},
      {"keys differing in an invalid byte",
       std::string(kHead) + "x:\n    \"a\xff\": 1\n    \"a\xfe\": 2\n",
       "parse config: line 4: the text is not valid UTF-8"},
      {"NUL escape in state_dir",
       "middleware_url: wss://m.example/nats\nstate_dir: \"/var/lib\\0/x\"\n",
       "parse config: line 2: a text contains a NUL character"},
      {"raw NUL in a key", std::string(kHead) + "\"k" + std::string(1, '\0') + "\": 1\n",
       "parse config: line 3: a text contains a NUL character"},
      {"nested 300 levels", std::string(kHead) + "deep: " + std::string(300, '[') +
                                std::string(300, ']') + "\n",
       "parse config: line 3: nested more than 256 levels deep"},
      {"nested past the library's own limit",
       std::string(kHead) + "deep: " + std::string(5000, '[') + std::string(5000, ']') + "\n",
       "parse config: line 3: nested more than 256 levels deep"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = Write("c.yaml", tc.yaml);
    // The lenient loader must refuse these texts with the same message and line as the strict one.
    for (auto load : {Load, LoadLenient}) {
      auto cfg = load(path);
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), tc.want);
    }
  }
}

TEST_F(HostileInputTest, TextsThatSurviveARoundTrip) {
  // 300 raw control bytes: a short key to read, 1200 characters once escaped.
  const std::string control_key(300, '\x01');
  struct Case {
    std::string name, yaml;
  };
  // Long, complex or escaped keys, YAML escapes and NaN values must come back from Save equal to
  // what was loaded.
  const std::vector<Case> cases = {
      {"long key of escaped control bytes",
       std::string(kHead) + "extra:\n    \"" + control_key + "\": 1\n"},
      {"long key holding a mapping", std::string(kHead) + "? " + std::string(1500, 'k') +
                                         "\n:\n    nested: [1, 2]\n"},
      {"long key inside a list item", std::string(kHead) + "extra:\n    - ? " +
                                          std::string(1100, 'q') + "\n      : v\n      b: 2\n"},
      {"next-line and no-break space escapes", std::string(kHead) + "extra: \"a\\Nb\\_c\"\n"},
      {"not a number", std::string(kHead) + "extra: .nan\nmore: [.nan, {x: .NaN}]\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExpectRoundTrip(tc.yaml);
  }
}

TEST_F(HostileInputTest, EscapesGiveTheRightCharacters) {
  auto cfg = Load(Write("c.yaml", std::string(kHead) + "extra: \"a\\Nb\\_c\"\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // In YAML, \N is U+0085 (next line) and \_ is U+00A0 (no-break space).
  EXPECT_EQ(cfg->unknown.at("extra"), "a\u0085b\u00a0c");
}

// NaN never equals itself in IEEE arithmetic, so Config equality has to treat NaN settings as
// equal. Otherwise the round trip of ".nan" could not pass. A real difference (1.5) must still be
// seen.
TEST_F(HostileInputTest, ConfigurationsWithNaNEqualThemselves) {
  auto cfg = Load(Write("c.yaml", std::string(kHead) + "extra: [.nan]\n"));
  ASSERT_TRUE(cfg.has_value());
  const Config copy = *cfg;
  EXPECT_EQ(*cfg, copy);
  Config other = copy;
  other.unknown["extra"] = Value::array({1.5});
  EXPECT_NE(other, copy);
}

// The writer checks for NUL independently of the reader, and its message shows the byte as \x00.
TEST_F(HostileInputTest, WriterRefusesATextWithNUL) {
  auto cfg = Load(Write("c.yaml", std::string(kHead)));
  ASSERT_TRUE(cfg.has_value());
  cfg->unknown["extra"] = std::string("a\0b", 3);
  auto saved = Save(Path("out.yaml"), *cfg);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "marshal config: the text \"a\\x00b\" contains a NUL character");
}

// token_file is read at load time. Devices, FIFOs, directories and files one byte over
// kMaxSecretFileBytes are refused. A symlink to a regular file is followed, and the trailing
// newline of "tok\n" is dropped.
TEST_F(HostileInputTest, SecretFilesMustBeSmallRegularFiles) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Write("big", std::string(kMaxSecretFileBytes + 1, 't'));
  const std::string link = Path("link");
  ASSERT_EQ(::symlink(Write("real", "tok\n").c_str(), link.c_str()), 0);
  struct Case {
    std::string name, file, want;
  };
  const std::vector<Case> cases = {
      {"endless device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"fifo without a writer", fifo, "read " + fifo + ": not a regular file"},
      {"oversized file", big, "read " + big + ": file is larger than 65536 bytes"},
      {"directory", dir_, "read " + dir_ + ": is a directory"},
      {"link to a regular file", link, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto started = std::chrono::steady_clock::now();
    auto cfg = Load(Write("c.yaml", std::string(kHead) +
                                        "providers:\n"
                                        "    - kind: gitea\n"
                                        "      base_url: https://git.example\n"
                                        "      repos: [a/b]\n"
                                        "      token_file: " +
                                        tc.file + "\n"));
    // The two-second bound catches a reader that would block opening a FIFO with no writer, or
    // read /dev/zero without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (tc.want.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->providers[0].token, "tok");
      continue;
    }
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), "provider[0]: read token_file: " + tc.want);
  }
}

class ConcurrentSaveTest : public config_test::TempDirTest {
 protected:
  Config WithState(const std::string& state_dir) const {
    Config cfg;
    cfg.middleware_url = "wss://m.example/nats";
    cfg.state_dir = state_dir;
    return cfg;
  }
};

// SaveIf writes only if the file still has the expected fingerprint. Two threads both expecting
// the same one race: exactly one wins, and the other must get kConfigChanged. Twenty rounds make
// the race likely to be exercised.
TEST_F(ConcurrentSaveTest, OnlyOneOfTwoThreadsWithTheSameFingerprintWins) {
  const std::string path = Path("connector.yaml");
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Save(path, WithState("/start")).has_value());
    const std::string expected = Fingerprint(path).value();
    std::vector<base::Status> results(2);
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] {
        results[i] = SaveIf(path, WithState("/writer" + std::to_string(i)), expected);
      });
    }
    // Destroying the jthreads joins both, so results are complete before they are read.
    savers.clear();
    const int wins = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(wins, 1);
    const base::Status& lost = results[0].has_value() ? results[1] : results[0];
    EXPECT_TRUE(lost.error().Is(kConfigChanged));
  }
}

// The same race across processes: two separate processes have no mutex in common, so this case
// checks the guard between processes as well as between threads. A child exits 0 on a win, 1 on
// kConfigChanged and 2 on anything else, so the sorted codes must be exactly {0, 1}.
TEST_F(ConcurrentSaveTest, OnlyOneOfTwoProcessesWithTheSameFingerprintWins) {
  const std::string path = Path("connector.yaml");
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(Save(path, WithState("/start")).has_value());
    const std::string expected = Fingerprint(path).value();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child closes its own copy of the write end first. Otherwise its read would never
        // see EOF when the parent closes its end.
        char byte;
        ::close(go[1]);
        (void)::read(go[0], &byte, 1);  // start together
        // _exit skips atexit handlers and static destructors, so the forked child does not run the
        // test framework's teardown a second time.
        auto result = SaveIf(path, WithState("/proc" + std::to_string(i)), expected);
        ::_exit(result.has_value() ? 0 : result.error().Is(kConfigChanged) ? 1 : 2);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // EOF releases both children at once
    std::vector<int> codes;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      codes.push_back(WEXITSTATUS(status));
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  }
}

}  // namespace
}  // namespace config
