/*
 * Answers the loopback health endpoints. Serve starts an httpd server with tight limits that
 * listens only on loopback, and passes each request to Handle. Handle matches the path, then the
 * method. It then either reads readiness or builds a metrics scrape from the registry plus process
 * stats.
 */
#include "health/server.h"

#include <algorithm>

#include "metrics/exposition.h"
#include "metrics/process_stats.h"

namespace health {
namespace {

constexpr auto kHeaderTime = std::chrono::seconds(5);
// Requests carry no body worth reading.
constexpr std::uint64_t kMaxBody = 4096;
// Scrapers and probes keep a connection or two each.
constexpr std::size_t kMaxConnections = 64;

httpd::Response Text(int status, std::string body) {
  return {.status = status,
          .content_type = "text/plain; charset=utf-8",
          .body = std::move(body),
          .headers = {{"X-Content-Type-Options", "nosniff"}}};
}

std::string Metrics(const metrics::Registry& registry) {
  std::vector<metrics::FamilySnapshot> families = registry.Snapshot();
  for (auto& family : metrics::ProcessFamilies(metrics::ReadProcessStats())) {
    families.push_back(std::move(family));
  }
  // Sorting by name merges the process families into the registry's; the stable sort keeps the
  // registry's family first where two share a name.
  std::ranges::stable_sort(families, {}, &metrics::FamilySnapshot::name);
  return metrics::WriteText(families);
}

}  // namespace

httpd::Response Handle(const httpd::Request& request, const Sources& sources) {
  const std::string_view target = request.target;
  // The query string is ignored, so "/healthz?x=1" is served as "/healthz".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
    return Text(404, "404 page not found\n");
  }
  // Unknown paths get 404 before the method is checked, so a POST to an unknown path is 404, not
  // 405.
  if (request.method != "GET" && request.method != "HEAD") {
    httpd::Response refused = Text(405, "method not allowed\n");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  if (path == "/healthz") return Text(200, "ok\n");
  if (path == "/readyz") {
    // An empty reason means ready and gives 200; otherwise the answer is 503 with the reason's
    // description.
    const auto reason = sources.readiness.Reason();
    return Text(reason ? 503 : 200, metrics::Readiness::Describe(reason) + "\n");
  }
  httpd::Response scraped = Text(200, Metrics(sources.registry));
  // The Prometheus content type replaces the plain-text one that Text set, and the nosniff header
  // stays.
  scraped.content_type = std::string(metrics::kContentType);
  return scraped;
}

base::Status Serve(const base::Context& ctx, const std::string& address, const Sources& sources) {
  // With loopback_only, Listen refuses a non-loopback address, which gives the error Serve
  // promises for one.
  const httpd::Options options{.header_time = kHeaderTime,
                               .header_limit = 8 * 1024,
                               .body_limit = kMaxBody,
                               .max_connections = kMaxConnections,
                               .loopback_only = true};
  auto server = httpd::Server::Listen(address, options, [&sources](httpd::Request request) {
    // Captures sources by reference; they outlive the server because Serve closes it before
    // returning.
    return Handle(request, sources);
  });
  if (!server) return base::Fail(server.error());
  return (*server)->Serve(ctx);
}

}  // namespace health
