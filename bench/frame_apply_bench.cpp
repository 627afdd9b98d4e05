// Applying a network-map frame (FrameApplier::Apply with the daemon's rules: peers and
// endpoints, settings, packet filter, relay homes, resources to the state store, peers to a
// running engine) next to a plain Boost.JSON parse of the same frame's bytes into a document
// tree, the reference.
// Frames of 1,000 and 10,000 peers with 10,000 resources. "Apply" alternates two frames that
// differ in every peer's endpoint and every resource's name, so each application changes
// everything, "ApplyLine" the same from each line's bytes through the stream's decoder;
// "Reapply" hands the same line again through that decoder, "ReapplyDecoded" an equal frame
// decoded apart.
//
//   bench_frame_apply [benchmark flags]   timings
//   bench_frame_apply --memory            peak heap bytes of one application and one parse

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "agent/netmap.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "daemon/broadcaster.h"
#include "daemon/state_store.h"
#include "managed/frame_applier.h"
#include "managed/managed_runtime.h"
#include "tunnel/engine.h"

namespace {

// Signed: an application frees memory allocated before it (the frame handed in, the frame it
// replaces), so the live count may go below where it started.
std::atomic<std::int64_t> g_live{0}, g_peak{0};
std::atomic<bool> g_count{false};

void Note(std::size_t n) {
  if (!g_count.load(std::memory_order_relaxed)) return;
  const std::int64_t live =
      g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
      static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  Note(n);
  return static_cast<char*>(p) + 16;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  if (g_count.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace corvane;
using base::Sprintf;

constexpr int kResources = 10000;

// Keys as the engine needs them: valid, and distinct per peer.
std::string PeerKey(int i) {
  wireguard::keys::PublicKey k;
  for (int b = 0; b < 4; ++b) k.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  k.bytes[31] = 0x40;
  return k.Base64();
}

std::string MakeFrame(int peers, int variant) {
  std::string s;
  s.reserve(static_cast<std::size_t>(peers) * 420 + kResources * 260);
  s +=
      R"({"version":1842,"self":{"overlay_ipv4":"100.64.0.2","hostname":"laptop-0001","packet_filter":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"src_ips":["100.64.%d.0/24"],"dst_ports":[{"resource_id":"res-%d","net":"10.%d.0.0/16","ports":"443","proto":"tcp"}]})",
        i, i, i);
  }
  s += R"(],"mfa_enrolled":true,"relay_ticket":"ticket-1","resources":[)";
  for (int i = 0; i < kResources; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"id":"res-%06d","name":"service-%d-%d.corp.example","type":"host","address":"10.%d.%d.%d",)"
        R"("site":"site-%d","site_online":true,"routing_mode":"tunnel","access":{"state":"granted",)"
        R"("request_durations":["1h","8h"]}})",
        i, i, variant, (i >> 16) & 255, (i >> 8) & 255, i & 255, i % 40);
  }
  s += R"(]},"peers":[)";
  for (int i = 0; i < peers; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"device_id":"dev-%06d","public_key":"%s","overlay_ipv4":"100.%d.%d.%d","endpoint":"198.51.%d.%d:%d",)"
        R"("private_ipv4":"192.168.%d.%d","presence":"online","last_seen_at":"2025-03-01T10:20:30.123456Z",)"
        R"("allowed_ips":["100.%d.%d.%d/32","10.%d.%d.0/24"],"hostname":"host-%d","home_region":"fra",)"
        R"("relay_node_id":"relay-fra-%d","wireguard_port":51820,"user_id":"user-%d"})",
        i, PeerKey(i).c_str(), 64 + ((i >> 16) & 63), (i >> 8) & 255, i & 255, (i >> 8) & 255,
        i & 255, 40000 + variant, (i >> 8) & 255, i & 255, 64 + ((i >> 16) & 63), (i >> 8) & 255,
        i & 255, 100 + ((i >> 8) & 127), i & 255, i, i % 4, i % 700);
  }
  s +=
      R"(],"relay":{"endpoint":"relay.corvane.example:443"},"stun":{"endpoint":"stun.corvane.example:3478"},)"
      R"("dns":{"resolvers":["100.127.53.53"],"search_domains":["corp.example"]},)"
      R"("relay_map":{"regions":[{"code":"fra","nodes":[)";
  for (int i = 0; i < 4; ++i) {
    if (i) s += ',';
    s += Sprintf(
        R"({"node_id":"relay-fra-%d","hostname":"fra%d.relay.example","relay_port":443,"stun_port":3478,"weight":50,"ipv4":"203.0.113.%d"})",
        i, i, i + 1);
  }
  s += "]}]}}";
  return s;
}

struct Frames {
  std::string text[2];
  agent::NetMapFrame frame[2];
};

const Frames& FramesFor(int peers) {
  static std::map<int, Frames> cache;
  auto it = cache.find(peers);
  if (it != cache.end()) return it->second;
  Frames& f = cache[peers];
  for (int v = 0; v < 2; ++v) {
    f.text[v] = MakeFrame(peers, v);
    auto line = agent::DecodeNetMapLine(f.text[v]);
    if (!line.ok()) {
      std::fprintf(stderr, "decode: %s\n", line.error().Message().c_str());
      std::abort();
    }
    f.frame[v] = std::move(line->frame);
  }
  return f;
}

// A device that takes every change.
class NullDevice final : public tunnel::DeviceConfigurer {
 public:
  base::Error AddPeer(const tunnel::PublicKey&, std::string_view,
                      std::span<const std::string>) override {
    return {};
  }
  base::Error RemovePeer(const tunnel::PublicKey&) override { return {}; }
  base::Error ReplacePeer(const tunnel::PublicKey&, std::string_view,
                          std::span<const std::string>) override {
    return {};
  }
  base::Error UpdateEndpoint(const tunnel::PublicKey&, std::string_view) override { return {}; }
};

class Silent final : public base::LogHandler {
 public:
  bool Enabled(base::LogLevel) const override { return false; }
  void Handle(const base::LogRecord&) override {}
};

// The engine the data plane runs: one with a device that takes every change.
class OneEngine final : public managed::FrameDataPlane {
 public:
  explicit OneEngine(std::shared_ptr<tunnel::Engine> e) : engine_(managed::FrameEngineOf(e)) {}
  std::shared_ptr<managed::FrameEngine> Engine() override { return engine_; }

 private:
  const std::shared_ptr<managed::FrameEngine> engine_;
};

// One applier with the daemon's rules and an active account, a state store and an engine with
// a device; no DNS, exit, telemetry or connector (each is its own component's cost).
struct Node {
  Node() {
    base::log::SetDefault(std::make_shared<Silent>());
    auto started = base::Runtime::Start();
    rt = std::move(*started);
    std::tie(root, cancel) = base::WithCancel(base::Context::Background());
    store = std::make_shared<daemon::StateStore>(std::make_shared<daemon::Broadcaster>());
    cfg.local.private_key = wireguard::keys::GenerateKey()->Base64();
    cfg.local.vpn_address = "100.64.0.2/10";
    cfg.local.listen_port = 51820;
    tunnel::EngineOptions engine_options;
    engine_options.idle_device = std::make_shared<NullDevice>();
    engine = tunnel::Engine::New(*rt, cfg, nullptr, nullptr, std::move(engine_options));
    managed::RuntimeHooks hooks;
    hooks.on_frame = [](std::shared_ptr<const agent::NetMapFrame>) {};
    hooks.stun_servers = [] { return std::vector<std::string>{}; };
    runtime = std::make_unique<managed::ManagedRuntime>(*rt, std::move(hooks));
    managed::FrameCollaborators with;
    with.data_plane = std::make_shared<OneEngine>(engine);
    with.store = managed::FrameStoreOf(store, nullptr);
    frames = std::make_unique<managed::FrameApplier>(*rt, root, *runtime, std::move(with),
                                                     managed::DaemonFrameRules());
    frames->Start({"dev-self", "http://127.0.0.1:1", "tok"}, cfg);
  }
  ~Node() {
    cancel();
    frames.reset();
    runtime.reset();
    engine.reset();
  }

  std::unique_ptr<base::Runtime> rt;
  base::Context root;
  base::CancelFunc cancel;
  std::shared_ptr<daemon::StateStore> store;
  peer::Config cfg;
  std::shared_ptr<tunnel::Engine> engine;
  std::unique_ptr<managed::ManagedRuntime> runtime;
  std::unique_ptr<managed::FrameApplier> frames;
};

Node& TheNode() {
  static Node node;
  return node;
}

void BM_Apply(benchmark::State& state) {
  const Frames& f = FramesFor(static_cast<int>(state.range(0)));
  Node& node = TheNode();
  int v = 0;
  for (auto _ : state) {
    // The stream hands its decoded frame over; the copy is the bench's own.
    state.PauseTiming();
    agent::NetMapFrame frame = f.frame[v];
    state.ResumeTiming();
    node.frames->Apply(std::move(frame));
    v ^= 1;
  }
}
BENCHMARK(BM_Apply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// From the stream's bytes: each line decoded (the stream's decoder) and applied, the two
// frames in turn.
void BM_ApplyLine(benchmark::State& state) {
  const Frames& f = FramesFor(static_cast<int>(state.range(0)));
  Node& node = TheNode();
  agent::NetMapDecoder decoder;
  int v = 0;
  for (auto _ : state) {
    auto line = decoder.Decode(f.text[v]);
    node.frames->Apply(std::move(line->frame));
    v ^= 1;
  }
}
BENCHMARK(BM_ApplyLine)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same line again and again, from its bytes: what a reconnect's first frame costs when
// nothing changed.
void BM_Reapply(benchmark::State& state) {
  const Frames& f = FramesFor(static_cast<int>(state.range(0)));
  Node& node = TheNode();
  agent::NetMapDecoder decoder;
  node.frames->Apply(decoder.Decode(f.text[0])->frame);
  for (auto _ : state) {
    auto line = decoder.Decode(f.text[0]);
    node.frames->Apply(std::move(line->frame));
  }
}
BENCHMARK(BM_Reapply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An equal frame decoded apart (a copy of the decoded frame with its digest) handed again.
void BM_ReapplyDecoded(benchmark::State& state) {
  const Frames& f = FramesFor(static_cast<int>(state.range(0)));
  Node& node = TheNode();
  agent::NetMapFrame digested = f.frame[0];
  digested.digest = agent::DigestNetMapLine(f.text[0]);
  node.frames->Apply(digested);
  for (auto _ : state) {
    state.PauseTiming();
    agent::NetMapFrame frame = digested;
    state.ResumeTiming();
    node.frames->Apply(std::move(frame));
  }
}
BENCHMARK(BM_ReapplyDecoded)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Decoding alone, for reference: each line of the two in turn through a fresh decode.
void BM_Decode(benchmark::State& state) {
  const Frames& f = FramesFor(static_cast<int>(state.range(0)));
  int v = 0;
  for (auto _ : state) {
    auto line = agent::DecodeNetMapLine(f.text[v]);
    benchmark::DoNotOptimize(line);
    v ^= 1;
  }
}
BENCHMARK(BM_Decode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseJson(benchmark::State& state) {
  const std::string& line = FramesFor(static_cast<int>(state.range(0))).text[0];
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The most memory f held at once beyond what was live when it started.
template <class F>
std::size_t Peak(F&& f) {
  g_live = 0;
  g_peak = 0;
  g_count = true;
  f();
  g_count = false;
  return static_cast<std::size_t>(g_peak.load());
}

int Memory() {
  Node& node = TheNode();
  for (int peers : {1000, 10000}) {
    const Frames& f = FramesFor(peers);
    node.frames->Apply(f.frame[1]);
    agent::NetMapFrame first = f.frame[0], again = f.frame[0];
    const std::size_t apply = Peak([&] { node.frames->Apply(std::move(first)); });
    const std::size_t reapply = Peak([&] { node.frames->Apply(std::move(again)); });
    const std::size_t parse = Peak([&] { boost::json::value v = boost::json::parse(f.text[0]); });
    const std::string k = std::to_string(peers / 1000) + "k";
    std::printf("frame_apply_peak_%s_mib=%.2f MiB\n", k.c_str(), apply / 1048576.0);
    std::printf("frame_reapply_peak_%s_mib=%.2f MiB\n", k.c_str(), reapply / 1048576.0);
    std::printf("json_parse_peak_%s_mib=%.2f MiB\n", k.c_str(), parse / 1048576.0);
    std::printf("frame_apply_vs_parse_peak_%s=%.2f x\n", k.c_str(), double(apply) / double(parse));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return Memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
