/*
 * Checks how Identity derives keys, signs and encodes its public key. A fixed seed must give a
 * known public key and signature, two generated identities must differ, and only a seed of exactly
 * 32 bytes is accepted.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace identity {
namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, because the loop
// needs two characters left to take one.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(IdentityTest, Rfc8032TestVector1) {
  auto id = Identity::FromSeed(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->PublicKey(), Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(id->PrivateKey(), id->Seed() + id->PublicKey());
  EXPECT_EQ(id->PrivateKey().size(), 64u);
  const std::string expected_sig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(id->Sign(""), base::Base64URLEncode(expected_sig));
  // A 64-byte signature is 86 unpadded base64url characters: 64 × 8 / 6 = 85.33, rounded up.
  EXPECT_EQ(id->Sign("").size(), 86u);
  // SubjectPublicKeyInfo: the fixed 12-byte Ed25519 prefix, then the key.
  const std::string pub = id->PubB64();
  // 12 prefix bytes plus 32 key bytes make 44 bytes, which is 59 unpadded base64url characters.
  EXPECT_EQ(pub.size(), 59u);
  EXPECT_EQ(*base::Base64URLDecode(pub), Unhex("302a300506032b6570032100") + id->PublicKey());
}

TEST(IdentityTest, GeneratedKeysDiffer) {
  const Identity a = Identity::Generate();
  const Identity b = Identity::Generate();
  EXPECT_EQ(a.Seed().size(), 32u);
  EXPECT_NE(a.Seed(), b.Seed());
  EXPECT_NE(a.Sign("m"), b.Sign("m"));
}

TEST(IdentityTest, SeedMustBe32Bytes) {
  EXPECT_FALSE(Identity::FromSeed(std::string(31, 'a')));
  EXPECT_FALSE(Identity::FromSeed(std::string(33, 'a')));
}

}  // namespace
}  // namespace identity
