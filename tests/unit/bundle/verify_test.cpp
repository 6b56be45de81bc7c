/*
 * Checks three things: how the trusted publisher keys are read from an optional setting, how a
 * signature over given bytes is checked against a list of keys, and that feeding the digest in
 * pieces gives the same result as hashing in one call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_util.h"
#include "bundle/digest.h"
#include "bundle/trusted_keys.h"

namespace bundle {
namespace {

using bundle_test::TestKey;
using Keys = std::vector<std::string>;

TEST(TrustedKeysTest, ParseEnvironment) {
  const std::string builtin(kBuiltinTrustedKey);
  EXPECT_EQ(builtin.size(), 44u);
  // An absent or empty setting falls back to the built-in key alone, but a setting of only blanks
  // or commas yields no keys at all. Entries are trimmed and empty ones dropped, so " a= , ,b=,"
  // gives a= and b=.
  EXPECT_EQ(parseTrustedKeys(std::nullopt), Keys{builtin});
  EXPECT_EQ(parseTrustedKeys(""), Keys{builtin});
  EXPECT_EQ(parseTrustedKeys(" a= , ,b=,"), (Keys{"a=", "b="}));
  EXPECT_EQ(parseTrustedKeys("   "), Keys{});
  EXPECT_EQ(parseTrustedKeys(",,"), Keys{});
}

TEST(TrustedKeysTest, Verify) {
  const TestKey key;
  const TestKey other;
  const std::string message = "bundle bytes";
  const std::string sig = key.Sign(message);
  struct Case {
    std::string name;
    Keys keys;
    std::string message;
    std::string sig;
    std::string want;  // empty: verified
  };
  const std::vector<Case> cases = {
      {"trusted", {key.Public()}, message, sig, ""},
      {"second of two", {other.Public(), key.Public()}, message, sig, ""},
      {"bad entries skipped", {"not base64!", "AAAA", key.Public()}, message, sig, ""},
      {"untrusted key", {other.Public()}, message, sig, "bundle is not signed by a trusted key"},
      {"built-in only", {std::string(kBuiltinTrustedKey)}, message, sig,
       "bundle is not signed by a trusted key"},
      {"different bytes", {key.Public()}, message + "!", sig, "bundle is not signed by a trusted key"},
      {"short signature", {key.Public()}, message, sig.substr(0, 63), "bundle is not signed by a trusted key"},
      {"no keys", {}, message, sig,
       "bundle is not signed by a trusted key: this build trusts no publisher keys"},
  };
  // Every failure must carry the same message and the kUnsigned kind, whatever its cause. Only the
  // empty key list adds a note that the build trusts no keys.
  for (const Case& c : cases) {
    base::Status got = Verify(c.message, c.sig, c.keys);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      EXPECT_TRUE(got.error().Is(kUnsigned)) << c.name;
    }
  }
}

TEST(DigestTest, KnownValues) {
  // The empty input is checked against a fixed digest. The second check proves that feeding "a"
  // then "bc" hashes the same as "abc" in one call.
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Sha256 pieces;
  pieces.Add("a");
  pieces.Add("bc");
  EXPECT_EQ(pieces.HexDigest(), Digest("abc"));
}

}  // namespace
}  // namespace bundle
