/*
 * Checks webhook signature verification and two helpers beside it. signaturesHold is driven
 * through a HeaderLookup built over a plain map. It runs first against a table of fixed header
 * forms, then against random secrets and bodies whose HMACs are computed here with OpenSSL and
 * hex-encoded. carried is checked for which headers it keeps and how it renames them, and
 * constantTimeEqual for plain equality over lengths and embedded NULs.
 */
#include "pluginhost/webhook_signature.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <map>
#include <random>

#include "base/text.h"

namespace pluginhost {
namespace {

// GitHub's published example of X-Hub-Signature-256.
constexpr char kSecret[] = "It's a Secret to Everybody";
constexpr char kBody[] = "Hello, World!";
constexpr char kSha256[] = "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";
constexpr char kSha1[] = "01dc10d0c83e72ed246219cdd91669667fe2ca59";

using Headers = std::map<std::string, std::string>;

// Lookups by name in any letter case, as an HTTP server offers them.
HeaderLookup Lookup(const Headers& headers) {
  // The lambda holds a reference to the map, so it is usable only while that map lives. A
  // temporary map passed in lives to the end of the full expression, which covers the one
  // signaturesHold or carried call it is built for.
  return [&headers](std::string_view name) -> std::string_view {
    for (const auto& [k, v] : headers) {
      // Both sides are lowercased on every comparison, so "x-hub-signature-256" matches
      // "X-Hub-Signature-256"; the first match in the map's sorted order wins.
      if (base::AsciiLower(k) == base::AsciiLower(name)) return v;
    }
    // An absent header reads as an empty view, which is why the last table case, an empty value,
    // expects the same result as no header at all.
    return {};
  };
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(WebhookSignatureTest, TheSignatureTable) {
  struct Case {
    std::string name;
    Headers headers;
    bool holds;
    std::string body = kBody;
  };
  const std::string good256 = std::string("sha256=") + kSha256;
  // What the table expects: no signature header, or only empty ones, holds. The prefix names the
  // algorithm whatever header carries it, and is read in any case with blanks trimmed. The hex
  // digest may be in any case but must be whole and of even length. X-Gitea-Signature takes only a
  // bare digest. With several headers, each one must hold.
  const std::vector<Case> cases = {
      {"no signature header", {}, true},
      {"GitHub's vector", {{"X-Hub-Signature-256", good256}}, true},
      {"the same body serialised again", {{"X-Hub-Signature-256", good256}}, false, "Hello,  World!"},
      {"the word in capitals", {{"X-Hub-Signature-256", std::string("SHA256=") + kSha256}}, true},
      {"the digest in capitals", {{"X-Hub-Signature-256", "sha256=" + Upper(kSha256)}}, true},
      {"blanks around the digest", {{"X-Hub-Signature-256", std::string("sha256= ") + kSha256 + " "}}, true},
      {"sha512 is no algorithm we know", {{"X-Hub-Signature-256", std::string("sha512=") + kSha256}}, false},
      {"sha1 named in the 256 header, with a SHA-1 digest",
       {{"x-hub-signature-256", std::string("sha1=") + kSha1}}, true},
      {"no equals sign", {{"X-Hub-Signature-256", kSha256}}, false},
      {"not hexadecimal", {{"X-Hub-Signature-256", "sha256=zz"}}, false},
      {"odd number of digits", {{"X-Hub-Signature-256", std::string("sha256=") + kSha256 + "0"}}, false},
      {"empty digest", {{"X-Hub-Signature-256", "sha256="}}, false},
      {"digest cut short", {{"X-Hub-Signature-256", std::string("sha256=") + std::string(kSha256).substr(0, 62)}}, false},
      {"Gitea's bare digest", {{"X-Gitea-Signature", kSha256}}, true},
      {"Gitea's digest with a prefix", {{"X-Gitea-Signature", good256}}, false},
      {"X-Hub-Signature with SHA-1", {{"X-Hub-Signature", std::string("sha1=") + kSha1}}, true},
      {"X-Hub-Signature with a SHA-256 digest named so", {{"X-Hub-Signature", good256}}, true},
      {"X-Hub-Signature with the SHA-256 digest named sha1", {{"X-Hub-Signature", std::string("sha1=") + kSha256}}, false},
      {"two headers, both right", {{"X-Hub-Signature-256", good256}, {"X-Gitea-Signature", kSha256}}, true},
      {"two headers, one wrong",
       {{"X-Hub-Signature-256", good256}, {"X-Hub-Signature", std::string("sha1=") + std::string(kSha256).substr(0, 40)}},
       false},
      {"an empty header counts as absent", {{"X-Hub-Signature-256", ""}}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(signaturesHold(Lookup(tc.headers), kSecret, tc.body), tc.holds);
  }
}

// Over arbitrary secrets and bodies: the right digest in every accepted form
// holds, and any single changed bit in it, in the body or in the secret does not.
TEST(WebhookSignatureTest, HoldsExactlyForTheRightDigest) {
  // A fixed seed draws the same inputs on every run, and each assertion prints i so a failing
  // round can be found again.
  std::mt19937 rng(20260301);
  auto bytes = [&](std::size_t max) {
    // Lengths fall in [0, max), so an empty body is among the inputs.
    std::string s(rng() % max, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto hmac = [](const EVP_MD* md, const std::string& key, const std::string& body) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), out, &n);
    // HMAC sets n to the digest length, 32 bytes for SHA-256 and 20 for SHA-1, and the raw bytes
    // are returned before any hex encoding.
    return std::string(reinterpret_cast<char*>(out), n);
  };
  for (int i = 0; i < 300; ++i) {
    // Appending one byte keeps the secret non-empty, so the modulo by its size further down never
    // divides by zero.
    const std::string secret = bytes(64) + "s";
    const std::string body = bytes(4096);
    const std::string d256 = hmac(EVP_sha256(), secret, body);
    const std::string d1 = hmac(EVP_sha1(), secret, body);
    const Headers right = {{"X-Hub-Signature-256", "sha256=" + base::HexEncode(d256)},
                           {"X-Gitea-Signature", base::HexEncode(d256)},
                           {"X-Hub-Signature", "sha1=" + base::HexEncode(d1)}};
    // All three headers at once must hold, the SHA-1 one included.
    ASSERT_TRUE(signaturesHold(Lookup(right), secret, body)) << i;
    std::string flipped = d256;
    // XOR with 1 << (0..7) flips exactly one bit of one byte, so the digest keeps its length and
    // only its value is wrong.
    flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 8));
    ASSERT_FALSE(signaturesHold(Lookup({{"X-Gitea-Signature", base::HexEncode(flipped)}}), secret, body)) << i;
    std::string other_body = body + "x";
    ASSERT_FALSE(signaturesHold(Lookup(right), secret, other_body)) << i;
    std::string other_secret = secret;
    other_secret[rng() % other_secret.size()] ^= 1;
    ASSERT_FALSE(signaturesHold(Lookup(right), other_secret, body)) << i;
  }
}

TEST(WebhookSignatureTest, CarriesTheNamedHeadersUnderTheirOwnNames) {
  const Headers headers = {{"x-github-event", "issue_comment"}, {"CONTENT-TYPE", "application/json"},
                           {"User-Agent", "GitHub-Hookshot/1"}, {"X-Gitea-Event", ""},
                           {"X-Hub-Signature-256", "sha256=00"}, {"Authorization", "Bearer x"},
                           {"X-Atlassian-Webhook-Identifier", "a-1"}};
  // Expected: the signature and Authorization headers and the empty X-Gitea-Event are left out.
  // Names are rewritten with each word capitalised whatever case they arrived in, e.g.
  // "x-github-event" becomes "X-Github-Event".
  EXPECT_EQ(carried(Lookup(headers)),
            (nlohmann::json{{"X-Github-Event", "issue_comment"}, {"Content-Type", "application/json"},
                            {"User-Agent", "GitHub-Hookshot/1"}, {"X-Atlassian-Webhook-Identifier", "a-1"}}));
  EXPECT_EQ(carried(Lookup({})), nlohmann::json::object());
}

TEST(WebhookSignatureTest, ConstantTimeEqualIsEquality) {
  EXPECT_TRUE(constantTimeEqual("s3cret", "s3cret"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("s3cret", "s3cres"));
  EXPECT_FALSE(constantTimeEqual("s3cret", "s3cret "));
  EXPECT_FALSE(constantTimeEqual("s3cret", ""));
  // Built with an explicit length so the NUL is kept; a byte past a shared prefix must still make
  // the strings unequal.
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace pluginhost
