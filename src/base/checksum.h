#pragma once
// Internet checksums (RFC 1071): IP headers, TCP and UDP segments, ICMP messages, and the
// TUN's segmentation offloads.
//
// A running sum is a 64-bit accumulator of the data read as native-order 16-bit words: the
// one's complement sum does not care about byte order as long as the folded result is
// swapped back, so the data is summed eight bytes at a time without swapping each word.
//
//   std::uint64_t s = PseudoHeaderSum(src, dst, IPPROTO_TCP, tcp_len);
//   s = Sum(tcp_segment, s);
//   StoreBE16(tcp + 16, Finish(s));   // with the checksum field zeroed before summing
//
// Sums chain across buffers only when every buffer but the last has an even length.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvane::base::checksum {

// Adds data to a running sum.
std::uint64_t Sum(std::span<const std::uint8_t> data, std::uint64_t sum = 0);

// The sum folded to 16 bits, in host order (what goes on the wire big-endian); not complemented.
std::uint16_t Fold(std::uint64_t sum);

// The checksum field's value for data summed into `sum`: the complement of the fold.
inline std::uint16_t Finish(std::uint64_t sum) {
  return static_cast<std::uint16_t>(~Fold(sum));
}

// The sum of the TCP/UDP pseudo-header: source and destination addresses (both 4 or both
// 16 bytes), the protocol and the transport length.
std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::uint32_t length);

// A 16-bit value in host order added to a running sum, as if it stood in the data big-endian.
inline std::uint64_t AddHost16(std::uint64_t sum, std::uint16_t value) {
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value)};
  std::uint16_t native;
  std::memcpy(&native, be, sizeof(native));
  return sum + native;
}

inline std::uint16_t LoadBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void StoreBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace corvane::base::checksum
