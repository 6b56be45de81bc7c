/*
 * Wraps an OpenSSL Ed25519 key behind an immutable value. FromSeed builds the key from a 32-byte
 * seed, reads back its raw public key and stores the seed, the public key and a shared Key holder.
 * Generate draws a random seed and goes through FromSeed, ending the process if either step fails.
 * PubB64 and Sign both use the shared EVP_PKEY and return URL-safe Base64.
 */
#include "identity/identity.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"

namespace identity {

// Sole owner of the EVP_PKEY, which is freed when the last Identity copy drops its shared_ptr.
// Copying is deleted so the pointer is never freed twice.
struct Identity::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* pkey;
};

Identity::Identity(std::string seed, std::string public_key, std::shared_ptr<Key> key)
    : seed_(std::move(seed)), public_key_(std::move(public_key)), key_(std::move(key)) {}

base::Result<Identity> Identity::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Failf("ed25519 seed must be 32 bytes");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (pkey == nullptr) return base::Failf("ed25519 key from seed failed");
  // Wrapped at once, so the early return below still frees the key.
  auto key = std::make_shared<Key>(pkey);
  std::string public_key(32, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, which must be exactly
  // 32.
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(public_key.data()), &len) != 1 ||
      len != 32) {
    return base::Failf("ed25519 public key failed");
  }
  return Identity(std::string(seed), std::move(public_key), std::move(key));
}

Identity Identity::Generate() {
  auto seed = base::RandomBytes(32);
  // A failed random source becomes a failed Result, so both failures share one log-and-exit path.
  auto made = seed ? FromSeed(*seed) : base::Result<Identity>(base::Fail(seed.error()));
  if (!made) {
    base::Log("generate key: {}", made.error().message());
    std::exit(1);
  }
  return std::move(*made);
}

std::string Identity::PubB64() const {
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer and returns its length, or a negative number
  // on failure; a non-positive length gives an empty text.
  const int len = i2d_PUBKEY(key_->pkey, &der);
  std::string out(reinterpret_cast<const char*>(der), len > 0 ? static_cast<std::size_t>(len) : 0);
  OPENSSL_free(der);
  return base::Base64URLEncode(out);
}

std::string Identity::Sign(std::string_view message) const {
  std::string signature(64, '\0');
  std::size_t len = signature.size();
  // Ed25519 signs in one shot through EVP_DigestSign, with no digest named in the init.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Freed on both paths before the check.
  EVP_MD_CTX_free(ctx);
  // Signing with a valid Ed25519 key fails only when memory runs out.
  if (!ok) std::abort();
  return base::Base64URLEncode(signature);
}

}  // namespace identity
