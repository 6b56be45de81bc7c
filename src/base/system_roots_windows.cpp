#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/system_roots.h"

namespace base {
namespace {

// Whether Windows lets the certificate vouch for servers: a certificate
// restricted to other uses (code signing, say) is no TLS authority.
bool ForServerAuthentication(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list means every use when Windows says "not found", else none.
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

}  // namespace

bool SystemRootsApart() {
  return true;
}

void AddSystemRoots(SSL_CTX* tls) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  // The store is read afresh each time: Windows updates it while we run.
  const HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  // What OpenSSL notes about unreadable or repeated certificates is no
  // error of the caller's next TLS operation.
  ERR_set_mark();
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(roots, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(roots, cert)) {
    if (::CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) continue;
    if (!ForServerAuthentication(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    const std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)), &X509_free);
    if (x509) X509_STORE_add_cert(store, x509.get());
  }
  ERR_pop_to_mark();
  ::CertCloseStore(roots, 0);
}

}  // namespace base
