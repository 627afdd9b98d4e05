#pragma once
// IP packets made and checked by hand for the TUN tests. They have a checksum of their own, a
// plain sum of big-endian words, so the code under test is never its own judge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::wireguard::tun::testpkt {

// What the WireGuard device passes: room for its transport header in front of each packet.
inline constexpr std::size_t kOffset = 16;

inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kPSH = 0x08;
inline constexpr std::uint8_t kACK = 0x10;
inline constexpr std::uint8_t kURG = 0x20;
inline constexpr std::uint8_t kCWR = 0x80;

// The one's complement sum of data read as big-endian words, folded; and its complement.
std::uint16_t RefSum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
std::uint16_t RefChecksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

struct Flow {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;

  static Flow Make(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport);
  Flow Reversed() const;
};

struct IpFields {
  std::uint8_t tos = 0;  // traffic class for IPv6
  std::uint8_t ttl = 64;
  std::uint16_t id = 0;
  std::uint16_t frag = 0x4000;  // flags and fragment offset: DF
  std::uint32_t flow_label = 0;
  std::vector<std::uint8_t> options;  // IPv4, a multiple of 4 bytes
};

struct TcpFields {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = kACK;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> options;  // padded to 4 bytes with NOPs
};

// A buffer of `offset` scratch bytes (0xAA) and then the packet, with valid checksums.
std::vector<std::uint8_t> TcpPacket(const Flow& f, const IpFields& ip, const TcpFields& tcp,
                                    std::string_view payload, std::size_t offset = kOffset);
// zero_checksum leaves an IPv4 UDP checksum out, as IPv4 allows.
std::vector<std::uint8_t> UdpPacket(const Flow& f, const IpFields& ip, std::string_view payload,
                                    std::size_t offset = kOffset, bool zero_checksum = false);

// A packet read back, at its IP header.
struct Parsed {
  bool ok = false;  // a TCP or UDP packet whose lengths agree
  int family = 0;
  std::uint8_t proto = 0;
  std::size_t l4off = 0;
  std::size_t hlen = 0;  // IP and transport headers
  std::span<const std::uint8_t> pkt;

  std::uint16_t Sport() const;
  std::uint16_t Dport() const;
  std::uint32_t Seq() const;
  std::uint32_t Ack() const;
  std::uint8_t Flags() const;
  std::uint16_t Window() const;
  std::uint16_t Ipv4Id() const;
  std::span<const std::uint8_t> payload() const { return pkt.subspan(hlen); }
  std::string PayloadText() const;
  // IPv4 header checksum (true for IPv6) and the full transport checksum.
  bool ChecksumsOk() const;
};
Parsed Parse(std::span<const std::uint8_t> pkt);

// A pattern that shows where bytes went if they land in the wrong place.
std::string Pattern(std::size_t n, std::size_t seed = 0);

}  // namespace corvane::wireguard::tun::testpkt
