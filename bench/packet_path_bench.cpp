// The per-packet path of the engine's packet stages: ns per packet through FilterTUN +
// StatsTUN + DNSTUN at 1, 10k and 65,536 flows and with 10, 1k and 10k rules; new flows per
// second under a SYN flood; memory at the caps and of one filter's flow states. The reference in
// the same run is the bare device below the stages.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "filter/filter.h"
#include "filter/packets.h"
#include "tunnel/access.h"
#include "tunnel/dns_tun.h"
#include "tunnel/filter_tun.h"
#include "tunnel/stats_tun.h"

// Every allocation of the process is counted, so that a benchmark can show how many its
// steady path makes per packet (none is the aim).
namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocated_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace corvane;
namespace pkt = testpkt;
constexpr std::size_t kOffset = 16;
constexpr int kBatch = 64;

// Takes every packet, keeps nothing; Read hands out a prepared set in batches, each queue its
// own set (queue 0's is packets).
class NullDevice final : public wireguard::tun::Device {
 public:
  explicit NullDevice(int queues = 1) : queued_(static_cast<std::size_t>(queues)) {}
  int BatchSize() const override { return kBatch; }
  base::Error Close() override { return {}; }
  base::Channel<wireguard::tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("null"); }
  int Queues() const override { return static_cast<int>(queued_.size()); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override {
    return ReadQueue(0, bufs, sizes, offset);
  }
  wireguard::tun::IOResult ReadQueue(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset) override {
    Queued& q = queue == 0 ? first_ : queued_[static_cast<std::size_t>(queue)];
    const std::vector<pkt::Bytes>& set = queue == 0 ? packets : q.packets;
    const std::size_t n = std::min(bufs.size(), set.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = set[q.next];
      q.next = (q.next + 1) % set.size();
      std::copy(p.begin(), p.end(), bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(p.size());
    }
    return {static_cast<int>(n), {}};
  }
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t) override {
    return {static_cast<int>(bufs.size()), {}};
  }
  wireguard::tun::IOResult WriteQueue(int, wireguard::tun::Buffers bufs, std::size_t) override {
    return {static_cast<int>(bufs.size()), {}};
  }
  // What queue q (above 0) reads.
  std::vector<pkt::Bytes>& QueuePackets(int q) {
    return queued_[static_cast<std::size_t>(q)].packets;
  }
  std::vector<pkt::Bytes> packets;

 private:
  // A cache line each: the queues' readers run in parallel.
  struct alignas(64) Queued {
    std::vector<pkt::Bytes> packets;
    std::size_t next = 0;
  };
  Queued first_;
  std::vector<Queued> queued_;
  base::Channel<wireguard::tun::Event> events_{1};
};

// Packets placed at the offset in buffers of their own, as WireGuard hands them over.
struct Buffers {
  std::vector<pkt::Bytes> store;
  std::vector<std::span<std::uint8_t>> spans;
  void Add(const pkt::Bytes& p) {
    pkt::Bytes b(kOffset, 0);
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  void Seal() {
    spans.clear();
    for (auto& b : store) spans.emplace_back(b);
  }
};

std::string V4(std::uint32_t host) {
  return base::Addr::From4(host).String();
}

// Inbound TCP data packets of n flows: from peer 100.64.x.y, port by flow, to 100.64.0.1:443.
pkt::Bytes FlowPacket(std::size_t i, std::uint8_t flags = pkt::kAck) {
  return pkt::TCP(V4(0x64400000u + 2 + static_cast<std::uint32_t>(i / 50000)),
                  static_cast<std::uint16_t>(10000 + i % 50000), "100.64.0.1", 443, flags, 1200);
}

// n rules, each for its own client /32 and service /32; the packets' rule is the last one, so
// a plain scan would visit all of them.
std::shared_ptr<filter::Filter> RuleSet(std::size_t n) {
  std::vector<filter::RuleSpec> specs;
  for (std::size_t i = 0; i + 1 < n; ++i)
    specs.push_back({{V4(0x0a000000u + static_cast<std::uint32_t>(i))},
                     {{"", V4(0x0b000000u + static_cast<std::uint32_t>(i)), "443", "tcp"}}});
  specs.push_back({{"100.64.0.0/10"}, {{"svc", "100.64.0.1", "443", "tcp"}}});
  auto [rules, errs] = filter::ParseRules(specs);
  return filter::New(std::move(rules));
}

// The loop the DNS hook's answers would run on (no packet here is a query).
base::Runtime& Loop() {
  static const std::unique_ptr<base::Runtime> kRt = [] {
    auto r = base::Runtime::Start(1);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *kRt;
}

// The engine's chain: device <- DNS hook <- statistics <- filter.
struct Chain {
  std::shared_ptr<NullDevice> dev;
  std::shared_ptr<tunnel::DNSTUN> dns;
  std::shared_ptr<tunnel::StatsTUN> stats;
  std::shared_ptr<tunnel::FilterTUN> filter;
  explicit Chain(std::shared_ptr<filter::Filter> f, int queues = 1)
      : dev(std::make_shared<NullDevice>(queues)) {
    dns = std::make_shared<tunnel::DNSTUN>(
        Loop(), dev, base::Context::Background(),
        tunnel::RespondNow([](const base::Context&, std::span<const std::uint8_t>) {
          return std::optional<std::vector<std::uint8_t>>();
        }),
        tunnel::kDNSInFlightLimit);
    stats = std::make_shared<tunnel::StatsTUN>(dns, tunnel::SystemNow, 1);
    filter = tunnel::NewFilterTUN(stats, tunnel::NewAccessRecorder(), nullptr);
    filter->SetFilter(std::move(f));
  }
};

// Writes the buffers through the device batch by batch, forever round.
void WriteAll(benchmark::State& state, wireguard::tun::Device& dev, Buffers& b) {
  std::size_t at = 0;
  const std::size_t n = b.spans.size();
  const std::uint64_t allocated = allocations.load();
  for (auto _ : state) {
    const std::size_t len = std::min<std::size_t>(kBatch, n - at);
    dev.Write(std::span(b.spans).subspan(at, len), kOffset);
    at = (at + len) % n;
  }
  const auto packets = static_cast<double>(state.iterations()) *
                       static_cast<double>(std::min<std::size_t>(kBatch, n));
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["allocs_per_pkt"] = static_cast<double>(allocations.load() - allocated) / packets;
}

Buffers FlowBuffers(std::size_t flows) {
  Buffers b;
  const std::size_t count = std::max<std::size_t>(flows, kBatch);
  for (std::size_t i = 0; i < count; ++i) b.Add(FlowPacket(i % flows));
  b.Seal();
  return b;
}

// Inbound packets spread over n established flows.
void BM_Inbound(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  Chain chain(RuleSet(1));
  Buffers b = FlowBuffers(flows);
  for (std::size_t at = 0; at < b.spans.size(); at += kBatch)  // create the flows first
    chain.filter->Write(
        std::span(b.spans).subspan(at, std::min<std::size_t>(kBatch, b.spans.size() - at)),
        kOffset);
  WriteAll(state, *chain.filter, b);
}
BENCHMARK(BM_Inbound)->Arg(1)->Arg(10000)->Arg(65536);

// Outbound packets read through the stages (recorded for return traffic, counted).
void BM_Outbound(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  Chain chain(RuleSet(1));
  for (std::size_t i = 0; i < std::max<std::size_t>(flows, kBatch); ++i)
    chain.dev->packets.push_back(pkt::TCP(
        "100.64.0.1", 443, V4(0x64400000u + 2 + static_cast<std::uint32_t>(i % flows / 50000)),
        static_cast<std::uint16_t>(10000 + i % flows % 50000), pkt::kAck, 1200));
  Buffers b;
  for (int i = 0; i < kBatch; ++i) b.Add(pkt::Bytes(1500, 0));
  b.Seal();
  std::vector<int> sizes(kBatch);
  for (std::size_t i = 0; i < chain.dev->packets.size(); i += kBatch)
    chain.filter->Read(b.spans, sizes, kOffset);
  const std::uint64_t allocated = allocations.load();
  for (auto _ : state) chain.filter->Read(b.spans, sizes, kOffset);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  state.counters["allocs_per_pkt"] = static_cast<double>(allocations.load() - allocated) /
                                     (static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_Outbound)->Arg(1)->Arg(10000)->Arg(65536);

// Inbound packets of 10k flows against n rules: the accepted state (512) cannot hold them,
// so most packets are judged by the rules.
void BM_Rules(benchmark::State& state) {
  Chain chain(RuleSet(static_cast<std::size_t>(state.range(0))));
  Buffers b = FlowBuffers(10000);
  WriteAll(state, *chain.filter, b);
}
BENCHMARK(BM_Rules)->Arg(10)->Arg(1000)->Arg(10000);

// Several readers at once, as several TUN queues and device pipelines run the chain: each
// thread writes (inbound) or reads (outbound) on its own queue, with its own share of the
// flows (one flow each when there are fewer flows than threads). Real time, so the figure is
// the chain's throughput with every reader busy.
struct ParallelChain {
  std::unique_ptr<Chain> chain;
  std::vector<Buffers> inbound;  // per thread
};

pkt::Bytes OutboundPacket(std::size_t i) {
  return pkt::TCP("100.64.0.1", 443, V4(0x64400000u + 2 + static_cast<std::uint32_t>(i / 50000)),
                  static_cast<std::uint16_t>(10000 + i % 50000), pkt::kAck, 1200);
}

// One set-up per flow count and thread count, made by whichever thread comes first and kept
// for the repetitions.
ParallelChain& SharedChain(std::size_t flows, int threads) {
  static std::mutex mu;
  static std::map<std::pair<std::size_t, int>, std::unique_ptr<ParallelChain>> made;
  std::lock_guard lock(mu);
  auto& slot = made[{flows, threads}];
  if (slot) return *slot;
  slot = std::make_unique<ParallelChain>();
  slot->chain = std::make_unique<Chain>(RuleSet(1), threads);
  const std::size_t total = std::max<std::size_t>(flows, static_cast<std::size_t>(threads));
  const std::size_t each = total / static_cast<std::size_t>(threads);
  std::vector<int> sizes(kBatch);
  Buffers read;
  for (int i = 0; i < kBatch; ++i) read.Add(pkt::Bytes(1500, 0));
  read.Seal();
  for (int t = 0; t < threads; ++t) {
    Buffers b;
    std::vector<pkt::Bytes>& out =
        t == 0 ? slot->chain->dev->packets : slot->chain->dev->QueuePackets(t);
    for (std::size_t i = 0; i < std::max<std::size_t>(each, kBatch); ++i) {
      const std::size_t flow = static_cast<std::size_t>(t) * each + i % each;
      b.Add(FlowPacket(flow));
      out.push_back(OutboundPacket(flow));
    }
    b.Seal();
    for (std::size_t at = 0; at < b.spans.size(); at += kBatch)  // the flows exist first
      slot->chain->filter->WriteQueue(
          t, std::span(b.spans).subspan(at, std::min<std::size_t>(kBatch, b.spans.size() - at)),
          kOffset);
    for (std::size_t at = 0; at < out.size(); at += kBatch)
      slot->chain->filter->ReadQueue(t, read.spans, sizes, kOffset);
    slot->inbound.push_back(std::move(b));
  }
  return *slot;
}

void BM_InboundReaders(benchmark::State& state) {
  ParallelChain& p = SharedChain(static_cast<std::size_t>(state.range(0)), state.threads());
  const int t = state.thread_index();
  Buffers& b = p.inbound[static_cast<std::size_t>(t)];
  std::size_t at = 0;
  const std::size_t n = b.spans.size();
  for (auto _ : state) {
    const std::size_t len = std::min<std::size_t>(kBatch, n - at);
    p.chain->filter->WriteQueue(t, std::span(b.spans).subspan(at, len), kOffset);
    at = (at + len) % n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_InboundReaders)->Arg(1)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();

void BM_OutboundReaders(benchmark::State& state) {
  ParallelChain& p = SharedChain(static_cast<std::size_t>(state.range(0)), state.threads());
  const int t = state.thread_index();
  Buffers read;
  for (int i = 0; i < kBatch; ++i) read.Add(pkt::Bytes(1500, 0));
  read.Seal();
  std::vector<int> sizes(kBatch);
  for (auto _ : state) p.chain->filter->ReadQueue(t, read.spans, sizes, kOffset);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_OutboundReaders)->Arg(1)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();

// The reference: the same packets read from the device below the stages (a copy into
// WireGuard's buffers).
void BM_BareRead(benchmark::State& state) {
  NullDevice dev;
  for (int i = 0; i < kBatch; ++i) dev.packets.push_back(FlowPacket(static_cast<std::size_t>(i)));
  Buffers b;
  for (int i = 0; i < kBatch; ++i) b.Add(pkt::Bytes(1500, 0));
  b.Seal();
  std::vector<int> sizes(kBatch);
  for (auto _ : state) dev.Read(b.spans, sizes, kOffset);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_BareRead);

// A SYN flood: every packet a new flow, until the flow table is full (then a fresh chain).
void BM_SynFlood(benchmark::State& state) {
  Buffers b;
  for (std::size_t i = 0; i < tunnel::StatsTUN::kMaxFlows; ++i) b.Add(FlowPacket(i, pkt::kSyn));
  b.Seal();
  std::unique_ptr<Chain> chain;
  std::size_t at = b.spans.size();
  for (auto _ : state) {
    if (at == b.spans.size()) {
      state.PauseTiming();
      chain = std::make_unique<Chain>(RuleSet(10));
      at = 0;
      state.ResumeTiming();
    }
    chain->filter->Write(std::span(b.spans).subspan(at, kBatch), kOffset);
    at += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_SynFlood);

long RSSBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory added by one chain with every table at its cap: 65,536 flows, 4,096
// fragment series, the filter's flow states and the recorder's rows.
void BM_MemoryAtCaps(benchmark::State& state) {
  for (auto _ : state) {
    Buffers flows;
    for (std::size_t i = 0; i < tunnel::StatsTUN::kMaxFlows; ++i)
      flows.Add(FlowPacket(i, pkt::kSyn));
    for (std::uint16_t i = 0; i < tunnel::StatsTUN::kMaxFragments; ++i)
      flows.Add(pkt::IP("100.64.0.9", "100.64.0.1", 17, pkt::UDPHeader(53, 5353, 100), 0x2000, i));
    flows.Seal();
    const long before = RSSBytes();
    auto chain = std::make_unique<Chain>(RuleSet(10));
    for (std::size_t at = 0; at < flows.spans.size(); at += kBatch)
      chain->filter->Write(std::span(flows.spans)
                               .subspan(at, std::min<std::size_t>(kBatch, flows.spans.size() - at)),
                           kOffset);
    auto recorder = tunnel::NewAccessRecorder();
    for (std::uint16_t i = 0; i < 300; ++i) recorder->NoteDropped(FlowPacket(i, pkt::kSyn));
    state.counters["bytes"] = static_cast<double>(RSSBytes() - before);
    state.counters["flows"] = static_cast<double>(chain->stats->FlowCount());
  }
}
BENCHMARK(BM_MemoryAtCaps)->Iterations(1);

// Memory of one filter's flow states: the bytes a filter without rules allocates when it is
// built (its three states take all of theirs then).
void BM_FilterMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t before = allocated_bytes.load();
    auto f = filter::New({});
    state.counters["bytes"] = static_cast<double>(allocated_bytes.load() - before);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FilterMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
