/*
 * Checks the standard and URL-safe base64 codecs: known vectors in both alphabets, and round trips
 * for every length from 1 to 256 bytes. It also checks strict decoding, which refuses bad padding,
 * whitespace, the wrong alphabet and non-zero unused bits.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, KnownVectorsBothAlphabets) {
  struct Case {
    std::string data, std, url;
  };
  // URL encoding drops the padding, as the one- and two-byte inputs show, and uses - and _ where
  // the standard alphabet uses + and /.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01\x02", 3), "AAEC", "AAEC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64URLEncode(c.data), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.data);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.data);
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string data;
  // Each length adds the next byte value, so every byte and every length remainder modulo 3 is
  // covered.
  for (int i = 0; i < 256; ++i) {
    data.push_back(static_cast<char>(i));
    ASSERT_EQ(Base64Decode(Base64Encode(data)).value(), data);
    ASSERT_EQ(Base64URLDecode(Base64URLEncode(data)).value(), data);
  }
}

TEST(Base64Test, StrictDecodingRejects) {
  const std::vector<std::string> bad_std = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // non-zero unused bits
      "Zm9v\n",    // line break
      "Zm 9v",     // blank
      "Zm9v-_==",  // URL alphabet in standard text
      "=Zg=",      // padding first
      "Z===",      // too much padding
      "Zg==Zg==",  // padding in the middle
  };
  for (const auto& s : bad_std) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Base64Decode(s));
  }
  // The URL decoder refuses padding, non-zero unused bits, a lone character, the standard alphabet
  // and line breaks.
  const std::vector<std::string> bad_url = {"Zg==", "Zh", "Z", "+/+/", "Zm9v\r\n"};
  for (const auto& s : bad_url) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(Base64URLDecode(s));
  }
}

}  // namespace
}  // namespace base
