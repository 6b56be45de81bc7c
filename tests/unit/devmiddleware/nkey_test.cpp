/*
 * Tests nkey encoding of public keys and seeds for the account, user and server roles, including
 * role checks and checksum detection. It also tests EncodeJWT and DecodeJWT signing and verifying
 * claims, where the issuer is taken from the signing identity and must match the role given to the
 * decoder.
 */
#include "nkey.h"

#include <gtest/gtest.h>

#include <random>

#include "identity/identity.h"
#include "nats_jwt.h"

namespace devmiddleware {
namespace {

using nkey::Role;

TEST(NKey, PublicKeysAndSeedsRoundTripWithTheirRolesLetter) {
  const auto id = identity::Identity::Generate();
  struct Case {
    Role role;
    char letter;
  };
  // Public keys are 56 characters starting with the role letter. Seeds are 58 characters starting
  // with S and then the role letter. Each decodes back to the raw key or seed under the same role.
  for (const Case& c : {Case{Role::kAccount, 'A'}, Case{Role::kUser, 'U'}, Case{Role::kServer, 'N'}}) {
    const std::string pub = nkey::EncodePublic(c.role, id.PublicKey());
    const std::string seed = nkey::EncodeSeed(c.role, id.Seed());
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(pub[0], c.letter);
    EXPECT_EQ(seed.size(), 58u);
    EXPECT_EQ(seed.substr(0, 2), std::string("S") + c.letter);
    EXPECT_EQ(nkey::DecodePublic(c.role, pub).value_or(""), id.PublicKey());
    EXPECT_EQ(nkey::DecodeSeed(c.role, seed).value_or(""), id.Seed());
  }
}

TEST(NKey, AKeyOfAnotherRoleOrKindIsRefused) {
  const auto id = identity::Identity::Generate();
  const std::string account = nkey::EncodePublic(Role::kAccount, id.PublicKey());
  const std::string seed = nkey::EncodeSeed(Role::kAccount, id.Seed());
  // Decoding checks the role and whether the text is a seed or a public key, so the same key under
  // another role or kind fails. Wrong lengths and a lowercase first letter outside the base32
  // alphabet fail too.
  EXPECT_FALSE(nkey::DecodePublic(Role::kUser, account));
  EXPECT_FALSE(nkey::DecodeSeed(Role::kUser, seed));
  EXPECT_FALSE(nkey::DecodePublic(Role::kAccount, seed));
  EXPECT_FALSE(nkey::DecodeSeed(Role::kAccount, account));
  EXPECT_FALSE(nkey::DecodePublic(Role::kAccount, ""));
  EXPECT_FALSE(nkey::DecodePublic(Role::kAccount, account.substr(0, 55)));
  EXPECT_FALSE(nkey::DecodePublic(Role::kAccount, account + "A"));
  EXPECT_FALSE(nkey::DecodePublic(Role::kAccount, "a" + account.substr(1)));  // not base32
}

// The checksum catches any one character changed.
TEST(NKey, EveryAlteredCharacterIsCaught) {
  const auto id = identity::Identity::Generate();
  const std::string pub = nkey::EncodePublic(Role::kUser, id.PublicKey());
  // The seed keeps the alterations the same on every run. Replacements come from the base32
  // alphabet, so it is the checksum or the role letter that must reject them.
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    std::string altered = pub;
    const std::size_t at = random() % altered.size();
    const char replacement = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[random() % 32];
    // A character replaced by itself leaves the key unchanged and valid, so that draw is skipped.
    if (replacement == altered[at]) continue;
    altered[at] = replacement;
    EXPECT_FALSE(nkey::DecodePublic(Role::kUser, altered)) << altered;
  }
}

TEST(NatsJWT, SignedClaimsDecodeAndAnyChangeIsRefused) {
  const auto server = identity::Identity::Generate();
  // EncodeJWT sets iss from the signing identity and role, and adds an integer iat and a string
  // jti.
  const std::string token = EncodeJWT({{"sub", "x"}, {"nats", {{"type", "user"}}}}, server, Role::kServer);
  auto claims = DecodeJWT(token, Role::kServer);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["iss"], nkey::EncodePublic(Role::kServer, server.PublicKey()));
  EXPECT_EQ((*claims)["sub"], "x");
  EXPECT_TRUE((*claims)["iat"].is_number_integer());
  EXPECT_TRUE((*claims)["jti"].is_string());

  // Claims re-signed by another key but naming the first as issuer.
  const auto other = identity::Identity::Generate();
  const std::string forged = EncodeJWT({{"sub", "x"}}, other, Role::kServer);
  const std::string header_and_claims = token.substr(0, token.rfind('.'));
  // The original header and claims with another key's signature appended must fail, because iss
  // still names the first key.
  EXPECT_FALSE(DecodeJWT(header_and_claims + forged.substr(forged.rfind('.')), Role::kServer));
  // The role passed to DecodeJWT must match the issuer's role, so a server-issued token is refused
  // as an account one.
  EXPECT_FALSE(DecodeJWT(token, Role::kAccount));  // issued by a server, not an account
  EXPECT_FALSE(DecodeJWT(header_and_claims, Role::kServer));
  EXPECT_FALSE(DecodeJWT("", Role::kServer));
  std::string flipped = token;
  // Flipping one bit of a character just past the header's dot alters the claims part, so the
  // signature no longer verifies.
  flipped[token.find('.') + 5] ^= 1;
  EXPECT_FALSE(DecodeJWT(flipped, Role::kServer));
}

}  // namespace
}  // namespace devmiddleware
