/*
 * Checks how environment entries that start with CORVANE_LABEL_ become labels. LabelsFromEnviron
 * goes through them in sorted order, lower-cases the rest of the name into a key, trims the value,
 * and either accepts the label or records the original name with a reason. At most 32 labels are
 * accepted. The sorted order decides which of two equal keys wins and which keys fall beyond the
 * limit, so the expected results do not follow the order of the input.
 */
#include "agent/labels.h"

#include <gtest/gtest.h>

namespace corvane::agent {
namespace {

using Rejections = std::vector<std::pair<std::string, std::string>>;

// Turns the rejections into plain pairs, so that one comparison covers names, reasons and their
// order.
Rejections Flat(const Labels& l) {
  Rejections out;
  for (const auto& r : l.rejections) out.emplace_back(r.name, r.reason);
  return out;
}

TEST(Labels, RulesInSortedOrder) {
  // Some values are split into two literals because a hex escape takes in every hex digit that
  // follows: "\x01b" would be read as one escape.
  const std::vector<std::string> env{
      "PATH=/usr/bin",
      "CORVANE_LABEL_Team= core ",
      "CORVANE_LABEL_TEAM=other",    // same key, sorts first: it wins
      "CORVANE_LABEL_9lives=x",      // must start with a letter
      "CORVANE_LABEL_=x",            // empty key
      "CORVANE_LABEL_a-b=x",         // bad character
      "CORVANE_LABEL_CORVANE_ID=x",  // reserved
      "CORVANE_LABEL_corvane=x",     // reserved
      "CORVANE_LABEL_EMPTY=   ",     // empty after trimming
      "CORVANE_LABEL_NOEQ",          // no "=" gives an empty value
      "CORVANE_LABEL_CTRL=a\x01"
      "b",
      "CORVANE_LABEL_ZW=a\xe2\x80\x8b"
      "b",  // zero-width space is a format character
      "CORVANE_LABEL_C1=a\xc2\x85"
      "b",  // C1 control inside (at the ends it is trimmed space)
      "CORVANE_LABEL_BADUTF=\xff",
      "CORVANE_LABEL_LONG=" + std::string(257, 'x'),
      "CORVANE_LABEL_EXACT=" + std::string(256, 'x'),
      "CORVANE_LABEL_UNI=caf\xc3\xa9",
      "CORVANE_LABEL_" + std::string(64, 'k') + "=x",
  };
  Labels got = LabelsFromEnviron(env);
  // "TEAM" sorts before "Team" because upper case comes first in ASCII, so "other" wins and " core
  // " is refused. A value of 256 characters is still accepted, one of 257 is not.
  EXPECT_EQ(got.accepted, (std::map<std::string, std::string>{
                              {"team", "other"},
                              {"exact", std::string(256, 'x')},
                              {"uni", "caf\xc3\xa9"},
                          }));
  // Rejections keep the case of the original name and follow the byte order of the entries:
  // digits, "=", upper case, then lower case. That puts "9lives" first and the 64-letter key of
  // k's last.
  EXPECT_EQ(Flat(got),
            (Rejections{
                {"CORVANE_LABEL_9lives", "invalid_key"},
                {"CORVANE_LABEL_", "invalid_key"},  // '=' sorts between digits and letters
                {"CORVANE_LABEL_BADUTF", "invalid_value"},
                {"CORVANE_LABEL_C1", "invalid_value"},
                {"CORVANE_LABEL_CORVANE_ID", "reserved_key"},
                {"CORVANE_LABEL_CTRL", "invalid_value"},
                {"CORVANE_LABEL_EMPTY", "invalid_value"},
                {"CORVANE_LABEL_LONG", "invalid_value"},
                {"CORVANE_LABEL_NOEQ", "invalid_value"},
                {"CORVANE_LABEL_Team", "duplicate_key"},
                {"CORVANE_LABEL_ZW", "invalid_value"},
                {"CORVANE_LABEL_a-b", "invalid_key"},
                {"CORVANE_LABEL_corvane", "reserved_key"},
                {"CORVANE_LABEL_" + std::string(64, 'k'), "invalid_key"},
            }));
}

TEST(Labels, MoreThan32KeepsFirstSortedKeys) {
  std::vector<std::string> env;
  // Counting from 100 keeps each number at three digits, so text order equals number order: K100
  // to K132, of which the 33rd, K132, is one too many.
  for (int i = 0; i < 33; ++i) env.push_back("CORVANE_LABEL_K" + std::to_string(100 + i) + "=v");
  env.push_back("CORVANE_LABEL_bad-key=v");
  Labels got = LabelsFromEnviron(env);
  EXPECT_EQ(got.accepted.size(), 32u);
  EXPECT_FALSE(got.accepted.contains("k132"));
  // "bad-key" sorts after "K132" but is listed before it, so labels over the limit are reported
  // after the other rejections. An invalid key does not use up one of the 32 places.
  EXPECT_EQ(Flat(got), (Rejections{{"CORVANE_LABEL_bad-key", "invalid_key"},
                                   {"CORVANE_LABEL_K132", "too_many_labels"}}));
}

// A variable without the prefix is passed over silently; it is not a rejection.
TEST(Labels, NothingGivesEmptyMap) {
  Labels got = LabelsFromEnviron(std::vector<std::string>{"HOME=/root"});
  EXPECT_TRUE(got.accepted.empty());
  EXPECT_TRUE(got.rejections.empty());
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent {
namespace {

TEST(Labels, UpperCaseSortsFirstAndWins) {
  Labels got =
      LabelsFromEnviron(std::vector<std::string>{"CORVANE_LABEL_Env=a", "CORVANE_LABEL_ENV=b"});
  // "Env" comes first in the input, yet "ENV" sorts first and gives the value.
  EXPECT_EQ(got.accepted, (std::map<std::string, std::string>{{"env", "b"}}));
  ASSERT_EQ(got.rejections.size(), 1u);
  EXPECT_EQ(got.rejections[0].name, "CORVANE_LABEL_Env");
  EXPECT_EQ(got.rejections[0].reason, "duplicate_key");
  // Digits and underscores are allowed after the first character, which must be a letter.
  EXPECT_TRUE(ValidLabelKey("a_1"));
  EXPECT_FALSE(ValidLabelKey("_a"));
  EXPECT_FALSE(ValidLabelValue("\xc2\xad"));  // soft hyphen: a format character
  EXPECT_FALSE(ValidLabelValue("a\x7f"));
}

TEST(Labels, FortyKeepThirtyTwo) {
  std::vector<std::string> env;
  // Gives L10 to L49, again with numbers of equal length so that they sort by value.
  for (int i = 0; i < 40; ++i) env.push_back("CORVANE_LABEL_L" + std::to_string(10 + i) + "=v");
  Labels got = LabelsFromEnviron(env);
  EXPECT_EQ(got.accepted.size(), 32u);
  EXPECT_EQ(got.accepted.begin()->first, "l10");
  // The map is ordered, so its ends are the smallest and largest accepted keys: 32 labels from l10
  // reach l41.
  EXPECT_EQ(got.accepted.rbegin()->first, "l41");
  // The remaining 40 - 32 = 8 labels, L42 to L49, are each reported rather than dropped silently.
  ASSERT_EQ(got.rejections.size(), 8u);
  EXPECT_EQ(got.rejections.front().name, "CORVANE_LABEL_L42");
  for (const auto& r : got.rejections) EXPECT_EQ(r.reason, "too_many_labels");
}

}  // namespace
}  // namespace corvane::agent
