/*
 * Turns the trusted key setting into a list of Base64 keys and checks Ed25519 signatures against
 * them with OpenSSL, trying each key in turn until one verifies.
 */
#include "bundle/trusted_keys.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/text.h"

namespace bundle {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool VerifiesWith(std::string_view raw_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()),
      raw_key.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so init gets null for it and the message is verified in one
  // EVP_DigestVerify call; a key or context that cannot be built counts as no match.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::vector<std::string> parseTrustedKeys(std::optional<std::string_view> env_value) {
  if (!env_value || env_value->empty()) return {std::string(kBuiltinTrustedKey)};
  std::vector<std::string> keys;
  std::string_view rest = *env_value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // With no comma, substr(0, npos) takes the rest; for example, " a , ,b" yields {"a", "b"}.
    const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A value of only commas and spaces gives an empty list, which Verify refuses with its no-keys
  // message rather than falling back to the built-in key.
  return keys;
}

const std::vector<std::string>& loadTrustedKeys() {
  // A function-local static is initialised once under the language's guarantee, even when first
  // calls run concurrently.
  static const std::vector<std::string> keys = [] {
    const char* value = std::getenv(kTrustedKeysEnv);
    return parseTrustedKeys(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return keys;
}

base::Status Verify(std::string_view message, std::string_view signature,
                    const std::vector<std::string>& keys) {
  if (keys.empty()) {
    return base::Fail(base::Error(kUnsigned).WrapAs(
        std::string(kUnsigned.text()) + ": this build trusts no publisher keys"));
  }
  for (const std::string& key : keys) {
    auto raw = base::Base64Decode(key);
    if (!raw || raw->size() != 32) continue;
    if (VerifiesWith(*raw, message, signature)) return {};
  }
  return base::Fail(kUnsigned);
}

}  // namespace bundle
