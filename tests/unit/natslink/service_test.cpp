/*
 * Checks the service naming and reply conventions: command subjects built from operation
 * constants, which operations go without an access token, and how ReplyFailure reads a reply. Per
 * the cases, a non-null "error" fails the reply even beside "ok": true, and an object error is
 * shown as compact JSON. A literal false "ok" fails with "<subject> failed". A non-boolean "ok", a
 * null error or an empty object is no failure.
 */
#include "natslink/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace natslink {
namespace {

TEST(ServiceTest, Subjects) {
  EXPECT_EQ(CommandSubject(kOpClaim), "data.cmd.connector_claim");
  EXPECT_EQ(CommandSubject(kOpDownload), "data.cmd.connector_download");
  // The prefix ends in a dot, and the call subject puts the ">" wildcard in its place, so it
  // matches every deeper token under that connector.
  EXPECT_EQ(ConnectorCallPrefix("c-42"), "events.connector.c-42.");
  EXPECT_EQ(ConnectorCallSubject("c-42"), "events.connector.c-42.>");
}

TEST(ServiceTest, OnlyClaimAndRefreshGoWithoutAccessToken) {
  for (auto op : {kOpClaim, kOpRefresh}) EXPECT_FALSE(CarriesAccessToken(op)) << op;
  for (auto op : {kOpReport, kOpJobs, kOpJobResult, kOpUpload, kOpDownload, kOpEvent}) {
    EXPECT_TRUE(CarriesAccessToken(op)) << op;
  }
}

TEST(ServiceTest, ReplyConventions) {
  struct Case {
    const char* reply;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {R"({"error": "revoked"})", "data.cmd.x: revoked"},
      {R"({"error": "boom", "ok": true})", "data.cmd.x: boom"},
      {R"({"error": {"code": 3}})", R"(data.cmd.x: {"code":3})"},
      {R"({"error": null, "ok": false})", "data.cmd.x failed"},
      {R"({"ok": false})", "data.cmd.x failed"},
      {R"({"ok": "no"})", std::nullopt},
      {R"({"ok": 0})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"error": null, "jobs": []})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto failure = ReplyFailure("data.cmd.x", nlohmann::json::parse(c.reply));
    ASSERT_EQ(failure.has_value(), c.failure.has_value());
    if (failure) {
      EXPECT_EQ(failure->message(), *c.failure);
    }
  }
}

}  // namespace
}  // namespace natslink
