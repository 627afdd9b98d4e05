/*
 * Checks Base64 and hex in both directions, with fixed vectors, malformed input and, for Base64,
 * random bytes. Decoding is strict: missing padding, text after the padding, a newline or a
 * character of the URL alphabet is an error.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::base {
namespace {

TEST(Base64, KnownVectorsAndStrictPadding) {
  struct Case {
    std::string_view raw, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(Base64Decode(c.text).value(), c.raw);
  }
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zg=a"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Base64, RandomRoundTrip) {
  // The fixed seed repeats the same inputs on each run. Lengths run from 0 to 69.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string raw(rng() % 70, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    EXPECT_EQ(Base64Decode(Base64Encode(raw)).value(), raw);
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace corvane::base
