// Device::PeerStats as the engine polls it every second, at 1k and 10k peers added through
// AddPeer, next to the device's own IpcGet (the state text PeerStats parses) as the
// reference. The bind is a SinkBind with one refused destination, so the send-failure merge
// runs its full path.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "base/log.h"
#include "base/timer.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "wireguard/wire/device.h"

namespace {

namespace wg = corvane::wireguard;
namespace wire = corvane::wireguard::wire;
using corvane::base::Error;

struct Fixture {
  // Peer timers never fire: the figures are the polling alone.
  corvane::base::ManualClock clock;
  corvane::base::TimerQueue timers{clock};
  std::shared_ptr<wire::SinkBind> sink;
  std::unique_ptr<wire::Device> dev;
};

const Fixture& Get(int n) {
  static std::map<int, std::unique_ptr<Fixture>> cache;
  auto& f = cache[n];
  if (f) return *f;
  // The refused peers' handshake errors would flood the output.
  corvane::base::log::SetDefault(std::make_shared<corvane::base::TextHandler>(
      corvane::base::FdSink(2), static_cast<corvane::base::LogLevel>(100)));
  f = std::make_unique<Fixture>();
  // Sends to port 9 are refused, as a firewall would.
  auto bind =
      std::make_shared<corvane::testing::FakeBind>(std::make_shared<corvane::testing::FakeNet>());
  bind->Refuse(corvane::base::AddrPort(corvane::base::Addr(), 9), EPERM);
  f->sink = wire::NewSinkBind(bind);
  wire::DeviceOptions opts;
  opts.device = {.timers = &f->timers, .workers = 1};
  f->dev = wire::Device::NewDevice(std::make_shared<corvane::testing::FakeTun>(), 0, f->sink,
                                   wg::keys::GenerateKey().value(), opts)
               .value();
  for (int i = 0; i < n; ++i) {
    const int a = (i >> 8) & 0xff, b = i & 0xff;
    const std::string v4 = "100.64." + std::to_string(a) + "." + std::to_string(b);
    const std::vector<std::string> ips = {v4 + "/32",
                                          "fd7a:115c:a1e0::" + std::to_string(i) + "/128"};
    // Every 100th peer sits behind the refusing firewall.
    const std::string ep =
        "198.18." + std::to_string(a) + "." + std::to_string(b) + (i % 100 ? ":41641" : ":9");
    if (Error err = f->dev->AddPeer(wg::keys::GenerateKey()->Public().value(), ep, ips))
      std::abort();
  }
  return *f;
}

void BM_PeerStats(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto stats = f.dev->PeerStats();
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_PeerStats)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_IpcGet(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = f.dev->WireGuard().IpcGet();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_IpcGet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ParsePeerStats(benchmark::State& state) {
  const Fixture& f = Get(static_cast<int>(state.range(0)));
  const std::string text = f.dev->WireGuard().IpcGet().value();
  for (auto _ : state) {
    auto stats = wire::ParsePeerStats(text);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_ParsePeerStats)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
