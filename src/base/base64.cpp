/*
 * Encodes and decodes base64 with a shared pair of routines, parameterised by alphabet and by
 * whether "=" padding is written and required. Encoding handles whole 3-byte groups, then the 1 or
 * 2 leftover bytes. Decoding strips the padding, feeds 6-bit values into a bit accumulator and
 * emits a byte whenever 8 bits are available. Unused trailing bits must be zero.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { kWith, kWithout };

std::string Encode(std::string_view data, std::string_view alphabet, Padding padding) {
  const std::size_t full = data.size() / 3, rest = data.size() % 3;
  // The leftover bytes need rest+1 characters, or 4 with padding: 4 input bytes (full 1, rest 1)
  // give 8 characters padded or 6 unpadded.
  const std::size_t tail = rest == 0 ? 0 : padding == Padding::kWith ? 4 : rest + 1;
  std::string out(full * 4 + tail, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  for (std::size_t k = 0; k < full; ++k, in += 3, o += 4) {
    const std::uint32_t n = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[n >> 18];
    o[1] = alphabet[(n >> 12) & 63];
    o[2] = alphabet[(n >> 6) & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest > 0) {
    // A missing second byte counts as zero bits, so the last character written carries only the
    // real byte's bits.
    std::uint32_t n = std::uint32_t{in[0]} << 16;
    if (rest == 2) n |= std::uint32_t{in[1]} << 8;
    o[0] = alphabet[n >> 18];
    o[1] = alphabet[(n >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(n >> 6) & 63];
    if (padding == Padding::kWith) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
  return out;
}

Result<std::string> Decode(std::string_view text, std::string_view alphabet, Padding padding) {
  // This is a reverse lookup table; -1 marks every byte outside the alphabet, "=" included, so
  // padding left after the strip below is rejected as an illegal byte.
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

  if (padding == Padding::kWith) {
    if (text.size() % 4 != 0)
      return Failf("illegal base64 data: length {} is not a multiple of 4", text.size());
    // At most two "=" are removed; "A===" leaves "A=", which then fails on the "=".
    for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) text.remove_suffix(1);
  }
  // A single leftover character holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Failf("illegal base64 data at input byte {}", text.size() - 1);

  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const int v = value[static_cast<unsigned char>(text[k])];
    if (v < 0) return Failf("illegal base64 data at input byte {}", k);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The 2 or 4 bits left over must be zero: "QQ" yields byte 0x41 with leftover 0000, while "QR"
  // leaves 0001 and fails.
  if ((acc & ((1u << bits) - 1)) != 0) {
    return Failf("illegal base64 data at input byte {}", text.size() - 1);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, kStd, Padding::kWith);
}
Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, kStd, Padding::kWith);
}
std::string Base64URLEncode(std::string_view data) {
  return Encode(data, kURL, Padding::kWithout);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, kURL, Padding::kWithout);
}

}  // namespace base
