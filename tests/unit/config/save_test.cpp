/*
 * Tests writing the config: Fingerprint hashes a file's bytes, SaveIf writes only when the file
 * still has the fingerprint the caller read, and Save writes unconditionally. Both validate first,
 * write through a temporary file that is renamed over the target, and leave the file at mode 0600.
 * The fixture supplies a Config that passes validation, a permission reader and a count of
 * leftover temporaries, so each test can check that a write, whether it fails or succeeds, leaves
 * nothing behind.
 */
#include "config/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/load.h"
#include "config/yaml_write.h"
#include "test_util.h"

namespace config {
namespace {

class SaveTest : public config_test::TempDirTest {
 protected:
  // token_file points at a path that does not exist, and the saves below still succeed, so saving
  // does not resolve secrets.
  static Config Valid() {
    Config cfg;
    cfg.middleware_url = "wss://m.example/nats";
    cfg.state_dir = "/var/lib/connector";
    cfg.providers.push_back({.kind = "gitea",
                             .base_url = "https://git.example",
                             .repos = {"acme/api"},
                             .token_file = "/not/there/yet"});
    return cfg;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission bits plus setuid,
    // setgid and sticky.
    return st.st_mode & 07777;
  }

  // Temporary files left in the directory.
  int Temporaries() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      // Any name containing ".tmp" counts; the bool adds 0 or 1.
      n += entry.path().filename().string().find(".tmp") != std::string::npos;
    }
    return n;
  }
};

TEST_F(SaveTest, FingerprintOfAFile) {
  // value_or("x") tells an error apart from the empty fingerprint that a missing file gets.
  EXPECT_EQ(Fingerprint(Path("none")).value_or("x"), "");
  // Fixed digests of a three-byte file and an empty file pin the exact hash and its lower-case hex
  // form.
  EXPECT_EQ(Fingerprint(Write("abc", "abc")).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Fingerprint(Write("empty", "")).value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto dir = Fingerprint(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(SaveTest, SaveIfCreatesANewFileAndAReaderGetsItBack) {
  const std::string path = Path("connector.yaml");
  ::umask(022);
  ASSERT_TRUE(SaveIf(path, Valid(), "").has_value());
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Temporaries(), 0);
  // The file holds exactly what EncodeConfig produces, and LoadLenient reads back an equal Config.
  EXPECT_EQ(Read(path), EncodeConfig(Valid()).value());
  auto back = LoadLenient(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Valid());
}

TEST_F(SaveTest, SaveIfWithTheCurrentFingerprintReplaces) {
  const std::string path = Write("connector.yaml", "state_dir: /old\n# hand-written\n");
  ::chmod(path.c_str(), 0644);
  // The fingerprint of the current bytes is what lets the replace go ahead; the new bytes differ,
  // so the fingerprint changes.
  const std::string fp = Fingerprint(path).value();
  Config cfg = Valid();
  cfg.state_dir = "/new";
  ASSERT_TRUE(SaveIf(path, cfg, fp).has_value());
  EXPECT_EQ(LoadLenient(path).value().state_dir, "/new");
  EXPECT_EQ(Mode(path), 0600) << "the rewrite has the final mode whatever was there";
  EXPECT_EQ(Temporaries(), 0);
  EXPECT_NE(Fingerprint(path).value(), fp);
}

TEST_F(SaveTest, SaveIfRefusesAFileChangedMeanwhile) {
  const std::string path = Write("connector.yaml", "state_dir: /mine\n");
  const std::string fp = Fingerprint(path).value();
  // Rewriting the file changes its fingerprint, so fp is now stale.
  Write("connector.yaml", "state_dir: /theirs\n");  // another writer

  auto result = SaveIf(path, Valid(), fp);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "config changed on disk since it was read: reload and re-apply your change");
  EXPECT_TRUE(result.error().Is(kConfigChanged));
  // kConfigChanged is still found after Wrap adds context, so callers can test for it through
  // wrapping layers.
  const base::Error wrapped = result.error().Wrap("save instance");
  EXPECT_TRUE(wrapped.Is(kConfigChanged));
  EXPECT_EQ(Read(path), "state_dir: /theirs\n");
  EXPECT_EQ(Temporaries(), 0);

  // A file that appeared after an empty fingerprint was taken is a change too.
  auto created = SaveIf(Path("new.yaml"), Valid(), "");
  ASSERT_TRUE(created.has_value());
  auto again = SaveIf(Path("new.yaml"), Valid(), "");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kConfigChanged));
}

TEST_F(SaveTest, SaveIfCannotReadTheCurrentFile) {
  auto result = SaveIf(dir_, Valid(), "");
  ASSERT_FALSE(result.has_value());
  // This read error is prefixed "read current config", unlike the loaders' "read config".
  EXPECT_EQ(result.error().message(), "read current config: read " + dir_ + ": is a directory");
}

TEST_F(SaveTest, RefusesWhatTheAgentWouldNotLoad) {
  const std::string path = Write("connector.yaml", "state_dir: /kept\n");
  const std::string fp = Fingerprint(path).value();
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no state dir", [](Config& c) { c.state_dir = ""; },
       "refusing to write a config the agent would not load: state_dir is required"},
      {"bad scheme", [](Config& c) { c.middleware_url = "https://m.example"; },
       "refusing to write a config the agent would not load: middleware_url scheme must be "
       "ws/wss/nats, got \"https\""},
      {"bad provider", [](Config& c) { c.providers[0].repos.clear(); },
       "refusing to write a config the agent would not load: provider[0]: at least one repo is "
       "required in the allowlist"},
      {"instance without id",
       [](Config& c) { c.plugins.push_back({.plugin = "jira", .version = "1", .slug = "j"}); },
       "refusing to write a config the agent would not load: plugins[0]: id \"\" must be 16 "
       "Crockford base32 symbols (the connector mints one if you omit it)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = Valid();
    tc.change(cfg);
    // Save and SaveIf both validate before touching the disk, so the file keeps its content and no
    // temporary is left.
    for (bool conditional : {true, false}) {
      auto result = conditional ? SaveIf(path, cfg, fp) : Save(path, cfg);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), tc.want);
      EXPECT_EQ(Read(path), "state_dir: /kept\n");
      EXPECT_EQ(Temporaries(), 0);
    }
  }
}

TEST_F(SaveTest, EmptyMiddlewareURLIsValidatedAsDefaultButWrittenEmpty) {
  Config cfg = Valid();
  cfg.middleware_url = "";
  const std::string path = Path("connector.yaml");
  // An empty middleware_url passes validation as if it were the default, and it is written as a
  // quoted empty string, so it reads back empty.
  ASSERT_TRUE(Save(path, cfg).has_value());
  const std::string text = Read(path);
  EXPECT_TRUE(text.starts_with("middleware_url: \"\"\nstate_dir: /var/lib/connector\n")) << text;
  EXPECT_EQ(LoadLenient(path).value().middleware_url, "");
}

TEST_F(SaveTest, SaveOverwritesUnconditionally) {
  const std::string path = Write("connector.yaml", "anything: [at all\n");
  Config cfg = Valid();
  cfg.providers[0].token = "resolved-secret";
  ASSERT_TRUE(Save(path, cfg).has_value());
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Temporaries(), 0);
  // The resolved token is not written to disk.
  EXPECT_EQ(Read(path).find("resolved-secret"), std::string::npos);
}

TEST_F(SaveTest, WriteAndRenameFailures) {
  // The temporary file cannot be created in a directory that does not exist.
  const std::string nodir = Path("missing/connector.yaml");
  auto result = Save(nodir, Valid());
  ASSERT_FALSE(result.has_value());
  // The lock file, named path plus ".lock", is opened first, so a missing directory is reported
  // against it.
  EXPECT_EQ(result.error().message(), "write config (is the config directory read-only?): open " +
                                          nodir + ".lock: no such file or directory");

  // Renaming a file over a non-empty directory fails; the temporary file goes.
  const std::string target = Path("taken");
  std::filesystem::create_directories(target + "/inside");
  result = Save(target, Valid());
  ASSERT_FALSE(result.has_value());
  // The temporary file is named after the target plus ".tmp." and a suffix; a failed rename still
  // removes it.
  EXPECT_TRUE(result.error().message().starts_with("replace config: rename " + target + ".tmp."))
      << result.error().message();
  EXPECT_EQ(Temporaries(), 0);
}

}  // namespace
}  // namespace config
