/*
 * Checks the manifest decoder and the digest check against fixed inputs and against seeded random
 * near misses. DecodeManifest gives either a Manifest or an error whose message names the first
 * bad field, and the tests read one or the other. IsDigest is tried on hand-picked malformed
 * strings, then compared with a regular expression of the exact form on every mutated string.
 * digestOf supplies the well-formed starting points for both digest tests.
 */
#include "oci/manifest.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace oci {
namespace {

// Keys the decoder does not read, such as artifactType and a layer's urls, must not cause a
// failure. A layer without a size decodes with size 0, and "{}" gives a manifest with no layers.
TEST(OCIManifest, DecodesLayersAndIgnoresWhatItDoesNotUse) {
  const std::string text = R"({"schemaVersion": 2, "mediaType": "m", "artifactType": "x",
    "config": {"mediaType": "c", "digest": "sha256:00", "size": 2},
    "layers": [{"mediaType": "a", "digest": "d1", "size": 7, "urls": []}, {"digest": "d2"}],
    "annotations": {"k": "v"}})";
  const Manifest m = DecodeManifest(text).value();
  EXPECT_EQ(m.schema_version, 2);
  EXPECT_EQ(m.config.digest, "sha256:00");
  ASSERT_EQ(m.layers.size(), 2u);
  EXPECT_EQ(m.layers[0].media_type, "a");
  EXPECT_EQ(m.layers[0].size, 7);
  EXPECT_EQ(m.layers[1].digest, "d2");
  EXPECT_EQ(m.layers[1].size, 0);
  EXPECT_EQ(m.annotations.at("k"), "v");
  EXPECT_TRUE(DecodeManifest("{}").value().layers.empty());
}

// The message names the path to the bad value, such as "layers[0]: digest". A size of 1.5 is
// refused just like the string "7", so only JSON integers count.
TEST(OCIManifest, RefusesWhatIsNotAManifest) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {R"([])", "a manifest must be a JSON object"},
      {R"({"layers": {}})", "layers must be an array"},
      {R"({"layers": [7]})", "layers[0] must be an object"},
      {R"({"layers": [{"digest": 7}]})", "layers[0]: digest must be a string"},
      {R"({"layers": [{"size": "7"}]})", "layers[0]: size must be an integer"},
      {R"({"layers": [{"size": 1.5}]})", "layers[0]: size must be an integer"},
      {R"({"schemaVersion": "2"})", "schemaVersion must be an integer"},
      {R"({"annotations": {"k": 1}})", "annotations.k must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = DecodeManifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
  // Input that is not JSON at all fails too, including the empty string; only the failure is
  // checked here, not its message.
  EXPECT_FALSE(DecodeManifest("not json"));
  EXPECT_FALSE(DecodeManifest(""));
}

// The accepted form is a lowercase "sha256:" prefix followed by exactly 64 lowercase hex digits.
// The list of bad inputs covers one uppercase digit, one digit short, one digit over, another
// algorithm, path characters, an uppercase prefix, the empty string and the bare prefix.
TEST(OCIManifest, OnlyTheExactDigestFormGoesIntoAURL) {
  const std::string good = digestOf("x");
  EXPECT_EQ(good, "sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_TRUE(IsDigest(good));
  std::string upper = good;
  // Index 10 lies inside the hex part, after the seven-character prefix.
  upper[10] = 'D';
  for (const std::string& bad :
       {upper, good.substr(0, 70), good + "0", std::string("sha512:") + good.substr(7),
        std::string("sha256:../../../../v2/x/manifests/y") + std::string(35, 'a'),
        std::string("SHA256:") + good.substr(7), std::string(), std::string("sha256:")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsDigest(bad));
  }
}

// Near misses of a real digest (characters changed, added or dropped) pass
// exactly when an independent pattern says they are of the form.
TEST(OCIManifest, NoNearMissPassesAsADigest) {
  const std::regex form("sha256:[0-9a-f]{64}");
  // The alphabet mixes hex digits, letters just past hex, uppercase hex and URL punctuation, so
  // edits land on both sides of the rule.
  const std::string alphabet = "0123456789abcdefgABCDEF:/.%?#-_ ";
  std::mt19937 rng(7);
  int passed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = digestOf(std::to_string(i));
    // Each string gets 0, 1 or 2 edits. With 0 edits, or a hex digit swapped for another, the
    // string stays valid.
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // `at` may equal the size, so an insert can append. A replace or erase at that position does
      // nothing.
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: if (at < text.size()) text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: if (at < text.size()) text.erase(at, 1);
      }
    }
    const bool exact = std::regex_match(text, form);
    passed += exact;
    ASSERT_EQ(IsDigest(text), exact) << text;
  }
  // About a third of the 20000 strings get no edit and stay valid, which is far above 1000. The
  // upper bound requires at least 1000 strings to be refused.
  EXPECT_GT(passed, 1000);  // both sides of the rule were exercised
  EXPECT_LT(passed, 19000);
}

}  // namespace
}  // namespace oci
