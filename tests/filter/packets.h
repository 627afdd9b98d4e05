#pragma once
// IP packets built by hand for the filter, flow-statistics and access tests, the benchmarks
// and the fuzz seeds. Checksums are left zero: nothing on these paths reads them.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace corvane::testpkt {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline Bytes TCPHeader(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags,
                       std::size_t payload = 0) {
  Bytes b(20 + payload, 0);
  Put16(b, 0, sport);
  Put16(b, 2, dport);
  b[12] = 5 << 4;
  b[13] = flags;
  Put16(b, 14, 65535);
  return b;
}

inline Bytes UDPHeader(std::uint16_t sport, std::uint16_t dport, std::size_t payload = 0) {
  Bytes b(8 + payload, 0);
  Put16(b, 0, sport);
  Put16(b, 2, dport);
  Put16(b, 4, static_cast<std::uint16_t>(b.size()));
  return b;
}

// An echo message: type, code 0, identifier, sequence 1, then data.
inline Bytes EchoMessage(std::uint8_t type, std::uint16_t id, const Bytes& data = {}) {
  Bytes b(8, 0);
  b[0] = type;
  Put16(b, 4, id);
  Put16(b, 6, 1);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The latency probe's data: the magic and eight more bytes, 24 message bytes in all.
inline Bytes ProbeData(std::size_t extra = 8) {
  Bytes d = {'C', 'V', 'R', 'T', 'T', 'v', '1', 0};
  d.resize(8 + extra, 0x5a);
  return d;
}

// An IPv4 or IPv6 packet (family from src) around l4. frag is IPv4's flags-and-offset word.
inline Bytes IP(std::string_view src, std::string_view dst, std::uint8_t proto, const Bytes& l4,
                std::uint16_t frag = 0, std::uint16_t id = 0) {
  const base::Addr s = base::MustParseAddr(src), d = base::MustParseAddr(dst);
  Bytes b;
  if (s.Is4()) {
    b.assign(20, 0);
    b[0] = 0x45;
    Put16(b, 2, static_cast<std::uint16_t>(20 + l4.size()));
    Put16(b, 4, id);
    Put16(b, 6, frag);
    b[8] = 64;
    b[9] = proto;
    auto s4 = s.As4(), d4 = d.As4();
    std::memcpy(&b[12], s4.data(), 4);
    std::memcpy(&b[16], d4.data(), 4);
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    Put16(b, 4, static_cast<std::uint16_t>(l4.size()));
    b[6] = proto;
    b[7] = 64;
    auto s16 = s.As16(), d16 = d.As16();
    std::memcpy(&b[8], s16.data(), 16);
    std::memcpy(&b[24], d16.data(), 16);
  }
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

inline Bytes TCP(std::string_view src, std::uint16_t sport, std::string_view dst,
                 std::uint16_t dport, std::uint8_t flags, std::size_t payload = 0) {
  return IP(src, dst, 6, TCPHeader(sport, dport, flags, payload));
}

inline Bytes UDP(std::string_view src, std::uint16_t sport, std::string_view dst,
                 std::uint16_t dport, std::size_t payload = 0) {
  return IP(src, dst, 17, UDPHeader(sport, dport, payload));
}

// An echo request or reply of the source's family.
inline Bytes Echo(std::string_view src, std::string_view dst, bool request, std::uint16_t id,
                  const Bytes& data = {}) {
  const bool v6 = base::MustParseAddr(src).Is6();
  const std::uint8_t type = v6 ? (request ? 128 : 129) : (request ? 8 : 0);
  return IP(src, dst, v6 ? 58 : 1, EchoMessage(type, id, data));
}

// An ICMP error (IPv4 type 3, IPv6 type 1) quoting the first 28 (48) bytes of quoted.
inline Bytes ICMPError(std::string_view src, std::string_view dst, const Bytes& quoted) {
  const bool v6 = base::MustParseAddr(src).Is6();
  Bytes msg(8, 0);
  msg[0] = v6 ? 1 : 3;
  const std::size_t keep = std::min(quoted.size(), std::size_t{v6 ? 48u : 28u});
  msg.insert(msg.end(), quoted.begin(), quoted.begin() + static_cast<std::ptrdiff_t>(keep));
  return IP(src, dst, v6 ? 58 : 1, msg);
}

// An IPv6 packet whose payload starts with the given extension headers (type, then the
// header's bytes: 8 for a fragment header, a multiple of 8 otherwise; the next-header byte of
// each is filled in) and ends with l4 of protocol proto.
struct Ext {
  std::uint8_t type;
  Bytes bytes;
};
inline Bytes IPv6WithExt(std::string_view src, std::string_view dst, std::vector<Ext> exts,
                         std::uint8_t proto, const Bytes& l4) {
  Bytes payload;
  for (std::size_t i = 0; i < exts.size(); ++i) {
    Bytes h = exts[i].bytes;
    h[0] = i + 1 < exts.size() ? exts[i + 1].type : proto;
    payload.insert(payload.end(), h.begin(), h.end());
  }
  payload.insert(payload.end(), l4.begin(), l4.end());
  Bytes b = IP(src, dst, exts.empty() ? proto : exts[0].type, payload);
  return b;
}
inline Ext DestOpts() {
  return {60, Bytes(8, 0)};
}
inline Ext FragmentHeader(std::uint16_t offset8, bool more, std::uint32_t id) {
  Bytes h(8, 0);
  const std::uint16_t word = static_cast<std::uint16_t>(offset8 << 3 | (more ? 1 : 0));
  Put16(h, 2, word);
  h[4] = static_cast<std::uint8_t>(id >> 24);
  h[5] = static_cast<std::uint8_t>(id >> 16);
  h[6] = static_cast<std::uint8_t>(id >> 8);
  h[7] = static_cast<std::uint8_t>(id);
  return {44, h};
}

}  // namespace corvane::testpkt
