/*
 * Decodes the headers of one raw IP packet into a PacketView. ParsePacketView picks a parser by
 * the version nibble, and its 20 and 40 byte minimums let ParseV4 and ParseV6 index the fixed
 * header unchecked. Each parser finds where the transport header starts and hands the rest to
 * ParseTransport. The ok flag is set last, so a packet rejected midway keeps the fields filled so
 * far.
 */
#include "base/packet_view.h"

#include <cstring>

namespace corvane::base {
namespace {

inline std::uint16_t Be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t Be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline bool IsIPv6ExtHeader(std::uint8_t nh) noexcept {
  return nh == 0 || nh == 43 || nh == 44 || nh == 60;
}

// The transport header at l4. False when a TCP or UDP header is cut short.
inline bool ParseTransport(std::span<const std::uint8_t> l4, PacketView& v) noexcept {
  switch (v.proto) {
    case 6:
      if (l4.size() < 4) return false;
      v.src_port = Be16(l4.data());
      v.dst_port = Be16(l4.data() + 2);
      // The flags sit in byte 13; a shorter piece still succeeds with its ports alone.
      if (l4.size() >= 14) {
        v.tcp_flags = l4[13];
        v.has_flags = true;
      }
      return true;
    case 17:
      if (l4.size() < 4) return false;
      v.src_port = Be16(l4.data());
      v.dst_port = Be16(l4.data() + 2);
      return true;
    case 1:
    case 58: {
      // ICMP counts only under IPv4 and ICMPv6 only under IPv6; a mismatch is accepted without
      // echo fields.
      const bool own = v.proto == (v.version == 6 ? 58 : 1);
      if (!own || l4.size() < 8) return true;
      const std::uint8_t request = v.version == 6 ? 128 : 8;
      const std::uint8_t reply = v.version == 6 ? 129 : 0;
      if (l4[0] != request && l4[0] != reply) return true;
      v.echo = true;
      v.echo_id = Be16(l4.data() + 4);
      v.latency_probe = IsLatencyProbePayload(l4);
      return true;
    }
    default:
      return true;
  }
}

void ParseV4(std::span<const std::uint8_t> pkt, PacketView& v) noexcept {
  v.version = 4;
  v.proto = pkt[9];
  v.src = Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
  v.dst = Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20.
  const std::size_t ihl = std::size_t{pkt[0] & 0x0fu} * 4;
  if (ihl < 20 || ihl > pkt.size()) return;
  v.l4_offset = static_cast<std::uint16_t>(ihl);
  const std::uint16_t frag = Be16(pkt.data() + 6);
  // Tests more-fragments (0x2000) and the 13-bit offset but not don't-fragment (0x4000). A first
  // fragment has offset 0 and goes on to ParseTransport, since it carries the ports.
  if (frag & 0x3fff) {
    v.frag_id = Be16(pkt.data() + 4);
    v.more_fragments = (frag & 0x2000) != 0;
    if (frag & 0x1fff) {
      v.fragment = true;
      v.ok = true;
      return;
    }
  }
  v.ok = ParseTransport(pkt.subspan(ihl), v);
}

void ParseV6(std::span<const std::uint8_t> pkt, PacketView& v) noexcept {
  v.version = 6;
  v.src = Addr::FromSlice(pkt.subspan(8, 16));
  v.dst = Addr::FromSlice(pkt.subspan(24, 16));
  std::uint8_t next = pkt[6];
  // Provisional, so an early return in the walk still leaves a protocol.
  v.proto = next;
  std::size_t off = 40;
  int walked = 0;
  while (IsIPv6ExtHeader(next)) {
    // Past a non-first fragment's header comes payload, which must not be walked as headers.
    if (v.fragment || walked >= kMaxIPv6ExtHeaders) break;
    // Cannot wrap: off starts at 40 and each len is checked against the remainder.
    if (pkt.size() - off < 2) return;
    // The length byte excludes the first 8 bytes: 2 gives 24.
    const std::size_t len = next == 44 ? 8 : (std::size_t{pkt[off + 1]} + 1) * 8;
    if (len > pkt.size() - off) return;
    if (next == 44) {
      const std::uint16_t word = Be16(pkt.data() + off + 2);
      v.fragment = (word >> 3) != 0;
      v.more_fragments = (word & 1) != 0;
      v.frag_id = Be32(pkt.data() + off + 4);
    }
    next = pkt[off];
    off += len;
    ++walked;
  }
  v.proto = next;
  v.ext_headers = static_cast<std::uint8_t>(walked);
  v.l4_offset = static_cast<std::uint16_t>(off);
  if (v.fragment) {
    v.ok = true;
    return;
  }
  if (IsIPv6ExtHeader(next)) return;  // more extension headers than are walked
  v.ok = ParseTransport(pkt.subspan(off), v);
}

}  // namespace

bool IsLatencyProbePayload(std::span<const std::uint8_t> icmp) noexcept {
  return icmp.size() == kLatencyProbeMessageLen &&
         std::memcmp(icmp.data() + 8, kLatencyProbeMagic, sizeof kLatencyProbeMagic) == 0;
}

PacketView ParsePacketView(std::span<const std::uint8_t> pkt) noexcept {
  PacketView v;
  if (pkt.empty()) return v;
  // A packet longer than 4 GiB does not exist here; the size is what the parsers were given.
  v.size = static_cast<std::uint32_t>(pkt.size());
  switch (pkt[0] >> 4) {
    case 4:
      if (pkt.size() >= 20) ParseV4(pkt, v);
      break;
    case 6:
      if (pkt.size() >= 40) ParseV6(pkt, v);
      break;
    default:
      break;
  }
  // Neither parser ran; a packet rejected inside one keeps its size.
  if (v.version == 0) v.size = 0;
  return v;
}

}  // namespace corvane::base
