#pragma once
// One IP packet as it crosses the tunnel device, turned into the key of its flow seen from
// this device (tx: the packet goes into the tunnel, so its source is local; rx: it came out of
// the tunnel, so its destination is local) plus a few facts about the packet. Both directions
// of one connection give the same key.
//
//   auto [key, meta, ok] = tunnel::ParseFlowKey(packet, /*tx=*/true);
//
// Pure function of the bytes: no copy, no allocation, no lock, bounded work. The bytes come
// from peers, so every read is checked against the packet's length.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/netip.h"
#include "base/packet_view.h"

namespace corvane::tunnel {

struct FlowKey {
  std::uint8_t proto = 0;
  base::Addr local_addr;  // IPv4 as 4-byte addresses, never IPv4-mapped
  std::uint16_t local_port = 0;
  base::Addr remote_addr;
  std::uint16_t remote_port = 0;
  std::uint16_t echo_id = 0;  // ICMP/ICMPv6 echo identifier

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
  struct PeerFlowKey PeerKey() const;
  std::size_t Hash() const noexcept {
    const std::uint64_t ports = std::uint64_t{local_port} << 40 | std::uint64_t{remote_port} << 24 |
                                std::uint64_t{echo_id} << 8 | proto;
    std::size_t h = local_addr.Hash();
    h ^= remote_addr.Hash() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= (ports * 0x9e3779b97f4a7c15ull) >> 7;
    return h;
  }
};

// A flow without its local side.
struct PeerFlowKey {
  std::uint8_t proto = 0;
  base::Addr remote_addr;
  std::uint16_t remote_port = 0;
  friend bool operator==(const PeerFlowKey&, const PeerFlowKey&) = default;
  friend auto operator<=>(const PeerFlowKey&, const PeerFlowKey&) = default;
  std::size_t Hash() const noexcept {
    return remote_addr.Hash() ^ ((std::uint64_t{remote_port} << 8 | proto) * 0x9e3779b97f4a7c15ull);
  }
};

inline PeerFlowKey FlowKey::PeerKey() const {
  return {proto, remote_addr, remote_port};
}

inline constexpr std::uint8_t kTCPFin = 0x01;
inline constexpr std::uint8_t kTCPSyn = 0x02;
inline constexpr std::uint8_t kTCPRst = 0x04;
inline constexpr std::uint8_t kTCPAck = 0x10;

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

using base::kLatencyProbeMagic;
using base::kLatencyProbeMessageLen;

struct PktMeta {
  int size = 0;                // the bytes handed to the parser
  std::uint8_t tcp_flags = 0;  // valid when hasFlags
  bool has_flags = false;
  bool latency_probe = false;
  bool fragment = false;  // a non-first fragment: no transport header
  bool more_fragments = false;
  std::uint32_t frag_id = 0;  // valid when fragmented
};

struct ParsedPacket {
  bool resource_eligible = false;
  FlowKey key;
  PktMeta meta;
};

struct FlowKeyResult {
  FlowKey key;
  PktMeta meta;
  bool ok = false;
};

// tx: the packet goes into the tunnel (read from the tunnel device). Not ok: key and meta are
// all zero.
FlowKeyResult ParseFlowKey(std::span<const std::uint8_t> pkt, bool tx) noexcept;
// The same from a packet's parsed view: what the stages use, as the chain parses once.
// Inline: it runs for every packet in every stage that keys flows.
inline FlowKeyResult FlowKeyOf(const base::PacketView& v, bool tx) noexcept {
  FlowKeyResult r;
  if (!v.ok) return r;
  r.key.proto = v.proto;
  r.key.local_addr = tx ? v.src : v.dst;
  r.key.remote_addr = tx ? v.dst : v.src;
  r.key.local_port = tx ? v.src_port : v.dst_port;
  r.key.remote_port = tx ? v.dst_port : v.src_port;
  r.key.echo_id = v.echo_id;
  r.meta.size = static_cast<int>(v.size);
  r.meta.tcp_flags = v.tcp_flags;
  r.meta.has_flags = v.has_flags;
  r.meta.latency_probe = v.latency_probe;
  r.meta.fragment = v.fragment;
  r.meta.more_fragments = v.more_fragments;
  r.meta.frag_id = v.frag_id;
  r.ok = true;
  return r;
}

// The echo message's data is the latency-probe magic and the message has the probe's length.
bool IsLatencyProbePayload(std::span<const std::uint8_t> icmp) noexcept;

}  // namespace corvane::tunnel

template <>
struct std::hash<corvane::tunnel::FlowKey> {
  std::size_t operator()(const corvane::tunnel::FlowKey& k) const noexcept { return k.Hash(); }
};
template <>
struct std::hash<corvane::tunnel::PeerFlowKey> {
  std::size_t operator()(const corvane::tunnel::PeerFlowKey& k) const noexcept { return k.Hash(); }
};
