/*
 * Checks the address, prefix and address-with-port types: parsing, canonical text, ordering,
 * hashing, masking and conversion to and from socket addresses. Most tests walk a table of
 * literals and compare exact results, error texts included; others use real UDP sockets or seeded
 * random values to check that text and value convert back to each other. One rule runs through all
 * of it: an IPv4 address and its IPv6-mapped form are different values until Unmap is called. A
 * default-constructed value stands for "invalid" and is what failing operations without an error
 * result return.
 */
#include "base/netip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <unordered_set>
#include <vector>

namespace corvane::base {
namespace {

// Shorthand for literals known to be well formed. Malformed input is tested through ParseAddr,
// which returns the error instead.
Addr A(std::string_view s) {
  return MustParseAddr(s);
}
Prefix P(std::string_view s) {
  return MustParsePrefix(s);
}

// Each input is parsed, printed and compared with the canonical text, and then that text is parsed
// again. A failed second parse becomes the invalid Addr through value_or, which cannot equal the
// valid address, so it shows up as a mismatch.
TEST(ParseAddr, ValidFormsPrintCanonically) {
  struct Case {
    std::string_view in, want;
    int bits;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"1.2.3.4", "1.2.3.4", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"10.0.0.10", "10.0.0.10", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"2001:0db8::0001", "2001:db8::1", 128},
      {"2001:DB8::ABCD", "2001:db8::abcd", 128},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},                 // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 128},               // first run on a tie
      {"0:0:0:0:0:0:0:0", "::", 128},
      {"0:0:0:0:0:0:0:1", "::1", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},  // "::" standing for a single group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::ffff:0:0", "::ffff:0.0.0.0", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"1::255.255.255.255", "1::ffff:ffff", 128},
      {"::ffff:1:1.2.3.4", "::ffff:1:102:304", 128},
      {"fe80::1", "fe80::1", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Addr> a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->String(), c.want);
    EXPECT_EQ(a->BitLen(), c.bits);
    // The canonical text reads back as the same address.
    EXPECT_EQ(ParseAddr(c.want).value_or(Addr{}), *a);
  }
}

// The messages are compared whole, so wording, quoting and position are all fixed by this table.
// Where a message ends in (at "..."), the quoted part is the input from the point where parsing
// stopped: for 1::2::3 that is ":3", the second colon of the repeated pair onwards. The octet
// 4294967297 is 2^32 + 1, which would wrap to 1 in a 32-bit accumulator, so it proves that the
// range check comes before any wrap.
TEST(ParseAddr, RejectsMalformedWithGoStyleErrors) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3.4294967297", R"(ParseAddr("1.2.3.4294967297"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
      {" 1.2.3.4", R"(ParseAddr(" 1.2.3.4"): unexpected character (at " 1.2.3.4"))"},
      {"-1.2.3.4", R"(ParseAddr("-1.2.3.4"): unexpected character (at "-1.2.3.4"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"fe80::1%eth0", R"(ParseAddr("fe80::1%eth0"): IPv6 zones are not supported (at "%eth0"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): IPv6 zones are not supported (at "%"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"::1::", R"(ParseAddr("::1::"): multiple :: in address (at ":"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:::2",
       R"(ParseAddr("1:::2"): each colon-separated field must have at least one digit (at ":2"))"},
      {":1:2::",
       R"(ParseAddr(":1:2::"): each colon-separated field must have at least one digit (at ":1:2::"))"},
      {"1:2::3:", R"(ParseAddr("1:2::3:"): colon must be followed by more characters (at ":"))"},
      {"::g",
       R"(ParseAddr("::g"): each colon-separated field must have at least one digit (at "g"))"},
      {"1:2:3:4:1.2.3.4",
       R"(ParseAddr("1:2:3:4:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:2:3:4:5:6::7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6::7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"::01.2.3.4", R"(ParseAddr("::01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"::1.2.3.4:5", R"(ParseAddr("::1.2.3.4:5"): unexpected character (at ":5"))"},
      {"1.2.3.4::", R"(ParseAddr("1.2.3.4::"): unexpected character (at "::"))"},
      {"[::1]",
       R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
      {"1.2.3.4/8", R"(ParseAddr("1.2.3.4/8"): unexpected character (at "/8"))"},
      {":::",
       R"(ParseAddr(":::"): each colon-separated field must have at least one digit (at ":"))"},
  };
  for (const auto& c : cases) {
    Result<Addr> a = ParseAddr(c.in);
    // The streamed *a is evaluated only when the assertion fails, which is exactly when the result
    // holds an address.
    ASSERT_FALSE(a.ok()) << c.in << " parsed as " << *a;
    EXPECT_EQ(a.error().Message(), c.want);
  }
}

TEST(Addr, FamiliesAndMappedForms) {
  const Addr invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.BitLen(), 0);
  EXPECT_EQ(invalid.String(), "invalid IP");
  EXPECT_TRUE(invalid.AsSlice().empty());

  const Addr v4 = Addr::From4({1, 2, 3, 4});
  EXPECT_EQ(v4, Addr::From4(0x01020304u));
  EXPECT_EQ(v4, A("1.2.3.4"));
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4.As4Uint32(), 0x01020304u);
  EXPECT_EQ(v4.AsSlice().size(), 4u);
  EXPECT_EQ(v4.AsSlice()[0], 1);

  // From16 of the mapped bytes gives IPv6; it equals the IPv4 address only after Unmap.
  const auto mapped_bytes = v4.As16();
  EXPECT_EQ(mapped_bytes,
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  const Addr mapped = Addr::From16(mapped_bytes);
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped, A("::ffff:1.2.3.4"));
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  // As4 looks through the mapped form, so no Unmap is needed before it.
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(mapped.AsSlice().size(), 16u);
  EXPECT_EQ(v4.Unmap(), v4);

  // ::1.2.3.4 (the old compatible form) is plain IPv6.
  EXPECT_FALSE(A("::1.2.3.4").Is4In6());
  EXPECT_EQ(A("::1.2.3.4").Unmap(), A("::1.2.3.4"));
  // An IPv6 address that is not mapped gives four zero bytes, the same as 0.0.0.0. Callers must
  // check the family first if they need to tell the two apart.
  EXPECT_EQ(A("::1").As4(), (std::array<std::uint8_t, 4>{}));

  // FromSlice picks the family by length alone: 4 bytes give IPv4 and 16 give IPv6, mapped bytes
  // included. Another length, such as 5, gives the invalid address.
  EXPECT_EQ(Addr::FromSlice(v4.AsSlice()), v4);
  EXPECT_EQ(Addr::FromSlice(mapped.AsSlice()), mapped);
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(Addr::FromSlice(five).IsValid());
}

TEST(Addr, StringExpanded) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304"},
      {"1.2.3.4", "1.2.3.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(A(c.in).StringExpanded(), c.want) << c.in;
  EXPECT_EQ(Addr().StringExpanded(), "invalid IP");
}

TEST(Addr, Classification) {
  struct Case {
    std::string_view in;
    bool loopback, multicast, is_private, unspecified, link_local, global;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"224.0.0.1", false, true, false, false, false, false},
      {"239.255.255.255", false, true, false, false, false, false},
      {"ff02::1", false, true, false, false, false, false},
      {"10.1.2.3", false, false, true, false, false, true},
      {"172.16.0.1", false, false, true, false, false, true},
      {"172.31.255.255", false, false, true, false, false, true},
      {"172.32.0.0", false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, true},
      {"::ffff:10.0.0.1", false, false, true, false, false, true},
      {"fc00::1", false, false, true, false, false, true},
      {"fdff::1", false, false, true, false, false, true},
      {"fe00::1", false, false, false, false, false, true},
      {"0.0.0.0", false, false, false, true, false, false},
      {"::", false, false, false, true, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false, false},
      {"169.254.1.1", false, false, false, false, true, false},
      {"fe80::1", false, false, false, false, true, false},
      {"febf::1", false, false, false, false, true, false},
      {"fec0::1", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Addr a = A(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsPrivate(), c.is_private);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  const Addr invalid;
  // The invalid address answers false to all six questions, so a caller cannot take a false result
  // as proof of a valid address.
  EXPECT_FALSE(invalid.IsLoopback() || invalid.IsMulticast() || invalid.IsPrivate() ||
               invalid.IsUnspecified() || invalid.IsLinkLocalUnicast() ||
               invalid.IsGlobalUnicast());
  EXPECT_TRUE(A("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_FALSE(A("224.0.1.1").IsLinkLocalMulticast());
  EXPECT_TRUE(A("ff02::fb").IsLinkLocalMulticast());
  EXPECT_TRUE(A("ff01::1").IsInterfaceLocalMulticast());
  EXPECT_FALSE(A("ff02::1").IsInterfaceLocalMulticast());
}

TEST(Addr, OrderIsInvalidThenV4ThenV6ByBytes) {
  const std::vector<Addr> sorted = {
      Addr(),
      A("0.0.0.0"),
      A("0.0.0.1"),
      A("1.2.3.4"),
      A("1.2.4.0"),
      A("9.255.255.255"),
      A("10.0.0.0"),
      A("255.255.255.255"),
      A("::"),
      A("::1"),
      A("::1.2.3.4"),
      A("::ffff:0.0.0.0"),
      A("::ffff:1.2.3.4"),
      A("1::"),
      A("2001:db8::1"),
      A("ffff::"),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      // Compare must return exactly -1, 0 or 1, not just a value with the right sign.
      EXPECT_EQ(sorted[i].Compare(sorted[j]), i < j ? -1 : i > j ? 1 : 0);
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
}

TEST(Addr, NextAndPrevStayInFamily) {
  struct Case {
    Addr in, next, prev;
  } cases[] = {
      {A("1.2.3.4"), A("1.2.3.5"), A("1.2.3.3")},
      {A("1.2.3.255"), A("1.2.4.0"), A("1.2.3.254")},
      {A("1.255.255.255"), A("2.0.0.0"), A("1.255.255.254")},
      {A("0.0.0.0"), A("0.0.0.1"), Addr()},
      {A("255.255.255.255"), Addr(), A("255.255.255.254")},
      {A("::"), A("::1"), Addr()},
      {A("::ffff"), A("::1:0"), A("::fffe")},
      // Mapped addresses are IPv6: they run on past the IPv4 range instead of wrapping.
      {A("::ffff:255.255.255.255"), A("::1:0:0:0"), A("::ffff:255.255.255.254")},
      {A("::ffff:0.0.0.0"), A("::ffff:0.0.0.1"), A("::fffe:ffff:ffff")},
      {A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), Addr(),
       A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe")},
      {A("0:0:0:1::"), A("0:0:0:1::1"), A("::ffff:ffff:ffff:ffff")},
      {Addr(), Addr(), Addr()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.String());
    EXPECT_EQ(c.in.Next(), c.next);
    EXPECT_EQ(c.in.Prev(), c.prev);
  }
}

// Addr::Prefix clears the host bits, unlike the Prefix constructor and ParsePrefix, which keep
// them. The lengths 63 and 65 test both sides of the 64-bit middle: at 65 only the top bit of the
// fifth group survives, so ffff becomes 8000, and at 63 the fourth group loses its lowest bit and
// becomes fffe.
TEST(Addr, PrefixMasksAndChecksLength) {
  struct Case {
    std::string_view addr;
    int bits;
    std::string_view want;  // empty: an error
  } cases[] = {
      {"10.1.2.3", 8, "10.0.0.0/8"},
      {"10.1.2.3", 0, "0.0.0.0/0"},
      {"10.1.2.3", 32, "10.1.2.3/32"},
      {"10.1.2.3", 33, ""},
      {"10.1.2.3", -1, ""},
      {"10.1.2.255", 31, "10.1.2.254/31"},
      {"2001:db8:ffff:ffff:ffff::1", 65, "2001:db8:ffff:ffff:8000::/65"},
      {"2001:db8:ffff:ffff:ffff::1", 63, "2001:db8:ffff:fffe::/63"},
      {"2001:db8::1", 128, "2001:db8::1/128"},
      {"2001:db8::1", 129, ""},
      {"::ffff:10.1.2.3", 104, "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    // Names the row in the output, since several rows share an address and differ only in length.
    SCOPED_TRACE(std::string(c.addr) + "/" + std::to_string(c.bits));
    Result<Prefix> p = A(c.addr).Prefix(c.bits);
    if (c.want.empty()) {
      EXPECT_FALSE(p.ok());
    } else {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(p->String(), c.want);
    }
  }
  EXPECT_EQ(A("1.2.3.4").Prefix(33).error().Message(), "prefix length 33 too large for IPv4");
  // Length 0 fits both families, so it is the missing family that makes this an error.
  EXPECT_FALSE(Addr().Prefix(0).ok());
}

// Parsing keeps the address as written and only Masked clears the host bits. For a mapped address
// the length counts from the start of the 128 bits: /120 leaves three octets of the IPv4 part, /96
// leaves none, and /24 also clears the ffff marker, so the result is plain ::/24.
TEST(ParsePrefix, KeepsHostBitsAndChecksLength) {
  struct Case {
    std::string_view in, masked;
    int bits;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.0.0.0/8", 8},
      {"0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", 32},
      {"::/0", "::/0", 0},
      {"2001:db8::1/64", "2001:db8::/64", 64},
      {"2001:db8::1/128", "2001:db8::1/128", 128},
      {"::ffff:1.2.3.4/96", "::ffff:0.0.0.0/96", 96},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", 120},
      {"::ffff:1.2.3.4/24", "::/24", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Prefix> p = ParsePrefix(c.in);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The output can be compared with the input because the table holds only canonical text.
    EXPECT_EQ(p->String(), c.in);
    EXPECT_EQ(p->Bits(), c.bits);
    EXPECT_EQ(p->Masked().String(), c.masked);
    // Masking twice must change nothing, otherwise masked prefixes could not serve as stable keys.
    EXPECT_EQ(p->Masked().Masked(), p->Masked());
  }
  EXPECT_TRUE(P("::ffff:1.2.3.4/96").Addr().Is6());
}

TEST(ParsePrefix, RejectsMalformed) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"1.2.3.4", R"(ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/", R"(ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/33", R"(ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"1.2.3.4/1000", R"(ParsePrefix("1.2.3.4/1000"): prefix length out of range)"},
      {"1.2.3.4/99999999999999999999",
       R"(ParsePrefix("1.2.3.4/99999999999999999999"): prefix length out of range)"},
      {"::/129", R"(ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4/-1", R"(ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/+8", R"(ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/08", R"(ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/00", R"(ParsePrefix("1.2.3.4/00"): bad bits after slash: "00")"},
      {"1.2.3.4/ 8", R"(ParsePrefix("1.2.3.4/ 8"): bad bits after slash: " 8")"},
      {"1.2.3.4/8 ", R"(ParsePrefix("1.2.3.4/8 "): bad bits after slash: "8 ")"},
      {"1.2.3/8", R"(ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"/8", R"(ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
      {"1.2.3.4/8/8",
       R"(ParsePrefix("1.2.3.4/8/8"): ParseAddr("1.2.3.4/8"): unexpected character (at "/8"))"},
      {"fe80::1%eth0/64",
       R"(ParsePrefix("fe80::1%eth0/64"): ParseAddr("fe80::1%eth0"): IPv6 zones are not supported (at "%eth0"))"},
  };
  for (const auto& c : cases) {
    Result<Prefix> p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in << " parsed as " << *p;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Prefix, ConstructionAndInvalid) {
  // The constructor has no error result, so a length outside the family's range or an invalid
  // address gives the invalid Prefix.
  EXPECT_EQ(Prefix(A("1.2.3.4"), 33), Prefix());
  EXPECT_EQ(Prefix(A("1.2.3.4"), -1), Prefix());
  EXPECT_EQ(Prefix(Addr(), 0), Prefix());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The length is -1 and not 0, because 0 is a real length that covers a whole family.
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_FALSE(Prefix().IsSingleIP());
  EXPECT_TRUE(P("1.2.3.4/32").IsSingleIP());
  EXPECT_TRUE(P("::1/128").IsSingleIP());
  // A single address needs the full length of its family. The mapped address has 128 bits, so /32
  // is far from single.
  EXPECT_FALSE(P("::ffff:1.2.3.4/32").IsSingleIP());
  EXPECT_NE(P("10.1.2.3/8"), P("10.0.0.0/8"));  // host bits are part of the value
}

TEST(Prefix, Contains) {
  struct Case {
    std::string_view prefix, addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the prefix are ignored
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/31", "1.2.3.5", true},
      {"1.2.3.4/31", "1.2.3.6", false},
      {"128.0.0.0/1", "127.255.255.255", false},
      {"128.0.0.0/1", "128.0.0.0", true},
      // Never across families, mapped addresses included.
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::/0", "::", true},
      {"::1/128", "::1", true},
      {"::1/128", "::", false},
      {"::/128", "::1", false},
      // Around the 64-bit halves.
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},
      {"2001:db8::/64", "2001:db8:0:1::", false},
      {"2001:db8::/63", "2001:db8:0:1::", true},
      {"2001:db8::/63", "2001:db8:0:2::", false},
      {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.prefix).Contains(A(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  // An invalid prefix contains nothing, not even the invalid address, and the two /0 prefixes do
  // not contain the invalid address either.
  EXPECT_FALSE(Prefix().Contains(Addr()));
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr()));
  EXPECT_FALSE(P("::/0").Contains(Addr()));
}

TEST(Prefix, Overlaps) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"10.1.2.3/8", "10.9.0.0/16", true},  // unmasked input
      {"10.1.2.3/32", "10.1.2.0/24", true},
      {"10.1.2.3/32", "10.1.2.4/32", false},
      {"0.0.0.0/0", "255.255.255.255/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"0.0.0.0/0", "::ffff:0:0/96", false},
      {"::/0", "2001:db8::/32", true},
      {"2001:db8::/64", "2001:db8:0:0:8000::/65", true},
      {"2001:db8::/64", "2001:db8:0:1::/64", false},
      {"::1/128", "::1/128", true},
      {"::1/128", "::2/128", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Overlaps(P(c.b)), c.want) << c.a << " " << c.b;
    // The relation is symmetric, so the swapped call must agree; this covers both cases of which
    // side has the shorter length.
    EXPECT_EQ(P(c.b).Overlaps(P(c.a)), c.want) << c.b << " " << c.a;
  }
  // The invalid prefix does not overlap itself, although two invalid prefixes compare equal.
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
}

TEST(Prefix, OrderIsByAddressThenLength) {
  const std::vector<Prefix> sorted = {
      Prefix(),         P("0.0.0.0/0"),   P("0.0.0.0/32"),          P("10.0.0.0/8"),
      P("10.0.0.0/16"), P("10.0.0.1/32"), P("10.1.0.0/16"),         P("10.1.2.3/8"),
      P("::/0"),        P("::/128"),      P("::ffff:10.0.0.0/104"), P("2001:db8::/32"),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      EXPECT_EQ(sorted[i].Compare(sorted[j]), i < j ? -1 : i > j ? 1 : 0);
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
    }
  }
}

// A port may have leading zeros, so 080 reads as 80, whereas a prefix length of 08 is refused.
// IPv6 needs brackets in both input and output, which keeps the colon before the port unambiguous.
TEST(ParseAddrPort, ValidForms) {
  struct Case {
    std::string_view in, want;
    std::uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", 80},
      {"0.0.0.0:0", "0.0.0.0:0", 0},
      {"1.2.3.4:65535", "1.2.3.4:65535", 65535},
      {"1.2.3.4:080", "1.2.3.4:80", 80},
      {"[::1]:80", "[::1]:80", 80},
      {"[2001:0db8::1]:51820", "[2001:db8::1]:51820", 51820},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", 80},
      {"[::]:0", "[::]:0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<AddrPort> ap = ParseAddrPort(c.in);
    ASSERT_TRUE(ap.ok()) << ap.error().Message();
    EXPECT_EQ(ap->String(), c.want);
    EXPECT_EQ(ap->Port(), c.port);
    EXPECT_EQ(ParseAddrPort(c.want).value_or(AddrPort()), *ap);
  }
  // The brackets and the mapped text do not turn the address into IPv4; a caller that wants that
  // must call Unmap.
  EXPECT_TRUE(MustParseAddrPort("[::ffff:1.2.3.4]:80").Addr().Is6());
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().IsValid());
}

// Problems of shape, such as a missing port, address or bracket, have messages of their own, while
// a bad address carries the nested ParseAddr message. 65536 is one more than 16 bits can hold and
// must be refused rather than wrap to 0.
TEST(ParseAddrPort, RejectsMalformed) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"(ParseAddrPort(""): missing port)"},
      {"1.2.3.4", R"(ParseAddrPort("1.2.3.4"): missing port)"},
      {"1.2.3.4:", R"(ParseAddrPort("1.2.3.4:"): missing port)"},
      {":80", R"(ParseAddrPort(":80"): missing IP)"},
      {"[]:80", R"(ParseAddrPort("[]:80"): missing IP)"},
      {"[::1]", R"(ParseAddrPort("[::1]"): missing port)"},
      {"[::1]:", R"(ParseAddrPort("[::1]:"): missing port)"},
      {"[::1]80", R"(ParseAddrPort("[::1]80"): want ':' after ])"},
      {"[::1:80", R"(ParseAddrPort("[::1:80"): missing ])"},
      {"::1:80",
       R"(ParseAddrPort("::1:80"): IPv6 addresses must be surrounded by square brackets)"},
      {"[1.2.3.4]:80",
       R"(ParseAddrPort("[1.2.3.4]:80"): square brackets can only be used with IPv6 addresses)"},
      {"1.2.3.4:65536", R"(ParseAddrPort("1.2.3.4:65536"): invalid port "65536")"},
      {"1.2.3.4:99999999999",
       R"(ParseAddrPort("1.2.3.4:99999999999"): invalid port "99999999999")"},
      {"1.2.3.4:-1", R"(ParseAddrPort("1.2.3.4:-1"): invalid port "-1")"},
      {"1.2.3.4:+80", R"(ParseAddrPort("1.2.3.4:+80"): invalid port "+80")"},
      {"1.2.3.4:8a", R"(ParseAddrPort("1.2.3.4:8a"): invalid port "8a")"},
      {"1.2.3:80", R"(ParseAddrPort("1.2.3:80"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"[fe80::1%eth0]:80",
       R"(ParseAddrPort("[fe80::1%eth0]:80"): ParseAddr("fe80::1%eth0"): IPv6 zones are not supported (at "%eth0"))"},
      {"host.example:80",
       R"(ParseAddrPort("host.example:80"): ParseAddr("host.example"): unexpected character (at "host.example"))"},
  };
  for (const auto& c : cases) {
    Result<AddrPort> ap = ParseAddrPort(c.in);
    ASSERT_FALSE(ap.ok()) << c.in << " parsed as " << *ap;
    EXPECT_EQ(ap.error().Message(), c.want);
  }
}

TEST(AddrPort, OrderIsByAddressThenPort) {
  const std::vector<AddrPort> sorted = {
      AddrPort(),
      MustParseAddrPort("1.2.3.4:80"),
      MustParseAddrPort("1.2.3.4:443"),
      MustParseAddrPort("1.2.3.5:1"),
      MustParseAddrPort("[::1]:0"),
      MustParseAddrPort("[::ffff:1.2.3.4]:80"),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(sorted[i].Compare(sorted[j]), i < j   ? -1
                                              : i > j ? 1
                                                      : 0)
          << sorted[i] << " vs " << sorted[j];
}

TEST(Hash, EqualValuesCollapseInSets) {
  std::unordered_set<Addr> addrs = {A("2001:db8::1"), A("2001:0db8:0::0001"), A("1.2.3.4"),
                                    A("::ffff:1.2.3.4"), Addr()};
  EXPECT_EQ(addrs.size(), 4u);
  EXPECT_TRUE(addrs.count(A("2001:DB8::1")));

  std::unordered_set<Prefix> prefixes = {P("10.0.0.0/8"), P("10.0.0.0/8"),          P("10.0.0.0/9"),
                                         P("10.0.0.1/8"), Prefix(A("1.2.3.4"), 40), Prefix()};
  EXPECT_EQ(prefixes.size(), 4u);

  std::unordered_set<AddrPort> endpoints = {MustParseAddrPort("[2001:db8::1]:51820"),
                                            MustParseAddrPort("[2001:db8:0::1]:51820"),
                                            MustParseAddrPort("[2001:db8::1]:51821")};
  EXPECT_EQ(endpoints.size(), 2u);
}

TEST(Sockaddr, RoundTrip) {
  for (const std::string_view s : {"1.2.3.4:80", "0.0.0.0:0", "255.255.255.255:65535",
                                   "[::1]:51820", "[::ffff:1.2.3.4]:80", "[2001:db8::1]:1"}) {
    SCOPED_TRACE(s);
    const AddrPort ap = MustParseAddrPort(s);
    sockaddr_storage ss;
    socklen_t len = 0;
    ASSERT_TRUE(ToSockaddr(ap, &ss, &len));
    // The mapped address goes out as AF_INET6, so it comes back mapped and the comparison below
    // holds without Unmap.
    EXPECT_EQ(ss.ss_family, ap.Addr().Is4() ? AF_INET : AF_INET6);
    EXPECT_EQ(len, ap.Addr().Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len), ap);
    // One byte less than the family's structure needs must be refused, so a truncated address is
    // not read as a complete one.
    EXPECT_FALSE(FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1).IsValid());
  }

  // The bytes are in network order where the kernel expects them.
  sockaddr_storage ss;
  socklen_t len = 0;
  ASSERT_TRUE(ToSockaddr(MustParseAddrPort("10.1.2.3:51820"), &ss, &len));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x0a010203u);
  EXPECT_EQ(ntohs(sin->sin_port), 51820);

  EXPECT_FALSE(ToSockaddr(AddrPort(), &ss, &len));
  sockaddr_storage unix_addr{};
  // The length passed is ample, so the unsupported family is the only reason for the refusal.
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(
      FromSockaddr(reinterpret_cast<const sockaddr*>(&unix_addr), sizeof unix_addr).IsValid());
  EXPECT_FALSE(FromSockaddr(nullptr, 0).IsValid());
}

// Real UDP sockets: bind through ToSockaddr, then read the peer back through FromSockaddr.
TEST(Sockaddr, RealUdpExchange) {
  for (const std::string_view loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    const Addr addr = A(loopback);
    const int family = addr.Is4() ? AF_INET : AF_INET6;
    // Blocking sockets: the recvfrom below waits until the datagram is there, so no polling is
    // needed.
    const int rx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tx = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_storage ss;
    socklen_t len = 0;
    // Port 0 lets the kernel choose a free port, so parallel test runs do not collide. The chosen
    // port is read back with getsockname.
    ASSERT_TRUE(ToSockaddr(AddrPort(addr, 0), &ss, &len));
    if (bind(rx, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // Saved before the close calls, which may overwrite errno.
      const int err = errno;
      close(rx);
      close(tx);
      if (addr.Is6() && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;  // no IPv6 here
      FAIL() << "bind: " << err;
    }
    ASSERT_TRUE(ToSockaddr(AddrPort(addr, 0), &ss, &len));
    // The sender is bound too, so its address and port are known before sending and can be
    // compared with what recvfrom reports.
    ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr*>(&ss), len), 0);

    // The length is both input and output: it must hold the size of the buffer before each call
    // and holds the size of the address afterwards. Left at an IPv4 or IPv6 length, it would limit
    // the next call to that size.
    len = sizeof ss;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const AddrPort rx_ap = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_EQ(rx_ap.Addr(), addr);
    EXPECT_NE(rx_ap.Port(), 0);
    len = sizeof ss;
    ASSERT_EQ(getsockname(tx, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const AddrPort tx_ap = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);

    ASSERT_TRUE(ToSockaddr(rx_ap, &ss, &len));
    ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1);
    char byte;
    len = sizeof ss;
    ASSERT_EQ(recvfrom(rx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), &len), 1);
    EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), tx_ap);
    close(rx);
    close(tx);
  }
}

// Random addresses, with zero groups made common so "::" placement gets exercised.
TEST(RoundTrip, RandomAddressesAndPrefixes) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const auto zero_mask = rng();
    // Each group uses two bits of the mask and is cleared unless both are 0, so about three groups
    // in four are zero. The shift binds tighter than the &, so the mask of 3 applies to the
    // shifted value.
    for (int g = 0; g < 8; ++g)
      if ((zero_mask >> (2 * g) & 3) != 0) b[2 * g] = b[2 * g + 1] = 0;
    // Random bytes would almost never form the mapped prefix, so one address in seven gets it by
    // hand. The last four bytes keep the values set above, zeroed groups included.
    if (n % 7 == 0) {  // mapped form
      std::fill(b.begin(), b.begin() + 10, 0);
      b[10] = b[11] = 0xff;
    }
    const Addr v6 = Addr::From16(b);
    const Addr v4 = Addr::From4(static_cast<std::uint32_t>(rng()));
    for (const Addr& a : {v6, v4}) {
      SCOPED_TRACE(a.StringExpanded());
      const std::string text = a.String();
      ASSERT_EQ(ParseAddr(text).value_or(Addr()), a) << text;
      ASSERT_EQ(ParseAddr(a.StringExpanded()).value_or(Addr()), a);
      // "::" may appear only once, or the text would be ambiguous. Searching from dc + 1 rather
      // than dc + 2 also catches three colons in a row.
      if (const auto dc = text.find("::"); dc != std::string::npos) {
        ASSERT_EQ(text.find("::", dc + 1), std::string::npos) << text;
      }

      // The + 1 includes the full length: 0 to 32 for IPv4 and 0 to 128 for IPv6.
      const int bits = static_cast<int>(rng() % (a.BitLen() + 1));
      // Host bits stay in p, so the text round trip below also covers unmasked prefixes.
      const Prefix p(a, bits);
      ASSERT_EQ(ParsePrefix(p.String()).value_or(Prefix()), p) << p;
      ASSERT_TRUE(p.Masked().Contains(a));
      ASSERT_TRUE(p.Contains(a));
      // A full-length prefix holds just the address itself, so it must overlap a prefix that
      // contains that address.
      ASSERT_TRUE(p.Overlaps(Prefix(a, a.BitLen())));
      // Ties the two ways of masking together: Addr::Prefix must give the same value as building a
      // Prefix and calling Masked.
      ASSERT_EQ(a.Prefix(bits).value_or(Prefix()), p.Masked());

      // The cast keeps the low 16 bits, so the whole port range can occur, 0 included.
      const AddrPort ap(a, static_cast<std::uint16_t>(rng()));
      ASSERT_EQ(ParseAddrPort(ap.String()).value_or(AddrPort()), ap) << ap;
    }
  }
}

// AppendTo adds to the end of the string and leaves what is already there, so several values can
// be written into one buffer.
TEST(Text, AppendToAndFormatArgs) {
  std::string out = "peer ";
  MustParseAddrPort("[2001:db8::1]:51820").AppendTo(out);
  out += " via ";
  P("10.0.0.0/8").AppendTo(out);
  out += " from ";
  A("::ffff:1.2.3.4").AppendTo(out);
  EXPECT_EQ(out, "peer [2001:db8::1]:51820 via 10.0.0.0/8 from ::ffff:1.2.3.4");
}

// Only the shape is checked, not the content: host and port may be empty, and a zone such as %eth0
// passes although ParseAddr refuses it. Brackets are stripped from the host and are accepted only
// around the whole of it, so a[b]:1 fails, and a host with colons needs them, so ::1:53 fails.
TEST(SplitHostPort, GoForms) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:53", true, "::1", "53"},
      {":1080", true, "", "1080"},
      {"host:", true, "host", ""},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"127.0.0.1", false, "", ""},
      {"::1:53", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:53", false, "", ""},
      {"a[b]:1", false, "", ""},
      {"[a]]:1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view host, port;
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.in;
    // For rejected input only the return value is checked; the contents of host and port are left
    // open.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace corvane::base
