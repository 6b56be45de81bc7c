// The certificate authorities the operating system trusts, for OpenSSL.
// Where OpenSSL's default paths are the system's own (Linux and the other
// Unix-like systems) there is nothing to add; Windows keeps them in its
// "ROOT" certificate store, which OpenSSL does not read.
#pragma once

#include <openssl/types.h>

namespace base {

// Whether the system keeps its trusted authorities apart from OpenSSL's
// default paths, so that AddSystemRoots has something to add.
bool SystemRootsApart();

// Adds the system's trusted authorities to the trust store of `tls`, each
// fit for server authentication and not expired; certificates OpenSSL
// cannot read are skipped. Does nothing where SystemRootsApart is false.
void AddSystemRoots(SSL_CTX* tls);

}  // namespace base
