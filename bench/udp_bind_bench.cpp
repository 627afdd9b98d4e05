// The standard bind's loopback round: one Send of a device-sized batch of WireGuard-sized
// datagrams to itself, then receive calls with the device's buffers until all are back.
// Unbatched (one system call per datagram), batched without offloads, and with
// segmentation offload and receive coalescing, in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wireguard/conn/std_bind.h"

namespace {

using corvane::wireguard::conn::Endpoint;
using corvane::wireguard::conn::StdNetBind;

constexpr int kBatch = 64;               // datagrams per Send, as the device groups them
constexpr std::size_t kDatagram = 1452;  // a full transport message at MTU 1420
constexpr std::size_t kBuffer = 65535;   // what the device offers per receive entry

void BM_Round(benchmark::State& state, StdNetBind::Options options) {
  StdNetBind bind(options);
  auto opened = bind.Open(0);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  const auto& fn = opened->fns.front();  // v4
  const Endpoint self(
      corvane::base::AddrPort(corvane::base::MustParseAddr("127.0.0.1"), opened->port));

  std::vector<std::vector<std::uint8_t>> out(kBatch, std::vector<std::uint8_t>(kDatagram, 0x5a));
  out.back().resize(kDatagram / 2);  // the last of a batch is usually shorter
  std::vector<std::span<std::uint8_t>> send_bufs(out.begin(), out.end());

  const std::size_t n = static_cast<std::size_t>(bind.BatchSize());
  std::vector<std::uint8_t> storage(n * kBuffer);
  std::vector<std::span<std::uint8_t>> recv_bufs(n);
  for (std::size_t i = 0; i < n; ++i) recv_bufs[i] = {storage.data() + i * kBuffer, kBuffer};
  std::vector<int> sizes(n);
  std::vector<Endpoint> eps(n);

  std::int64_t calls = 0;
  for (auto _ : state) {
    if (auto err = bind.Send(send_bufs, self)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    for (int got = 0; got < kBatch;) {
      auto r = fn(recv_bufs, sizes, eps);
      if (r.err) {
        state.SkipWithError(r.err.Message().c_str());
        return;
      }
      got += r.n;
      ++calls;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["receive_calls_per_batch"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_Round, unbatched, StdNetBind::Options{.batch_size = 1})->UseRealTime();
BENCHMARK_CAPTURE(BM_Round, batched, StdNetBind::Options{.gso = false, .gro = false})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Round, offload, StdNetBind::Options{})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
