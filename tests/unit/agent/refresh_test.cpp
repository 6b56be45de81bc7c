/*
 * Tests Refresher, which sends a signed connector_refresh request and installs the returned tokens
 * into a shared Tokens object. It then persists them through identity::Save and returns how long
 * to wait before the next refresh. Each fixture first saves an owner identity to a temporary
 * directory, so the stored identity exists when the Refresher writes. The cases cover new tokens,
 * a reply without tokens, refusals, revocation, a replaced stored identity and a failing save,
 * each with its own delay, error or log.
 */
#include "agent/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "fake_requester.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using agent_test::FakeRequester;
using namespace std::chrono_literals;

// Builds a three-part token whose middle is the given claims as base64url JSON; the outer parts
// are fixed letters.
std::string Token(const nlohmann::json& claims) {
  return "h." + base::Base64URLEncode(base::DumpJSON(claims)) + ".s";
}

// Uses wall-clock seconds so that exp lines up with the real time the refresh delay is measured
// against.
std::string ExpiringIn(std::chrono::seconds s) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Token({{"cid", "cn-1"}, {"exp", (now + s).count()}});
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed is base64url of the same 32 bytes of 0x07 that id_ is made from, so the stored
    // identity and the signing key agree.
    owner_ = {.seed = base::Base64URLEncode(std::string(32, '\x07')),
              .connector_id = "cn-1",
              .org = "org",
              .access = ExpiringIn(30s),
              .refresh = Token({{"cid", "cn-1"}, {"jti", "j-1"}})};
    ASSERT_TRUE(identity::Save(dir_.path(), owner_));
    tokens_ = std::make_unique<Tokens>(owner_.access, owner_.refresh);
    // Keeps everything after the 20-character time prefix, including the trailing newline that the
    // expected log strings end with.
    base::SetLogSink([this](std::string_view line) { logs_.emplace_back(line.substr(20)); });
  }
  void TearDown() override { base::SetLogSink(nullptr); }

  Refresher Make(const std::string& state_dir) {
    return Refresher(requester_, id_, *tokens_, state_dir, owner_, "v0.7.4");
  }

  FakeRequester requester_;
  testing_support::TempDir dir_;
  identity::State owner_;
  identity::Identity id_ = identity::Identity::FromSeed(std::string(32, '\x07')).value();
  std::unique_ptr<Tokens> tokens_;
  std::vector<std::string> logs_;
};

TEST_F(RefreshTest, PayloadIsSignedOverTheRefreshTokensClaims) {
  auto payload = buildRefreshPayload(id_, owner_.refresh, "v0.7.4");
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  // The signature covers a string built from the refresh token's cid and jti claims, here cn-1 and
  // j-1, and the refresh token itself is sent alongside.
  EXPECT_EQ(*payload, (nlohmann::json{{"op", "connector_refresh"},
                                      {"refresh", owner_.refresh},
                                      {"sig", id_.Sign("connector-refresh:cn-1:j-1")},
                                      {"version", "v0.7.4"}}));
  // A missing jti, a numeric jti and an empty cid are all refused with the same message.
  for (const std::string& bad : {Token({{"cid", "cn-1"}}), Token({{"cid", "cn-1"}, {"jti", 7}}),
                                 Token({{"jti", "j"}, {"cid", ""}})}) {
    auto refused = buildRefreshPayload(id_, bad, "v");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "refresh token missing cid/jti");
  }
}

TEST_F(RefreshTest, NewTokensAreTakenAndSaved) {
  const std::string access = ExpiringIn(600s);
  requester_.Answer("connector_refresh",
                    nlohmann::json{{"access", access}, {"refresh", "h.e30.r2"}});
  Refresher refresher = Make(dir_.path());
  auto delay = refresher.RefreshOnce(base::Context::Background());
  ASSERT_TRUE(delay.has_value()) << delay.error().message();
  // The 600 s access token gives 540 s after the one-minute lead; the lower bound of 538 s allows
  // for time passing between building the token and refreshing.
  EXPECT_GE(*delay, 538s);
  EXPECT_LE(*delay, 540s);
  EXPECT_EQ(tokens_->Access(), access);
  EXPECT_EQ(tokens_->Refresh(), "h.e30.r2");
  const identity::State saved = identity::Load(dir_.path()).value();
  EXPECT_EQ(saved.access, access);
  EXPECT_EQ(saved.refresh, "h.e30.r2");
  // Fields other than the two tokens are carried over from the saved owner state.
  EXPECT_EQ(saved.seed, owner_.seed);
  EXPECT_EQ(saved.org, "org");
}

TEST_F(RefreshTest, AReplyWithoutTokensKeepsThemAndRetriesSoon) {
  requester_.Answer("connector_refresh", nlohmann::json{{"ok", true}});
  Refresher refresher = Make(dir_.path());
  // A reply without token fields yields the 5 s floor and leaves both the in-memory tokens and the
  // stored state as they were.
  EXPECT_EQ(refresher.RefreshOnce(base::Context::Background()).value(), 5s);
  EXPECT_EQ(tokens_->Access(), owner_.access);
  EXPECT_EQ(identity::Load(dir_.path()).value().refresh, owner_.refresh);
}

TEST_F(RefreshTest, RefusalsAndUnreadableTokens) {
  struct Case {
    std::string name, refresh;
    base::Result<nlohmann::json> reply;
    base::Duration want_delay;  // zero: the run ends with kRevoked
    std::string want_log;
  };
  // Only the exact lower-case revocation message ends the run with kRevoked and logs nothing. A
  // different capitalisation is an ordinary failure retried after 30 s. A refresh token that
  // cannot be decoded is logged and retried after 5 s.
  const std::vector<Case> cases = {
      {"revoked", owner_.refresh, base::Fail(base::Error("data.cmd.connector_refresh: connector revoked")),
       0s, ""},
      {"capitalised", owner_.refresh, base::Fail(base::Error("data.cmd.connector_refresh: Revoked")),
       30s, "refresh failed (will retry): data.cmd.connector_refresh: Revoked\n"},
      {"unreadable refresh token", "not-a-token", nlohmann::json::object(), 5s,
       "build refresh: malformed token\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs_.clear();
    // Each case gets its own Tokens and FakeRequester, so scripted answers and recorded requests
    // do not carry over between cases.
    Tokens tokens(owner_.access, tc.refresh);
    FakeRequester requester;
    requester.Answer("connector_refresh", tc.reply);
    Refresher refresher(requester, id_, tokens, dir_.path(), owner_, "v0.7.4");
    auto outcome = refresher.RefreshOnce(base::Context::Background());
    if (tc.want_delay == 0s) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().Is(kRevoked));
      EXPECT_EQ(outcome.error().message(), "connector revoked — re-pair required");
    } else {
      EXPECT_EQ(outcome.value(), tc.want_delay);
    }
    EXPECT_EQ(logs_, tc.want_log.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{tc.want_log});
  }
}

TEST_F(RefreshTest, ARefreshNeverUndoesARepairing) {
  // The stored identity is switched to another seed and connector before refreshing, as a
  // re-pairing would leave it.
  identity::State repaired = owner_;
  repaired.seed = base::Base64URLEncode(std::string(32, '\x09'));
  repaired.connector_id = "cn-2";
  ASSERT_TRUE(identity::Save(dir_.path(), repaired));
  requester_.Answer("connector_refresh", nlohmann::json{{"access", "h.e30.a2"}, {"refresh", "h.e30.r2"}});
  Refresher refresher = Make(dir_.path());
  auto outcome = refresher.RefreshOnce(base::Context::Background());
  ASSERT_FALSE(outcome.has_value());
  // Although the reply carries new tokens, the stored state keeps the other connector and the old
  // access token, so the refresh wrote nothing over it.
  EXPECT_TRUE(outcome.error().Is(identity::kIdentityReplaced));
  EXPECT_EQ(identity::Load(dir_.path()).value().connector_id, "cn-2");
  EXPECT_EQ(identity::Load(dir_.path()).value().access, owner_.access);
}

TEST_F(RefreshTest, AFailedSaveIsRetriedUntilItSucceeds) {
  // A file where the state directory should be: every save fails.
  const std::string state_dir = dir_.File("blocked");
  // A regular file at the state directory's path makes creating that directory fail.
  const std::string blocker = dir_.Write("blocked", "not a directory");
  requester_.Answer("connector_refresh", nlohmann::json{{"access", "h.e30.a2"}, {"refresh", "h.e30.r2"}});
  Refresher refresher = Make(state_dir);
  // RefreshOnce still succeeds when the save fails; SaveIfPending below retries the write.
  ASSERT_TRUE(refresher.RefreshOnce(base::Context::Background()).has_value());
  // SaveIfPending returns a value even while the save keeps failing; the failure shows only in the
  // single log line.
  ASSERT_TRUE(refresher.SaveIfPending().has_value());
  ASSERT_EQ(logs_.size(), 1u);  // said once, not on every retry
  EXPECT_TRUE(logs_[0].starts_with("persist refreshed tokens: mkdir state dir: mkdir " + state_dir +
                                   ": not a directory"))
      << logs_[0];
  // Once the blocking file is gone, the next SaveIfPending writes the refreshed refresh token.
  std::filesystem::remove(blocker);
  ASSERT_TRUE(refresher.SaveIfPending().has_value());
  EXPECT_EQ(identity::Load(state_dir).value().refresh, "h.e30.r2");
}

}  // namespace
}  // namespace agent
