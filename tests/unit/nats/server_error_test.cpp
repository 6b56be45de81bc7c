/*
 * Checks how ReadServerError sorts a server's error text into a kind and, for permission refusals,
 * pulls out the subject and any queue. Subscription and publish refusals match in any letter case,
 * with the subject quoted or bare. Other refusals get kRefused with no subject, and any other
 * text, the empty one included, is kFatal.
 */
#include "nats/server_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nats {
namespace {

using Kind = ServerError::Kind;

TEST(ServerErrorTest, RefusalsKeepTheConnectionEverythingElseEndsIt) {
  struct Case {
    std::string reason;
    Kind kind;
    std::string subject;
    std::string queue;
  };
  // The escaped-quote row expects the subject unescaped: the text holds odd\"name and the subject
  // read is odd"name. A publish refusal that names a reply, not a subject, falls to kRefused.
  const std::vector<Case> cases = {
      {R"(Permissions Violation for Subscription to "a.b.>")", Kind::kSubscriptionRefused, "a.b.>", ""},
      {R"(Permissions Violation for Subscription to "events.c1.>" using queue "c1")", Kind::kSubscriptionRefused,
       "events.c1.>", "c1"},
      {R"(Permissions Violation for Publish to "data.cmd.x")", Kind::kPublishRefused, "data.cmd.x", ""},
      {R"(permissions violation for publish to "lower.case")", Kind::kPublishRefused, "lower.case", ""},
      {R"(Permissions Violation for Publish to "odd\"name")", Kind::kPublishRefused, "odd\"name", ""},
      // Older servers name the subject without quotes.
      {"Permissions Violation for Subscription to foo.bar", Kind::kSubscriptionRefused, "foo.bar", ""},
      {"Permissions Violation for Subscription to foo using queue q", Kind::kSubscriptionRefused, "foo", "q"},
      {"Permissions Violation for Publish to foo", Kind::kPublishRefused, "foo", ""},
      {R"(Permissions Violation for Publish with Reply of "r")", Kind::kRefused, "", ""},
      {"Invalid Subject", Kind::kRefused, "", ""},
      {"Authorization Violation", Kind::kFatal, "", ""},
      {"Unknown Protocol Operation", Kind::kFatal, "", ""},
      {"Maximum Payload Violation", Kind::kFatal, "", ""},
      {"Stale Connection", Kind::kFatal, "", ""},
      {"Slow Consumer", Kind::kFatal, "", ""},
      {"", Kind::kFatal, "", ""},
  };
  // Streaming the reason into each expectation names the failing row.
  for (const auto& c : cases) {
    const ServerError got = ReadServerError(c.reason);
    EXPECT_EQ(got.kind, c.kind) << c.reason;
    EXPECT_EQ(got.subject, c.subject) << c.reason;
    EXPECT_EQ(got.queue, c.queue) << c.reason;
  }
}

}  // namespace
}  // namespace nats
