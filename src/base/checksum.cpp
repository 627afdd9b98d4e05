#include "base/checksum.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::base::checksum {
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

#if defined(__x86_64__)
// The same sum 64 bytes a step with AVX2, for whole packets' payloads (the sender sums every
// byte it splits): each 32-bit word is widened into a 64-bit lane, four lanes a register, so
// no carry is lost for the first 2^32 words. Sums the whole 64-byte blocks of p[0, n) into
// *sum and returns how many bytes that took.
__attribute__((target("avx2"))) std::size_t SumBlocksAvx2(const std::uint8_t* p, std::size_t n,
                                                          std::uint64_t* sum) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero, b = zero, c = zero, d = zero;
  std::size_t done = 0;
  for (; n - done >= 64; done += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 32));
    a = _mm256_add_epi64(a, _mm256_unpacklo_epi32(x, zero));
    b = _mm256_add_epi64(b, _mm256_unpackhi_epi32(x, zero));
    c = _mm256_add_epi64(c, _mm256_unpacklo_epi32(y, zero));
    d = _mm256_add_epi64(d, _mm256_unpackhi_epi32(y, zero));
  }
  alignas(32) std::uint64_t lanes[4][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[3]), d);
  std::uint64_t total = Fold64(*sum);
  for (const auto& lane : lanes) {
    for (std::uint64_t v : lane) total += Fold64(v);
  }
  *sum = total;
  return done;
}

bool HaveAvx2() {
  static const bool kHave = __builtin_cpu_supports("avx2");
  return kHave;
}
#endif

// Below this the vector set-up and fold cost more than they save.
constexpr std::size_t kWideMin = 256;

}  // namespace

std::uint64_t Sum(std::span<const std::uint8_t> data, std::uint64_t sum) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
#if defined(__x86_64__)
  if (n >= kWideMin && HaveAvx2()) {
    const std::size_t done = SumBlocksAvx2(p, n, &sum);
    p += done;
    n -= done;
  }
#endif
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

}  // namespace corvane::base::checksum
