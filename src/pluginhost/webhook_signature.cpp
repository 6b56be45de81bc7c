/*
 * Checks webhook signatures and picks out the headers passed on to plugins. signaturesHold walks
 * the known signature headers. For each header present, Holds parses its value, picks SHA-256 or
 * SHA-1, hex-decodes the presented digest and compares it in constant time with the HMAC of the
 * body under the secret. carried copies a fixed list of headers into a JSON object, and
 * constantTimeEqual compares two secrets through their SHA-256 digests.
 */
#include "pluginhost/webhook_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>
#include <string>

#include "base/text.h"

namespace pluginhost {
namespace {

// Headers copied by carried, keyed by exactly this spelling; a header that is absent or empty in
// the request is left out.
constexpr std::array<std::string_view, 8> kCarried = {
    "X-Event-Kind",   "X-Event-Key",    "X-Github-Event",
    "X-Gitlab-Event", "X-Gitea-Event",  "X-Atlassian-Webhook-Identifier",
    "Content-Type",   "User-Agent"};

// How a signature header writes its digest.
enum class Form { kPrefixed, kBare };

struct SignatureHeader {
  std::string_view name;
  Form form;
};

// A prefixed header names its algorithm before '='; the bare Gitea header is always the hex
// HMAC-SHA-256.
constexpr std::array<SignatureHeader, 3> kSignatureHeaders = {{
    {"X-Hub-Signature-256", Form::kPrefixed},
    {"X-Gitea-Signature", Form::kBare},
    {"X-Hub-Signature", Form::kPrefixed},
}};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or any non-hex character gives nullopt, which makes Holds fail; e.g. "ab12" becomes
// the two bytes 0xab, 0x12.
std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool DigestsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view body) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(),
           reinterpret_cast<unsigned char*>(out.data()), &size) == nullptr) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Starts from SHA-256 and the whole value. For a prefixed form, "SHA1=..." lowers the word to sha1
// and switches algorithm, while a missing '=' or any other word fails. Spaces around the digest
// are trimmed before decoding.
bool Holds(const SignatureHeader& header, std::string_view value, std::string_view secret,
           std::string_view body) {
  const EVP_MD* md = EVP_sha256();
  std::string_view digest = value;
  if (header.form == Form::kPrefixed) {
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string word = base::AsciiLower(value.substr(0, eq));
    if (word == "sha1") {
      md = EVP_sha1();
    } else if (word != "sha256") {
      return false;
    }
    digest = value.substr(eq + 1);
  }
  const auto presented = HexDecode(base::TrimSpace(digest));
  if (!presented) return false;
  const auto computed = Hmac(md, secret, body);
  return computed && DigestsEqual(*presented, *computed);
}

}  // namespace

// A header that is absent or empty is skipped, so a request with none holds; any present header
// that fails makes the whole check fail.
bool signaturesHold(const HeaderLookup& headers, std::string_view secret, std::string_view body) {
  for (const SignatureHeader& header : kSignatureHeaders) {
    const std::string_view value = headers(header.name);
    if (!value.empty() && !Holds(header, value, secret, body)) return false;
  }
  return true;
}

nlohmann::json carried(const HeaderLookup& headers) {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view name : kCarried) {
    const std::string_view value = headers(name);
    if (!value.empty()) out[std::string(name)] = std::string(value);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Digests of both sides have one length, so the comparison says nothing
  // about how long the secret is or where a guess goes wrong.
  std::array<unsigned char, EVP_MAX_MD_SIZE> da{}, db{};
  unsigned int na = 0, nb = 0;
  EVP_Digest(a.data(), a.size(), da.data(), &na, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db.data(), &nb, EVP_sha256(), nullptr);
  return na == nb && CRYPTO_memcmp(da.data(), db.data(), na) == 0;
}

}  // namespace pluginhost
