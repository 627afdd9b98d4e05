/*
 * Checks the DNS wire helpers against hand-built byte buffers: reading a name out of a message,
 * its text form, and the positions of TTL fields in a response. Names are placed after 12 leading
 * bytes, the size of a DNS header, because compression pointers count from the start of the
 * message. ReadName takes a position by reference and moves it, so each check sets the position
 * first.
 */
#include "dnsd/wire.h"

#include <gtest/gtest.h>

#include "dnsd/dnsmsg.h"
#include "dnsd/message.h"

namespace corvane::dnsd {
namespace {

using testing::Put16;
using testing::PutName;

TEST(Wire, ReadNameFollowsPointersOnlyBackwards) {
  Bytes m(12, 0);
  PutName(m, "a.example");  // at 12
  const std::size_t back = m.size();
  m.push_back(1);
  m.push_back('b');
  // The two top bits mark a pointer and the other 14 hold its offset. The first name fills bytes
  // 12 to 22, so back is 23 and self is 27.
  Put16(m, 0xc000 | 12);  // b + pointer back to a.example
  const std::size_t self = m.size();
  Put16(m, static_cast<std::uint16_t>(0xc000 | self));  // points at itself
  const std::size_t fwd = m.size();
  // The target is the first byte after this pointer, where a well-formed "c" starts, so only the
  // direction can make the read fail.
  Put16(m, static_cast<std::uint16_t>(0xc000 | (fwd + 2)));  // points forwards
  PutName(m, "c");

  Name n;
  std::size_t pos = back;
  ASSERT_TRUE(ReadName(m, pos, &n));
  EXPECT_EQ(NameString(n, false), "b.a.example.");
  // Reading resumes just after the two pointer bytes, not after the name they lead to.
  EXPECT_EQ(pos, self);
  pos = self;
  EXPECT_FALSE(ReadName(m, pos, &n));
  pos = fwd;
  EXPECT_FALSE(ReadName(m, pos, &n));
}

TEST(Wire, NameLimits) {
  struct Case {
    Bytes wire;
    bool ok;
  } cases[] = {
      {[] {
         Bytes b(1, 63);
         b.resize(64, 'a');
         b.push_back(0);
         return b;
       }(),
       true},
      {[] {
         Bytes b(1, 64);
         b.resize(65, 'a');
         b.push_back(0);
         return b;
       }(),
       false},
      // 4 labels of 63 plus the root: 257 bytes.
      {[] {
         Bytes b;
         for (int i = 0; i < 4; ++i) {
           b.push_back(63);
           b.resize(b.size() + 63, 'x');
         }
         b.push_back(0);
         return b;
       }(),
       false},
      {[] {
         Bytes b;
         for (int i = 0; i < 3; ++i) {
           b.push_back(63);
           b.resize(b.size() + 63, 'x');
         }
         // Three labels of 64 bytes, one of 62 and the root make 255, the longest name allowed.
         b.push_back(61);
         b.resize(b.size() + 61, 'x');
         b.push_back(0);
         return b;
       }(),
       true},
      {Bytes{3, 'a', 'b'}, false},  // runs past the end
      {Bytes{0x80, 0}, false},      // reserved label type
  };
  for (const auto& c : cases) {
    Bytes m(12, 0);
    m.insert(m.end(), c.wire.begin(), c.wire.end());
    Name n;
    std::size_t pos = 12;
    EXPECT_EQ(ReadName(m, pos, &n), c.ok) << c.wire.size();
  }
}

TEST(Wire, TextFormEscapesSoDistinctNamesDiffer) {
  Bytes m(12, 0);
  // The first label is the three bytes "A.b"; its dot is data, not a separator.
  m.insert(m.end(), {3, 'A', '.', 'b', 1, 'C', 0});
  Name n;
  std::size_t pos = 12;
  ASSERT_TRUE(ReadName(m, pos, &n));
  EXPECT_EQ(NameString(n, true), "a\\.b.c.");
  EXPECT_EQ(NameString(n, false), "A\\.b.C.");
  Bytes odd(12, 0);
  odd.insert(odd.end(), {2, 0x00, '\\', 0});
  pos = 12;
  ASSERT_TRUE(ReadName(odd, pos, &n));
  EXPECT_EQ(NameString(n, true), "\\000\\\\.");
}

TEST(Wire, TTLOffsetsNeedAnExactWalk) {
  Bytes m = testing::Query("a.example", kTypeA);
  m[2] |= 0x80;
  m[7] = 1;  // one answer
  // Points at offset 12, the question's name.
  Put16(m, 0xc00c);
  Put16(m, kTypeA);
  Put16(m, kClassIN);
  m.insert(m.end(), {0, 0, 0x0e, 0x10});
  Put16(m, 4);
  m.insert(m.end(), {192, 0, 2, 1});
  std::vector<std::uint16_t> offs;
  ASSERT_TRUE(ResponseTTLOffsets(m, &offs));
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(Load32(m.data() + offs[0]), 3600u);
  Bytes longer = m;
  longer.push_back(0);
  EXPECT_FALSE(ResponseTTLOffsets(longer, &offs));
  Bytes shorter(m.begin(), m.end() - 1);
  EXPECT_FALSE(ResponseTTLOffsets(shorter, &offs));
  Bytes lying = m;
  lying[7] = 2;  // a count that lies
  EXPECT_FALSE(ResponseTTLOffsets(lying, &offs));
}

}  // namespace
}  // namespace corvane::dnsd
