// The parsed view of a packet that the tunnel's stages share, and the filter's reading of it.

#include "base/packet_view.h"

#include <gtest/gtest.h>

#include "filter/packet.h"
#include "filter/packets.h"

namespace corvane::filter {
namespace {

namespace pkt = testpkt;

// Each row is parsed once and the same view goes on to the filter, so ok and filter_judges can
// differ: the row with two IPv6 extension headers parses, with TCP at 40 + 8 + 8 = 56, yet the
// filter declines it.
TEST(PacketView, HeaderFieldsTheStagesRead) {
  pkt::Bytes with_options = pkt::UDP("10.0.0.1", 5, "10.0.0.2", 53);
  with_options[0] = 0x46;  // one word of options: the UDP header moves to 24
  // The options go in at byte 20, between the fixed header and the UDP header. Without the 6 in
  // byte 0, which counts 4-byte words, the ports would be looked for in these bytes.
  with_options.insert(with_options.begin() + 20, {1, 1, 1, 0});
  pkt::Bytes bad_ihl = pkt::TCP("10.0.0.1", 1, "10.0.0.2", 2, pkt::kSyn);
  // A length of 4 words is 16 bytes, less than the 20 of the fixed IPv4 header.
  bad_ihl[0] = 0x44;
  const struct {
    const char* name;
    pkt::Bytes bytes;
    std::uint8_t version;
    bool ok;
    std::uint8_t proto, ext_headers;
    std::uint16_t l4_offset, src_port, dst_port;
    bool fragment;
    bool filter_judges;
  } cases[] = {
      {"ipv4 options", with_options, 4, true, 17, 0, 24, 5, 53, false, true},
      {"bad header length keeps the addresses", bad_ihl, 4, false, 6, 0, 0, 0, 0, false, false},
      {"non-first fragment", pkt::IP("10.0.0.1", "10.0.0.2", 6, pkt::Bytes(8, 0), 0x0002, 9), 4,
       true, 6, 0, 20, 0, 0, true, true},
      {"ipv6 extension headers",
       pkt::IPv6WithExt("fd00::1", "fd00::2", {pkt::DestOpts(), pkt::DestOpts()}, 6,
                        pkt::TCPHeader(7, 8, pkt::kSyn)),
       6, true, 6, 2, 56, 7, 8, false, false},
      {"too short", pkt::Bytes{0x45, 0, 0}, 0, false, 0, 0, 0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::PacketView v = base::ParsePacketView(c.bytes);
    EXPECT_EQ(v.version, c.version);
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.proto, c.proto);
    EXPECT_EQ(v.ext_headers, c.ext_headers);
    // A refused row's offset is only a filler, so it is not compared.
    if (c.ok) EXPECT_EQ(v.l4_offset, c.l4_offset);
    EXPECT_EQ(v.src_port, c.src_port);
    EXPECT_EQ(v.dst_port, c.dst_port);
    EXPECT_EQ(v.fragment, c.fragment);
    // Version 0 means that no header was read, so there is no address family to check.
    if (c.version != 0) EXPECT_EQ(v.dst.Is4(), c.version == 4);
    PacketInfo info;
    EXPECT_EQ(PacketInfoOf(v, c.bytes, info), c.filter_judges);
  }
}

// An ICMP error is judged by the packet it quotes, read from the bytes behind the view.
TEST(PacketView, FilterReadsTheQuotedPacketOfAnICMPError) {
  // The quoted SYN is 40 bytes and ICMPError keeps 28 of them: the 20-byte IP header and 8 bytes
  // of TCP. That covers both ports but ends before the flags at TCP byte 13.
  const pkt::Bytes err = pkt::ICMPError("10.0.0.2", "10.0.0.1",
                                        pkt::TCP("10.0.0.1", 40000, "10.0.0.2", 443, pkt::kSyn));
  PacketInfo info;
  ASSERT_TRUE(PacketInfoOf(base::ParsePacketView(err), err, info));
  ASSERT_TRUE(info.has_inner);
  EXPECT_EQ(info.inner.src_port, 40000);
  EXPECT_EQ(info.inner.dst_port, 443);
}

}  // namespace
}  // namespace corvane::filter
