#pragma once
// One IP packet's headers, parsed once where the packet enters the tunnel's packet chain and
// handed down with its buffer, so that each stage (DNS hook, flow statistics, filter, access
// recorder) reads the same record instead of parsing the header again.
//
//   const base::PacketView v = base::ParsePacketView(packet);
//   if (v.ok && v.proto == 6) Use(v.src, v.srcPort, v.dst, v.dstPort, v.tcpFlags);
//
// A pure function of the bytes: no copy, no allocation, bounded work. The bytes come from
// peers, so every read is checked against the packet's length. The view keeps raw header
// values; each reader applies its own rules to them (which protocol numbers count as ICMP,
// whether IPv6 extension headers are acceptable).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/netip.h"

namespace corvane::base {

struct PacketView {
  // 4 or 6 once the fixed IP header is there (20 or 40 bytes); 0 otherwise, and then every
  // other field is zero.
  std::uint8_t version = 0;
  // Everything a flow needs parsed: a valid IPv4 header length, walkable IPv6 extension
  // headers, and a TCP or UDP header's ports unless the packet is a non-first fragment.
  bool ok = false;
  // The IPv4 protocol field, or the IPv6 header that follows the walked extension headers.
  std::uint8_t proto = 0;
  // IPv6 extension headers walked before proto (at most kMaxIPv6ExtHeaders).
  std::uint8_t ext_headers = 0;
  std::uint16_t l4_offset = 0;               // where proto's header starts; valid when ok
  std::uint32_t size = 0;                    // the bytes handed to the parser
  Addr src, dst;                             // IPv4 as 4-byte addresses
  std::uint16_t src_port = 0, dst_port = 0;  // TCP and UDP
  std::uint8_t tcp_flags = 0;                // valid when hasFlags
  bool has_flags = false;
  // ICMP echo request or reply of the packet's own family (type 8/0 over IPv4 protocol 1,
  // 128/129 over IPv6 protocol 58), with its identifier.
  bool echo = false;
  std::uint16_t echo_id = 0;
  // The echo's data is the engine's latency-probe magic at the probe's length.
  bool latency_probe = false;
  bool fragment = false;        // a non-first fragment: no transport header
  bool more_fragments = false;  // more fragments follow
  std::uint32_t frag_id = 0;    // valid when the packet is a fragment of any kind
};

inline constexpr int kMaxIPv6ExtHeaders = 4;

// The data that opens the engine's own latency probes: "CVRTTv1" and a zero byte, in an echo
// message of exactly 24 bytes.
inline constexpr std::uint8_t kLatencyProbeMagic[8] = {'C', 'V', 'R', 'T', 'T', 'v', '1', 0};
inline constexpr std::size_t kLatencyProbeMessageLen = 24;

PacketView ParsePacketView(std::span<const std::uint8_t> pkt) noexcept;

// The echo message's data is the latency-probe magic and the message has the probe's length.
bool IsLatencyProbePayload(std::span<const std::uint8_t> icmp) noexcept;

}  // namespace corvane::base
