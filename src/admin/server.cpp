/*
 * Builds the admin route table at construction and sends every request down one path: route
 * lookup, the guard for routes that are not open, the token check for token routes, then the
 * handler, with the safety headers added to whatever comes back. Serve wraps a loopback-only httpd
 * listener whose callback converts each incoming request and hands it to Handle.
 */
#include "admin/server.h"

#include "admin/auth.h"
#include "admin/guard.h"
#include "admin/page.h"
#include "admin/plugin_routes.h"
#include "admin/setup_routes.h"
#include "httpd/server.h"

namespace admin {
namespace {

constexpr auto kReadHeaderTime = std::chrono::seconds(5);
// The API's bodies are small JSON documents; the largest, a configuration
// with its providers and repositories, stays far below this.
constexpr std::uint64_t kMaxBody = 1 << 20;

// Said on every answer: no page of this server may be framed by another
// site, sniffed into another type, or name its address in a Referer.
void addSafetyHeaders(Response& response) {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace

Server::Server(Options options) : o_(std::move(options)) {
  // These are registered before setupRoutes and pluginRoutes, and Add keeps a pattern's first
  // route, so later registrations cannot replace them.
  router_.Add("/fonts/", Access::kOpen, serveStatic);
  router_.Add("/brand/", Access::kOpen, serveStatic);
  // "/" is guarded but needs no token; servePage receives the token so the page can call the token
  // routes.
  router_.Add("/", Access::kGuarded, [this](const Request& r) { return servePage(r, o_.token); });
  setupRoutes(router_, *this);
  pluginRoutes(router_, *this);
}

std::string Server::URL(const std::string& address) const {
  return "http://" + address + "/?t=" + o_.token;
}

Response Server::Handle(const Request& request) const {
  // Building the response in a lambda lets the 404, the refusals and the handler's answer all pass
  // through the safety headers below.
  Response response = [&] {
    const Route* route = router_.Find(request.Path());
    if (route == nullptr) return plainText(404, "404 page not found");
    if (route->access != Access::kOpen) {
      // The guard runs before the token check, so a request that fails both gets the guard's
      // refusal.
      if (auto refusal = guardRefusal(request)) return *refusal;
    }
    if (route->access == Access::kToken && !authorized(request, o_.token)) return unauthorized();
    return route->handler(request);
  }();
  addSafetyHeaders(response);
  return response;
}

base::Status Server::Serve(const base::Context& ctx, const std::string& address,
                           const std::function<void()>& listening) const {
  const httpd::Options options{.header_time = kReadHeaderTime,
                               .header_limit = 64 * 1024,
                               .body_limit = kMaxBody,
                               .max_connections = 1024,
                               .loopback_only = true};
  auto server = httpd::Server::Listen(address, options, [this](httpd::Request in) {
    const Request request{.method = std::move(in.method),
                          .target = std::move(in.target),
                          .headers = std::move(in.headers),
                          .body = std::move(in.body),
                          .ctx = std::move(in.ctx)};
    return Handle(request);
  });
  // A failed Listen returns here, so listening is never called for it.
  if (!server) return base::Fail(server.error());
  listening();
  return (*server)->Serve(ctx);
}

}  // namespace admin
