#include "wireguard/tun/checksum.h"

#include <bit>

namespace corvane::wireguard::tun::checksum {
namespace {

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Both halves of a 64-bit word go into their own 64-bit accumulators: no carry is lost for the
// first 2^32 words, far more than any packet holds, and the additions do not wait on each other.
inline void Add(std::uint64_t& a, std::uint64_t& b, std::uint64_t v) {
  a += v & 0xffffffffu;
  b += v >> 32;
}

inline std::uint64_t Fold64(std::uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  return sum;
}

}  // namespace

std::uint64_t Sum(std::span<const std::uint8_t> data, std::uint64_t sum) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t a = Fold64(sum), b = 0, c = 0, d = 0;
  while (n >= 32) {
    Add(a, b, Load64(p));
    Add(c, d, Load64(p + 8));
    Add(a, b, Load64(p + 16));
    Add(c, d, Load64(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    Add(a, b, Load64(p));
    p += 8;
    n -= 8;
  }
  // The tail, zero-padded to a whole word: a lone last byte is the high byte of its
  // big-endian word, which is where a native load of it and a zero puts it too.
  if (n > 0) {
    std::uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    Add(a, b, Load64(tail));
  }
  return Fold64(a) + Fold64(b) + Fold64(c) + Fold64(d);
}

std::uint16_t Fold(std::uint64_t sum) {
  std::uint64_t s = Fold64(sum);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  const auto folded = static_cast<std::uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  } else {
    return folded;
  }
}

std::uint64_t PseudoHeaderSum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                              std::uint8_t protocol, std::uint32_t length) {
  std::uint64_t sum = Sum(src);
  sum = Sum(dst, sum);
  sum = AddHost16(sum, protocol);
  sum = AddHost16(sum, static_cast<std::uint16_t>(length >> 16));
  return AddHost16(sum, static_cast<std::uint16_t>(length));
}

}  // namespace corvane::wireguard::tun::checksum
