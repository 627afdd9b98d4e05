// Allowed-IPs lookups against a linear scan of the same prefixes, at table sizes a large mesh
// reaches. Tables hold random IPv4 (or IPv6) prefixes of common lengths; every looked-up
// address lies inside some prefix, so each lookup walks to a real answer.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "wireguard/device/allowedips.h"

namespace {

using corvane::base::Addr;
using corvane::base::Prefix;
using corvane::wireguard::device::AllowedIPs;
using corvane::wireguard::device::Peer;

Peer* FakePeer(std::uint64_t i) {
  return reinterpret_cast<Peer*>(std::uintptr_t{16 * (i + 1)});
}

constexpr int kQueries = 4096;

struct Fixture {
  AllowedIPs table;
  std::vector<std::pair<Prefix, Peer*>> prefixes;  // the same entries, for the scan
  std::vector<Addr> queries;
};

// One table per family and size, built once: the larger ones take a while.
const Fixture& Get(bool v6, int n) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Fixture>> cache;
  auto& f = cache[{v6, n}];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  std::mt19937_64 rng(n + v6);
  std::map<Prefix, Peer*> unique;
  while (static_cast<int>(unique.size()) < n) {
    Addr a;
    int bits;
    if (v6) {
      std::array<std::uint8_t, 16> b{0xfd};
      for (int i = 1; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
      a = Addr::From16(b);
      bits = std::array{48, 56, 64, 64, 96, 128}[rng() % 6];
    } else {
      a = Addr::From4(static_cast<std::uint32_t>(rng()));
      bits = std::array{16, 20, 24, 24, 28, 32, 32, 32}[rng() % 8];
    }
    const Prefix p = Prefix(a, bits).Masked();
    unique.emplace(p, FakePeer(unique.size() % 4096));
  }
  for (const auto& [p, peer] : unique) {
    f->table.Insert(p, peer);
    f->prefixes.emplace_back(p, peer);
  }
  for (int i = 0; i < kQueries; ++i) {
    const Prefix& p = f->prefixes[rng() % f->prefixes.size()].first;
    auto b = p.Addr().As16();
    const int first = v6 ? 0 : 96;
    for (int bit = first + p.Bits(); bit < 128; ++bit) {
      if (rng() & 1) b[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    f->queries.push_back(v6 ? Addr::From16(b) : Addr::From4({b[12], b[13], b[14], b[15]}));
  }
  return *f;
}

Peer* Scan(const std::vector<std::pair<Prefix, Peer*>>& prefixes, const Addr& a) {
  Peer* best = nullptr;
  int best_bits = -1;
  for (const auto& [p, peer] : prefixes) {
    if (p.Bits() > best_bits && p.Contains(a)) best = peer, best_bits = p.Bits();
  }
  return best;
}

void BM_Lookup(benchmark::State& state, bool v6) {
  const Fixture& f = Get(v6, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const Addr& a = f.queries[i++ % kQueries];
    benchmark::DoNotOptimize(f.table.Lookup(a.AsSlice()));
  }
}

// The data path's way: one shared lock for a batch of 64 packets.
void BM_LookupBatch(benchmark::State& state, bool v6) {
  const Fixture& f = Get(v6, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto guard = f.table.Read();
    for (int k = 0; k < 64; ++k) {
      const Addr& a = f.queries[i++ % kQueries];
      benchmark::DoNotOptimize(guard.Lookup(a.AsSlice()));
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_Scan(benchmark::State& state, bool v6) {
  const Fixture& f = Get(v6, static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Scan(f.prefixes, f.queries[i++ % kQueries]));
}

void BM_Insert(benchmark::State& state) {
  // Build and tear down a whole table of n IPv4 prefixes: configuration cost per prefix.
  const Fixture& f = Get(false, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    AllowedIPs t;
    for (const auto& [p, peer] : f.prefixes) t.Insert(p, peer);
    for (int peer = 0; peer < 4096; ++peer) t.RemoveByPeer(FakePeer(peer));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.prefixes.size()));
}

BENCHMARK_CAPTURE(BM_Lookup, v4, false)->Arg(10'000)->Arg(100'000);
BENCHMARK_CAPTURE(BM_Lookup, v6, true)->Arg(10'000)->Arg(100'000);
BENCHMARK_CAPTURE(BM_LookupBatch, v4, false)->Arg(10'000)->Arg(100'000);
BENCHMARK_CAPTURE(BM_Scan, v4, false)->Arg(10'000)->Arg(100'000);
BENCHMARK_CAPTURE(BM_Scan, v6, true)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_Insert)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
