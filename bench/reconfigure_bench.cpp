// Engine::ReconfigurePeers at 1k and 5k peers on a running engine (a real WireGuard device on
// an in-process TUN): the unchanged list, which must make no device call, and a list in which
// one peer's endpoint changed. The reference is what the engine avoids: handing every peer to
// the device again (ReplacePeer for each), measured on the same kind of device in the same
// run. The devices send through an in-process network: peers have no endpoint, so nothing is
// sent except towards the one peer whose endpoint the change flips.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <thread>

#include "base/log.h"
#include "doubles/fake_bind.h"
#include "doubles/fake_tun.h"
#include "doubles/runtime.h"
#include "tunnel/engine.h"
#include "tunnel/helpers.h"
#include "wireguard/keys/keys.h"
#include "wireguard/wire/device.h"

namespace {

namespace keys = corvane::wireguard::keys;
namespace peer = corvane::peer;
namespace tunnel = corvane::tunnel;
namespace base = corvane::base;

// Drops every log line: the start logs per peer are not what is measured.
class Quiet final : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return false; }
  void Handle(const base::LogRecord&) override {}
};

std::vector<peer::PeerConfig> Peers(int n) {
  std::vector<peer::PeerConfig> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto k = keys::GenerateKey();
    const int a = 64 + (i >> 16), b = (i >> 8) & 0xff, c = i & 0xff;
    const std::string ip =
        "100." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    out.push_back({"peer-" + std::to_string(i), k->Public()->Base64(), ip, {ip + "/32"}, ""});
  }
  return out;
}

// One running engine per size, kept for the whole program.
struct Running {
  peer::Config cfg;
  std::shared_ptr<tunnel::Engine> engine;
  std::shared_ptr<corvane::testing::FakeTun> tun;
  base::CancelFunc stop;
  std::thread run;
  std::vector<peer::PeerConfig> list;

  explicit Running(int n) : tun(std::make_shared<corvane::testing::FakeTun>()) {
    cfg.local.private_key = keys::GenerateKey()->Base64();
    cfg.local.vpn_address = "100.64.0.1/10";
    cfg.peers = Peers(n);
    list = cfg.peers;
    tunnel::EngineOptions options;
    options.fallback_stun_servers = std::vector<std::string>{};  // nothing outside is asked
    options.bind_factory = [] {
      return std::make_shared<corvane::testing::FakeBind>(
          std::make_shared<corvane::testing::FakeNet>());
    };
    engine = tunnel::Engine::New(corvane::testing::TestRuntime(), cfg, nullptr, nullptr,
                                 std::move(options));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    run = std::thread([this, c = ctx] { (void)engine->StartWithTUN(c, tun); });
    while (engine->ReconfigurePeers(list))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Running() {
    stop();
    run.join();
  }
};

Running& Engine(int n) {
  static std::map<int, std::unique_ptr<Running>> engines;
  auto& e = engines[n];
  if (!e) e = std::make_unique<Running>(n);
  return *e;
}

void BM_ReconfigureUnchanged(benchmark::State& state) {
  Running& r = Engine(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.engine->ReconfigurePeers(r.list));
}

void BM_ReconfigureOneChange(benchmark::State& state) {
  Running& r = Engine(static_cast<int>(state.range(0)));
  auto list = r.list;
  int flip = 0;
  for (auto _ : state) {
    list[list.size() / 2].endpoint = (++flip & 1) ? "127.0.0.1:40001" : "127.0.0.1:40002";
    benchmark::DoNotOptimize(r.engine->ReconfigurePeers(list));
  }
}

// The reference: every peer handed to a device again.
void BM_ReplaceAll(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto key = keys::GenerateKey();
  auto dev = corvane::wireguard::wire::Device::NewDevice(
      std::make_shared<corvane::testing::FakeTun>(), 0,
      std::make_shared<corvane::testing::FakeBind>(std::make_shared<corvane::testing::FakeNet>()),
      *key);
  const auto list = Peers(n);
  std::vector<keys::PublicKey> pubs;
  for (const auto& p : list) {
    pubs.push_back(*keys::ParsePublicKeyBase64(p.public_key));
    (void)(*dev)->AddPeer(pubs.back(), p.endpoint, p.allowed_ips);
  }
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      benchmark::DoNotOptimize((*dev)->ReplacePeer(pubs[i], list[i].endpoint, list[i].allowed_ips));
  }
  (*dev)->Close();
}

BENCHMARK(BM_ReconfigureUnchanged)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReconfigureOneChange)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplaceAll)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  base::log::SetDefault(std::make_shared<Quiet>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::_Exit(0);  // the running engines are left to the process's end
}
