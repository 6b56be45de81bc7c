/*
 * Reads the admin token from a request's header or cookie and compares it with the expected one;
 * authorized joins the two, and unauthorized and adminCookie build the answers around them.
 */
#include "admin/auth.h"

#include <openssl/crypto.h>

namespace admin {

std::string tokenFrom(const Request& request) {
  if (std::string header = request.Header("X-Vorn-Token"); !header.empty()) return header;
  return request.Cookie("vorn_admin").value_or("");
}

// CRYPTO_memcmp reads token.size() bytes of both views, so the size check before it keeps the read
// within `presented`.
bool sameToken(std::string_view presented, std::string_view token) {
  // An empty token would let an empty presentation through.
  return !token.empty() && presented.size() == token.size() &&
         CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

bool authorized(const Request& request, std::string_view token) {
  return sameToken(tokenFrom(request), token);
}

Response unauthorized() {
  return plainText(401,
                   "unauthorized — open the URL the connector printed on start (it carries a "
                   "one-time token), or send it as the X-Vorn-Token header");
}

std::string adminCookie(std::string_view token) {
  return "vorn_admin=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace admin
