/*
 * Checks the text helpers by their results: ordering, containment, graphemes, splitting, number
 * formatting, home folder shortening and time wording. The tests call the helpers directly, many
 * of them row by row from a local table, and print the failing input in several loops. They pass
 * no data to each other. The one shared state touched is the process-wide numeric locale, which
 * its test saves first and puts back at the end.
 */
#include "app/text/text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace corvane::app::text {
namespace {

TEST(Text, StandardOrderIgnoresCaseAndReadsDigitRunsAsNumbers) {
  // Digit runs compare by value and leading zeros don't count: "file 9" comes before "file 010"
  // because 9 < 10. An accent only breaks a tie: "zürich" follows "zurich" but still precedes
  // "zz".
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"node2", "node10", -1},    {"Node10", "node2", 1},  {"b", "B", 0},
      {"alpha", "Beta", -1},      {"zürich", "zurich", 1}, {"Zürich", "zz", -1},
      {"file 9", "file 010", -1}, {"", "a", -1},           {"a1b2", "A1B10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StandardCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Sorting by precomputed keys must agree with comparing directly. A string's compare may
    // return a value of any size, so only its sign is set against the expected -1, 0 or 1.
    const int by_key = StandardSortKey(c.a).compare(StandardSortKey(c.b));
    EXPECT_EQ((by_key > 0) - (by_key < 0), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Text, ContainmentIgnoresCaseAndDiacritics) {
  EXPECT_TRUE(StandardContains("Zürich Office", "URI"));
  EXPECT_TRUE(StandardContains("zurich", "Zü"));
  // Folding can change the length: "ß" becomes "ss", so seven letters would not line up with six
  // if they were matched one to one.
  EXPECT_TRUE(StandardContains("Straße", "STRASSE"));
  EXPECT_TRUE(StandardContains("anything", ""));
  EXPECT_TRUE(StandardContains("Cafe\u0301", "café"));  // decomposed against composed
  EXPECT_FALSE(StandardContains("wiki", "wikis"));
  EXPECT_FALSE(StandardContains("", "a"));
  // Bytes that are not UTF-8 are read, not refused.
  EXPECT_FALSE(StandardContains("\xff\xfe", "a"));
}

TEST(Text, CodePointOrderOfComposedText) {
  // Digits are plain characters here: "1" sorts before "9" in the last field, whereas
  // StandardCompare would read 10 and 9 as numbers.
  EXPECT_TRUE(CodePointLess("10.0.0.10", "10.0.0.9"));
  EXPECT_TRUE(CodePointLess("B", "a"));  // case-sensitive, not locale-aware
  // "é" composed and decomposed are one text.
  EXPECT_FALSE(CodePointLess("caf\u00e9", "cafe\u0301"));
  // Neither text being less than the other makes them equivalent, so both directions have to be
  // false.
  EXPECT_FALSE(CodePointLess("cafe\u0301", "caf\u00e9"));
  // Composed, "é" (U+00E9) comes after "z"; the decomposed bytes alone would put it first.
  EXPECT_TRUE(CodePointLess("cafz", "cafe\u0301"));
}

TEST(Text, GraphemesMarksAndUpperCase) {
  EXPECT_EQ(GraphemeCount("e\u0301x"), 2u);
  EXPECT_EQ(GraphemeCount("\U0001F469\u200D\U0001F4BB"), 1u);  // one joined emoji
  // A prefix never splits a character.
  EXPECT_EQ(GraphemePrefix("ab\U0001F469\u200D\U0001F4BBc", 3), "ab\U0001F469\u200D\U0001F4BB");
  // The length counts graphemes, not bytes or code points: one grapheme here is "e" plus its
  // combining accent, three bytes in UTF-8.
  EXPECT_EQ(GraphemePrefix("e\u0301x", 1), "e\u0301");
  EXPECT_EQ(GraphemePrefix("abc", 5), "abc");
  EXPECT_EQ(GraphemePrefix("abc", 0), "");
  // Leading punctuation and emoji are skipped until a letter or digit turns up, and without one
  // the result is empty. Upper-casing can give two letters, as "ß" gives "SS", and a combining
  // accent stays with its letter.
  struct Case {
    const char* in;
    const char* want;
  } marks[] = {
      {"_bob@x", "B"},         {"7eleven", "7"},        {"-- ", ""}, {"", ""}, {"ßx", "SS"},
      {"e\u0301t", "E\u0301"}, {"\U0001F600 ann", "A"},
  };
  for (const auto& c : marks) EXPECT_EQ(FirstMark(c.in), c.want) << c.in;
  EXPECT_EQ(Upper("straße"), "STRASSE");
  // The no-break space U+00A0 separates words too, and runs of separators, also at either end,
  // yield no empty pieces.
  EXPECT_EQ(SplitAtWhitespace("  Ann\u00a0 Lee\tKim "),
            (std::vector<std::string>{"Ann", "Lee", "Kim"}));
}

TEST(Text, OneDecimalIgnoresTheProcessLocale) {
  // A locale with a comma as decimal mark, when the machine has one.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string that the returned pointer
  // refers to.
  const std::string saved = old ? old : "C";
  // A failed setlocale returns null and changes nothing, so on a machine with none of these
  // locales the checks run under the current one.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }
  EXPECT_EQ(OneDecimal(1.25), "1.2");  // to the nearest even tenth of the binary value
  EXPECT_EQ(OneDecimal(18446744.1), "18446744.1");
  // The locale belongs to the whole process, so leaving it changed would reach the tests that run
  // after this one.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Text, HomeFolderAsTilde) {
  EXPECT_EQ(AbbreviateHome("/home/ann/.kube/config", "/home/ann"), "~/.kube/config");
  EXPECT_EQ(AbbreviateHome("/home/ann", "/home/ann/"), "~");
  // The home folder has to end at a path separator, or "/home/anna" would be shortened as a child
  // of "/home/ann".
  EXPECT_EQ(AbbreviateHome("/home/anna/x", "/home/ann"), "/home/anna/x");
  EXPECT_EQ(AbbreviateHome("/etc/kube", "/home/ann"), "/etc/kube");
  EXPECT_EQ(AbbreviateHome("/etc", "/"), "/etc");
}

TEST(Text, NarrowDurationsAndRelativeTimes) {
  constexpr auto kDhm = Unit::kDays | Unit::kHours | Unit::kMinutes;
  constexpr auto kHms = Unit::kHours | Unit::kMinutes | Unit::kSeconds;
  // A zero unit is skipped without using up the maximum: 86580 s is 1d 0h 3m and gives "1d 3m".
  // 93784 s is 1d 2h 3m 4s, cut after two units to "1d 2h". Negative input counts as zero.
  struct Duration {
    std::int64_t seconds;
    std::uint8_t units;
    int max;
    const char* want;
  } durations[] = {
      {899, kDhm, 2, "14m"},
      {901, kDhm, 2, "15m"},
      {7500, kDhm, 2, "2h 5m"},
      {93784, kDhm, 2, "1d 2h"},
      {86400 + 180, kDhm, 2, "1d 3m"},
      {59, kDhm, 2, "0m"},
      {0, kHms, 1, "0s"},
      {45, kHms, 1, "45s"},
      {5400, kHms, 1, "1h"},
      {30 * 3600, kHms, 1, "30h"},
      {-5, kHms, 1, "0s"},
      {INT64_MAX, kDhm, 2, "106751991167300d 15h"},
  };
  for (const auto& d : durations) {
    EXPECT_EQ(NarrowDuration(d.seconds, d.units, d.max), d.want) << d.seconds;
  }
  // Positive seconds lie in the past, negative ones in the future, and units truncate: 364 days /
  // 30 is 12 months, 365 days a year. INT64_MIN has no positive counterpart in 64 bits, so its
  // magnitude can't come from plain negation.
  struct Relative {
    std::int64_t seconds;
    const char* want;
  } relative[] = {
      {0, "0 seconds ago"},
      {1, "1 second ago"},
      {59, "59 seconds ago"},
      {60, "1 minute ago"},
      {150, "2 minutes ago"},
      {3600, "1 hour ago"},
      {86400 * 2, "2 days ago"},
      {86400 * 7, "1 week ago"},
      {86400 * 29, "4 weeks ago"},
      {86400 * 30, "1 month ago"},
      {86400 * 364, "12 months ago"},
      {86400 * 365, "1 year ago"},
      {-90, "in 1 minute"},
      {-7200, "in 2 hours"},
      {INT64_MIN, "in 292471208677 years"},
  };
  for (const auto& r : relative) EXPECT_EQ(RelativeTime(r.seconds), r.want) << r.seconds;
  EXPECT_EQ(WholeSeconds(1.9), 1);
  // The largest 64-bit value is about 9.22e18, so this one can't be converted and yields no value,
  // as infinity and NaN do.
  EXPECT_EQ(WholeSeconds(9.3e18), std::nullopt);
  EXPECT_EQ(WholeSeconds(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(WholeSeconds(std::nan("")), std::nullopt);
}

}  // namespace
}  // namespace corvane::app::text
