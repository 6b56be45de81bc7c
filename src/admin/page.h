// What the admin server serves besides its API: the page, behind the token
// (the launch URL's `t` turns into a cookie), and the static folders of
// fonts and icon, open to every request.
#pragma once

#include <string_view>

#include "admin/http.h"

namespace admin {

// "/": the page for a request that presents the token; `t` in the query,
// when given, is checked instead and answered with the cookie and a 303 to
// "/"; 401 otherwise. Any other path is 404.
Response servePage(const Request& request, std::string_view token);

// "/fonts/..." and "/brand/...": the embedded file of that name with a
// content type from its extension; 404 when there is none.
Response serveStatic(const Request& request);

// The content type of a file name, by its extension.
std::string_view contentTypeOf(std::string_view name);

}  // namespace admin
