/*
 * Checks three things. Save writes state.json in a fixed layout with owner-only permissions and
 * creates any missing directories. Load reads the file back or fails with an error that has a
 * fixed prefix. GetIdentity accepts only an unpadded base64url seed that decodes to 32 bytes. Each
 * test uses its own TempDir, and several share kState.
 */
#include "identity/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace identity {
namespace {

// The seed encodes 32 bytes, so GetIdentity accepts it. org is empty to show that an empty string
// is written out as such.
const State kState{
    .seed = base::Base64URLEncode(std::string(32, '\x07')),
    .connector_id = "cn-1",
    .org = "",
    .access = "a.b.c",
    .refresh = "d.e.f",
};

// Masks st_mode down to the permission and special bits, so it compares directly against modes
// such as 0600. A failed stat is reported, and the zero-initialised mode is still returned.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateTest, SaveWritesTheFixedFormAndLoadReadsIt) {
  testing_support::TempDir tmp;
  // Neither a nor a/b exists yet. Save creates both, and the test checks that a is also made 0700.
  const std::string dir = tmp.File("a/b/state");
  ASSERT_TRUE(Save(dir, kState));
  auto text = base::ReadFile(dir + "/state.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"seed\": \"" + kState.seed +
                       "\",\n  \"connector_id\": \"cn-1\",\n  \"org\": \"\",\n  \"access\": \"a.b.c\",\n"
                       "  \"refresh\": \"d.e.f\"\n}");
  EXPECT_EQ(ModeOf(dir + "/state.json"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
  auto loaded = Load(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->seed, kState.seed);
  EXPECT_EQ(loaded->connector_id, "cn-1");
  EXPECT_EQ(loaded->refresh, "d.e.f");

  // Saving over an existing file replaces it, so Load sees the new access token.
  State next = kState;
  next.access = "x.y.z";
  ASSERT_TRUE(Save(dir, next));
  EXPECT_EQ(Load(dir)->access, "x.y.z");
}

TEST(StateTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* error_prefix;
  };
  const Case cases[] = {
      {"missing", nullptr, "read state: "},
      {"empty", "", "parse state: "},
      {"truncated", "{\"seed\": \"abc", "parse state: "},
      {"not json", "seed=abc", "parse state: "},
      {"not an object", "[\"seed\"]", "parse state: state is not a JSON object"},
      {"seed not a text", "{\"seed\": 5}", "parse state: seed is not a text"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir tmp;
    if (c.content != nullptr) tmp.Write("state.json", c.content);
    auto got = Load(tmp.path());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << got.error().message();
  }
  // A key absent from the file is not an error; Load leaves that field empty.
  testing_support::TempDir tmp;
  tmp.Write("state.json", "{\"connector_id\": \"c\"}");
  auto partial = Load(tmp.path());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->connector_id, "c");
  EXPECT_EQ(partial->seed, "");
}

TEST(StateTest, SeedDecoding) {
  const std::string good = base::Base64URLEncode(std::string(32, 'k'));
  EXPECT_TRUE((State{.seed = good}.GetIdentity()));
  const std::string bad_seeds[] = {
      "",
      base::Base64URLEncode(std::string(31, 'k')),
      base::Base64URLEncode(std::string(33, 'k')),
      good + "=",                              // padded
      base::Base64Encode(std::string(32, '\xfb')),  // standard alphabet
      "not base64 at all!",
  };
  for (const auto& seed : bad_seeds) {
    auto got = State{.seed = seed}.GetIdentity();
    ASSERT_FALSE(got) << seed;
    EXPECT_EQ(got.error().message(), "bad seed in state");
    // The error must not echo the bad seed. For the empty seed, a one-byte string is searched for
    // instead, because finding an empty string always matches at 0.
    EXPECT_EQ(got.error().message().find(seed.empty() ? "\x01" : seed), std::string::npos);
  }
}

TEST(StateTest, SaveIntoAnUnwritablePlaceFails) {
  testing_support::TempDir tmp;
  tmp.Write("file", "x");
  // "file" is a regular file, so the state dir below it cannot be made.
  auto saved = Save(tmp.File("file/state"), kState);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("mkdir state dir: ", 0), 0u) << saved.error().message();
}

}  // namespace
}  // namespace identity
