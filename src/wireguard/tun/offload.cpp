#include "wireguard/tun/offload.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/checksum.h"

namespace corvane::wireguard::tun::offload {
namespace {

namespace checksum = base::checksum;
using checksum::LoadBE16;
using checksum::LoadBE32;
using checksum::StoreBE16;
using checksum::StoreBE32;

constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;

constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;
constexpr std::uint8_t kURG = 0x20;
constexpr std::uint8_t kCWR = 0x80;

constexpr std::uint16_t kIPv4MoreFragments = 0x2000;
constexpr std::uint16_t kIPv4FragmentOffset = 0x1fff;
constexpr std::size_t kMaxIPPayload = 65535;

// Flow kinds of FlowPacket.
constexpr std::uint8_t kTCP4 = 1;
constexpr std::uint8_t kTCP6 = 2;
constexpr std::uint8_t kUDP4 = 3;
constexpr std::uint8_t kUDP6 = 4;

bool IsV6(std::uint8_t kind) {
  return kind == kTCP6 || kind == kUDP6;
}
bool IsTCP(std::uint8_t kind) {
  return kind == kTCP4 || kind == kTCP6;
}

// The pseudo-header sum of an IP packet without its transport length, which varies by segment.
std::uint64_t PseudoSumWithoutLength(const std::uint8_t* ip, std::uint8_t proto) {
  const bool v6 = (ip[0] >> 4) == 6;
  const std::size_t alen = v6 ? 16 : 4;
  const std::uint8_t* src = ip + (v6 ? 8 : 12);
  return checksum::PseudoHeaderSum({src, alen}, {src + alen, alen}, proto, 0);
}

// Copies n bytes of the packet from byte `from` on, wherever they lie; bytes already in place
// stay.
void CopyRange(const ReadPacket& pkt, std::size_t from, std::size_t n, std::uint8_t* dst) {
  const std::size_t hs = pkt.head.size();
  if (from < hs) {
    const std::size_t k = std::min(n, hs - from);
    const std::uint8_t* s = pkt.head.data() + from;
    if (s != dst) std::memcpy(dst, s, k);
    dst += k;
    from += k;
    n -= k;
  }
  if (n > 0) std::memcpy(dst, pkt.tail.data() + (from - hs), n);
}

// Adds n bytes of the packet from byte `from` on to a running sum that has covered an even
// number of bytes, wherever the bytes lie.
std::uint64_t SumRange(const ReadPacket& pkt, std::size_t from, std::size_t n, std::uint64_t sum) {
  const std::size_t hs = pkt.head.size();
  std::size_t k = 0;
  if (from < hs) {
    k = std::min(n, hs - from);
    sum = checksum::Sum({pkt.head.data() + from, k}, sum);
    from += k;
  }
  if (k == n) return sum;
  const std::span<const std::uint8_t> rest(pkt.tail.data() + (from - hs), n - k);
  if (k % 2 == 0) return checksum::Sum(rest, sum);
  // The rest starts inside a 16-bit word: its own sum counts byte-swapped.
  const std::uint16_t f = checksum::Fold(checksum::Sum(rest));
  return checksum::AddHost16(sum, static_cast<std::uint16_t>(f << 8 | f >> 8));
}

bool Fits(std::span<std::uint8_t> buf, std::size_t offset, std::size_t len) {
  return buf.size() >= offset && buf.size() - offset >= len;
}

}  // namespace

bool CompleteChecksum(std::span<std::uint8_t> pkt, const VirtioNetHdr& h) {
  const std::size_t start = h.csum_start;
  const std::size_t field = start + h.csum_offset;
  if (start > pkt.size() || field + 2 > pkt.size()) return false;
  std::uint16_t sum = checksum::Finish(checksum::Sum(pkt.subspan(start)));
  // 0 and 0xffff are the same sum, but for UDP 0 means "no checksum".
  if (sum == 0) sum = 0xffff;
  StoreBE16(pkt.data() + field, sum);
  return true;
}

namespace {

// Split for both layouts. With in_place, the packet was read scattered: its headers and first
// segment at out[0] + offset, then each following segment's payload already at out[i] +
// offset + lead, which holds when the headers are lead bytes long and the segments stride
// bytes (kLayout, with nothing written, when not). Otherwise the packet is read from pkt.
SplitResult SplitImpl(const VirtioNetHdr& h, const ReadPacket& pkt, std::size_t len, Buffers out,
                      std::span<int> sizes, std::size_t offset, bool in_place, std::size_t lead,
                      std::size_t stride) {
  const std::size_t cap = std::min(out.size(), sizes.size());
  if (cap == 0) return {0, SplitStatus::kOverflow};
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~kGsoECN);

  if (gso == kGsoNone) {
    if (in_place) return {0, SplitStatus::kLayout};
    // Without segmentation the kernel never sends more than the interface's MTU, which the
    // first buffer holds.
    if (!pkt.tail.empty()) return {0, SplitStatus::kMalformed};
    if (!Fits(out[0], offset, len)) return {0, SplitStatus::kShortBuffer};
    std::uint8_t* dst = out[0].data() + offset;
    // An empty read may come without a buffer at all: nothing to move then.
    if (len > 0 && dst != pkt.head.data()) std::memmove(dst, pkt.head.data(), len);
    if ((h.flags & kNeedsCsum) != 0 && !CompleteChecksum({dst, len}, h)) {
      return {0, SplitStatus::kMalformed};
    }
    sizes[0] = static_cast<int>(len);
    return {1, SplitStatus::kOk};
  }
  if ((gso != kGsoTCPv4 && gso != kGsoTCPv6 && gso != kGsoUDPL4) || h.gso_size == 0) {
    return {0, in_place ? SplitStatus::kLayout : SplitStatus::kMalformed};
  }

  // The headers: the kernel's hdr_len is the length of its linear buffer, not of the headers,
  // so they are read from the packet itself.
  const std::uint8_t* src = pkt.head.data();
  const std::size_t hs = pkt.head.size();
  const SplitStatus bad = in_place ? SplitStatus::kLayout : SplitStatus::kMalformed;
  if (hs == 0) return {0, bad};
  const int version = src[0] >> 4;
  std::size_t l4off = 0;
  std::uint8_t proto = 0;
  if (version == 4 && gso != kGsoTCPv6) {
    if (hs < 20) return {0, bad};
    l4off = static_cast<std::size_t>(src[0] & 0x0f) * 4;
    if (l4off < 20 || LoadBE16(src + 2) != len) return {0, bad};
    proto = src[9];
  } else if (version == 6 && gso != kGsoTCPv4) {
    // Extension headers would need their own parsing (and a routing header another
    // pseudo-header); the kernel's own TCP and UDP do not send them.
    if (hs < 40 || LoadBE16(src + 4) + std::size_t{40} != len) return {0, bad};
    l4off = 40;
    proto = src[6];
  } else {
    return {0, bad};
  }
  const bool tcp = gso != kGsoUDPL4;
  if (proto != (tcp ? kProtoTCP : kProtoUDP)) return {0, bad};
  if ((h.flags & kNeedsCsum) != 0 && h.csum_start != l4off) return {0, bad};
  std::size_t hlen = l4off + 8;
  if (tcp) {
    if (hs < l4off + 20) return {0, bad};
    const std::size_t thl = static_cast<std::size_t>(src[l4off + 12] >> 4) * 4;
    if (thl < 20) return {0, bad};
    hlen = l4off + thl;
  }
  if (hlen > hs) return {0, bad};
  const std::size_t mss = h.gso_size;
  if (in_place && (hlen != lead || mss != stride)) return {0, SplitStatus::kLayout};

  std::array<std::uint8_t, 60 + 60> saved;  // the largest IPv4 and TCP headers
  std::memcpy(saved.data(), src, hlen);
  const std::size_t payload = len - hlen;
  const std::size_t nseg = payload == 0 ? 1 : (payload + mss - 1) / mss;
  const std::size_t count = std::min(nseg, cap);
  const std::uint16_t id0 = LoadBE16(saved.data() + 4);
  const std::uint32_t seq0 = LoadBE32(saved.data() + l4off + 4);
  const std::uint8_t flags0 = saved[l4off + 13];

  // The checksums are worked out from the headers' fixed part, the fields that change and the
  // payload where it was read, never by reading a segment back: its bytes were just stored to
  // buffers last touched by other threads, and a read of them waits for every such store.
  std::array<std::uint8_t, 60 + 60> fixed;
  std::memcpy(fixed.data(), saved.data(), hlen);
  std::uint64_t ip_fixed = 0;
  if (version == 4) {
    for (std::size_t k : {2, 3, 4, 5, 10, 11}) fixed[k] = 0;  // length, id, checksum
    ip_fixed = checksum::Sum({fixed.data(), l4off});
  }
  std::uint8_t* ft = fixed.data() + l4off;
  if (tcp) {
    for (std::size_t k : {4, 5, 6, 7, 13, 16, 17}) ft[k] = 0;  // sequence, flags, checksum
  } else {
    for (std::size_t k : {4, 5, 6, 7}) ft[k] = 0;  // length, checksum
  }
  // The transport header is a whole number of 32-bit words long, so the payload's sum chains.
  const std::uint64_t l4_fixed =
      checksum::Sum({ft, hlen - l4off}, PseudoSumWithoutLength(fixed.data(), proto));

  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = hlen + i * mss;
    const std::size_t plen = std::min(mss, len - from);
    const std::size_t seg_len = hlen + plen;
    if (!Fits(out[i], offset, seg_len)) return {static_cast<int>(i), SplitStatus::kShortBuffer};
    std::uint8_t* d = out[i].data() + offset;
    // The payload first: segment 0 may be the packet itself, whose headers are rewritten below
    // (they were saved first) and whose payload is already in place.
    const auto l4len = static_cast<std::uint16_t>(seg_len - l4off);
    const std::uint64_t start = checksum::AddHost16(l4_fixed, l4len);
    std::uint64_t sum;
    if (in_place) {
      sum = checksum::Sum({d + hlen, plen}, start);
    } else {
      sum = SumRange(pkt, from, plen, start);
      CopyRange(pkt, from, plen, d + hlen);
    }
    std::memcpy(d, saved.data(), hlen);

    if (version == 4) {
      const auto id = static_cast<std::uint16_t>(id0 + i);
      StoreBE16(d + 2, static_cast<std::uint16_t>(seg_len));
      StoreBE16(d + 4, id);
      StoreBE16(d + 10,
                checksum::Finish(checksum::AddHost16(
                    checksum::AddHost16(ip_fixed, static_cast<std::uint16_t>(seg_len)), id)));
    } else {
      StoreBE16(d + 4, static_cast<std::uint16_t>(seg_len - 40));
    }
    std::uint8_t* t = d + l4off;
    if (tcp) {
      const auto seq = static_cast<std::uint32_t>(seq0 + i * mss);
      std::uint8_t flags = flags0;
      if (i + 1 != nseg) flags &= static_cast<std::uint8_t>(~(kFIN | kPSH));
      if (i != 0) flags &= static_cast<std::uint8_t>(~kCWR);
      StoreBE32(t + 4, seq);
      t[13] = flags;
      sum = checksum::AddHost16(sum, static_cast<std::uint16_t>(seq >> 16));
      sum = checksum::AddHost16(sum, static_cast<std::uint16_t>(seq));
      sum = checksum::AddHost16(sum, flags);  // the low byte of its 16-bit word
      StoreBE16(t + 16, checksum::Finish(sum));
    } else {
      StoreBE16(t + 4, l4len);
      const std::uint16_t csum = checksum::Finish(checksum::AddHost16(sum, l4len));
      StoreBE16(t + 6, csum == 0 ? 0xffff : csum);
    }
    sizes[i] = static_cast<int>(seg_len);
  }
  return {static_cast<int>(count), count < nseg ? SplitStatus::kOverflow : SplitStatus::kOk};
}

}  // namespace

SplitResult Split(const VirtioNetHdr& h, ReadPacket pkt, Buffers out, std::span<int> sizes,
                  std::size_t offset) {
  return SplitImpl(h, pkt, pkt.size(), out, sizes, offset, false, 0, 0);
}

SplitResult SplitScattered(const VirtioNetHdr& h, std::size_t len, std::size_t lead,
                           std::size_t stride, Buffers out, std::span<int> sizes,
                           std::size_t offset) {
  const std::size_t cap = std::min(out.size(), sizes.size());
  if (cap == 0 || stride == 0 || len <= lead || !Fits(out[0], offset, std::min(len, lead + stride)))
    return {0, SplitStatus::kLayout};
  // Only the payload of segments that have a buffer was read there.
  if ((len - lead + stride - 1) / stride > cap) return {0, SplitStatus::kLayout};
  const ReadPacket first{out[0].subspan(offset, std::min(len, lead + stride)), {}};
  return SplitImpl(h, first, len, out, sizes, offset, true, lead, stride);
}

namespace {

// The flow and merge facts of one packet. A packet that is not TCP or UDP, or whose ports
// cannot be read, has kind 0.
FlowPacket Parse(std::span<std::uint8_t> b) {
  FlowPacket pk;
  pk.p = b.data();
  pk.len = static_cast<std::uint32_t>(b.size());
  if (b.empty()) return pk;
  const std::uint8_t* p = b.data();
  const std::size_t len = b.size();
  std::size_t l4off = 0;
  std::uint8_t proto = 0;
  bool v6 = false;
  bool plain_ip = false;  // no IP options, no fragment, lengths agree
  switch (p[0] >> 4) {
    case 4: {
      if (len < 20) return pk;
      l4off = static_cast<std::size_t>(p[0] & 0x0f) * 4;
      if (l4off < 20 || l4off > len) return pk;
      const std::uint16_t frag = LoadBE16(p + 6);
      if ((frag & kIPv4FragmentOffset) != 0) return pk;  // a later fragment: no ports
      proto = p[9];
      plain_ip = l4off == 20 && (frag & kIPv4MoreFragments) == 0 && LoadBE16(p + 2) == len;
      break;
    }
    case 6:
      if (len < 40) return pk;
      v6 = true;
      l4off = 40;
      proto = p[6];
      plain_ip = LoadBE16(p + 4) + std::size_t{40} == len;
      break;
    default:
      return pk;
  }
  const std::uint8_t* t = p + l4off;
  if (proto == kProtoTCP) {
    if (l4off + 20 > len) return pk;
    pk.kind = v6 ? kTCP6 : kTCP4;
    pk.l4off = static_cast<std::uint16_t>(l4off);
    pk.seq = LoadBE32(t + 4);
    pk.tcp_flags = t[13];
    const std::size_t thl = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (thl < 20 || l4off + thl > len) return pk;
    pk.hlen = static_cast<std::uint16_t>(l4off + thl);
    pk.payload = static_cast<std::uint32_t>(len - pk.hlen);
    pk.mergeable = plain_ip && pk.payload > 0 && (pk.tcp_flags & kACK) != 0 &&
                   (pk.tcp_flags & (kSYN | kFIN | kRST | kURG | kCWR)) == 0;
  } else if (proto == kProtoUDP) {
    if (l4off + 8 > len) return pk;
    pk.kind = v6 ? kUDP6 : kUDP4;
    pk.l4off = static_cast<std::uint16_t>(l4off);
    pk.hlen = static_cast<std::uint16_t>(l4off + 8);
    pk.payload = static_cast<std::uint32_t>(len - pk.hlen);
    // An IPv4 datagram without a checksum cannot be checked before it is vouched for.
    pk.mergeable = plain_ip && pk.payload > 0 && LoadBE16(t + 4) == len - l4off &&
                   (v6 || LoadBE16(t + 6) != 0);
  }
  return pk;
}

bool SameFlow(const FlowPacket& a, const FlowPacket& b) {
  if (a.kind != b.kind) return false;
  const bool same_addrs = IsV6(a.kind) ? std::memcmp(a.p + 8, b.p + 8, 32) == 0
                                       : std::memcmp(a.p + 12, b.p + 12, 8) == 0;
  return same_addrs && std::memcmp(a.p + a.l4off, b.p + b.l4off, 4) == 0;
}

// Everything that a merged packet states once for all its members.
bool SameHeaders(const FlowPacket& a, const FlowPacket& b) {
  if (IsV6(a.kind)) {
    // Version, traffic class, flow label; hop limit.
    if (std::memcmp(a.p, b.p, 4) != 0 || a.p[7] != b.p[7]) return false;
  } else {
    // TOS; flags and fragment offset; TTL.
    if (a.p[1] != b.p[1] || std::memcmp(a.p + 6, b.p + 6, 3) != 0) return false;
  }
  if (!IsTCP(a.kind)) return true;
  if (a.hlen - a.l4off != b.hlen - b.l4off) return false;
  const std::uint8_t* ta = a.p + a.l4off;
  const std::uint8_t* tb = b.p + b.l4off;
  // Acknowledgement, data offset, flags but PSH, window; then the options byte for byte.
  return std::memcmp(ta + 8, tb + 8, 5) == 0 && ((ta[13] ^ tb[13]) & ~kPSH) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + 20, tb + 20, static_cast<std::size_t>(a.hlen - a.l4off - 20)) == 0;
}

bool ChecksumsValid(const FlowPacket& pk) {
  if (!IsV6(pk.kind) && checksum::Fold(checksum::Sum({pk.p, 20})) != 0xffff) return false;
  const bool v6 = IsV6(pk.kind);
  const std::size_t alen = v6 ? 16 : 4;
  const std::uint8_t* src = pk.p + (v6 ? 8 : 12);
  const std::uint64_t pseudo = checksum::PseudoHeaderSum(
      {src, alen}, {src + alen, alen}, IsTCP(pk.kind) ? kProtoTCP : kProtoUDP, pk.len - pk.l4off);
  return checksum::Fold(checksum::Sum({pk.p + pk.l4off, pk.len - pk.l4off}, pseudo)) == 0xffff;
}

bool Enabled(std::uint8_t kind, const MergeKinds& kinds) {
  switch (kind) {
    case kTCP4:
      return kinds.tcp4;
    case kTCP6:
      return kinds.tcp6;
    case kUDP4:
      return kinds.udp4;
    case kUDP6:
      return kinds.udp6;
    default:
      return false;
  }
}

}  // namespace

void Coalescer::Plan(Buffers bufs, std::size_t offset, MergeKinds kinds) {
  groups_.clear();
  states_.clear();
  open_.clear();
  next_.assign(bufs.size(), -1);
  verify_ = kinds.verify_checksums;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    const int index = static_cast<int>(i);
    const FlowPacket pk =
        Parse(bufs[i].size() >= offset ? bufs[i].subspan(offset) : std::span<std::uint8_t>());
    bool may_open =
        pk.mergeable && Enabled(pk.kind, kinds) && !(IsTCP(pk.kind) && (pk.tcp_flags & kPSH) != 0);
    if (pk.kind != 0) {
      // At most one open group per flow; a packet of the flow that cannot join ends it, so
      // nothing of the flow overtakes it.
      const auto it = std::find_if(open_.begin(), open_.end(),
                                   [&](std::size_t g) { return SameFlow(states_[g].first, pk); });
      if (it != open_.end()) {
        const std::size_t g = *it;
        const Append a = TryAppend(g, pk, index);
        if (a == Append::kDone) continue;
        Close(g);
        if (a == Append::kBadPacket) may_open = false;
      }
    }
    groups_.push_back(Group{index, 1, 0, {}});
    State st;
    st.first = pk;
    st.last = index;
    st.next_seq = pk.seq + pk.payload;
    st.ip_len = pk.len;
    st.last_flags = pk.tcp_flags;
    states_.push_back(st);
    if (may_open) open_.push_back(groups_.size() - 1);
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].count > 1) Finish(g);
  }
}

Coalescer::Append Coalescer::TryAppend(std::size_t g, const FlowPacket& pk, int index) {
  State& s = states_[g];
  Group& group = groups_[g];
  const FlowPacket& f = s.first;
  if (!pk.mergeable || group.count >= kMaxMerge || pk.payload > f.payload) return Append::kNo;
  const std::size_t ip_payload = s.ip_len - (IsV6(f.kind) ? 40 : 0) + pk.payload;
  if (ip_payload > kMaxIPPayload) return Append::kNo;
  if (!SameHeaders(f, pk)) return Append::kNo;
  if (IsTCP(f.kind) && pk.seq != s.next_seq) return Append::kNo;
  // Checked only now, so packets written alone cost nothing; the kernel checks those itself.
  if (verify_) {
    if (!s.verified) {
      if (!ChecksumsValid(f)) return Append::kNo;
      s.verified = true;
    }
    if (!ChecksumsValid(pk)) return Append::kBadPacket;
  }

  next_[static_cast<std::size_t>(s.last)] = index;
  s.last = index;
  ++group.count;
  s.ip_len += pk.payload;
  s.next_seq += pk.payload;
  s.last_flags = pk.tcp_flags;
  // A short packet or a push ends what the sender had to say for now.
  if (pk.payload < f.payload || (IsTCP(f.kind) && (pk.tcp_flags & kPSH) != 0)) Close(g);
  return Append::kDone;
}

void Coalescer::Close(std::size_t g) {
  const auto it = std::find(open_.begin(), open_.end(), g);
  if (it == open_.end()) return;
  *it = open_.back();
  open_.pop_back();
}

void Coalescer::Finish(std::size_t g) {
  const State& s = states_[g];
  Group& group = groups_[g];
  const FlowPacket& f = s.first;
  std::uint8_t* p = f.p;
  const bool v6 = IsV6(f.kind);
  const bool tcp = IsTCP(f.kind);
  if (v6) {
    StoreBE16(p + 4, static_cast<std::uint16_t>(s.ip_len - 40));
  } else {
    StoreBE16(p + 2, static_cast<std::uint16_t>(s.ip_len));
    p[10] = p[11] = 0;
    StoreBE16(p + 10, checksum::Finish(checksum::Sum({p, f.l4off})));
  }
  const std::size_t alen = v6 ? 16 : 4;
  const std::uint8_t* src = p + (v6 ? 8 : 12);
  const std::uint32_t l4len = s.ip_len - f.l4off;
  // The kernel completes the checksum from the pseudo-header sum, as for its own packets.
  const std::uint16_t pseudo = checksum::Fold(checksum::PseudoHeaderSum(
      {src, alen}, {src + alen, alen}, tcp ? kProtoTCP : kProtoUDP, l4len));
  std::uint8_t* t = p + f.l4off;
  if (tcp) {
    t[13] = static_cast<std::uint8_t>(t[13] | (s.last_flags & kPSH));
    StoreBE16(t + 16, pseudo);
  } else {
    StoreBE16(t + 4, static_cast<std::uint16_t>(l4len));
    StoreBE16(t + 6, pseudo);
  }
  group.hdr_len = f.hlen;
  group.hdr.flags = kNeedsCsum;
  group.hdr.gso_type = tcp ? (v6 ? kGsoTCPv6 : kGsoTCPv4) : kGsoUDPL4;
  group.hdr.hdr_len = f.hlen;
  group.hdr.gso_size = static_cast<std::uint16_t>(f.payload);
  group.hdr.csum_start = f.l4off;
  group.hdr.csum_offset = tcp ? 16 : 6;
}

}  // namespace corvane::wireguard::tun::offload
