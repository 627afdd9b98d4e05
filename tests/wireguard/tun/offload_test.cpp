/*
 * Tests both directions of segmentation offload for a TUN device: Coalescer, which plans how a
 * batch of packets is merged into larger ones, and Split and SplitScattered, which cut a large
 * packet back into segments. The merge test is table driven and makes a round trip: it builds a
 * batch, plans it, joins each group as the kernel would see it, then splits the result and
 * compares it with the packets that went in. The split tests start from hand-filled virtio headers
 * and vary where the source bytes lie, because the source may share memory with the first output
 * buffer. Packets in buffers start kOffset bytes in, while packets built with a trailing 0
 * argument start at byte 0.
 */
#include "wireguard/tun/offload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wireguard/tun/packets.h"

namespace corvane::wireguard::tun::offload {
namespace {

using namespace testpkt;
using Bytes = std::vector<std::uint8_t>;
using GroupList = std::vector<std::vector<int>>;

const Flow kTcp4 = Flow::Make("10.88.0.2", 40000, "10.88.0.1", 7000);
const Flow kTcp6 = Flow::Make("fd88::2", 40000, "fd88::1", 7000);

// The spans are views into the vectors and carry their sizes, so a buffer has to be resized before
// this call, not after it.
std::vector<std::span<std::uint8_t>> Spans(std::vector<Bytes>& bufs) {
  return {bufs.begin(), bufs.end()};
}

std::span<const std::uint8_t> At(const Bytes& b, std::size_t offset = kOffset) {
  return std::span<const std::uint8_t>(b).subspan(offset);
}

// ---- merging ----

// One packet of a batch before it is built.
struct Seg {
  Flow flow;
  IpFields ip;
  TcpFields tcp;
  std::string payload;
  bool udp = false;
};

// n back-to-back segments of one flow: sequence numbers and IPv4 ids follow each other.
std::vector<Seg> Run(const Flow& flow, int n, std::size_t size, bool udp = false) {
  std::vector<Seg> segs;
  std::uint32_t seq = 0x10000000;
  for (int i = 0; i < n; ++i) {
    Seg s{flow, {}, {}, Pattern(size, static_cast<std::size_t>(i)), udp};
    s.ip.id = static_cast<std::uint16_t>(100 + i);
    s.tcp.seq = seq;
    s.tcp.ack = 0x5000;
    // Ten option bytes are padded to twelve, which makes the headers 20 + 20 + 12 = 52 bytes over
    // IPv4.
    s.tcp.options = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps, the same on every segment
    seq += static_cast<std::uint32_t>(size);
    segs.push_back(s);
  }
  return segs;
}

// Sequence numbers from segment `from` on follow the payloads before them.
void Resequence(std::vector<Seg>& segs, std::size_t from) {
  // Starts at 1 at the earliest, since each number is derived from the segment before it and
  // segment 0 has none.
  for (std::size_t i = std::max<std::size_t>(from, 1); i < segs.size(); ++i) {
    segs[i].tcp.seq = segs[i - 1].tcp.seq + static_cast<std::uint32_t>(segs[i - 1].payload.size());
  }
}

Bytes Build(const Seg& s) {
  return s.udp ? UdpPacket(s.flow, s.ip, s.payload) : TcpPacket(s.flow, s.ip, s.tcp, s.payload);
}

// Follows each group's chain from its first packet until Next returns a negative index, and checks
// on the way that the chain is as long as the group's count.
GroupList GroupsOf(const Coalescer& c) {
  GroupList out;
  for (const auto& g : c.Groups()) {
    std::vector<int> members;
    for (int i = g.first; i >= 0; i = c.Next(i)) members.push_back(i);
    EXPECT_EQ(static_cast<int>(members.size()), g.count);
    out.push_back(members);
  }
  return out;
}

// What the kernel receives for a group: the rewritten first packet and the others' payloads.
Bytes Merged(const Coalescer& c, const Coalescer::Group& g, const std::vector<Bytes>& bufs) {
  Bytes m(bufs[static_cast<std::size_t>(g.first)].begin() + kOffset,
          bufs[static_cast<std::size_t>(g.first)].end());
  for (int i = c.Next(g.first); i >= 0; i = c.Next(i)) {
    const Bytes& b = bufs[static_cast<std::size_t>(i)];
    m.insert(m.end(), b.begin() + static_cast<std::ptrdiff_t>(kOffset + g.hdr_len), b.end());
  }
  return m;
}

struct MergeCase {
  std::string name;
  std::function<std::vector<Seg>()> make;
  // Packet indices per group, with the groups in the order of their first packets.
  GroupList want;
  // Applied to the built packets, for corruption that cannot be expressed in a Seg because Build
  // would compute a matching checksum.
  std::function<void(std::vector<Bytes>&)> damage = nullptr;
  // The first flag grants TCP over IPv4 and the third and fourth are cleared to refuse UDP. A
  // fifth flag, omitted here, turns checksum verification off when false; the bad-checksum cases
  // depend on verification being on by default.
  MergeKinds kinds = {true, true, true, true};
};

// Most cases change one segment of a run of three. When the middle one cannot merge, the result is
// three single packets even though segments 0 and 2 have alike headers: segment 2 starts 100 bytes
// beyond the end of segment 0, so it does not continue it either.
std::vector<MergeCase> MergeCases() {
  auto run4 = [] { return Run(kTcp4, 3, 100); };
  auto edit = [](auto make, auto change) {
    // Copies make and change into the closure, because the returned cases outlive the local
    // lambdas they are built from.
    return [=] {
      auto segs = make();
      change(segs);
      return segs;
    };
  };
  auto flags_on = [&](std::size_t i, std::uint8_t f) {
    return edit(run4, [=](std::vector<Seg>& s) { s[i].tcp.flags |= f; });
  };
  const Flow other_port = [] {
    Flow f = kTcp4;
    f.sport = 40001;
    return f;
  }();
  return {
      {"three in sequence", run4, {{0, 1, 2}}},
      {"ipv6 in sequence", [] { return Run(kTcp6, 3, 100); }, {{0, 1, 2}}},
      {"sequence gap", edit(run4, [](auto& s) { s[1].tcp.seq += 1; }), {{0}, {1}, {2}}},
      {"repeated segment",
       edit(run4, [](auto& s) { s[1].tcp.seq = s[0].tcp.seq; }),
       {{0}, {1}, {2}}},
      {"SYN", flags_on(1, kSYN), {{0}, {1}, {2}}},
      {"FIN", flags_on(1, kFIN), {{0}, {1}, {2}}},
      {"RST", flags_on(1, kRST), {{0}, {1}, {2}}},
      {"URG", flags_on(1, kURG), {{0}, {1}, {2}}},
      {"CWR", flags_on(1, kCWR), {{0}, {1}, {2}}},
      {"no ACK", edit(run4, [](auto& s) { s[1].tcp.flags = 0; }), {{0}, {1}, {2}}},
      {"PSH on the last", flags_on(2, kPSH), {{0, 1, 2}}},
      {"PSH in the middle ends the group", flags_on(1, kPSH), {{0, 1}, {2}}},
      {"PSH on the first", flags_on(0, kPSH), {{0}, {1, 2}}},
      {"shorter middle ends the group",
       edit(run4,
            [](auto& s) {
              // Segment 1 now ends at 160, and Resequence moves segment 2 there. Without that a
              // sequence gap would separate segment 2 and the case would not show that the short
              // segment closes the group.
              s[1].payload.resize(60);
              Resequence(s, 2);
            }),
       {{0, 1}, {2}}},
      {"longer second starts a group",
       edit(run4,
            [](auto& s) {
              // Segment 1 is larger than the 100 bytes of segment 0, so it opens a group of its
              // own. Segment 2, with 100 bytes after 150, may join it as a shorter last segment.
              s[1].payload = Pattern(150, 9);
              Resequence(s, 2);
            }),
       {{0}, {1, 2}}},
      {"pure ACK in between",
       edit(run4,
            [](auto& s) {
              // An empty segment takes no sequence space, so segment 2 directly continues segment
              // 0. They still stay apart, which shows that a pure ACK closes the open group of its
              // flow.
              s[1].payload.clear();
              Resequence(s, 2);
            }),
       {{0}, {1}, {2}}},
      {"other ACK", edit(run4, [](auto& s) { s[1].tcp.ack += 1; }), {{0}, {1}, {2}}},
      {"other window", edit(run4, [](auto& s) { s[1].tcp.window -= 1; }), {{0}, {1}, {2}}},
      {"other options", edit(run4, [](auto& s) { s[1].tcp.options[5] = 2; }), {{0}, {1}, {2}}},
      {"other TTL", edit(run4, [](auto& s) { s[1].ip.ttl = 63; }), {{0}, {1}, {2}}},
      {"other TOS", edit(run4, [](auto& s) { s[1].ip.tos = 4; }), {{0}, {1}, {2}}},
      {"DF differs", edit(run4, [](auto& s) { s[1].ip.frag = 0; }), {{0}, {1}, {2}}},
      {"IP options",
       edit(run4,
            [](auto& s) {
              // Only the first packet has IP options; it is written alone, and the two plain
              // packets after it still merge.
              s[0].ip.options = {1, 1, 1, 0};
            }),
       {{0}, {1, 2}}},
      {"fragment", edit(run4, [](auto& s) { s[2].ip.frag = 0x2000; }), {{0, 1}, {2}}},
      {"ipv6 flow label differs",
       edit([] { return Run(kTcp6, 3, 100); }, [](auto& s) { s[1].ip.flow_label = 5; }),
       {{0}, {1}, {2}}},
      {"another flow between overtaken",
       edit(run4,
            [=](auto& s) {
              // Segment 2 takes over the sequence number and id that segment 1 had, so it directly
              // continues segment 0. It joins that group past the packet of the other flow, and id
              // 101 is what Split will give the second segment.
              s[1].flow = other_port;
              s[2].ip.id = 101;
              s[2].tcp.seq = s[1].tcp.seq;
            }),
       {{0, 2}, {1}}},
      {"two flows interleaved",
       [=] {
         // Both runs use the same sequence numbers and ids, so the source port alone tells them
         // apart.
         auto a = Run(kTcp4, 3, 100), b = Run(other_port, 3, 100);
         return std::vector<Seg>{a[0], b[0], a[1], b[1], a[2], b[2]};
       },
       {{0, 2, 4}, {1, 3, 5}}},
      {"bad TCP checksum in the middle",
       run4,
       {{0}, {1}, {2}},
       [](auto& bufs) { bufs[1].back() ^= 1; }},
      {"bad TCP checksum first", run4, {{0}, {1, 2}}, [](auto& bufs) { bufs[0].back() ^= 1; }},
      {"bad IPv4 header checksum",
       run4,
       {{0}, {1}, {2}},
       [](auto& bufs) { bufs[1][kOffset + 10] ^= 1; }},
      // Vouched-for packets are not read for their checksums: a wrong checksum field merges.
      {"bad TCP checksum field, checksums not checked",
       run4,
       {{0, 1, 2}},
       [](auto& bufs) { bufs[1][kOffset + 20 + 16] ^= 1; },
       {true, true, true, true, false}},
      {"TCP over IPv4 not granted", run4, {{0}, {1}, {2}}, nullptr, {false, true, true, true}},
      {"64 merged at most",
       [] { return Run(kTcp4, 70, 100); },
       {[] {
          // The merged packet would be 52 + 64 * 100 = 6452 bytes, far below 64 KiB, so the count
          // limit alone ends the first group. The six remaining segments form the next one.
          std::vector<int> v;
          for (int i = 0; i < 64; ++i) v.push_back(i);
          return v;
        }(),
        {64, 65, 66, 67, 68, 69}}},
      {"64 KiB at most",  // 52 + 46 * 1400 <= 65535 < 52 + 47 * 1400
       [] { return Run(kTcp4, 50, 1400); },
       {[] {
          // Here 46 members stay below the limit of 64, so the size limit alone ends the group.
          std::vector<int> v;
          for (int i = 0; i < 46; ++i) v.push_back(i);
          return v;
        }(),
        {46, 47, 48, 49}}},
      {"udp equal datagrams", [] { return Run(kTcp4, 3, 1200, true); }, {{0, 1, 2}}},
      {"udp ipv6, last shorter",
       edit([] { return Run(kTcp6, 3, 1200, true); }, [](auto& s) { s[2].payload.resize(7); }),
       {{0, 1, 2}}},
      {"udp longer second",
       edit([] { return Run(kTcp4, 3, 1200, true); },
            [](auto& s) { s[1].payload = Pattern(1300); }),
       {{0}, {1, 2}}},
      {"udp not granted",
       [] { return Run(kTcp4, 3, 1200, true); },
       {{0}, {1}, {2}},
       nullptr,
       {true, true, false, false}},
  };
}

TEST(Coalescer, MergesOnlyWhatMayBeMergedAndTheMergedPacketSplitsBackIntoTheOriginals) {
  for (const MergeCase& c : MergeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> bufs;
    for (const Seg& s : c.make()) bufs.push_back(Build(s));
    // Two snapshots are needed. This one has right checksums and is what the round trip must give
    // back; the one taken after the damage is what a packet written alone must still look like.
    const std::vector<Bytes> undamaged = bufs;
    if (c.damage) c.damage(bufs);
    const std::vector<Bytes> before = bufs;

    Coalescer co;
    auto spans = Spans(bufs);
    co.Plan(spans, kOffset, c.kinds);
    ASSERT_EQ(GroupsOf(co), c.want);

    for (const auto& g : co.Groups()) {
      const auto first = static_cast<std::size_t>(g.first);
      if (g.count == 1) {
        // Plan may only rewrite the first packet of a group with several members, so a single
        // packet keeps even a wrong checksum.
        EXPECT_EQ(bufs[first], before[first]) << "a packet written alone is left as it was";
        EXPECT_EQ(g.hdr.gso_type, kGsoNone);
        EXPECT_EQ(g.hdr.flags, 0);
        continue;
      }
      const Bytes merged = Merged(co, g, bufs);
      const Parsed m = Parse(merged);
      ASSERT_TRUE(m.ok) << "lengths of the merged packet agree with its size";
      const bool udp = m.proto == 17;
      EXPECT_EQ(g.hdr.flags, kNeedsCsum);
      EXPECT_EQ(g.hdr.gso_type, udp ? kGsoUDPL4 : (m.family == 6 ? kGsoTCPv6 : kGsoTCPv4));
      // The segment size is the first member's payload. It is read from the snapshot because Plan
      // has already changed the lengths in the buffer itself.
      EXPECT_EQ(g.hdr.gso_size, Parse(At(before[first])).payload().size());
      EXPECT_EQ(g.hdr.hdr_len, m.hlen);
      EXPECT_EQ(g.hdr.csum_start, m.l4off);
      EXPECT_EQ(g.hdr.csum_offset, udp ? 6 : 16);
      if (m.family == 4) {
        // A correct header sums to 0xffff with its own checksum included. The first 20 bytes are
        // the whole header, as packets with IP options are not merged in the cases above.
        EXPECT_EQ(RefSum(std::span(merged).first(20)), 0xffff) << "IPv4 header checksum";
      }
      // The kernel's part: complete the checksum from the pseudo-header sum left in the field.
      Bytes completed = merged;
      ASSERT_TRUE(CompleteChecksum(completed, g.hdr));
      EXPECT_TRUE(Parse(completed).ChecksumsOk());

      // And cut it up again: exactly the packets that went in (with right checksums).
      std::vector<Bytes> out(static_cast<std::size_t>(g.count), Bytes(kOffset + 65535));
      auto out_spans = Spans(out);
      std::vector<int> sizes(out.size());
      Bytes src = merged;
      const SplitResult r = Split(g.hdr, ReadPacket{src, {}}, out_spans, sizes, kOffset);
      ASSERT_EQ(r.status, SplitStatus::kOk);
      ASSERT_EQ(r.n, g.count);
      int k = 0;
      for (int i = g.first; i >= 0; i = co.Next(i), ++k) {
        // Members are compared in chain order, not batch order: in the interleaved case, output 1
        // of the first group is packet 2 of the batch.
        const Bytes& orig = undamaged[static_cast<std::size_t>(i)];
        const auto got = std::span(out[static_cast<std::size_t>(k)])
                             .subspan(kOffset, static_cast<std::size_t>(sizes[k]));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), orig.begin() + kOffset, orig.end()))
            << "member " << i;
      }
    }
  }
}

// ---- splitting ----

enum class Layout { kSeparate, kInPlace, kSpilled, kSpilledOdd };

// A segmentation packet as the kernel hands it over and the buffers it is split into.
struct SplitSetup {
  std::vector<Bytes> out;
  Bytes spill;
  Bytes separate;
  // Views into out[0], spill or separate. Moving the struct keeps them valid because the vectors
  // keep their storage; a copy would still refer to the original's buffers.
  ReadPacket src;
};

SplitSetup Place(const Bytes& pkt, Layout layout, std::size_t nbufs, std::size_t bufsize = 65535) {
  SplitSetup s;
  // The 0xEE fill makes writes beyond the expected segments visible.
  s.out.assign(nbufs, Bytes(bufsize, 0xEE));
  switch (layout) {
    case Layout::kSeparate:
      s.separate = pkt;
      s.src = {s.separate, {}};
      break;
    case Layout::kInPlace:
      // The source lies in the buffer that also receives the first segment, so the later segments
      // have to be read correctly although source and output overlap.
      std::copy(pkt.begin(), pkt.end(), s.out[0].begin() + kOffset);
      s.src = {std::span(s.out[0]).subspan(kOffset, pkt.size()), {}};
      break;
    case Layout::kSpilled:
    case Layout::kSpilledOdd: {
      // The first buffer holds 1500 bytes of the packet (or 1501, so that a segment's payload
      // continues in the spill in the middle of a 16-bit word), the rest lies elsewhere.
      const std::ptrdiff_t head = layout == Layout::kSpilled ? 1500 : 1501;
      // Needs a packet longer than head bytes. With 52 header bytes and 1000-byte segments, the
      // second segment's payload starts at 1052, so 448 bytes of it lie before the spill at 1500,
      // but an odd 449 at 1501. The checksum then has to be carried across an odd boundary.
      s.out[0].resize(kOffset + static_cast<std::size_t>(head));
      std::copy(pkt.begin(), pkt.begin() + head, s.out[0].begin() + kOffset);
      s.spill.assign(pkt.begin() + head, pkt.end());
      s.src = {std::span(s.out[0]).subspan(kOffset, static_cast<std::size_t>(head)), s.spill};
      break;
    }
  }
  return s;
}

TEST(Split, CutsTcpIntoSegmentsWithTheirOwnHeaders) {
  for (const Flow& flow : {kTcp4, kTcp6}) {
    for (Layout layout :
         {Layout::kSeparate, Layout::kInPlace, Layout::kSpilled, Layout::kSpilledOdd}) {
      SCOPED_TRACE(::testing::Message() << "IPv" << flow.family << " layout " << int(layout));
      IpFields ip;
      // The four ids are 0xfffe, 0xffff, 0 and 1.
      ip.id = 0xfffe;  // wraps
      TcpFields tcp;
      // The segments start at 0xfffffc00, 0xffffffe8, 0x3d0 and 0x7b8; the second one crosses zero
      // 24 bytes in.
      tcp.seq = 0xfffffc00;  // wraps in the second segment
      tcp.ack = 77;
      tcp.flags = kACK | kPSH | kFIN | kCWR;
      tcp.options = {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
      const std::string payload = Pattern(3500);
      Bytes pkt = TcpPacket(flow, ip, tcp, payload, 0);
      const Parsed big = Parse(pkt);
      ASSERT_TRUE(big.ok);
      pkt[big.l4off + 16] = 0x12;  // the kernel leaves only a partial sum there
      VirtioNetHdr h;
      h.flags = kNeedsCsum;
      h.gso_type = static_cast<std::uint8_t>((flow.family == 4 ? kGsoTCPv4 : kGsoTCPv6) | kGsoECN);
      // A wrong value on purpose: the headers are 52 or 72 bytes long here, so Split has to take
      // their length from the packet and not from this field.
      h.hdr_len = 1024;  // the kernel's linear length, not the headers'
      h.gso_size = 1000;
      h.csum_start = static_cast<std::uint16_t>(big.l4off);
      h.csum_offset = 16;

      SplitSetup s = Place(pkt, layout, 8);
      auto spans = Spans(s.out);
      std::vector<int> sizes(spans.size());
      const SplitResult r = Split(h, s.src, spans, sizes, kOffset);
      ASSERT_EQ(r.status, SplitStatus::kOk);
      ASSERT_EQ(r.n, 4);
      const std::size_t want_payload[] = {1000, 1000, 1000, 500};
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Parsed seg =
            Parse(std::span(s.out[i]).subspan(kOffset, static_cast<std::size_t>(sizes[i])));
        ASSERT_TRUE(seg.ok);
        EXPECT_EQ(seg.hlen, big.hlen);
        EXPECT_EQ(seg.payload().size(), want_payload[i]);
        EXPECT_EQ(seg.PayloadText(),
                  payload.substr(static_cast<std::size_t>(i) * 1000, want_payload[i]));
        EXPECT_TRUE(seg.ChecksumsOk());
        EXPECT_EQ(seg.Seq(), static_cast<std::uint32_t>(tcp.seq + i * 1000));
        EXPECT_EQ(seg.Ack(), 77u);
        // ACK belongs on every segment, CWR only on the first, and PSH and FIN only on the last,
        // since FIN on an earlier one would end the stream before its data.
        const std::uint8_t want_flags =
            static_cast<std::uint8_t>(kACK | (i == 0 ? kCWR : 0) | (i == 3 ? kPSH | kFIN : 0));
        EXPECT_EQ(seg.Flags(), want_flags);
        if (flow.family == 4) {
          EXPECT_EQ(seg.Ipv4Id(), static_cast<std::uint16_t>(0xfffe + i));
        }
        // Options and everything else in the headers come from the big packet.
        EXPECT_TRUE(std::equal(seg.pkt.begin() + static_cast<std::ptrdiff_t>(seg.l4off) + 20,
                               seg.pkt.begin() + static_cast<std::ptrdiff_t>(seg.hlen),
                               pkt.begin() + static_cast<std::ptrdiff_t>(big.l4off) + 20));
      }
      // Four of the eight buffers are used, so the fifth must still hold its fill.
      EXPECT_EQ(s.out[4][kOffset], 0xEE) << "nothing written past the last segment";
    }
  }
}

TEST(Split, CutsUdpIntoDatagrams) {
  const Flow udp4 = Flow::Make("10.88.0.1", 5000, "10.88.0.2", 6000);
  const Flow udp6 = Flow::Make("fd88::1", 5000, "fd88::2", 6000);
  for (const Flow& flow : {udp4, udp6}) {
    for (Layout layout :
         {Layout::kSeparate, Layout::kInPlace, Layout::kSpilled, Layout::kSpilledOdd}) {
      SCOPED_TRACE(::testing::Message() << "IPv" << flow.family << " layout " << int(layout));
      IpFields ip;
      ip.id = 9;
      // 2500 bytes at 1200 each give datagrams of 1200, 1200 and 100 bytes, which exactly fill the
      // three buffers.
      const std::string payload = Pattern(2500, 3);
      const Bytes pkt = UdpPacket(flow, ip, payload, 0);
      const Parsed big = Parse(pkt);
      VirtioNetHdr h;
      h.flags = kNeedsCsum;
      h.gso_type = kGsoUDPL4;
      h.gso_size = 1200;
      h.csum_start = static_cast<std::uint16_t>(big.l4off);
      h.csum_offset = 6;
      SplitSetup s = Place(pkt, layout, 3);
      auto spans = Spans(s.out);
      std::vector<int> sizes(3);
      const SplitResult r = Split(h, s.src, spans, sizes, kOffset);
      ASSERT_EQ(r.status, SplitStatus::kOk);
      ASSERT_EQ(r.n, 3);
      std::string joined;
      for (int i = 0; i < 3; ++i) {
        const Parsed d =
            Parse(std::span(s.out[i]).subspan(kOffset, static_cast<std::size_t>(sizes[i])));
        ASSERT_TRUE(d.ok) << i;
        EXPECT_TRUE(d.ChecksumsOk()) << i;
        EXPECT_EQ(d.payload().size(), i < 2 ? 1200u : 100u);
        if (flow.family == 4) {
          EXPECT_EQ(d.Ipv4Id(), 9 + i);
        }
        joined += d.PayloadText();
      }
      EXPECT_EQ(joined, payload);
    }
  }
}

// A packet as a scattered read leaves it: its first lead + stride bytes in out[0], then
// stride bytes at lead in each following buffer; what is left over is not kept.
std::vector<Bytes> Scatter(const Bytes& pkt, std::size_t lead, std::size_t stride,
                           std::size_t nbufs) {
  std::vector<Bytes> out(nbufs, Bytes(kOffset + lead + stride + 64, 0xEE));
  std::size_t at = std::min(pkt.size(), lead + stride);
  std::copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(at), out[0].begin() + kOffset);
  for (std::size_t j = 1; j < nbufs && at < pkt.size(); ++j) {
    const std::size_t k = std::min(stride, pkt.size() - at);
    std::copy(pkt.begin() + static_cast<std::ptrdiff_t>(at),
              pkt.begin() + static_cast<std::ptrdiff_t>(at + k),
              out[j].begin() + static_cast<std::ptrdiff_t>(kOffset + lead));
    at += k;
  }
  return out;
}

// Splitting in place works only if lead equals the header length, stride equals the segment size
// and there is a buffer for each segment. The result is compared byte for byte with what Split
// makes of the same packet read whole.
TEST(Split, ScatteredReadsSplitInPlaceOnlyWhenTheLayoutMatches) {
  const Flow udp4 = Flow::Make("10.88.0.1", 5000, "10.88.0.2", 6000);
  struct Case {
    const char* name;
    Flow flow;
    bool udp;
    std::ptrdiff_t lead_delta;    // from the packet's header length
    std::ptrdiff_t stride_delta;  // from its segment size
    std::size_t nbufs;
    bool in_place;
  } cases[] = {
      {"IPv4 TCP as read", kTcp4, false, 0, 0, 5, true},
      {"IPv6 TCP as read", kTcp6, false, 0, 0, 5, true},
      {"UDP as read", udp4, true, 0, 0, 5, true},
      {"exactly as many buffers as segments", kTcp4, false, 0, 0, 4, true},
      {"headers longer than read for", kTcp4, false, -4, 0, 5, false},
      {"headers shorter than read for", kTcp6, false, 4, 0, 5, false},
      {"larger segments", kTcp4, false, 0, -100, 6, false},
      {"smaller segments", kTcp4, false, 0, 100, 5, false},
      {"more segments than buffers", kTcp4, false, 0, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpFields ip;
    ip.id = 0xfffe;
    TcpFields tcp;
    tcp.seq = 0xfffffc00;
    tcp.flags = kACK | kPSH;
    tcp.options = {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::string payload = Pattern(3500, 5);
    Bytes pkt = c.udp ? UdpPacket(c.flow, ip, payload, 0) : TcpPacket(c.flow, ip, tcp, payload, 0);
    const Parsed big = Parse(pkt);
    ASSERT_TRUE(big.ok);
    VirtioNetHdr h;
    h.flags = kNeedsCsum;
    h.gso_type = c.udp ? kGsoUDPL4 : (c.flow.family == 4 ? kGsoTCPv4 : kGsoTCPv6);
    h.gso_size = 1000;
    h.csum_start = static_cast<std::uint16_t>(big.l4off);
    h.csum_offset = c.udp ? 6 : 16;
    pkt[big.l4off + h.csum_offset] ^= 0x5a;  // a partial sum, not the checksum

    // What Split makes of the packet read whole.
    SplitSetup whole = Place(pkt, Layout::kSeparate, 4);
    auto wspans = Spans(whole.out);
    std::vector<int> wsizes(4);
    ASSERT_EQ(Split(h, whole.src, wspans, wsizes, kOffset).status, SplitStatus::kOk);

    // A negative delta becomes a huge unsigned value, but the addition wraps back: 52 - 4 gives
    // 48.
    const std::size_t lead = big.hlen + static_cast<std::size_t>(c.lead_delta);
    const std::size_t stride = 1000 + static_cast<std::size_t>(c.stride_delta);
    std::vector<Bytes> out = Scatter(pkt, lead, stride, c.nbufs);
    const std::vector<Bytes> as_read = out;
    auto spans = Spans(out);
    std::vector<int> sizes(c.nbufs, -1);
    const SplitResult r = SplitScattered(h, pkt.size(), lead, stride, spans, sizes, kOffset);
    if (!c.in_place) {
      EXPECT_EQ(r.status, SplitStatus::kLayout);
      EXPECT_EQ(r.n, 0);
      // The refusal has to come before the first write, or the buffers would no longer hold the
      // packet as it was read.
      EXPECT_TRUE(out == as_read) << "left as read";
      continue;
    }
    ASSERT_EQ(r.status, SplitStatus::kOk);
    ASSERT_EQ(r.n, 4);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(sizes[i], wsizes[i]);
      const auto got = std::span(out[i]).subspan(kOffset, static_cast<std::size_t>(sizes[i]));
      const auto want =
          std::span(whole.out[i]).subspan(kOffset, static_cast<std::size_t>(wsizes[i]));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
      EXPECT_TRUE(Parse(got).ChecksumsOk());
    }
  }

  // Packets that are not cut into segments are never split this way.
  IpFields ip;
  const Bytes plain = TcpPacket(kTcp4, ip, TcpFields{}, Pattern(1500, 1), 0);
  std::vector<Bytes> out = Scatter(plain, 40, 1000, 3);
  auto spans = Spans(out);
  std::vector<int> sizes(3);
  // A default header asks for no segmentation, so the layout is refused although lead matches the
  // 40 bytes of headers.
  EXPECT_EQ(SplitScattered(VirtioNetHdr{}, plain.size(), 40, 1000, spans, sizes, kOffset).status,
            SplitStatus::kLayout);
}

TEST(Split, TooFewOrTooSmallBuffersKeepWhatFits) {
  const std::string payload = Pattern(3500);
  const Bytes pkt = TcpPacket(kTcp4, {}, {}, payload, 0);
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = kGsoTCPv4;
  h.gso_size = 1000;
  h.csum_start = 20;
  h.csum_offset = 16;

  // 3500 bytes need four segments and there are three buffers: the three that fit are complete and
  // counted, and the status reports the missing one.
  SplitSetup few = Place(pkt, Layout::kInPlace, 3);
  auto spans = Spans(few.out);
  std::vector<int> sizes(3);
  SplitResult r = Split(h, few.src, spans, sizes, kOffset);
  EXPECT_EQ(r.status, SplitStatus::kOverflow);
  ASSERT_EQ(r.n, 3);
  EXPECT_EQ(
      Parse(std::span(few.out[2]).subspan(kOffset, static_cast<std::size_t>(sizes[2]))).Flags(),
      kACK);

  SplitSetup small = Place(pkt, Layout::kSeparate, 4);
  // Segment 2 needs 1040 bytes. The two segments before it remain usable, so n is 2. The resize
  // comes before Spans so that the span has the reduced size.
  small.out[2].resize(kOffset + 1000);  // no room for 40 bytes of headers
  spans = Spans(small.out);
  sizes.assign(4, 0);
  r = Split(h, small.src, spans, sizes, kOffset);
  EXPECT_EQ(r.status, SplitStatus::kShortBuffer);
  EXPECT_EQ(r.n, 2);
}

TEST(Split, RefusesWhatItCannotCut) {
  const Bytes tcp4 = TcpPacket(kTcp4, {}, {}, Pattern(3000), 0);
  const Bytes tcp6 = TcpPacket(kTcp6, {}, {}, Pattern(3000), 0);
  VirtioNetHdr good;
  good.flags = kNeedsCsum;
  good.gso_type = kGsoTCPv4;
  good.gso_size = 1000;
  good.csum_start = 20;
  good.csum_offset = 16;
  // Each case starts from the good header and a well-formed packet and makes one thing disagree,
  // so the refusal can be traced to it.
  struct Case {
    std::string name;
    Bytes pkt;
    std::function<void(VirtioNetHdr&, Bytes&)> change;
  } cases[] = {
      {"no segment size", tcp4, [](auto& h, auto&) { h.gso_size = 0; }},
      {"IPv6 type for IPv4", tcp4, [](auto& h, auto&) { h.gso_type = kGsoTCPv6; }},
      {"UDP type for TCP", tcp4, [](auto& h, auto&) { h.gso_type = kGsoUDPL4; }},
      {"old UDP fragmentation", tcp4, [](auto& h, auto&) { h.gso_type = 3; }},
      {"checksum start elsewhere", tcp4, [](auto& h, auto&) { h.csum_start = 24; }},
      {"IPv4 length disagrees", tcp4, [](auto&, auto& p) { p[3] ^= 1; }},
      {"not TCP", tcp4, [](auto&, auto& p) { p[9] = 17; }},
      {"IPv6 extension header", tcp6,
       [](auto& h, auto& p) {
         // The type and checksum start are adapted to IPv6 first, so that the next-header byte,
         // set to 0 for hop-by-hop options, is the only thing left to object to.
         h.gso_type = kGsoTCPv6;
         h.csum_start = 40;
         p[6] = 0;
       }},
      {"TCP header length below 20", tcp4, [](auto&, auto& p) { p[32] = 0x40; }},
  };
  for (auto& c : cases) {
    VirtioNetHdr h = good;
    Bytes pkt = c.pkt;
    c.change(h, pkt);
    std::vector<Bytes> out(4, Bytes(65535));
    auto spans = Spans(out);
    std::vector<int> sizes(4);
    const SplitResult r = Split(h, ReadPacket{pkt, {}}, spans, sizes, kOffset);
    EXPECT_EQ(r.status, SplitStatus::kMalformed) << c.name;
    EXPECT_EQ(r.n, 0) << c.name;
  }
}

TEST(Split, PlainPacketsAreCompletedOrPassedThrough) {
  const Flow udp4 = Flow::Make("10.88.0.1", 5000, "10.88.0.2", 6000);
  Bytes pkt = UdpPacket(udp4, {}, "hello, partial checksum", 0);
  // Saved with its complete checksum before the field is overwritten, as the result that Split has
  // to reach.
  const Bytes want = pkt;
  const Parsed p = Parse(pkt);
  // The kernel leaves the pseudo-header sum in the field and the rest to us.
  const std::uint8_t pseudo[] = {10, 88, 0, 1,  10, 88,
                                 0,  2,  0, 17, 0,  static_cast<std::uint8_t>(pkt.size() - 20)};
  // The sum is stored without being inverted, unlike a finished checksum.
  const std::uint16_t partial = RefSum(pseudo);
  pkt[p.l4off + 6] = static_cast<std::uint8_t>(partial >> 8);
  pkt[p.l4off + 7] = static_cast<std::uint8_t>(partial);
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;

  std::vector<Bytes> out(2, Bytes(2048));
  auto spans = Spans(out);
  std::vector<int> sizes(2);
  SplitResult r = Split(h, ReadPacket{pkt, {}}, spans, sizes, kOffset);
  ASSERT_EQ(r.n, 1);
  ASSERT_EQ(r.status, SplitStatus::kOk);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out[0].begin() + kOffset));
  EXPECT_EQ(sizes[0], static_cast<int>(want.size()));

  // Without the flag, the packet goes through untouched, even in place.
  Bytes in_place(kOffset + pkt.size());
  std::copy(pkt.begin(), pkt.end(), in_place.begin() + kOffset);
  std::span<std::uint8_t> one[] = {in_place};
  r = Split(VirtioNetHdr{}, ReadPacket{std::span(in_place).subspan(kOffset), {}}, one, sizes,
            kOffset);
  ASSERT_EQ(r.n, 1);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), in_place.begin() + kOffset));

  // A checksum field outside the packet, or a plain packet larger than its buffer, is refused.
  h.csum_offset = static_cast<std::uint16_t>(pkt.size());
  EXPECT_EQ(Split(h, ReadPacket{pkt, {}}, spans, sizes, kOffset).status, SplitStatus::kMalformed);
  const std::uint8_t more[] = {1, 2, 3};
  EXPECT_EQ(Split(VirtioNetHdr{}, ReadPacket{pkt, more}, spans, sizes, kOffset).status,
            SplitStatus::kMalformed);

  // An empty read, without any buffer behind it, is an empty packet.
  r = Split(VirtioNetHdr{}, ReadPacket{}, spans, sizes, kOffset);
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.status, SplitStatus::kOk);
  EXPECT_EQ(sizes[0], 0);
}

TEST(Split, ASegmentationPacketNoLargerThanOneSegmentStaysWhole) {
  const std::string payload = Pattern(600);
  Bytes pkt = TcpPacket(kTcp6, {}, {}, payload, 0);
  // The field no longer holds a valid partial sum, so the right checksum can only come from
  // summing the segment anew, unlike for a plain packet, where the field's content is part of the
  // sum.
  pkt[40 + 16] ^= 0x55;  // a partial sum, recomputed
  VirtioNetHdr h;
  h.flags = kNeedsCsum;
  h.gso_type = kGsoTCPv6;
  h.gso_size = 1000;
  h.csum_start = 40;
  h.csum_offset = 16;
  std::vector<Bytes> out(2, Bytes(2048));
  auto spans = Spans(out);
  std::vector<int> sizes(2);
  const SplitResult r = Split(h, ReadPacket{pkt, {}}, spans, sizes, kOffset);
  // 600 bytes fit into one segment of 1000, so a single packet comes out, with its payload whole
  // and its checksum complete.
  ASSERT_EQ(r.n, 1);
  const Parsed seg = Parse(std::span(out[0]).subspan(kOffset, static_cast<std::size_t>(sizes[0])));
  EXPECT_TRUE(seg.ChecksumsOk());
  EXPECT_EQ(seg.PayloadText(), payload);
}

}  // namespace
}  // namespace corvane::wireguard::tun::offload
