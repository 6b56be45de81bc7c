/*
 * Serves the admin page, its embedded static files and their content types. servePage answers only
 * "/": a non-empty t query is compared with the token and traded for a cookie by a redirect,
 * otherwise the request must already be authorized. serveStatic looks the path up among the
 * embedded files and names its type through contentTypeOf.
 */
#include "admin/page.h"

#include <array>
#include <utility>

#include "admin/auth.h"
#include "admin/embedded.h"

namespace admin {
namespace {

Response notFound() {
  return plainText(404, "404 page not found");
}

}  // namespace

Response servePage(const Request& request, std::string_view token) {
  if (request.Path() != "/") return notFound();
  // An empty t, as in "/?t=", counts as absent and falls through to the cookie check.
  if (auto t = request.Query("t"); t && !t->empty()) {
    if (!sameToken(*t, token)) return unauthorized();
    // The token leaves the address bar (and the history) for the cookie.
    return Response{.status = 303,
                    .content_type = {},
                    .body = {},
                    .headers = {{"Location", "/"}, {"Set-Cookie", adminCookie(token)}}};
  }
  if (!authorized(request, token)) return unauthorized();
  return Response{.status = 200,
                  .content_type = "text/html; charset=utf-8",
                  .body = std::string(embeddedFile("web/index.html").value_or("")),
                  .headers = {}};
}

Response serveStatic(const Request& request) {
  // The leading slash is dropped: "/fonts/a.woff2" looks up "fonts/a.woff2".
  const std::string name = request.Path().substr(1);
  const auto file = embeddedFile(name);
  if (!file) return notFound();
  return Response{.status = 200,
                  .content_type = std::string(contentTypeOf(name)),
                  .body = std::string(*file),
                  .headers = {}};
}

std::string_view contentTypeOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The first matching suffix wins; matching is case-sensitive, so "LOGO.PNG" gets
    // application/octet-stream.
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace admin
