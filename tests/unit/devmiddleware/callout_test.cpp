/*
 * Tests the development auth callout. GrantFor maps a client token to publish and subscribe
 * permissions. Answer checks a signed authorization request from the NATS server and returns a
 * signed response, carrying either a user JWT with those permissions or a refusal. Save and Load
 * keep the issuer key and password in an owner-only file, and ServerRequest builds requests in the
 * server's shape so AnswerTest can decode and inspect the responses.
 */
#include "callout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "nats_jwt.h"
#include "nkey.h"
#include "support/temp_dir.h"

namespace devmiddleware {
namespace {

using nlohmann::json;

// 32 lowercase hex characters, the form of guest id accepted after "guest.". The refusal cases
// alter its length, letter case or alphabet.
const std::string kGid = "0123456789abcdef0123456789abcdef";

// Knows one connector, "cn-1", by its access token "access-1".
std::string OneConnector(std::string_view token) {
  return token == "access-1" ? "cn-1" : "";
}

// A guest may publish commands and subscribe only under its own inbox, and may not reply. A
// connector publishes nothing of its own but may reply, and subscribes only to its connector's
// events.
TEST(GrantFor, GuestsAndConnectorsGetTheirOwnSubjectsOnly) {
  EXPECT_EQ(GrantFor("guest." + kGid, OneConnector),
            (Grant{.publish = {"data.cmd.*"}, .subscribe = {"_INBOX." + kGid + ".>"}, .replies = false}));
  EXPECT_EQ(GrantFor("access-1", OneConnector),
            (Grant{.publish = {}, .subscribe = {"events.connector.cn-1.>"}, .replies = true}));
}

TEST(GrantFor, EverythingElseIsRefused) {
  // Refused tokens include a guest id one character short or long, one with uppercase hex, and one
  // ending in a non-hex letter or a wildcard. Also refused are a capitalised or space-prefixed
  // prefix, an unknown or space-suffixed access token, and a bare wildcard.
  for (const std::string& token : std::vector<std::string>{"", "guest.", "guest", "guest." + kGid.substr(1), "guest." + kGid + "0", "guest.0123456789ABCDEF0123456789abcdef",
        "guest." + kGid.substr(0, 31) + "g", "guest." + kGid.substr(0, 31) + ">", "guest.*", "Guest." + kGid,
        " guest." + kGid, "access-2", "access-1 ", "middleware"}) {
    EXPECT_EQ(GrantFor(token, OneConnector), std::nullopt) << token;
  }
}

// Over arbitrary tokens: a grant only ever names one guest's inbox or one
// known connector's subjects, never a wildcard the client chose.
TEST(GrantFor, ArbitraryTokensNeverWidenAGrant) {
  // The fixed seed keeps the 20000 tokens the same on every run. The alphabet mixes prefix
  // letters, hex in both cases, wildcards, a dot, a space and a control byte.
  std::mt19937 random(11);
  const std::string alphabet = "guest.0123456789abcdefABCDEF*>. \x01";
  for (int i = 0; i < 20000; ++i) {
    std::string token = random() % 2 == 0 ? "guest." : "";
    for (std::size_t n = random() % 40; n > 0; --n) token += alphabet[random() % alphabet.size()];
    const auto grant = GrantFor(token, OneConnector);
    if (!grant) continue;
    // The alphabet has no '-', so "access-1" can never be formed and only guest grants arise. Each
    // grant must come from "guest." plus a 32-character lowercase hex id, with the inbox built
    // from exactly that id.
    ASSERT_EQ(token.size(), 38u) << token;
    ASSERT_EQ(grant->subscribe, std::vector<std::string>{"_INBOX." + token.substr(6) + ".>"});
    ASSERT_EQ(token.substr(6).find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

// A request as nats-server sends it for a client that presented `token`.
std::string ServerRequest(const identity::Identity& server, const std::string& user_key, const std::string& token) {
  // The server's public key goes into server_id, and the request is signed by that same identity.
  // The forgery test below relies on Answer matching the two.
  const std::string server_key = nkey::EncodePublic(nkey::Role::kServer, server.PublicKey());
  const json nats = {{"server_id", {{"id", server_key}, {"name", "test"}}},
                     {"user_nkey", user_key},
                     {"connect_opts", {{"auth_token", token}, {"protocol", 1}}},
                     {"type", "authorization_request"},
                     {"version", 2}};
  // auth_token in connect_opts carries the token that Answer passes to GrantFor.
  return EncodeJWT({{"sub", "$G"}, {"aud", "nats-authorization-request"}, {"nats", nats}}, server, nkey::Role::kServer);
}

class AnswerTest : public ::testing::Test {
 protected:
  // Decodes the answer as an account-signed JWT. On any failure it returns an empty object, so
  // later checks fail on content instead of crashing.
  json Answered(const std::string& request) {
    auto answer = callout_.Answer(request, OneConnector);
    EXPECT_TRUE(answer) << answer.error().message();
    auto claims = DecodeJWT(answer.value_or(""), nkey::Role::kAccount);
    EXPECT_TRUE(claims) << claims.error().message();
    return claims.value_or(json::object());
  }

  // Each test gets a fresh issuer, server identity and user key, so no keys carry over between
  // tests.
  AuthCallout callout_ = AuthCallout::Generate();
  identity::Identity server_ = identity::Identity::Generate();
  std::string user_key_ = nkey::EncodePublic(nkey::Role::kUser, identity::Identity::Generate().PublicKey());
  std::string server_key_ = nkey::EncodePublic(nkey::Role::kServer, server_.PublicKey());
};

TEST_F(AnswerTest, AGuestGetsAUserJWTForItsConnectionSignedByTheIssuer) {
  const json answer = Answered(ServerRequest(server_, user_key_, "guest." + kGid));
  // The response is addressed to the connecting user in sub and to the requesting server in aud.
  // The user JWT inside shares the response's issuer.
  EXPECT_EQ(answer["sub"], user_key_);
  EXPECT_EQ(answer["aud"], server_key_);
  EXPECT_EQ(answer["nats"]["type"], "authorization_response");
  EXPECT_FALSE(answer["nats"].contains("error"));
  auto user = DecodeJWT(answer["nats"].value("jwt", ""), nkey::Role::kAccount);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ((*user)["iss"], answer["iss"]);
  EXPECT_EQ((*user)["sub"], user_key_);
  EXPECT_EQ((*user)["aud"], "$G");
  EXPECT_EQ((*user)["nats"]["pub"], json({{"allow", {"data.cmd.*"}}}));
  EXPECT_EQ((*user)["nats"]["sub"], json({{"allow", {"_INBOX." + kGid + ".>"}}}));
  // A guest grant has replies off, which shows as no resp entry in the user JWT.
  EXPECT_FALSE((*user)["nats"].contains("resp"));
  EXPECT_EQ((*user)["nats"]["type"], "user");
}

TEST_F(AnswerTest, AConnectorMayOnlyReplyAndReadItsOwnSubjects) {
  const json answer = Answered(ServerRequest(server_, user_key_, "access-1"));
  auto user = DecodeJWT(answer["nats"].value("jwt", ""), nkey::Role::kAccount);
  ASSERT_TRUE(user) << user.error().message();
  // An empty publish list is written as deny ">", and replies=true becomes a resp limit of one
  // message with ttl 0.
  EXPECT_EQ((*user)["nats"]["pub"], json({{"deny", {">"}}}));
  EXPECT_EQ((*user)["nats"]["sub"], json({{"allow", {"events.connector.cn-1.>"}}}));
  EXPECT_EQ((*user)["nats"]["resp"], json({{"max", 1}, {"ttl", 0}}));
}

// A refusal is still a signed answer, with the error text in place of the user JWT.
TEST_F(AnswerTest, AnUnknownTokenIsAnsweredWithARefusal) {
  const json answer = Answered(ServerRequest(server_, user_key_, "access-2"));
  EXPECT_EQ(answer["sub"], user_key_);
  EXPECT_EQ(answer["nats"]["error"], "not authorised");
  EXPECT_FALSE(answer["nats"].contains("jwt"));
}

TEST_F(AnswerTest, ARequestNotSignedByTheServerItNamesIsNotAnswered) {
  const std::string request = ServerRequest(server_, user_key_, "guest." + kGid);
  const std::string forged = ServerRequest(identity::Identity::Generate(), user_key_, "guest." + kGid);
  // The first request joins one request's header and claims with another identity's signature, so
  // the signature does not match the server named inside. The next request carries a user key that
  // is not a user nkey, and the last is not a JWT at all.
  EXPECT_FALSE(callout_.Answer(request.substr(0, request.rfind('.')) + forged.substr(forged.rfind('.')), OneConnector));
  EXPECT_FALSE(callout_.Answer(ServerRequest(server_, "not-a-user-key", "guest." + kGid), OneConnector));
  EXPECT_FALSE(callout_.Answer("garbage", OneConnector));
}

TEST(AuthCallout, SavedKeyAndPasswordLoadBackReadableByTheOwnerOnly) {
  testing_support::TempDir dir;
  const auto callout = AuthCallout::Generate();
  ASSERT_TRUE(callout.Save(dir.File("auth.json")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("auth.json").c_str(), &st), 0);
  // Only the permission bits are compared, and they must be 0600: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = AuthCallout::Load(dir.File("auth.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->password(), callout.password());
  EXPECT_EQ(loaded->ServerConfig(), callout.ServerConfig());
  // Two Generate calls yield different server configs, so the equal config after Load shows that
  // the saved key was read back.
  EXPECT_NE(AuthCallout::Generate().ServerConfig(), callout.ServerConfig());  // a fresh key per run

  // An issuer_seed that does not decode makes Load fail, as does a missing file.
  EXPECT_FALSE(AuthCallout::Load(dir.Write("bad.json", R"({"issuer_seed": "SAAA", "password": "x"})")));
  EXPECT_FALSE(AuthCallout::Load(dir.File("missing.json")));
}

}  // namespace
}  // namespace devmiddleware
