#include "logvalue/logvalue.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::logvalue {
namespace {

TEST(LogValue, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"two\nlines", "\"two\\nlines\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"\a\b\t\v\f\r", "\"\\a\\b\\t\\v\\f\\r\""},
      // A backslash alone needs no quotes; once quoted it is doubled.
      {"C:\\dir", "C:\\dir"},
      {"C:\\my dir", "\"C:\\\\my dir\""},
      // DEL alone passes; inside quotes it is a hex escape.
      {"\x7f", "\x7f"},
      {"\x7f x", "\"\\x7f x\""},
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"rtl\u200fmark", "\"rtl\\u200fmark\""},
      {"\U000F0000", "\"\\U000f0000\""},
      {"line\u2028sep", "\"line\\u2028sep\""},
      {"ideographic\u3000space", "\"ideographic\\u3000space\""},
      // Unassigned in Unicode 15.
      {"\u0378", "\"\\u0378\""},
      {"é日本😀", "é日本😀"},
      {"é 日本", "\"é 日本\""},
      // Bytes that are not UTF-8 are escaped one by one.
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
}

TEST(LogValue, ResultIsOneLineAndOneValue) {
  // Whatever the input, the result never holds a raw line break, and once quoted, every inner
  // quote is escaped, so a reader splitting on unquoted spaces sees one value.
  for (int c = 0; c < 0x3000; ++c) {
    std::string in = "x ";
    if (c < 0x80) {
      in.push_back(static_cast<char>(c));
    } else {
      in += c < 0x800 ? std::string{static_cast<char>(0xC0 | (c >> 6)),
                                    static_cast<char>(0x80 | (c & 0x3F))}
                      : std::string{static_cast<char>(0xE0 | (c >> 12)),
                                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                    static_cast<char>(0x80 | (c & 0x3F))};
    }
    std::string out = LogValue(in);
    ASSERT_EQ(out.front(), '"');
    ASSERT_EQ(out.back(), '"');
    ASSERT_EQ(out.find('\n'), std::string::npos) << c;
    ASSERT_EQ(out.find('\r'), std::string::npos) << c;
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
      if (out[i] == '\\') {
        ++i;
      } else {
        ASSERT_NE(out[i], '"') << c;
      }
    }
  }
}

// Every byte at every offset of a long value is escaped as it would be alone: the runs of
// plain bytes copied eight at a time end exactly where an escape begins.
TEST(LogValue, LongRunsEscapeEveryByteAsAlone) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone = LogValue(" " + std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(2, alone.size() - 3);  // without '" ' and '"'
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string text =
          std::string(at, 'a') + " " + static_cast<char>(b) + std::string(20 - at, 'z');
      EXPECT_EQ(LogValue(text),
                "\"" + std::string(at, 'a') + " " + escaped + std::string(20 - at, 'z') + "\"")
          << b << " at " << at;
    }
  }
}

TEST(IsPrintable, Categories) {
  EXPECT_TRUE(IsPrintable(' '));
  EXPECT_TRUE(IsPrintable('a'));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0x85));      // Cc
  EXPECT_FALSE(IsPrintable(0xFEFF));    // Cf
  EXPECT_FALSE(IsPrintable(0xD800));    // Cs
  EXPECT_FALSE(IsPrintable(0xE000));    // Co
  EXPECT_FALSE(IsPrintable(0x2029));    // Zp
  EXPECT_FALSE(IsPrintable(0x10FFFF));  // Co (plane 16)
  EXPECT_FALSE(IsPrintable(0x110000));
  EXPECT_TRUE(IsPrintable(0x00E9));
  EXPECT_TRUE(IsPrintable(0x1F600));
  EXPECT_TRUE(IsPrintable(0x1FAE8));  // assigned in Unicode 15
}

}  // namespace
}  // namespace corvane::logvalue
