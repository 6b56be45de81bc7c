// Publisher keys and signatures.
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "commands.h"
#include "bundle/tree_files.h"
#include "bundle/unpack.h"
#include "private_files.h"

namespace publish {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// `n` comes back as the number of bytes OpenSSL wrote, and anything other than 32 is refused;
// Ed25519 seeds and public keys are both 32 bytes.
base::Result<std::string> RawKey(const EVP_PKEY* key, bool private_half) {
  std::string raw(32, '\0');
  std::size_t n = raw.size();
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  const int ok = private_half ? EVP_PKEY_get_raw_private_key(key, out, &n)
                              : EVP_PKEY_get_raw_public_key(key, out, &n);
  if (ok != 1 || n != 32) return base::Failf("cannot read the new key");
  return raw;
}

}  // namespace

base::Status Keygen(const std::string& dir) {
  const std::string key_path = dir + "/publisher.key";
  const std::string pub_path = dir + "/publisher.pub";
  TRY(base::MakeDirAll(dir, 0700));
  // Both paths are checked before a key is made, so neither half of an existing pair is replaced
  // or left without its match.
  for (const std::string& path : {key_path, pub_path}) {
    if (bundle::statNode(path)) {
      return base::Failf("{} already exists; a key file is never overwritten", path);
    }
  }
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::Failf("cannot make an Ed25519 key");
  }
  const Key key(raw);
  const std::string seed = TRY(RawKey(key.get(), true));
  const std::string pub = TRY(RawKey(key.get(), false));
  // The seed is written first, with mode 0600; if the public file then fails, the seed file is
  // removed so that no key is left without its public half.
  TRY(WriteNew(key_path, base::Base64Encode(seed) + "\n", 0600));
  if (auto written = WriteNew(pub_path, base::Base64Encode(pub) + "\n", 0644); !written) {
    std::error_code ignored;
    std::filesystem::remove(key_path, ignored);
    return written;
  }
  return {};
}

base::Result<std::string> SignBytes(std::string_view data, const std::string& key_file) {
  const std::string text = TRY(base::ReadFile(key_file, 4096));
  // Surrounding whitespace is trimmed, so the trailing line feed that Keygen writes is accepted.
  auto seed = base::Base64Decode(base::TrimSpace(text));
  if (!seed || seed->size() != 32) {
    return base::Failf("{} does not hold a publisher key (Base64 of a 32-byte seed)", key_file);
  }
  const Key key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed->data()), seed->size()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // A null key or context also ends in this one failure; Ed25519 signs in one shot with no digest,
  // and the 64-byte buffer holds exactly one signature.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Failf("cannot sign with {}", key_file);
  }
  return sig;
}

base::Status Sign(const std::string& file, const std::string& key_file, const std::string& out) {
  // The whole file is held in memory to be signed, so the read is capped one byte above the
  // largest bundle size.
  const std::string data =
      TRY(base::ReadFile(file, static_cast<std::size_t>(bundle::kMaxBundleBytes) + 1));
  const std::string sig = TRY(SignBytes(data, key_file));
  // The signature is stored as raw bytes, not Base64.
  return base::WriteFileAtomic(out, sig, 0644);
}

}  // namespace publish
