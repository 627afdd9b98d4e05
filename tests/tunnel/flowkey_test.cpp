#include "tunnel/flowkey.h"

#include <gtest/gtest.h>

#include "filter/packets.h"

namespace corvane::tunnel {
namespace {

namespace pkt = testpkt;
using base::MustParseAddr;

TEST(FlowKey, BothDirectionsOfAConnectionGiveOneKey) {
  auto out = ParseFlowKey(pkt::TCP("100.64.0.2", 50000, "100.64.0.9", 443, pkt::kSyn), true);
  auto in =
      ParseFlowKey(pkt::TCP("100.64.0.9", 443, "100.64.0.2", 50000, pkt::kSyn | pkt::kAck), false);
  ASSERT_TRUE(out.ok && in.ok);
  EXPECT_EQ(out.key, in.key);
  EXPECT_EQ(out.key.LocalAddr, MustParseAddr("100.64.0.2"));
  EXPECT_TRUE(out.key.LocalAddr.Is4());
  EXPECT_EQ(out.key.LocalPort, 50000);
  EXPECT_EQ(out.key.RemoteAddr, MustParseAddr("100.64.0.9"));
  EXPECT_EQ(out.key.RemotePort, 443);
  EXPECT_EQ(out.key.Proto, 6);
  EXPECT_EQ(out.meta.tcpFlags, pkt::kSyn);
  EXPECT_EQ(in.meta.tcpFlags, pkt::kSyn | pkt::kAck);
  EXPECT_EQ(out.meta.size, 40);
  const PeerFlowKey pk = out.key.PeerKey();
  EXPECT_EQ(pk, (PeerFlowKey{6, MustParseAddr("100.64.0.9"), 443}));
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
    EXPECT_EQ(r.meta.hasFlags, flags) << n;
    if (ok) {
      EXPECT_EQ(r.key.RemotePort, 2) << n;
    } else {
      EXPECT_EQ(r.key, FlowKey{}) << n;
    }
  }
  pkt::Bytes udp = pkt::UDPHeader(1, 2);
  udp.resize(3);
  EXPECT_FALSE(ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 17, udp), true).ok);
}

TEST(FlowKey, IPv4Fragments) {
  auto first = ParseFlowKey(
      pkt::IP("10.0.0.1", "10.0.0.2", 17, pkt::UDPHeader(5000, 53, 100), 0x2000, 0xbeef), true);
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(first.meta.fragment);
  EXPECT_TRUE(first.meta.moreFragments);
  EXPECT_EQ(first.meta.fragID, 0xbeefu);
  EXPECT_EQ(first.key.LocalPort, 5000);
  auto later =
      ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 17, pkt::Bytes(40, 0xff), 0x0010, 0xbeef), true);
  ASSERT_TRUE(later.ok);
  EXPECT_TRUE(later.meta.fragment);
  EXPECT_FALSE(later.meta.moreFragments);
  EXPECT_EQ(later.meta.fragID, 0xbeefu);
  EXPECT_EQ(later.key.LocalPort, 0);
  EXPECT_EQ(later.key.RemotePort, 0);
  EXPECT_EQ(later.key.Proto, 17);
  EXPECT_EQ(later.key.LocalAddr, first.key.LocalAddr);
  EXPECT_EQ(later.key.RemoteAddr, first.key.RemoteAddr);
  // A non-first fragment needs no transport bytes at all.
  EXPECT_TRUE(ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 6, {}, 0x2020, 1), true).ok);
}

TEST(FlowKey, ICMPEchoAndLatencyProbe) {
  auto probe =
      ParseFlowKey(pkt::Echo("100.64.0.1", "100.64.0.2", true, 59991, pkt::ProbeData()), true);
  ASSERT_TRUE(probe.ok);
  EXPECT_TRUE(probe.meta.latencyProbe);
  EXPECT_EQ(probe.key.EchoID, 59991);
  EXPECT_EQ(probe.key.LocalPort, 0);
  auto longer =
      ParseFlowKey(pkt::Echo("100.64.0.1", "100.64.0.2", true, 59991, pkt::ProbeData(9)), true);
  EXPECT_FALSE(longer.meta.latencyProbe);
  auto reply6 = ParseFlowKey(pkt::Echo("fd00::2", "fd00::1", false, 9, pkt::ProbeData()), false);
  EXPECT_TRUE(reply6.meta.latencyProbe);
  EXPECT_EQ(reply6.key.EchoID, 9);
  EXPECT_EQ(reply6.key.LocalAddr, MustParseAddr("fd00::1"));
  auto unreachable = ParseFlowKey(
      pkt::ICMPError("10.0.0.2", "10.0.0.1", pkt::UDP("10.0.0.1", 1, "10.0.0.2", 2)), false);
  ASSERT_TRUE(unreachable.ok);
  EXPECT_EQ(unreachable.key.EchoID, 0);
  // ICMPv4 echo types carried in IPv6 are not echo messages there.
  auto wrongFamily = ParseFlowKey(pkt::IP("fd00::1", "fd00::2", 1, pkt::EchoMessage(8, 5)), true);
  EXPECT_TRUE(wrongFamily.ok);
  EXPECT_EQ(wrongFamily.key.EchoID, 0);
}

TEST(FlowKey, IPv6ExtensionHeaders) {
  auto with = [](int n) {
    std::vector<pkt::Ext> exts(static_cast<std::size_t>(n), pkt::DestOpts());
    return pkt::IPv6WithExt("fd00::1", "fd00::2", exts, 6, pkt::TCPHeader(1000, 22, pkt::kSyn));
  };
  auto four = ParseFlowKey(with(4), true);
  ASSERT_TRUE(four.ok);
  EXPECT_EQ(four.key.Proto, 6);
  EXPECT_EQ(four.key.RemotePort, 22);
  EXPECT_FALSE(ParseFlowKey(with(5), true).ok);

  // A non-first fragment ends the walk, whatever follows.
  auto frag = pkt::IPv6WithExt("fd00::1", "fd00::2",
                               {pkt::FragmentHeader(3, true, 0x01020304), pkt::DestOpts(),
                                pkt::DestOpts(), pkt::DestOpts(), pkt::DestOpts()},
                               17, pkt::UDPHeader(1, 2));
  auto r = ParseFlowKey(frag, true);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.meta.fragment);
  EXPECT_TRUE(r.meta.moreFragments);
  EXPECT_EQ(r.meta.fragID, 0x01020304u);
  EXPECT_EQ(r.key.Proto, 60);
  EXPECT_EQ(r.key.LocalPort, 0);

  auto firstFrag =
      ParseFlowKey(pkt::IPv6WithExt("fd00::1", "fd00::2", {pkt::FragmentHeader(0, true, 7)}, 17,
                                    pkt::UDPHeader(1, 2)),
                   false);
  ASSERT_TRUE(firstFrag.ok);
  EXPECT_FALSE(firstFrag.meta.fragment);
  EXPECT_EQ(firstFrag.key.LocalPort, 2);
  EXPECT_EQ(firstFrag.meta.fragID, 7u);

  // An extension header that runs past the end.
  pkt::Bytes cut = with(1);
  cut[41] = 9;  // (9 + 1) * 8 bytes claimed
  EXPECT_FALSE(ParseFlowKey(cut, true).ok);
  cut.resize(41);  // one byte of the header left
  EXPECT_FALSE(ParseFlowKey(cut, true).ok);
}

TEST(FlowKey, NotParsed) {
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
  auto gre = ParseFlowKey(pkt::IP("10.0.0.1", "10.0.0.2", 47, {}), false);
  EXPECT_TRUE(gre.ok);
  EXPECT_EQ(gre.key.Proto, 47);
}

}  // namespace
}  // namespace corvane::tunnel
