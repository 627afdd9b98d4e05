// ChaCha20-Poly1305 seal and open per packet, OpenSSL EVP against libsodium, the way the data
// path uses them: a session key, a fresh counter per packet, no associated data, in place for
// sealing. Sizes: 1420 (a full packet at the default MTU), plus a keepalive and a small
// packet to show the fixed per-call cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wireguard/noise/aead.h"
#include "wireguard/noise/noise.h"

namespace noise = corvane::wireguard::noise;

namespace {

noise::AeadKey TestKey() {
  noise::AeadKey key;
  if (noise::RandomBytes(key)) std::abort();
  return key;
}

bool SealImpl(noise::AeadImpl impl, bool via_default, const noise::AeadKey& key, std::uint64_t c,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  return via_default ? noise::Seal(key, c, dst, src, {})
                     : noise::SealWith(impl, key, c, dst, src, {});
}
bool OpenImpl(noise::AeadImpl impl, bool via_default, const noise::AeadKey& key, std::uint64_t c,
              std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  return via_default ? noise::Open(key, c, dst, src, {})
                     : noise::OpenWith(impl, key, c, dst, src, {});
}

// impl is ignored when via_default: that variant measures what the data path calls.
void BM_Seal(benchmark::State& state, noise::AeadImpl impl, bool via_default = false) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const noise::AeadKey key = TestKey();
  std::vector<std::uint8_t> buf(n + noise::kAeadTagSize, 0x5a);
  std::span<std::uint8_t> all(buf);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!SealImpl(impl, via_default, key, counter++, all, all.first(n))) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(noise::AeadImplName(via_default ? noise::kDefaultAeadImpl : impl));
}

void BM_Open(benchmark::State& state, noise::AeadImpl impl, bool via_default = false) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const noise::AeadKey key = TestKey();
  std::vector<std::uint8_t> plain(n, 0x5a), sealed(n + noise::kAeadTagSize), out(n);
  if (!noise::SealWith(impl, key, 7, sealed, plain, {})) std::abort();
  // Out of place, so every iteration opens the same valid message without a copy back.
  for (auto _ : state) {
    if (!OpenImpl(impl, via_default, key, 7, out, sealed)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(noise::AeadImplName(via_default ? noise::kDefaultAeadImpl : impl));
}

// A batch of 64 messages under one key, as the device seals and opens a peer's batch.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSpare = 64;

// own: our ChaCha20 where the processor has it (what the device runs), else OpenSSL's.
void BM_SealBatch(benchmark::State& state, bool own) {
  noise::AllowOwnChaCha20(own);
  const auto n = static_cast<std::size_t>(state.range(0));
  const noise::AeadKey key = TestKey();
  // In place with room after the tag, as the device's buffers have.
  std::vector<std::vector<std::uint8_t>> bufs(
      kBatch, std::vector<std::uint8_t>(n + noise::kAeadTagSize + kSpare, 0x5a));
  std::vector<noise::AeadJob> jobs(kBatch);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::span<std::uint8_t> all(bufs[i]);
      jobs[i] = {counter++, all.first(n + noise::kAeadTagSize), all.first(n), false, kSpare};
    }
    if (noise::SealBatch(key, jobs) != kBatch) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * n));
  state.SetLabel(noise::OwnChaCha20() ? "own ChaCha20" : "OpenSSL ChaCha20");
  noise::AllowOwnChaCha20(true);
}

void BM_OpenBatch(benchmark::State& state, bool own) {
  noise::AllowOwnChaCha20(own);
  const auto n = static_cast<std::size_t>(state.range(0));
  const noise::AeadKey key = TestKey();
  std::vector<std::uint8_t> plain(n, 0x5a), sealed(n + noise::kAeadTagSize);
  if (!noise::Seal(key, 7, sealed, plain, {})) std::abort();
  // In place with room after the message, as the device opens; each iteration copies the
  // sealed message back first (a few percent of a full packet's time).
  std::vector<std::vector<std::uint8_t>> bufs(kBatch,
                                              std::vector<std::uint8_t>(sealed.size() + kSpare));
  std::vector<noise::AeadJob> jobs(kBatch);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::copy(sealed.begin(), sealed.end(), bufs[i].begin());
      std::span<std::uint8_t> all(bufs[i]);
      jobs[i] = {7, all.first(n), all.first(sealed.size()), false, kSpare};
    }
    if (noise::OpenBatch(key, jobs) != kBatch) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * n));
  state.SetLabel(noise::OwnChaCha20() ? "own ChaCha20" : "OpenSSL ChaCha20");
  noise::AllowOwnChaCha20(true);
}

// 0 bytes: what each message costs on top of its bytes.
BENCHMARK_CAPTURE(BM_SealBatch, own, true)->Arg(0)->Arg(1420);
BENCHMARK_CAPTURE(BM_OpenBatch, own, true)->Arg(0)->Arg(1420);
BENCHMARK_CAPTURE(BM_SealBatch, openssl, false)->Arg(0)->Arg(1420);
BENCHMARK_CAPTURE(BM_OpenBatch, openssl, false)->Arg(0)->Arg(1420);

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(64)->Arg(1420);
}

BENCHMARK_CAPTURE(BM_Seal, openssl, noise::AeadImpl::kOpenSSL)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Seal, sodium, noise::AeadImpl::kSodium)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Open, openssl, noise::AeadImpl::kOpenSSL)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Open, sodium, noise::AeadImpl::kSodium)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Seal, default, noise::kDefaultAeadImpl, true)->Arg(1420);
BENCHMARK_CAPTURE(BM_Open, default, noise::kDefaultAeadImpl, true)->Arg(1420);

}  // namespace

BENCHMARK_MAIN();
