/*
 * Encodes and decodes nkey text, and verifies Ed25519 signatures through OpenSSL. Encoding puts a
 * role prefix before the key (one byte for a public key, two for a seed), appends a CRC-16 of
 * those bytes low byte first, and writes the result in unpadded base32. Decoding reverses these
 * steps through Checked, which strips the checksum and checks it; DecodePublic or DecodeSeed then
 * checks the length and the prefix.
 */
#include "nkey.h"

#include <openssl/evp.h>

#include <array>

namespace devmiddleware::nkey {
namespace {

// Shifted left by three, the value 18 fills the top five bits of the first byte, and those bits
// become the first base32 character.
constexpr std::uint8_t kSeedPrefix = 18 << 3;  // 'S'
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// CRC-16 with polynomial 0x1021 and initial value 0 (XMODEM).
std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    // Each byte goes into the top of the register; each of the eight shifts feeds the polynomial
    // back when the high bit drops out.
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Base32(std::string_view data) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : data) {
    // Only the low `bits` of `buffer` are still pending, and the `& 31` mask drops older bits; for
    // example, 35 bytes (33 of key plus 2 of checksum) are 280 bits, which make exactly 56
    // characters.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The fewer than five bits left over are padded with zero bits on the right into one last
  // character; no '=' follows.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> FromBase32(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t value = kBase32.find(c);
    if (value == std::string_view::npos) return base::Failf("nkey: not base32");
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // What is left over can only be the zero bits that fill the last character.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return base::Failf("nkey: not base32");
  return out;
}

// The two bytes that open a seed of `role`: "seed", then the role's prefix.
std::string SeedPrefix(Role role) {
  const auto prefix = static_cast<std::uint8_t>(role);
  // The role byte is split: its top three bits join the seed marker in the first byte, and its low
  // five bits start the second byte, so the text reads 'S' and then the role's letter.
  return {static_cast<char>(kSeedPrefix | (prefix >> 5)), static_cast<char>((prefix & 31) << 3)};
}

std::string WithChecksum(std::string raw) {
  const std::uint16_t crc = Crc16(raw);
  raw += static_cast<char>(crc & 0xff);
  raw += static_cast<char>(crc >> 8);
  return Base32(raw);
}

// The bytes of an nkey text before its checksum, once the checksum holds.
base::Result<std::string> Checked(std::string_view text) {
  std::string raw = TRY(FromBase32(text));
  // A body must have at least one byte besides the two checksum bytes, so the size arithmetic
  // below cannot underflow.
  if (raw.size() < 3) return base::Failf("nkey: too short");
  const std::string body = raw.substr(0, raw.size() - 2);
  const std::uint16_t crc = static_cast<std::uint8_t>(raw[raw.size() - 2]) |
                            static_cast<std::uint16_t>(static_cast<std::uint8_t>(raw.back()) << 8);
  if (crc != Crc16(body)) return base::Failf("nkey: checksum does not match");
  return body;
}

}  // namespace

std::string EncodePublic(Role role, std::string_view key) {
  return WithChecksum(static_cast<char>(role) + std::string(key));
}

std::string EncodeSeed(Role role, std::string_view seed) {
  return WithChecksum(SeedPrefix(role) + std::string(seed));
}

base::Result<std::string> DecodePublic(Role role, std::string_view text) {
  const std::string body = TRY(Checked(text));
  // 33 bytes: the role byte and a 32-byte Ed25519 key.
  if (body.size() != 33 || static_cast<std::uint8_t>(body[0]) != static_cast<std::uint8_t>(role)) {
    return base::Failf("nkey: not a public key of the expected kind");
  }
  return body.substr(1);
}

base::Result<std::string> DecodeSeed(Role role, std::string_view text) {
  const std::string body = TRY(Checked(text));
  // 34 bytes: the two seed-and-role bytes and the 32-byte seed.
  if (body.size() != 34 || body.substr(0, 2) != SeedPrefix(role)) {
    return base::Failf("nkey: not a seed of the expected kind");
  }
  return body.substr(2);
}

bool Verify(std::string_view key, std::string_view message, std::string_view signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // OpenSSL rejects a key of the wrong length here, so a malformed key becomes a failed
  // verification rather than an error.
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace devmiddleware::nkey
