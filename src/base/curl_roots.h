// Gives a libcurl transfer the authorities the operating system trusts
// (base/system_roots.h). Only for modules that link libcurl themselves.
#pragma once

#include <curl/curl.h>

#include "base/system_roots.h"

namespace base {

// Where the system's authorities are apart from OpenSSL's default paths,
// every TLS context of the transfer gets them; elsewhere the transfer is
// left as it is.
inline void TrustSystemRoots(CURL* transfer) {
  if (!SystemRootsApart()) return;
  constexpr curl_ssl_ctx_callback kAddRoots = [](CURL*, void* ssl_ctx, void*) {
    AddSystemRoots(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  };
  curl_easy_setopt(transfer, CURLOPT_SSL_CTX_FUNCTION, kAddRoots);
}

}  // namespace base
