#pragma once
// The filter's own view of a packet: addresses, ports, ICMP kind and, for an ICMP error, the
// packet it quotes. Parsed in place into fixed-size records; the bytes come from peers and
// every read is checked against their length.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/netip.h"
#include "base/packet_view.h"
#include "filter/filter.h"

namespace corvane::filter {

enum class IcmpKind : std::uint8_t { kOther = 0, kEchoRequest = 1, kEchoReply = 2, kError = 3 };

struct PacketHeader {
  filter::Proto proto = filter::Proto::kAny;
  base::Addr src, dst;
  std::uint16_t src_port = 0, dst_port = 0;
  bool fragment = false;  // a non-first IPv4 fragment
  IcmpKind kind = IcmpKind::kOther;
  std::uint16_t icmp_id = 0;
};

struct PacketInfo : PacketHeader {
  bool has_inner = false;
  PacketHeader inner;  // the packet an ICMP error quotes
};

// False for a packet the filter cannot judge (it is then dropped inbound and not recorded
// outbound).
bool ParsePacket(std::span<const std::uint8_t> pkt, PacketInfo& out) noexcept;
// The same from the packet's parsed view (pkt is its bytes, read only for ICMP).
bool PacketInfoOf(const base::PacketView& v, std::span<const std::uint8_t> pkt,
                  PacketInfo& out) noexcept;

}  // namespace corvane::filter
