// The TUN's segmentation offloads on what the kernel hands over and on what peers sent.
// Input byte 0 picks the part: even for splitting one packet read behind a virtio header
// (bytes 1-10 the header, 11 the number of buffers, 12 their size, 13 where the read put the
// packet's tail; the packet follows), odd for planning merges of a batch (byte 1 the merge
// kinds; then packets, each behind a one-byte length).
//
// A split gives the same result however the packet was read (whole, in two pieces, into
// place, scattered over the buffers); its segments are complete packets with valid checksums
// that carry the payload in order. A merged group, split again, gives back its members.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "wireguard/tun/offload.h"
#include "wireguard/tun/packets.h"

using namespace corvane::wireguard::tun;
using namespace corvane::wireguard::tun::offload;
using Bytes = std::vector<std::uint8_t>;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t kOffset = 16;

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{Get16(p)} << 16 | Get16(p + 2);
}

struct Outcome {
  SplitResult r;
  std::vector<Bytes> segments;
  bool operator==(const Outcome& o) const {
    return r.n == o.r.n && r.status == o.r.status && segments == o.segments;
  }
};

std::vector<std::span<std::uint8_t>> Spans(std::vector<Bytes>& bufs) {
  return {bufs.begin(), bufs.end()};
}

Outcome Collect(SplitResult r, std::vector<Bytes>& bufs, const std::vector<int>& sizes) {
  Outcome o{r, {}};
  Check(r.n >= 0 && static_cast<std::size_t>(r.n) <= bufs.size());
  for (int i = 0; i < r.n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    Check(sizes[at] >= 0 && static_cast<std::size_t>(sizes[at]) <= bufs[at].size() - kOffset);
    o.segments.emplace_back(bufs[at].begin() + kOffset, bufs[at].begin() + kOffset + sizes[at]);
  }
  return o;
}

// Segments of a TCP or UDP segmentation packet: each complete, with valid checksums, and
// together the packet's payload in order, behind the packet's own headers.
void CheckSegments(const VirtioNetHdr& h, std::span<const std::uint8_t> pkt, const Outcome& o) {
  const bool v4 = (pkt[0] >> 4) == 4;
  const std::size_t l4off = v4 ? static_cast<std::size_t>(pkt[0] & 15) * 4 : 40;
  const std::uint8_t proto = pkt[v4 ? 9 : 6];
  const std::size_t hlen =
      l4off + (proto == 6 ? static_cast<std::size_t>(pkt[l4off + 12] >> 4) * 4 : 8);
  Bytes payload;
  const std::size_t n = o.segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes& seg = o.segments[i];
    const testpkt::Parsed s = testpkt::Parse(seg);
    Check(s.ok && s.proto == proto && s.l4off == l4off && s.hlen == hlen && s.ChecksumsOk());
    Check(s.payload().size() <= h.gso_size && (i + 1 == n || s.payload().size() == h.gso_size));
    // The IP header is the packet's but for length, id and checksum.
    for (std::size_t k = 0; k < l4off; ++k) {
      const bool varies = v4 ? (k >= 2 && k <= 5) || k == 10 || k == 11 : k == 4 || k == 5;
      Check(varies || seg[k] == pkt[k]);
    }
    if (v4) Check(s.Ipv4Id() == static_cast<std::uint16_t>(Get16(pkt.data() + 4) + i));
    Check(s.Sport() == Get16(pkt.data() + l4off) && s.Dport() == Get16(pkt.data() + l4off + 2));
    if (proto == 6) {
      Check(s.Seq() == Get32(pkt.data() + l4off + 4) + static_cast<std::uint32_t>(payload.size()));
      std::uint8_t want = pkt[l4off + 13];
      if (i + 1 != n) want &= static_cast<std::uint8_t>(~(testpkt::kFIN | testpkt::kPSH));
      if (i != 0) want &= static_cast<std::uint8_t>(~testpkt::kCWR);
      Check(s.Flags() == want);
      // Acknowledgement, offset, window, urgent pointer and options stay.
      for (std::size_t k = 8; k < hlen - l4off; ++k)
        Check(k == 13 || k == 16 || k == 17 || seg[l4off + k] == pkt[l4off + k]);
    }
    payload.insert(payload.end(), s.payload().begin(), s.payload().end());
  }
  Check(std::equal(payload.begin(), payload.end(), pkt.begin() + static_cast<std::ptrdiff_t>(hlen),
                   pkt.end()));
}

void SplitPart(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return;
  VirtioNetHdr h;
  h.flags = data[1];
  h.gso_type = data[2];
  std::memcpy(&h.hdr_len, data + 3, 2);
  std::memcpy(&h.gso_size, data + 5, 2);
  std::memcpy(&h.csum_start, data + 7, 2);
  std::memcpy(&h.csum_offset, data + 9, 2);
  const std::size_t count = 1 + data[11] % kMaxSegments;
  const std::size_t buf_size = kOffset + (data[12] == 0 ? 2048 : std::size_t{data[12]} * 8);
  const Bytes pkt(data + 14, data + size);
  const std::size_t cut = pkt.empty() ? 0 : data[13] % (pkt.size() + 1);

  // Read whole into a buffer of its own.
  std::vector<Bytes> bufs(count, Bytes(buf_size, 0xAA));
  std::vector<int> sizes(count, 0);
  Bytes copy = pkt;
  const Outcome whole = Collect(Split(h, {copy, {}}, Spans(bufs), sizes, kOffset), bufs, sizes);

  // Read in two pieces: a packet with segmentation may lie anywhere once its headers are in
  // the first (at most 120 bytes; with less there, it is refused), one without only whole.
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~kGsoECN);
  {
    std::vector<Bytes> b2(count, Bytes(buf_size, 0xAA));
    std::vector<int> s2(count, 0);
    Bytes head(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes tail(pkt.begin() + static_cast<std::ptrdiff_t>(cut), pkt.end());
    const Outcome two = Collect(Split(h, {head, tail}, Spans(b2), s2, kOffset), b2, s2);
    if ((gso != kGsoNone && (cut >= 120 || two.r.status != SplitStatus::kMalformed)) ||
        tail.empty())
      Check(two == whole);
  }

  // Read into place: as much as the first buffer holds there, the rest elsewhere.
  if (buf_size > kOffset) {
    std::vector<Bytes> b3(count, Bytes(buf_size, 0xAA));
    std::vector<int> s3(count, 0);
    const std::size_t fits = std::min(pkt.size(), buf_size - kOffset);
    std::copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(fits),
              b3[0].begin() + kOffset);
    const Bytes tail(pkt.begin() + static_cast<std::ptrdiff_t>(fits), pkt.end());
    const ReadPacket in{std::span<std::uint8_t>(b3[0]).subspan(kOffset, fits), tail};
    const Outcome placed = Collect(Split(h, in, Spans(b3), s3, kOffset), b3, s3);
    if ((gso != kGsoNone && (fits >= 120 || placed.r.status != SplitStatus::kMalformed)) ||
        tail.empty())
      Check(placed == whole);
  }

  // Read scattered, each segment's payload where it belongs when the layout is the packet's.
  const testpkt::Parsed parsed = testpkt::Parse(pkt);
  if (parsed.ok && h.gso_size > 0) {
    const std::size_t lead = (data[13] & 1) ? parsed.hlen : parsed.hlen + (data[13] >> 1) % 3;
    const std::size_t stride = h.gso_size;
    std::vector<Bytes> b4(count, Bytes(buf_size, 0xAA));
    std::vector<int> s4(count, 0);
    bool laid = pkt.size() > lead;
    for (std::size_t i = 0, from = 0; laid && from < pkt.size(); ++i) {
      const std::size_t at = i == 0 ? kOffset : kOffset + lead;
      const std::size_t n = std::min(pkt.size() - from, i == 0 ? lead + stride : stride);
      if (i >= count || at + n > buf_size) {
        laid = false;
        break;
      }
      std::copy(pkt.begin() + static_cast<std::ptrdiff_t>(from),
                pkt.begin() + static_cast<std::ptrdiff_t>(from + n),
                b4[i].begin() + static_cast<std::ptrdiff_t>(at));
      from += n;
    }
    if (laid) {
      const std::vector<Bytes> before = b4;
      const SplitResult r = SplitScattered(h, pkt.size(), lead, stride, Spans(b4), s4, kOffset);
      if (r.status == SplitStatus::kLayout) {
        Check(r.n == 0 && b4 == before);
      } else {
        Check(Collect(r, b4, s4) == whole);
      }
    }
  }

  if (whole.r.status == SplitStatus::kOk && gso != kGsoNone) {
    CheckSegments(h, pkt, whole);
  } else if (whole.r.status == SplitStatus::kOk) {
    // Placed whole; only the checksum the kernel left may have been filled in.
    Check(whole.segments.size() == 1 && whole.segments[0].size() == pkt.size());
    const std::size_t field = std::size_t{h.csum_start} + h.csum_offset;
    for (std::size_t k = 0; k < pkt.size(); ++k)
      Check(whole.segments[0][k] == pkt[k] ||
            ((h.flags & kNeedsCsum) && (k == field || k == field + 1)));
  }
}

void MergePart(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  MergeKinds kinds;
  kinds.tcp4 = data[1] & 1;
  kinds.tcp6 = data[1] & 2;
  kinds.udp4 = data[1] & 4;
  kinds.udp6 = data[1] & 8;
  kinds.verify_checksums = (data[1] & 16) == 0;
  // Packets behind a length byte; a length of 0 repeats the previous packet with its TCP
  // sequence number (or IPv4 id) moved on, which is how runs of segments look.
  std::vector<Bytes> bufs;
  for (std::size_t pos = 2; pos < size && bufs.size() < 2 * static_cast<std::size_t>(kMaxMerge);) {
    const std::size_t len = data[pos++];
    Bytes b(kOffset, 0xAA);
    if (len == 0 && !bufs.empty()) {
      b = bufs.back();
      const testpkt::Parsed prev = testpkt::Parse({b.data() + kOffset, b.size() - kOffset});
      if (prev.ok && prev.proto == 6) {
        std::uint8_t* seq = b.data() + kOffset + prev.l4off + 4;
        const std::uint32_t next = Get32(seq) + static_cast<std::uint32_t>(prev.payload().size());
        seq[0] = static_cast<std::uint8_t>(next >> 24);
        seq[1] = static_cast<std::uint8_t>(next >> 16);
        seq[2] = static_cast<std::uint8_t>(next >> 8);
        seq[3] = static_cast<std::uint8_t>(next);
      }
    } else {
      const std::size_t n = std::min(len, size - pos);
      b.insert(b.end(), data + pos, data + pos + n);
      pos += n;
    }
    bufs.push_back(std::move(b));
  }
  const std::vector<Bytes> original = bufs;
  std::vector<std::span<std::uint8_t>> spans = Spans(bufs);
  Coalescer c;
  c.Plan(spans, kOffset, kinds);

  std::vector<int> seen(bufs.size(), 0);
  int last_first = -1;
  for (const Coalescer::Group& g : c.Groups()) {
    Check(g.first > last_first && g.count >= 1 && g.count <= kMaxMerge);
    last_first = g.first;
    std::vector<int> members;
    for (int i = g.first; i >= 0; i = c.Next(i)) {
      Check(members.empty() || i > members.back());
      members.push_back(i);
      ++seen[static_cast<std::size_t>(i)];
    }
    Check(static_cast<int>(members.size()) == g.count);
    if (g.count == 1) {
      Check(bufs[static_cast<std::size_t>(g.first)] == original[static_cast<std::size_t>(g.first)]);
      continue;
    }
    // What is written: the first packet with its new headers, then the others' payloads.
    const Bytes& first = bufs[static_cast<std::size_t>(g.first)];
    Bytes merged(first.begin() + kOffset, first.end());
    for (std::size_t k = 1; k < members.size(); ++k) {
      const Bytes& m = original[static_cast<std::size_t>(members[k])];
      merged.insert(merged.end(), m.begin() + kOffset + g.hdr_len, m.end());
    }
    Check(g.hdr.flags == kNeedsCsum && g.hdr.hdr_len == g.hdr_len && g.hdr.gso_size > 0);
    // Split again, it gives back the members: payloads, lengths and headers alike, but for
    // the IPv4 ids (numbered from the first) and checksums that were not checked.
    std::vector<Bytes> out(members.size() + 1, Bytes(kOffset + 512));
    std::vector<int> sizes(out.size(), 0);
    Bytes copy = merged;
    const Outcome again = Collect(Split(g.hdr, {copy, {}}, Spans(out), sizes, kOffset), out, sizes);
    Check(again.r.status == SplitStatus::kOk && again.segments.size() == members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      const Bytes& m = original[static_cast<std::size_t>(members[k])];
      Bytes want(m.begin() + kOffset, m.end());
      Bytes got = again.segments[k];
      Check(got.size() == want.size());
      const testpkt::Parsed p = testpkt::Parse(want);
      Check(p.ok && testpkt::Parse(got).ChecksumsOk());
      if (kinds.verify_checksums) Check(p.ChecksumsOk());
      // A checksum may be written either way where both forms are valid.
      auto blank = [&](Bytes& b) {
        if (p.family == 4) b[4] = b[5] = b[10] = b[11] = 0;
        const std::size_t at = p.l4off + (p.proto == 6 ? 16 : 6);
        b[at] = b[at + 1] = 0;
      };
      blank(want);
      blank(got);
      Check(got == want);
    }
  }
  for (int n : seen) Check(n == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    MergePart(data, size);
  } else {
    SplitPart(data, size);
  }
  return 0;
}

// Seeds for the replay program: TCP and UDP segmentation packets of both families, a packet
// that needs only its checksum, and runs of segments to merge.
std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  namespace t = testpkt;
  const t::Flow f4 = t::Flow::Make("10.88.0.2", 40000, "10.88.0.1", 7000);
  const t::Flow f6 = t::Flow::Make("fd88::2", 40000, "fd88::1", 7000);
  auto packet = [](Bytes b) { return Bytes(b.begin() + kOffset, b.end()); };
  auto split = [](std::uint8_t gso, std::uint16_t mss, std::uint16_t csum_start,
                  std::uint16_t csum_off, const Bytes& pkt, std::uint8_t flags = kNeedsCsum) {
    Bytes s{0, flags, gso, 0, 0};
    s.push_back(static_cast<std::uint8_t>(mss));
    s.push_back(static_cast<std::uint8_t>(mss >> 8));
    s.push_back(static_cast<std::uint8_t>(csum_start));
    s.push_back(static_cast<std::uint8_t>(csum_start >> 8));
    s.push_back(static_cast<std::uint8_t>(csum_off));
    s.push_back(static_cast<std::uint8_t>(csum_off >> 8));
    s.insert(s.end(), {kMaxSegments - 1, 0, 37});
    s.insert(s.end(), pkt.begin(), pkt.end());
    return s;
  };
  t::TcpFields tcp;
  tcp.seq = 1000;
  tcp.flags = t::kACK | t::kPSH;
  tcp.options = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const Bytes t4 = packet(t::TcpPacket(f4, {}, tcp, t::Pattern(700)));
  const Bytes t6 = packet(t::TcpPacket(f6, {}, tcp, t::Pattern(500)));
  const Bytes u4 = packet(t::UdpPacket(f4, {}, t::Pattern(300)));
  const Bytes u6 = packet(t::UdpPacket(f6, {}, t::Pattern(300)));
  // A run of merge candidates: length byte, packet; 0 repeats the last one further on.
  auto run = [&](std::uint8_t kinds, const Bytes& seg, int n) {
    Bytes s{1, kinds, static_cast<std::uint8_t>(seg.size())};
    s.insert(s.end(), seg.begin(), seg.end());
    s.insert(s.end(), static_cast<std::size_t>(n - 1), 0);
    return s;
  };
  t::TcpFields small = tcp;
  small.flags = t::kACK;
  const Bytes s4 = packet(t::TcpPacket(f4, {}, small, t::Pattern(100)));
  const Bytes s6 = packet(t::TcpPacket(f6, {}, small, t::Pattern(80)));
  const Bytes v4 = packet(t::UdpPacket(f4, {}, t::Pattern(120)));
  return {
      split(kGsoTCPv4, 100, 20, 16, t4),
      split(kGsoTCPv6, 64, 40, 16, t6),
      split(kGsoUDPL4, 50, 20, 6, u4),
      split(kGsoUDPL4 | kGsoECN, 128, 40, 6, u6),
      split(kGsoNone, 0, 20, 6, u4),
      split(kGsoNone, 0, 0, 0, t4, 0),
      run(0x0f, s4, 5),
      run(0x0f, s6, 4),
      run(0x1f, s4, 3),
      run(0x0f, v4, 4),
  };
}
