/*
 * Turns an IP packet into the header record the filter judges. ParsePacket and PacketInfoOf take
 * addresses, ports and the fragment flag from base's parsed view and call FinishParse only for
 * ICMP. For an ICMP error, FinishParse hands the quoted bytes to ParseIP, which calls FinishParse
 * again with quoted set, so the recursion ends after one level. No state is kept between calls.
 */
#include "filter/packet.h"

namespace corvane::filter {
namespace {

inline std::uint16_t Be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline bool IsICMPv4Error(std::uint8_t t) noexcept {
  return t == 3 || t == 4 || t == 11 || t == 12;
}
inline bool IsICMPv6Error(std::uint8_t t) noexcept {
  return t >= 1 && t <= 4;
}
// Next-header values that start an IPv6 extension header. ParseIP reads the transport at byte 40,
// so a quoted packet with one of these has no transport there and is refused.
inline bool EndsIPv6Parse(std::uint8_t nh) noexcept {
  return nh == 0 || nh == 43 || nh == 44 || nh == 60;
}

bool ParseIP(std::span<const std::uint8_t> pkt, PacketHeader& h, bool quoted,
             PacketInfo* outer) noexcept;

// Transport fields of a whole packet or a first fragment.
bool FinishParse(std::uint8_t ip_proto, std::span<const std::uint8_t> payload, PacketHeader& h,
                 bool quoted, PacketInfo* outer) noexcept {
  switch (ip_proto) {
    case 6:
      h.proto = Proto::kTcp;
      break;
    case 17:
      h.proto = Proto::kUdp;
      break;
    case 1:
    case 58:
      h.proto = Proto::kIcmp;
      break;
    default:
      h.proto = Proto::kAny;
      break;
  }
  // A later fragment carries no transport header: its first bytes are payload and must not be read
  // as ports or an ICMP type.
  if (h.fragment) return true;
  if (h.proto == Proto::kTcp || h.proto == Proto::kUdp) {
    // Four bytes are enough for both ports; a quoted packet may be cut short right after them.
    if (payload.size() < 4) return false;
    h.src_port = Be16(payload.data());
    h.dst_port = Be16(payload.data() + 2);
    return true;
  }
  // ICMP too short for its 8-byte header is still accepted, with kind left at kOther.
  if (h.proto != Proto::kIcmp || payload.size() < 8) return true;
  // parseICMP: the protocol number picks the type values.
  const std::uint8_t type = payload[0];
  const bool v6 = ip_proto == 58;
  if (type == (v6 ? 128 : 8)) {
    h.kind = IcmpKind::kEchoRequest;
    h.icmp_id = Be16(payload.data() + 4);
  } else if (type == (v6 ? 129 : 0)) {
    h.kind = IcmpKind::kEchoReply;
    h.icmp_id = Be16(payload.data() + 4);
  } else if (v6 ? IsICMPv6Error(type) : IsICMPv4Error(type)) {
    h.kind = IcmpKind::kError;
    // The quoted flag keeps an error inside an error from being opened. If the inner parse fails,
    // the outer packet still counts as parsed, only without has_inner.
    if (!quoted && outer) {
      PacketHeader inner;
      if (ParseIP(payload.subspan(8), inner, true, nullptr) && !inner.fragment) {
        outer->inner = inner;
        outer->has_inner = true;
      }
    }
  }
  return true;
}

bool ParseIP(std::span<const std::uint8_t> pkt, PacketHeader& h, bool quoted,
             PacketInfo* outer) noexcept {
  if (pkt.empty()) return false;
  switch (pkt[0] >> 4) {
    case 4: {
      if (pkt.size() < 20) return false;
      // The low four bits count 32-bit words: 5 gives 20 bytes, the least allowed, and 15 gives
      // 60.
      const std::size_t ihl = std::size_t{pkt[0] & 0x0fu} * 4;
      if (ihl < 20 || ihl > pkt.size()) return false;
      h.src = base::Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
      h.dst = base::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
      // The mask keeps the offset and drops the flags, so a first fragment (offset 0, more to
      // come) still has its ports read.
      h.fragment = (Be16(pkt.data() + 6) & 0x1fff) != 0;
      return FinishParse(pkt[9], pkt.subspan(ihl), h, quoted, outer);
    }
    case 6: {
      if (pkt.size() < 40) return false;
      const std::uint8_t next = pkt[6];
      if (EndsIPv6Parse(next)) return false;
      h.src = base::Addr::FromSlice(pkt.subspan(8, 16));
      h.dst = base::Addr::FromSlice(pkt.subspan(24, 16));
      return FinishParse(next, pkt.subspan(40), h, quoted, outer);
    }
    default:
      return false;
  }
}

}  // namespace

bool PacketInfoOf(const base::PacketView& v, std::span<const std::uint8_t> pkt,
                  PacketInfo& out) noexcept {
  // The filter walks no IPv6 extension header: such a packet is one it cannot judge.
  if (!v.ok || v.ext_headers != 0) {
    // Clears the quoted packet too, so nothing from an earlier use of out survives a failure.
    out = PacketInfo{};
    return false;
  }
  // The quoted packet is set (and read) only for ICMP errors: clearing it for every packet
  // would cost more than the rest of this.
  static_cast<PacketHeader&>(out) = PacketHeader{};
  // With this false the old inner may stay in place; readers must test it first.
  out.has_inner = false;
  out.src = v.src;
  out.dst = v.dst;
  out.fragment = v.fragment;
  switch (v.proto) {
    case 6:
    case 17:
      out.proto = v.proto == 6 ? Proto::kTcp : Proto::kUdp;
      out.src_port = v.src_port;
      out.dst_port = v.dst_port;
      return true;
    case 1:
    case 58:
      // The ICMP fields: the protocol number picks the type values, whatever the IP version.
      return FinishParse(v.proto,
                         v.fragment ? std::span<const std::uint8_t>() : pkt.subspan(v.l4_offset),
                         out, false, &out);
    default:
      out.proto = Proto::kAny;
      return true;
  }
}

bool ParsePacket(std::span<const std::uint8_t> pkt, PacketInfo& out) noexcept {
  return PacketInfoOf(base::ParsePacketView(pkt), pkt, out);
}

}  // namespace corvane::filter
