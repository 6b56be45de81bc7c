// The connector's Ed25519 identity: the key made at pairing, its public form
// for the middleware and signatures.
//
// An Identity is an immutable value; copies share the key. Safe for
// concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace identity {

class Identity {
 public:
  // A fresh key from the system's cryptographic random source. Without a
  // working source the process stops: no identity could be trusted.
  static Identity Generate();
  // The key derived from its 32-byte seed.
  static base::Result<Identity> FromSeed(std::string_view seed);

  // The 32-byte seed: the private key's only secret; never log it.
  const std::string& Seed() const { return seed_; }
  // The 32-byte raw public key.
  const std::string& PublicKey() const { return public_key_; }
  // The 64-byte private key: seed followed by public key.
  std::string PrivateKey() const { return seed_ + public_key_; }
  // The public key as a DER SubjectPublicKeyInfo (44 bytes), unpadded
  // URL-safe Base64 (59 characters).
  std::string PubB64() const;
  // The signature of `message` (64 bytes), unpadded URL-safe Base64 (86 characters).
  std::string Sign(std::string_view message) const;

 private:
  struct Key;
  Identity(std::string seed, std::string public_key, std::shared_ptr<Key> key);

  std::string seed_;
  std::string public_key_;
  std::shared_ptr<Key> key_;
};

}  // namespace identity
