/*
 * These tests check how a raw IP packet is turned into a flow key and the notes that go with it.
 * The parser takes the packet and a flag for outbound, and uses the flag to sort source and
 * destination into local and remote, so both directions meet in one key. The cases move from whole
 * packets through short transport headers, fragments, ICMP and IPv6 extension headers to input
 * that must be refused.
 */
#include "tunnel/flowkey.h"

#include <gtest/gtest.h>

#include "filter/packets.h"

namespace corvane::tunnel {
namespace {

namespace pkt = testpkt;
using base::MustParseAddr;

TEST(FlowKey, BothDirectionsOfAConnectionGiveOneKey) {
  auto out = ParseFlowKey(pkt::TCP("100.64.0.2", 50000, "100.64.0.9", 443, pkt::kSyn), true);
  // With the flag false the destination is the local side, so the swapped addresses and ports land
  // in the same fields as above.
  auto in =
      ParseFlowKey(pkt::TCP("100.64.0.9", 443, "100.64.0.2", 50000, pkt::kSyn | pkt::kAck), false);
  ASSERT_TRUE(out.ok && in.ok);
  EXPECT_EQ(out.key, in.key);
  EXPECT_EQ(out.key.local_addr, MustParseAddr("100.64.0.2"));
  EXPECT_TRUE(out.key.local_addr.Is4());
  EXPECT_EQ(out.key.local_port, 50000);
  EXPECT_EQ(out.key.remote_addr, MustParseAddr("100.64.0.9"));
  EXPECT_EQ(out.key.remote_port, 443);
  EXPECT_EQ(out.key.proto, 6);
  EXPECT_EQ(out.meta.tcp_flags, pkt::kSyn);
  EXPECT_EQ(in.meta.tcp_flags, pkt::kSyn | pkt::kAck);
  // 20 bytes of IPv4 header and 20 of TCP header.
  EXPECT_EQ(out.meta.size, 40);
  const PeerFlowKey pk = out.key.PeerKey();
  EXPECT_EQ(pk, (PeerFlowKey{6, MustParseAddr("100.64.0.9"), 443}));
  // An IPv4 address and its form mapped into IPv6 are different keys.
  EXPECT_NE(pk, (PeerFlowKey{6, MustParseAddr("::ffff:100.64.0.9"), 443}));
}

TEST(FlowKey, TCPHeaderLengths) {
  // (transport bytes, ok, hasFlags)
  const std::tuple<std::size_t, bool, bool> cases[] = {
      {3, false, false}, {4, true, false}, {13, true, false}, {14, true, true}, {20, true, true}};
  for (auto [n, ok, flags] : cases) {
    pkt::Bytes l4 = pkt::TCPHeader(1, 2, pkt::kSyn);
    l4.resize(n);
    auto r = ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 6, l4), true);
    EXPECT_EQ(r.ok, ok) << n;
    EXPECT_EQ(r.meta.has_flags, flags) << n;
    if (ok) {
      EXPECT_EQ(r.key.remote_port, 2) << n;
    } else {
      // A failed parse hands back an empty key, never one that is partly filled.
      EXPECT_EQ(r.key, FlowKey{}) << n;
    }
  }
  pkt::Bytes udp = pkt::UDPHeader(1, 2);
  // UDP needs its 4 bytes of ports as well.
  udp.resize(3);
  EXPECT_FALSE(ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 17, udp), true).ok);
}

TEST(FlowKey, IPv4Fragments) {
  // 0x2000 is the more-fragments bit with offset 0. The first fragment carries the transport
  // header, so it has ports and does not count as a fragment in the notes.
  auto first = ParseFlowKey(
      pkt::IP("10.0.0.1", "10.0.0.2", 17, pkt::UDPHeader(5000, 53, 100), 0x2000, 0xbeef), true);
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(first.meta.fragment);
  EXPECT_TRUE(first.meta.more_fragments);
  EXPECT_EQ(first.meta.frag_id, 0xbeefu);
  EXPECT_EQ(first.key.local_port, 5000);
  // 0x0010 is an offset of 16 units of 8 bytes, so 128 bytes in, with no more to follow. The
  // payload is filled with 0xff, so reading it as ports would give 65535 and not the 0 expected
  // below.
  auto later =
      ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 17, pkt::Bytes(40, 0xff), 0x0010, 0xbeef), true);
  ASSERT_TRUE(later.ok);
  EXPECT_TRUE(later.meta.fragment);
  EXPECT_FALSE(later.meta.more_fragments);
  EXPECT_EQ(later.meta.frag_id, 0xbeefu);
  EXPECT_EQ(later.key.local_port, 0);
  EXPECT_EQ(later.key.remote_port, 0);
  EXPECT_EQ(later.key.proto, 17);
  EXPECT_EQ(later.key.local_addr, first.key.local_addr);
  EXPECT_EQ(later.key.remote_addr, first.key.remote_addr);
  // A non-first fragment needs no transport bytes at all.
  EXPECT_TRUE(ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 6, {}, 0x2020, 1), true).ok);
}

TEST(FlowKey, ICMPEchoAndLatencyProbe) {
  // Echo messages have no ports, so the identifier takes their place in telling flows apart.
  auto probe =
      ParseFlowKey(pkt::Echo("100.64.0.1", "100.64.0.2", true, 59991, pkt::ProbeData()), true);
  ASSERT_TRUE(probe.ok);
  EXPECT_TRUE(probe.meta.latency_probe);
  EXPECT_EQ(probe.key.echo_id, 59991);
  EXPECT_EQ(probe.key.local_port, 0);
  // A probe is known by its exact payload; a longer one is an ordinary echo.
  auto longer =
      ParseFlowKey(pkt::Echo("100.64.0.1", "100.64.0.2", true, 59991, pkt::ProbeData(9)), true);
  EXPECT_FALSE(longer.meta.latency_probe);
  // The probe is also recognised in a reply, inbound and over IPv6.
  auto reply6 = ParseFlowKey(pkt::Echo("fd00::2", "fd00::1", false, 9, pkt::ProbeData()), false);
  EXPECT_TRUE(reply6.meta.latency_probe);
  EXPECT_EQ(reply6.key.echo_id, 9);
  EXPECT_EQ(reply6.key.local_addr, MustParseAddr("fd00::1"));
  // An error message is a valid packet but no echo, so it is keyed without an identifier.
  auto unreachable = ParseFlowKey(
      pkt::ICMPError("10.0.0.2", "10.0.0.1", pkt::UDP("10.0.0.1", 1, "10.0.0.2", 2)), false);
  ASSERT_TRUE(unreachable.ok);
  EXPECT_EQ(unreachable.key.echo_id, 0);
  // ICMPv4 echo types carried in IPv6 are not echo messages there.
  auto wrong_family = ParseFlowKey(pkt::IP("fd00::1", "fd00::2", 1, pkt::EchoMessage(8, 5)), true);
  EXPECT_TRUE(wrong_family.ok);
  EXPECT_EQ(wrong_family.key.echo_id, 0);
}

TEST(FlowKey, IPv6ExtensionHeaders) {
  // Builds a TCP packet behind n destination options headers.
  auto with = [](int n) {
    std::vector<pkt::Ext> exts(static_cast<std::size_t>(n), pkt::DestOpts());
    return pkt::IPv6WithExt("fd00::1", "fd00::2", exts, 6, pkt::TCPHeader(1000, 22, pkt::kSyn));
  };
  // The walk gets past four extension headers to TCP, and five are refused.
  auto four = ParseFlowKey(with(4), true);
  ASSERT_TRUE(four.ok);
  EXPECT_EQ(four.key.proto, 6);
  EXPECT_EQ(four.key.remote_port, 22);
  EXPECT_FALSE(ParseFlowKey(with(5), true).ok);

  // A non-first fragment ends the walk, whatever follows.
  auto frag = pkt::IPv6WithExt("fd00::1", "fd00::2",
                               {pkt::FragmentHeader(3, true, 0x01020304), pkt::DestOpts(),
                                pkt::DestOpts(), pkt::DestOpts(), pkt::DestOpts()},
                               17, pkt::UDPHeader(1, 2));
  auto r = ParseFlowKey(frag, true);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.meta.fragment);
  EXPECT_TRUE(r.meta.more_fragments);
  EXPECT_EQ(r.meta.frag_id, 0x01020304u);
  // 60 stands for destination options, the header named as next by the fragment header. The walk
  // stops there, which is also why five extension headers pass in this case.
  EXPECT_EQ(r.key.proto, 60);
  EXPECT_EQ(r.key.local_port, 0);

  // At offset 0 the walk goes on to UDP. The packet is inbound, so the local port is the
  // destination port, 2.
  auto first_frag =
      ParseFlowKey(pkt::IPv6WithExt("fd00::1", "fd00::2", {pkt::FragmentHeader(0, true, 7)}, 17,
                                    pkt::UDPHeader(1, 2)),
                   false);
  ASSERT_TRUE(first_frag.ok);
  EXPECT_FALSE(first_frag.meta.fragment);
  EXPECT_EQ(first_frag.key.local_port, 2);
  EXPECT_EQ(first_frag.meta.frag_id, 7u);

  // An extension header that runs past the end.
  pkt::Bytes cut = with(1);
  // The fixed IPv6 header takes 40 bytes, so byte 41 is the length field of the first extension
  // header. The 80 bytes it now claims reach past the packet.
  cut[41] = 9;  // (9 + 1) * 8 bytes claimed
  EXPECT_FALSE(ParseFlowKey(cut, true).ok);
  cut.resize(41);  // one byte of the header left
  EXPECT_FALSE(ParseFlowKey(cut, true).ok);
}

TEST(FlowKey, NotParsed) {
  // Covers an empty packet, an unknown version, IPv4 one byte short of its 20, IPv4 header lengths
  // that cannot be right, and IPv6 one byte short of its 40.
  const pkt::Bytes cases[] = {
      {},
      {0x55},
      pkt::Bytes(19, 0x45),
      [] {
        auto b = pkt::UDP("10.0.0.1", 1, "10.0.0.2", 2);
        b[0] = 0x44;  // header shorter than 20
        return b;
      }(),
      [] {
        auto b = pkt::UDP("10.0.0.1", 1, "10.0.0.2", 2);
        b[0] = 0x4f;  // 60-byte header in a 28-byte packet
        return b;
      }(),
      pkt::Bytes(39, 0x60),
  };
  for (const auto& b : cases) {
    auto r = ParseFlowKey(b, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.key, FlowKey{});
    EXPECT_EQ(r.meta.size, 0);
  }
  // A protocol without ports known to the parser is still a flow, keyed by its addresses and
  // number, even with an empty payload.
  auto gre = ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 47, {}), false);
  EXPECT_TRUE(gre.ok);
  EXPECT_EQ(gre.key.proto, 47);
}

}  // namespace
}  // namespace corvane::tunnel
