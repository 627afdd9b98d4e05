#include "tunnel/flowkey.h"

#include <algorithm>
#include <cstring>

namespace corvane::tunnel {
namespace {

inline std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline void normalizeFlowAddrs(FlowKey& k, base::Addr src, base::Addr dst, bool tx) noexcept {
  k.LocalAddr = tx ? src : dst;
  k.RemoteAddr = tx ? dst : src;
}

inline void normalizeFlowPorts(FlowKey& k, std::uint16_t sport, std::uint16_t dport,
                               bool tx) noexcept {
  k.LocalPort = tx ? sport : dport;
  k.RemotePort = tx ? dport : sport;
}

// The ICMP or ICMPv6 message: echo identifier and probe flag for echo requests and replies.
inline void parseICMPEcho(std::span<const std::uint8_t> msg, std::uint8_t request,
                          std::uint8_t reply, flowKeyResult& r) noexcept {
  if (msg.size() < 8) return;
  if (msg[0] != request && msg[0] != reply) return;
  r.key.EchoID = be16(msg.data() + 4);
  r.meta.latencyProbe = isLatencyProbePayload(msg);
}

// The transport header at the start of l4. False when a TCP or UDP header is cut short.
inline bool parseTransport(std::span<const std::uint8_t> l4, bool v6, bool tx,
                           flowKeyResult& r) noexcept {
  switch (r.key.Proto) {
    case kProtoTCP:
      if (l4.size() < 4) return false;
      normalizeFlowPorts(r.key, be16(l4.data()), be16(l4.data() + 2), tx);
      if (l4.size() >= 14) {
        r.meta.tcpFlags = l4[13];
        r.meta.hasFlags = true;
      }
      return true;
    case kProtoUDP:
      if (l4.size() < 4) return false;
      normalizeFlowPorts(r.key, be16(l4.data()), be16(l4.data() + 2), tx);
      return true;
    case kProtoICMP:
      if (!v6) parseICMPEcho(l4, 8, 0, r);
      return true;
    case kProtoICMPv6:
      if (v6) parseICMPEcho(l4, 128, 129, r);
      return true;
    default:
      return true;
  }
}

inline bool isIPv6ExtHeader(std::uint8_t nh) noexcept {
  return nh == 0 || nh == 43 || nh == 44 || nh == 60;
}

constexpr int kMaxIPv6ExtHeaders = 4;

}  // namespace

bool isLatencyProbePayload(std::span<const std::uint8_t> icmp) noexcept {
  return icmp.size() == kLatencyProbeMessageLen &&
         std::memcmp(icmp.data() + 8, kLatencyProbeMagic, sizeof kLatencyProbeMagic) == 0;
}

flowKeyResult parseFlowKey(std::span<const std::uint8_t> pkt, bool tx) noexcept {
  if (pkt.empty()) return {};
  switch (pkt[0] >> 4) {
    case 4:
      return parseFlowKeyV4(pkt, tx);
    case 6:
      return parseFlowKeyV6(pkt, tx);
    default:
      return {};
  }
}

flowKeyResult parseFlowKeyV4(std::span<const std::uint8_t> pkt, bool tx) noexcept {
  if (pkt.size() < 20) return {};
  const std::size_t ihl = std::size_t{pkt[0] & 0x0fu} * 4;
  if (ihl < 20 || ihl > pkt.size()) return {};
  flowKeyResult r;
  r.key.Proto = pkt[9];
  normalizeFlowAddrs(r.key, base::Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]}),
                     base::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]}), tx);
  r.meta.size = static_cast<int>(pkt.size());
  const std::uint16_t frag = be16(pkt.data() + 6);
  if (frag & 0x3fff) {
    r.meta.fragID = be16(pkt.data() + 4);
    r.meta.moreFragments = (frag & 0x2000) != 0;
    if (frag & 0x1fff) {
      r.meta.fragment = true;
      r.ok = true;
      return r;
    }
  }
  if (!parseTransport(pkt.subspan(ihl), false, tx, r)) return {};
  r.ok = true;
  return r;
}

flowKeyResult parseFlowKeyV6(std::span<const std::uint8_t> pkt, bool tx) noexcept {
  if (pkt.size() < 40) return {};
  flowKeyResult r;
  std::uint8_t next = pkt[6];
  normalizeFlowAddrs(r.key, base::Addr::FromSlice(pkt.subspan(8, 16)),
                     base::Addr::FromSlice(pkt.subspan(24, 16)), tx);
  r.meta.size = static_cast<int>(pkt.size());
  std::size_t off = 40;
  int walked = 0;
  while (isIPv6ExtHeader(next)) {
    if (r.meta.fragment || walked >= kMaxIPv6ExtHeaders) break;
    if (pkt.size() - off < 2) return {};
    const std::size_t len = next == 44 ? 8 : (std::size_t{pkt[off + 1]} + 1) * 8;
    if (len > pkt.size() - off) return {};
    if (next == 44) {
      const std::uint16_t word = be16(pkt.data() + off + 2);
      r.meta.fragment = (word >> 3) != 0;
      r.meta.moreFragments = (word & 1) != 0;
      r.meta.fragID = be32(pkt.data() + off + 4);
    }
    next = pkt[off];
    off += len;
    ++walked;
  }
  r.key.Proto = next;
  if (r.meta.fragment) {
    r.ok = true;
    return r;
  }
  if (isIPv6ExtHeader(next)) return {};  // more extension headers than are walked
  if (!parseTransport(pkt.subspan(off), true, tx, r)) return {};
  r.ok = true;
  return r;
}

}  // namespace corvane::tunnel
