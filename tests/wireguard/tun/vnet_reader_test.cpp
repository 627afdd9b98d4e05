/*
 * Sends datagrams into one end of a socket pair and checks what VnetReader hands back from the
 * other: order, sequence numbers, payloads, checksums and the drop counter. Segmentation and
 * Bundle shape the datagrams, Pair carries them, and ReadAll reads until the expected number of
 * packets has come. Each test queues its datagrams before the first read, so the order of sending
 * is the order to expect, and the backlog has to fit in the socket buffers.
 */
#include "wireguard/tun/vnet_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "wireguard/tun/packets.h"

namespace corvane::wireguard::tun {
namespace {

using namespace testpkt;
using offload::VirtioNetHdr;
using Bytes = std::vector<std::uint8_t>;

const Flow kTcp4 = Flow::Make("10.88.0.2", 40000, "10.88.0.1", 7000);
const Flow kUdp4 = Flow::Make("10.88.0.2", 5000, "10.88.0.1", 6000);

// The peer's end of a datagram pair and ours, ours non-blocking as the devices keep it.
struct Pair {
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    // Nothing reads while a test sends, and the sockets do not block, so a full buffer would fail
    // Send. The two FORCE options go beyond the system limit only with privilege; their results
    // are ignored, and without it the default sizes stay.
    const int big = 8 << 20;
    ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    ::setsockopt(fd[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // A null h sends pkt bare. Header and packet go out in one send, because the reader gets them as
  // one datagram.
  void Send(const VirtioNetHdr* h, std::span<const std::uint8_t> pkt) const {
    Bytes d;
    if (h)
      d.assign(reinterpret_cast<const std::uint8_t*>(h),
               reinterpret_cast<const std::uint8_t*>(h) + sizeof *h);
    d.insert(d.end(), pkt.begin(), pkt.end());
    ASSERT_EQ(::send(fd[0], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  int fd[2] = {-1, -1};
};

// A TCP segmentation packet as a TUN gives it: payload cut at gso bytes, checksum left.
std::pair<VirtioNetHdr, Bytes> Segmentation(std::uint32_t seq, const std::string& payload,
                                            std::uint16_t gso) {
  TcpFields tcp;
  tcp.seq = seq;
  tcp.ack = 9;
  // Built whole, with one checksum over the full payload, so the reader has to work out a new one
  // for each segment; the tests check those with ChecksumsOk.
  Bytes pkt = TcpPacket(kTcp4, {}, tcp, payload, 0);
  const Parsed big = Parse(pkt);
  VirtioNetHdr h;
  h.flags = offload::kNeedsCsum;
  h.gso_type = offload::kGsoTCPv4;
  h.hdr_len = static_cast<std::uint16_t>(big.hlen);
  h.gso_size = gso;
  h.csum_start = static_cast<std::uint16_t>(big.l4off);
  // The TCP checksum sits 16 bytes into its header; with l4off 20 that is byte 36 of the packet.
  h.csum_offset = 16;
  return {h, pkt};
}

// Reads until want packets came: their bytes, each checked.
std::vector<Bytes> ReadAll(VnetReader& r, int fd, std::size_t want, std::size_t nbufs,
                           int* calls = nullptr) {
  std::vector<Bytes> store(nbufs, Bytes(65535));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(nbufs);
  std::vector<Bytes> got;
  // The limit ends the loop when a packet is missing, and the caller then sees a short result.
  for (int i = 0; got.size() < want && i < 1000; ++i) {
    const IOResult res = r.Read(fd, bufs, sizes, kOffset, [] { return base::Error(); });
    EXPECT_FALSE(res.err) << res.err.Message();
    if (calls) ++*calls;
    for (int k = 0; k < res.n; ++k) {
      // The packet starts kOffset bytes into its buffer, and its entry in sizes does not count
      // them.
      const auto* at = store[static_cast<std::size_t>(k)].data() + kOffset;
      got.emplace_back(at, at + sizes[static_cast<std::size_t>(k)]);
    }
  }
  return got;
}

TEST(VnetReader, ASocketGivesBareHeaderedAndSegmentationDatagramsInTheirOrder) {
  Pair p;
  VnetReader::Counters counters;
  VnetReader r({.datagram_socket = true, .accept_bare = true}, counters);
  const VirtioNetHdr none;
  const Bytes a = TcpPacket(kTcp4, {}, {}, "first", 0);
  const Bytes b = UdpPacket(kUdp4, {}, "second bare", 0);
  // 3500 bytes cut at 1000 give four segments of 1000, 1000, 1000 and 500, so with the four other
  // packets 8 are expected.
  const std::string big = Pattern(3500);
  auto [gh, g] = Segmentation(1000, big, 1000);
  const Bytes d = UdpPacket(kUdp4, {}, "after", 0);
  const Bytes e = TcpPacket(kTcp4, {}, {}, "last bare", 0);
  p.Send(&none, a);
  p.Send(nullptr, b);
  p.Send(nullptr, {});  // empty datagrams, and a header with no packet, are skipped
  p.Send(&none, {});
  p.Send(&gh, g);
  p.Send(&none, d);
  p.Send(nullptr, e);

  const std::vector<Bytes> got = ReadAll(r, p.fd[1], 8, 64);
  ASSERT_EQ(got.size(), 8u);
  for (const Bytes& pkt : got) EXPECT_TRUE(Parse(pkt).ChecksumsOk());
  EXPECT_EQ(Parse(got[0]).PayloadText(), "first");
  EXPECT_EQ(Parse(got[1]).PayloadText(), "second bare");
  for (int i = 0; i < 4; ++i) {
    const Parsed seg = Parse(got[2 + static_cast<std::size_t>(i)]);
    EXPECT_EQ(seg.Seq(), 1000u + static_cast<std::uint32_t>(i) * 1000);
    EXPECT_EQ(seg.PayloadText(),
              big.substr(static_cast<std::size_t>(i) * 1000, i < 3 ? 1000 : 500));
  }
  EXPECT_EQ(Parse(got[6]).PayloadText(), "after");
  EXPECT_EQ(Parse(got[7]).PayloadText(), "last bare");
  EXPECT_EQ(counters.dropped.load(), 0u);
}

TEST(VnetReader, ABacklogOfLargePacketsCrossesReadsWithoutLossOrReordering) {
  // Small packets first (read in batches), then more 64 KiB packets than one read takes:
  // what a batch read but could not place waits for the next read.
  for (std::size_t nbufs : {std::size_t{128}, std::size_t{200}}) {
    SCOPED_TRACE(nbufs);
    Pair p;
    VnetReader::Counters counters;
    VnetReader r({.datagram_socket = true, .accept_bare = true}, counters);
    const VirtioNetHdr none;
    std::size_t want = 0;
    for (int i = 0; i < 3; ++i, ++want) p.Send(&none, UdpPacket(kUdp4, {}, "small", 0));
    const std::uint16_t mss = 1368;
    // 47 segments are 64296 bytes, 64336 with the headers; a 48th would pass the 65535 that the
    // IPv4 length can hold.
    const std::string payload = Pattern(47 * mss, 7);
    std::uint32_t seq = 5;
    for (int i = 0; i < 6; ++i) {
      auto [h, pkt] = Segmentation(seq, payload, mss);
      p.Send(&h, pkt);
      seq += static_cast<std::uint32_t>(payload.size());
      want += 47;
      if (i == 2) {
        p.Send(nullptr, UdpPacket(kUdp4, {}, "between", 0));
        ++want;
      }
    }
    int calls = 0;
    const std::vector<Bytes> got = ReadAll(r, p.fd[1], want, nbufs, &calls);
    ASSERT_EQ(got.size(), want);
    // want is 3 + 6 * 47 + 1 = 286. With 128 buffers the count alone needs three reads; with 200
    // it would allow two, so there the third comes from how much one read takes.
    EXPECT_GT(calls, 2);
    // Moves only with TCP segments, so a lost, repeated or swapped one fails the comparison below
    // at once.
    std::uint32_t next = 5;
    std::size_t small = 0;
    for (const Bytes& pkt : got) {
      const Parsed seg = Parse(pkt);
      ASSERT_TRUE(seg.ChecksumsOk());
      if (seg.proto == 17) {
        ++small;
        EXPECT_EQ(seg.PayloadText(), small <= 3 ? "small" : "between");
        // Behind the first three large packets' segments, before the others'.
        if (small == 4) EXPECT_EQ(next, 5 + 3 * payload.size());
        continue;
      }
      ASSERT_EQ(seg.Seq(), next);
      // The six large packets carry the same payload, so the distance modulo its length finds the
      // piece: at 5 + 64296 it is back at 0.
      const std::size_t at = (next - 5) % payload.size();
      EXPECT_EQ(seg.PayloadText(), payload.substr(at, mss));
      next += mss;
    }
    EXPECT_EQ(small, 4u);
    EXPECT_EQ(counters.dropped.load(), 0u);
  }
}

}  // namespace
}  // namespace corvane::wireguard::tun

namespace corvane::wireguard::tun {
namespace {

using namespace testpkt;
using offload::VirtioNetHdr;
using Bytes = std::vector<std::uint8_t>;

// A bundle of packets, each behind a plain header.
Bytes Bundle(const std::vector<Bytes>& pkts) {
  // One marker byte, then for each packet a big-endian 16-bit length that counts header and
  // packet, followed by those bytes. An entry of more than 65535 bytes would not fit its length.
  Bytes b{VnetReader::kBundleMarker};
  const VirtioNetHdr none;
  for (const Bytes& p : pkts) {
    const std::size_t len = sizeof none + p.size();
    b.push_back(static_cast<std::uint8_t>(len >> 8));
    b.push_back(static_cast<std::uint8_t>(len));
    b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&none),
             reinterpret_cast<const std::uint8_t*>(&none) + sizeof none);
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

TEST(VnetReader, BundlesGiveTheirPacketsInOrderAcrossReads) {
  // Buffers fewer than one bundle's packets, so that its rest and what came after it wait.
  for (std::size_t nbufs : {std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(nbufs);
    Pair p;
    VnetReader::Counters counters;
    VnetReader r({.datagram_socket = true, .accept_bare = true, .accept_bundles = true}, counters);
    const Flow udp = Flow::Make("10.88.0.2", 5000, "10.88.0.1", 6000);
    std::vector<std::string> want;
    // Records the expected text while it builds the packet, so packets have to be made in the
    // order they are sent.
    auto pkt = [&](int i) {
      want.push_back("p" + std::to_string(i));
      return UdpPacket(udp, {}, want.back(), 0);
    };
    p.Send(nullptr, pkt(0));
    std::vector<Bytes> first;
    for (int i = 1; i <= 5; ++i) first.push_back(pkt(i));
    p.Send(nullptr, Bundle(first));
    const VirtioNetHdr none;
    p.Send(&none, pkt(6));
    std::vector<Bytes> second;
    for (int i = 7; i <= 8; ++i) second.push_back(pkt(i));
    p.Send(nullptr, Bundle(second));
    auto [gh, g] = Segmentation(1, Pattern(3000), 1000);
    p.Send(&gh, g);
    for (int i = 0; i < 3; ++i) want.push_back("seg");
    // The braces evaluate from left to right, so p9 is recorded before p10. want now has 14
    // entries, which take at least five reads with 3 buffers.
    p.Send(nullptr, Bundle({pkt(9), pkt(10)}));

    const std::vector<Bytes> got = ReadAll(r, p.fd[1], want.size(), nbufs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Parsed parsed = Parse(got[i]);
      EXPECT_TRUE(parsed.ChecksumsOk());
      // Segments are told by their protocol only; their payload is not compared here.
      EXPECT_EQ(parsed.proto == 6 ? "seg" : parsed.PayloadText(), want[i]) << i;
    }
    EXPECT_EQ(counters.dropped.load(), 0u);
  }
}

TEST(VnetReader, ABundleThatDoesNotParseGivesWhatCameWhole) {
  Pair p;
  VnetReader::Counters counters;
  VnetReader r({.datagram_socket = true, .accept_bundles = true}, counters);
  const Flow udp = Flow::Make("10.88.0.2", 5000, "10.88.0.1", 6000);
  Bytes b = Bundle({UdpPacket(udp, {}, "kept", 0), UdpPacket(udp, {}, "cut", 0)});
  // The 3 bytes are the whole payload of "cut"; the entry before it is untouched.
  b.resize(b.size() - 3);  // the last entry claims more than there is
  p.Send(nullptr, b);
  const std::vector<Bytes> got = ReadAll(r, p.fd[1], 1, 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]).PayloadText(), "kept");
  // Only the cut entry counts, not the good one in the same datagram.
  EXPECT_EQ(counters.dropped.load(), 1u);
}

}  // namespace
}  // namespace corvane::wireguard::tun
