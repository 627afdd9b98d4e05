/*
 * Builds TCP and UDP packets over IPv4 or IPv6 byte by byte, and reads such packets back to check
 * their lengths and checksums. TcpPacket and UdpPacket size one zeroed buffer, have PutIp write
 * the IP header, then fill in the transport header and payload; the transport checksum comes last
 * because it covers all of that. Parse finds the header offsets once, and the methods of Parsed
 * read at those offsets without checking them again, so ok has to be true before they are used.
 */
#include "wireguard/tun/packets.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace corvane::wireguard::tun::testpkt {
namespace {

void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{Get16(p)} << 16 | Get16(p + 2);
}

std::size_t AddrLen(int family) {
  return family == 6 ? 16 : 4;
}

// The result goes into RefSum as initial. The length is written in 16 bits for both families: IPv6
// has a 32-bit field and more zero bytes, but zeros add nothing to the sum, so the result is the
// same for segments up to 65535 bytes.
std::uint32_t PseudoSum(int family, const std::uint8_t* src, const std::uint8_t* dst,
                        std::uint8_t proto, std::size_t len) {
  std::vector<std::uint8_t> ph;
  ph.insert(ph.end(), src, src + AddrLen(family));
  ph.insert(ph.end(), dst, dst + AddrLen(family));
  const std::uint8_t tail[] = {0, proto, static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(len)};
  ph.insert(ph.end(), tail, tail + 4);
  return RefSum(ph);
}

// Writes the IP header for a transport segment of l4len bytes; returns its length.
std::size_t PutIp(std::vector<std::uint8_t>& buf, std::size_t offset, const Flow& f,
                  const IpFields& ip, std::uint8_t proto, std::size_t l4len) {
  std::uint8_t* p = buf.data() + offset;
  if (f.family == 4) {
    // The header length field counts words of 4 bytes: 4 bytes of options make ihl 24 and the
    // first byte 0x46.
    const std::size_t ihl = 20 + ip.options.size();
    p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    p[1] = ip.tos;
    Put16(p + 2, static_cast<std::uint32_t>(ihl + l4len));
    Put16(p + 4, ip.id);
    Put16(p + 6, ip.frag);
    p[8] = ip.ttl;
    p[9] = proto;
    std::memcpy(p + 12, f.src.data(), 4);
    std::memcpy(p + 16, f.dst.data(), 4);
    if (!ip.options.empty()) std::memcpy(p + 20, ip.options.data(), ip.options.size());
    // Has to follow the other header fields, and relies on bytes 10 and 11 still being zero from
    // the new buffer.
    Put16(p + 10, RefChecksum({p, ihl}));
    return ihl;
  }
  Put32(p, 0x60000000u | std::uint32_t{ip.tos} << 20 | (ip.flow_label & 0xfffff));
  Put16(p + 4, static_cast<std::uint32_t>(l4len));
  p[6] = proto;
  p[7] = ip.ttl;
  std::memcpy(p + 8, f.src.data(), 16);
  std::memcpy(p + 24, f.dst.data(), 16);
  return 40;
}

// Has to give the same length as PutIp returns: the builders need it to size the buffer before
// PutIp can write into it.
std::size_t IpLen(const Flow& f, const IpFields& ip) {
  return f.family == 4 ? 20 + ip.options.size() : 40;
}

}  // namespace

std::uint16_t RefSum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += Get16(&data[i]);
  if (data.size() % 2 != 0) sum += std::uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Storing this in a zeroed, word-aligned checksum field makes RefSum over the same bytes 0xffff,
// which ChecksumsOk tests for: a sum of 0x1234 gives 0xedcb, and the two add up to 0xffff.
std::uint16_t RefChecksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  return static_cast<std::uint16_t>(~RefSum(data, initial));
}

Flow Flow::Make(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  Flow f;
  // src alone picks the family and dst is read as the same one, so a mixed pair throws. An IPv4
  // address fills the first 4 bytes and the rest stay zero.
  f.family = std::strchr(src, ':') != nullptr ? 6 : 4;
  const int af = f.family == 6 ? AF_INET6 : AF_INET;
  if (::inet_pton(af, src, f.src.data()) != 1 || ::inet_pton(af, dst, f.dst.data()) != 1) {
    throw std::invalid_argument("bad address");
  }
  f.sport = sport;
  f.dport = dport;
  return f;
}

Flow Flow::Reversed() const {
  Flow r = *this;
  std::swap(r.src, r.dst);
  std::swap(r.sport, r.dport);
  return r;
}

std::vector<std::uint8_t> TcpPacket(const Flow& f, const IpFields& ip, const TcpFields& tcp,
                                    std::string_view payload, std::size_t offset) {
  std::vector<std::uint8_t> opts = tcp.options;
  while (opts.size() % 4 != 0) opts.push_back(1);  // NOP
  // Goes into the high half of byte 12 as a count of words: 3 option bytes are padded to 4, thl is
  // 24 and the byte becomes 0x60.
  const std::size_t thl = 20 + opts.size();
  const std::size_t l4len = thl + payload.size();
  const std::size_t iplen = IpLen(f, ip);
  std::vector<std::uint8_t> buf(offset + iplen + l4len, 0);
  std::memset(buf.data(), 0xAA, offset);
  PutIp(buf, offset, f, ip, 6, l4len);
  std::uint8_t* t = buf.data() + offset + iplen;
  Put16(t, f.sport);
  Put16(t + 2, f.dport);
  Put32(t + 4, tcp.seq);
  Put32(t + 8, tcp.ack);
  t[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  t[13] = tcp.flags;
  Put16(t + 14, tcp.window);
  if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
  std::memcpy(t + thl, payload.data(), payload.size());
  const std::uint8_t* p = buf.data() + offset;
  // Where the source address starts in the header PutIp wrote; the destination follows it
  // directly.
  const std::size_t a = f.family == 6 ? 8 : 12;
  Put16(t + 16,
        RefChecksum({t, l4len}, PseudoSum(f.family, p + a, p + a + AddrLen(f.family), 6, l4len)));
  return buf;
}

std::vector<std::uint8_t> UdpPacket(const Flow& f, const IpFields& ip, std::string_view payload,
                                    std::size_t offset, bool zero_checksum) {
  const std::size_t l4len = 8 + payload.size();
  const std::size_t iplen = IpLen(f, ip);
  std::vector<std::uint8_t> buf(offset + iplen + l4len, 0);
  std::memset(buf.data(), 0xAA, offset);
  PutIp(buf, offset, f, ip, 17, l4len);
  std::uint8_t* u = buf.data() + offset + iplen;
  Put16(u, f.sport);
  Put16(u + 2, f.dport);
  Put16(u + 4, static_cast<std::uint32_t>(l4len));
  std::memcpy(u + 8, payload.data(), payload.size());
  if (!zero_checksum) {
    const std::uint8_t* p = buf.data() + offset;
    const std::size_t a = f.family == 6 ? 8 : 12;
    std::uint16_t sum =
        RefChecksum({u, l4len}, PseudoSum(f.family, p + a, p + a + AddrLen(f.family), 17, l4len));
    // Zero in this field means no checksum, so a computed zero goes out as 0xffff, which counts
    // the same in one's complement.
    Put16(u + 6, sum == 0 ? 0xffff : sum);
  }
  return buf;
}

// Stops at the first disagreement with ok still false, though fields set before that keep their
// values. The result views pkt rather than copying it, so the bytes must outlive it.
Parsed Parse(std::span<const std::uint8_t> pkt) {
  Parsed r;
  r.pkt = pkt;
  if (pkt.empty()) return r;
  const std::uint8_t* p = pkt.data();
  r.family = p[0] >> 4;
  if (r.family == 4) {
    // The size test comes first so that the length is read in range. The length must match
    // exactly: extra bytes behind the packet fail it as well.
    if (pkt.size() < 20 || Get16(p + 2) != pkt.size()) return r;
    r.l4off = static_cast<std::size_t>(p[0] & 0xf) * 4;
    r.proto = p[9];
  } else if (r.family == 6) {
    if (pkt.size() < 40 || Get16(p + 4) + 40u != pkt.size()) return r;
    r.l4off = 40;
    r.proto = p[6];
  } else {
    return r;
  }
  if (r.proto == 6) {
    if (pkt.size() < r.l4off + 20) return r;
    r.hlen = r.l4off + static_cast<std::size_t>(p[r.l4off + 12] >> 4) * 4;
  } else if (r.proto == 17) {
    if (pkt.size() < r.l4off + 8 || Get16(p + r.l4off + 4) != pkt.size() - r.l4off) return r;
    r.hlen = r.l4off + 8;
  } else {
    return r;
  }
  // A TCP data offset can point past the end, and payload() would then start outside pkt.
  r.ok = r.hlen <= pkt.size();
  return r;
}

std::uint16_t Parsed::Sport() const {
  return Get16(pkt.data() + l4off);
}
std::uint16_t Parsed::Dport() const {
  return Get16(pkt.data() + l4off + 2);
}
std::uint32_t Parsed::Seq() const {
  return Get32(pkt.data() + l4off + 4);
}
std::uint32_t Parsed::Ack() const {
  return Get32(pkt.data() + l4off + 8);
}
std::uint8_t Parsed::Flags() const {
  return pkt[l4off + 13];
}
std::uint16_t Parsed::Window() const {
  return Get16(pkt.data() + l4off + 14);
}
std::uint16_t Parsed::Ipv4Id() const {
  return Get16(pkt.data() + 4);
}

std::string Parsed::PayloadText() const {
  auto p = payload();
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

bool Parsed::ChecksumsOk() const {
  const std::uint8_t* p = pkt.data();
  if (family == 4 && RefSum({p, l4off}) != 0xffff) return false;
  const std::size_t a = family == 6 ? 8 : 12;
  const std::size_t l4len = pkt.size() - l4off;
  if (proto == 17 && Get16(p + l4off + 6) == 0) return family == 4;  // none, as IPv4 allows
  return RefSum(pkt.subspan(l4off),
                PseudoSum(family, p + a, p + a + AddrLen(family), proto, l4len)) == 0xffff;
}

std::string Pattern(std::size_t n, std::size_t seed) {
  std::string s(n, '\0');
  // The same n and seed give the same text, and a shorter one is the start of a longer one with
  // that seed.
  std::uint32_t x = static_cast<std::uint32_t>(seed * 2654435761u + 12345);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

}  // namespace corvane::wireguard::tun::testpkt
