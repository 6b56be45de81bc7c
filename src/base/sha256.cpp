/*
 * Keeps an OpenSSL digest context, set up for SHA-256, behind a private Impl. Add feeds bytes into
 * it, and HexDigest finalizes it and hex-encodes the 32-byte result. Sha256Hex does all three for
 * one buffer, and any OpenSSL failure aborts the process.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "base/text.h"

namespace base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's SHA-256 fails only when it cannot allocate; that is fatal anyway.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::Add(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::HexDigest() {
  // EVP_MAX_MD_SIZE fits any digest; size receives the real length, 32 for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, sum.data(), &size) != 1) std::abort();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), size));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Add(bytes);
  return sha.HexDigest();
}

}  // namespace base
