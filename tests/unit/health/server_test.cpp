// The health server: what each path answers, to which methods, and that it
// serves on loopback addresses only.
#include "health/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_client.h"
#include "support/nats_server.h"

namespace health {
namespace {

using testing_support::HttpConnection;
using testing_support::RawRequest;

// Calls the handler directly, with no socket, so status, body and headers can be checked case by
// case.
httpd::Response Ask(const Sources& sources, const std::string& method, const std::string& target) {
  return Handle({.method = method, .target = target}, sources);
}

// Only /healthz, /readyz and /metrics exist, and a query string does not change which path
// matches. An unknown path gets 404 whatever the method, while a known path refuses everything but
// GET and HEAD with 405. At this level the HEAD body is still set; the httpd tests show the server
// leaving it off the wire.
TEST(HealthServer, AnswersEachPathToGetAndHeadOnly) {
  metrics::Registry registry;
  registry.Counters<1>("connector_jobs_total", "Jobs.", {"kind"}).With({"import"}).Inc(2);
  metrics::Readiness readiness;
  const Sources sources{.registry = registry, .readiness = readiness};
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, "ok\n"},
      {"GET", "/healthz?verbose=1", 200, "ok\n"},
      {"GET", "/readyz", 503, "not ready: no paired identity loaded\n"},
      {"POST", "/healthz", 405, "method not allowed\n"},
      {"PUT", "/metrics", 405, "method not allowed\n"},
      {"DELETE", "/readyz", 405, "method not allowed\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/extra", 404, "404 page not found\n"},
      {"GET", "/api/state", 404, "404 page not found\n"},
      {"POST", "/nowhere", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    const httpd::Response r = Ask(sources, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // A 405 lists the accepted methods in Allow, next to the nosniff header every response here
  // carries.
  EXPECT_EQ(Ask(sources, "POST", "/metrics").headers,
            (httpd::Headers{{"X-Content-Type-Options", "nosniff"}, {"Allow", "GET, HEAD"}}));

  // /readyz turns to 200 only once all three conditions are set. With none set, its 503 text names
  // the missing identity.
  for (auto condition : {metrics::Readiness::kIdentity, metrics::Readiness::kLink,
                         metrics::Readiness::kResponder}) {
    readiness.Set(condition, true);
  }
  EXPECT_EQ(Ask(sources, "GET", "/readyz").status, 200);
  EXPECT_EQ(Ask(sources, "GET", "/readyz").body, "ready\n");

  // The scrape is in Prometheus text format 0.0.4. It holds the registered counter with its label
  // and value, and also process_ metrics the test never registered.
  const httpd::Response scraped = Ask(sources, "GET", "/metrics");
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped.body.find("# TYPE connector_jobs_total counter\n"
                              "connector_jobs_total{kind=\"import\"} 2\n"),
            std::string::npos)
      << scraped.body;
  EXPECT_NE(scraped.body.find("\nprocess_open_fds "), std::string::npos) << scraped.body;
  EXPECT_NE(scraped.body.find("\nprocess_resident_memory_bytes "), std::string::npos) << scraped.body;
}

// Wildcard addresses, the empty host included, are refused before anything is served. The second
// half serves on a free port and polls up to 200 times at 25 ms intervals, about 5 s, because the
// listener may not be up yet.
TEST(HealthServer, ServesOnLoopbackAddressesOnly) {
  metrics::Registry registry;
  metrics::Readiness readiness;
  const Sources sources{.registry = registry, .readiness = readiness};
  for (const std::string address : {"0.0.0.0:0", "[::]:0", ":0"}) {
    auto served = Serve(base::Context::Background(), address, sources);
    ASSERT_FALSE(served) << address;
    EXPECT_NE(served.error().message().find("is not a loopback address"), std::string::npos)
        << served.error().message();
  }

  const std::string address = "127.0.0.1:" + std::to_string(testing_support::FreePort());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a failure, so the last assertion fails if Serve never returned.
  base::Status served = base::Fail(base::Error("not served"));
  std::jthread server([&, ctx = ctx] { served = Serve(ctx, address, sources); });
  std::optional<testing_support::HttpReply> reply;
  for (int i = 0; i < 200 && !reply; ++i) {
    HttpConnection conn(address);
    if (conn.Connected() && conn.Send(RawRequest("GET", "/healthz", {{"Host", address}}))) {
      reply = conn.Read();
    }
    if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok\n");
  // Cancelling the context should make Serve return success; the join comes first so served is
  // read only after the thread has finished.
  cancel();
  server.join();
  EXPECT_TRUE(served) << served.error().message();
}

}  // namespace
}  // namespace health
