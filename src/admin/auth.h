// The admin token on requests: where it is read from, how it is compared,
// the cookie that carries it, and the answer when it is missing or wrong.
#pragma once

#include <string>
#include <string_view>

#include "admin/http.h"

namespace admin {

// The presented token: the X-Vorn-Token header when present and not
// empty, else the first vorn_admin cookie, else empty.
std::string tokenFrom(const Request& request);

// Whether `presented` is `token`: lengths first, then every byte, in a time
// that does not depend on where the first difference is. An empty `token`
// matches nothing.
bool sameToken(std::string_view presented, std::string_view token);

// Whether the request presents the token (tokenFrom). A wrong header fails
// even beside a valid cookie.
bool authorized(const Request& request, std::string_view token);

// 401 with the text that tells the operator where the token comes from.
Response unauthorized();

// The Set-Cookie value that keeps the token in the browser for the session.
std::string adminCookie(std::string_view token);

}  // namespace admin
