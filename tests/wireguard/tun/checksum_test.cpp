#include "base/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wireguard/tun/packets.h"

namespace corvane::base::checksum {
namespace {

using wireguard::tun::testpkt::RefSum;

TEST(Checksum, KnownValues) {
  // RFC 1071's worked example, and an IPv4 header with its checksum (0xb861) in place.
  const std::uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Fold(Sum(rfc)), 0xddf2);
  EXPECT_EQ(Finish(Sum(rfc)), 0x220d);

  std::uint8_t ipv4[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                         0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Fold(Sum(ipv4)), 0xffff) << "a header with its checksum sums to all ones";
  ipv4[10] = ipv4[11] = 0;
  EXPECT_EQ(Finish(Sum(ipv4)), 0xb861);

  EXPECT_EQ(Fold(Sum({})), 0);
  const std::uint8_t odd[] = {0x12};
  EXPECT_EQ(Fold(Sum(odd)), 0x1200) << "a lone last byte is the high byte of its word";
}

TEST(Checksum, MatchesAWordByWordSumForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  // Past 600 bytes, so that both the word loop and the wide one (with every tail) are run.
  std::vector<std::uint8_t> data(1200);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t len = 0; len + start <= 600; ++len) {
      const std::span<const std::uint8_t> s(data.data() + start, len);
      ASSERT_EQ(Fold(Sum(s)), RefSum(s)) << "start " << start << " len " << len;
    }
  }
  // Runs of all-ones words carry at every step; a full-size packet must not lose any.
  std::vector<std::uint8_t> ones(65535, 0xff);
  EXPECT_EQ(Fold(Sum(ones)), RefSum(ones));
  ones.back() = 0x01;
  EXPECT_EQ(Fold(Sum(ones)), RefSum(ones));
}

TEST(Checksum, SumsChainOverEvenLengthsAndStartValues) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data(1001);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);
  for (std::size_t cut : {0u, 2u, 8u, 30u, 500u, 1000u}) {
    const std::uint64_t chained = Sum(all.subspan(cut), Sum(all.first(cut)));
    EXPECT_EQ(Fold(chained), RefSum(all)) << cut;
  }
  // A start value near the top of the accumulator still folds right.
  const std::uint64_t big = 0xffffffffffffull;
  EXPECT_EQ(Fold(Sum(all, big)), Fold(Sum(all) + Fold(big)));
}

TEST(Checksum, PseudoHeadersForBothFamilies) {
  struct Case {
    std::vector<std::uint8_t> src, dst;
    std::uint8_t proto;
    std::uint32_t len;
  } cases[] = {
      {{10, 88, 0, 1}, {10, 88, 0, 2}, 6, 1480},
      {{192, 168, 255, 254}, {255, 255, 255, 255}, 17, 65535},
      {std::vector<std::uint8_t>(16, 0xfd), std::vector<std::uint8_t>(16, 0x01), 6, 65535 + 40},
      {std::vector<std::uint8_t>(16, 0xff), std::vector<std::uint8_t>(16, 0xff), 17, 8},
  };
  for (const auto& c : cases) {
    // The pseudo-header as RFC 793 and RFC 8200 lay it out.
    std::vector<std::uint8_t> bytes = c.src;
    bytes.insert(bytes.end(), c.dst.begin(), c.dst.end());
    if (c.src.size() == 4) {
      bytes.insert(bytes.end(), {0, c.proto, static_cast<std::uint8_t>(c.len >> 8),
                                 static_cast<std::uint8_t>(c.len)});
    } else {
      bytes.insert(bytes.end(),
                   {static_cast<std::uint8_t>(c.len >> 24), static_cast<std::uint8_t>(c.len >> 16),
                    static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len), 0, 0,
                    0, c.proto});
    }
    EXPECT_EQ(Fold(PseudoHeaderSum(c.src, c.dst, c.proto, c.len)), RefSum(bytes))
        << int(c.proto) << " " << c.len;
  }
}

}  // namespace
}  // namespace corvane::base::checksum
