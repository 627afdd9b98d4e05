#include "wireguard/noise/chacha20.h"

#include <cstring>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wireguard/noise/noise.h"

namespace corvane::wireguard::noise::chacha20 {

#if defined(__x86_64__)

// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which
// its own -Wuninitialized then reports at every use.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define CORVANE_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw")))
// Everything below a run is inlined into it, so that its vectors stay in registers.
#define CORVANE_AVX512_INLINE \
  __attribute__((target("avx512f,avx512vl,avx512bw"), always_inline)) inline

namespace {

// The same round code for 16 lanes (zmm) and 8 (ymm): lane i is block i of the run.
CORVANE_AVX512_INLINE __m512i Add(__m512i a, __m512i b) {
  return _mm512_add_epi32(a, b);
}
CORVANE_AVX512_INLINE __m256i Add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
CORVANE_AVX512_INLINE __m512i Xor(__m512i a, __m512i b) {
  return _mm512_xor_si512(a, b);
}
CORVANE_AVX512_INLINE __m256i Xor(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
template <int kBits>
CORVANE_AVX512_INLINE __m512i Rotate(__m512i a) {
  return _mm512_rol_epi32(a, kBits);
}
template <int kBits>
CORVANE_AVX512_INLINE __m256i Rotate(__m256i a) {
  return _mm256_rol_epi32(a, kBits);
}

template <class V>
CORVANE_AVX512_INLINE void Quarter(V& a, V& b, V& c, V& d) {
  a = Add(a, b);
  d = Rotate<16>(Xor(d, a));
  c = Add(c, d);
  b = Rotate<12>(Xor(b, c));
  a = Add(a, b);
  d = Rotate<8>(Xor(d, a));
  c = Add(c, d);
  b = Rotate<7>(Xor(b, c));
}

// Each round's quarters for one run, interleaved with those of another: one run alone is
// bound by the latency of its chain of adds, XORs and rotations, two fill the vector units.
template <bool kPair, class V, class W>
CORVANE_AVX512_INLINE void DoubleRounds(V* x, W* y) {
#pragma GCC unroll 10
  for (int r = 0; r < 10; ++r) {
    Quarter(x[0], x[4], x[8], x[12]);
    if constexpr (kPair) Quarter(y[0], y[4], y[8], y[12]);
    Quarter(x[1], x[5], x[9], x[13]);
    if constexpr (kPair) Quarter(y[1], y[5], y[9], y[13]);
    Quarter(x[2], x[6], x[10], x[14]);
    if constexpr (kPair) Quarter(y[2], y[6], y[10], y[14]);
    Quarter(x[3], x[7], x[11], x[15]);
    if constexpr (kPair) Quarter(y[3], y[7], y[11], y[15]);
    Quarter(x[0], x[5], x[10], x[15]);
    if constexpr (kPair) Quarter(y[0], y[5], y[10], y[15]);
    Quarter(x[1], x[6], x[11], x[12]);
    if constexpr (kPair) Quarter(y[1], y[6], y[11], y[12]);
    Quarter(x[2], x[7], x[8], x[13]);
    if constexpr (kPair) Quarter(y[2], y[7], y[8], y[13]);
    Quarter(x[3], x[4], x[9], x[14]);
    if constexpr (kPair) Quarter(y[3], y[4], y[9], y[14]);
  }
}

// Where a run's blocks go: block b < first is the key block (0) or skipped, block b >= first
// meets message bytes [64 (b - first), +64).
struct Target {
  std::uint32_t first;
  const std::uint8_t* in;
  std::uint8_t* out;
  std::size_t n;
  std::uint8_t* key_block;
};

CORVANE_AVX512_INLINE void Emit(__m512i block, std::uint32_t b, const Target& t) {
  if (b < t.first) {
    if (b == 0 && t.key_block)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.key_block), _mm512_castsi512_si256(block));
    return;
  }
  const std::size_t off = static_cast<std::size_t>(b - t.first) * 64;
  if (off >= t.n) return;
  const std::size_t left = t.n - off;
  if (left >= 64) {
    _mm512_storeu_si512(t.out + off, _mm512_xor_si512(block, _mm512_loadu_si512(t.in + off)));
  } else {
    const __mmask64 m = ~0ULL >> (64 - left);
    _mm512_mask_storeu_epi8(t.out + off, m,
                            _mm512_xor_si512(block, _mm512_maskz_loadu_epi8(m, t.in + off)));
  }
}

// The initial state as one vector per word, block counters b, b + 1, ... in word 12.
CORVANE_AVX512_INLINE void Load(const std::uint32_t* st, std::uint32_t b, __m512i* x) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(st[i]));
  x[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(b)),
                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
CORVANE_AVX512_INLINE void Load(const std::uint32_t* st, std::uint32_t b, __m256i* x) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(st[i]));
  x[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(b)),
                           _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

CORVANE_AVX512_INLINE __m512i UnpackLo32(__m512i a, __m512i b) {
  return _mm512_unpacklo_epi32(a, b);
}
CORVANE_AVX512_INLINE __m256i UnpackLo32(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi32(a, b);
}
CORVANE_AVX512_INLINE __m512i UnpackHi32(__m512i a, __m512i b) {
  return _mm512_unpackhi_epi32(a, b);
}
CORVANE_AVX512_INLINE __m256i UnpackHi32(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi32(a, b);
}
CORVANE_AVX512_INLINE __m512i UnpackLo64(__m512i a, __m512i b) {
  return _mm512_unpacklo_epi64(a, b);
}
CORVANE_AVX512_INLINE __m256i UnpackLo64(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi64(a, b);
}
CORVANE_AVX512_INLINE __m512i UnpackHi64(__m512i a, __m512i b) {
  return _mm512_unpackhi_epi64(a, b);
}
CORVANE_AVX512_INLINE __m256i UnpackHi64(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi64(a, b);
}

// Adds the initial state back: the run's output.
template <class V>
CORVANE_AVX512_INLINE void AddState(const std::uint32_t* st, std::uint32_t b, V* x) {
  V s[16];
  Load(st, b, s);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = Add(x[i], s[i]);
}

// The first two steps of turning word-per-vector into block-per-vector, alike for both
// widths: within each 128-bit lane, vector 4g + r then holds words 4g..4g+3 of one block.
template <int kN, class V>
CORVANE_AVX512_INLINE void Interleave(V* x) {
  V u[kN];
#pragma GCC unroll 8
  for (int i = 0; i < kN; i += 2) {
    u[i] = UnpackLo32(x[i], x[i + 1]);
    u[i + 1] = UnpackHi32(x[i], x[i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < kN; i += 4) {
    x[i] = UnpackLo64(u[i], u[i + 2]);
    x[i + 1] = UnpackHi64(u[i], u[i + 2]);
    x[i + 2] = UnpackLo64(u[i + 1], u[i + 3]);
    x[i + 3] = UnpackHi64(u[i + 1], u[i + 3]);
  }
}

// 16 lanes: the 128-bit lanes then move across vectors so that vector i is block i.
CORVANE_AVX512_INLINE void Finish(const std::uint32_t* st, std::uint32_t b, __m512i* x,
                                  const Target& t) {
  AddState(st, b, x);
  Interleave<16>(x);
  __m512i u[16];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    u[i] = _mm512_shuffle_i32x4(x[i], x[i + 4], 0x88);
    u[i + 4] = _mm512_shuffle_i32x4(x[i], x[i + 4], 0xdd);
    u[i + 8] = _mm512_shuffle_i32x4(x[i + 8], x[i + 12], 0x88);
    u[i + 12] = _mm512_shuffle_i32x4(x[i + 8], x[i + 12], 0xdd);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    x[i] = _mm512_shuffle_i32x4(u[i], u[i + 8], 0x88);
    x[i + 8] = _mm512_shuffle_i32x4(u[i], u[i + 8], 0xdd);
    x[i + 4] = _mm512_shuffle_i32x4(u[i + 4], u[i + 12], 0x88);
    x[i + 12] = _mm512_shuffle_i32x4(u[i + 4], u[i + 12], 0xdd);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) Emit(x[i], b + static_cast<std::uint32_t>(i), t);
}

// 8 lanes: words 0-7 and 8-15 transpose apart, each block then joins its two halves.
CORVANE_AVX512_INLINE void Transpose8(__m256i* x) {
  Interleave<8>(x);
  __m256i u[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    u[i] = _mm256_permute2x128_si256(x[i], x[i + 4], 0x20);
    u[i + 4] = _mm256_permute2x128_si256(x[i], x[i + 4], 0x31);
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) x[i] = u[i];
}

CORVANE_AVX512_INLINE void Finish(const std::uint32_t* st, std::uint32_t b, __m256i* x,
                                  const Target& t) {
  AddState(st, b, x);
  Transpose8(x);
  Transpose8(x + 8);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    Emit(_mm512_inserti64x4(_mm512_castsi256_si512(x[i]), x[i + 8], 1),
         b + static_cast<std::uint32_t>(i), t);
  }
}

// Blocks [b, b + 24).
CORVANE_AVX512 void Run24(const std::uint32_t* st, std::uint32_t b, const Target& t) {
  __m512i x[16];
  __m256i y[16];
  Load(st, b, x);
  Load(st, b + 16, y);
  DoubleRounds<true>(x, y);
  Finish(st, b + 16, y, t);
  Finish(st, b, x, t);
}

// Blocks [b, b + 16).
CORVANE_AVX512 void Run16(const std::uint32_t* st, std::uint32_t b, const Target& t) {
  __m512i x[16];
  Load(st, b, x);
  DoubleRounds<false>(x, x);
  Finish(st, b, x, t);
}

// Blocks [b, b + 8).
CORVANE_AVX512 void Run8(const std::uint32_t* st, std::uint32_t b, const Target& t) {
  __m256i y[16];
  Load(st, b, y);
  DoubleRounds<false>(y, y);
  Finish(st, b, y, t);
}

}  // namespace

bool Available() noexcept {
  static const bool kHas = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  return kHas;
}

Keystream::Keystream(const std::uint8_t key[32]) noexcept
    : state_{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574} {
  std::memcpy(state_ + 4, key, 32);
}

Keystream::~Keystream() {
  SecureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(state_), sizeof state_));
}

void Keystream::Xor(std::uint64_t counter, std::uint32_t first, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t n, std::uint8_t* key_block) {
  state_[12] = 0;  // the block counter, set per lane
  state_[13] = 0;  // the protocol's nonce: 4 zero bytes, then the counter
  state_[14] = static_cast<std::uint32_t>(counter);
  state_[15] = static_cast<std::uint32_t>(counter >> 32);
  const Target t{first, in, out, n, key_block};
  std::uint32_t b = key_block ? 0 : first;
  const std::uint32_t end = first + static_cast<std::uint32_t>((n + 63) / 64);
  while (b + 16 < end) {
    Run24(state_, b, t);
    b += 24;
  }
  if (b + 8 < end) {
    Run16(state_, b, t);
  } else if (b < end) {
    Run8(state_, b, t);
  }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

bool Available() noexcept {
  return false;
}

Keystream::Keystream(const std::uint8_t*) noexcept : state_{} {}

Keystream::~Keystream() = default;

void Keystream::Xor(std::uint64_t, std::uint32_t, const std::uint8_t*, std::uint8_t*, std::size_t,
                    std::uint8_t*) {}

#endif

}  // namespace corvane::wireguard::noise::chacha20
