// The WireGuard device's steady path, sending and receiving, in one process: device A reads
// full-size packets from an in-process TUN that serves them from a template, seals them and
// sends them over the standard UDP bind on loopback to device B, which opens them and writes
// them to an in-process TUN that only counts. No allocation may happen per packet once the
// session is up: every malloc of the process is counted over the measured packets.
// Packets per second here include the loopback UDP path but no TUN system calls.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wireguard/conn/std_bind.h"
#include "wireguard/device/device.h"

// Every allocation of the process, whichever device, thread or library makes it (OpenSSL
// allocates with malloc, not operator new): counted by alloc_count.c, linked in.
extern "C" std::uint64_t alloc_count_total();

namespace {

namespace base = corvane::base;
namespace wg = corvane::wireguard;
namespace tun = corvane::wireguard::tun;
using wg::device::Device;

constexpr int kMtu = 1420;
constexpr int kBatch = 64;
// Packets in flight between the two TUNs: enough to keep both devices busy, few enough that
// loopback never drops.
constexpr std::uint64_t kWindow = 1024;

// An IPv4/UDP packet of the MTU from 10.0.0.1 to 10.0.0.2 (checksums are not looked at).
std::vector<std::uint8_t> Template() {
  std::vector<std::uint8_t> p(kMtu, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(kMtu >> 8);
  p[3] = static_cast<std::uint8_t>(kMtu & 0xff);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// Credits shared by both TUNs: the source serves packets only while fewer than kWindow are
// on their way, the sink returns a credit for every packet it is given.
struct Flow {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t granted = 0;  // packets the source may serve in all
  std::uint64_t served = 0;
  std::atomic<std::uint64_t> delivered{0};
  bool closed = false;
};

class BenchTun final : public tun::Device {
 public:
  BenchTun(std::shared_ptr<Flow> flow, bool source) : flow_(std::move(flow)), source_(source) {}

  int BatchSize() const override { return kBatch; }
  base::Error Close() override {
    {
      std::lock_guard lock(flow_->mu);
      flow_->closed = true;
    }
    flow_->cv.notify_all();
    events_.Close();
    return {};
  }
  base::Channel<tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return kMtu; }
  base::Result<std::string> Name() override { return std::string(source_ ? "src0" : "sink0"); }

  tun::IOResult Read(tun::Buffers bufs, std::span<int> sizes, std::size_t offset) override {
    std::uint64_t n = 0;
    {
      std::unique_lock lock(flow_->mu);
      flow_->cv.wait(lock, [&] {
        return flow_->closed || (source_ && flow_->served < flow_->granted &&
                                 flow_->served - flow_->delivered.load() < kWindow);
      });
      if (flow_->closed) return {0, tun::ErrDeviceClosed};
      n = std::min<std::uint64_t>({bufs.size(), flow_->granted - flow_->served,
                                   kWindow - (flow_->served - flow_->delivered.load())});
      flow_->served += n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(bufs[i].data() + offset, packet_.data(), packet_.size());
      sizes[i] = static_cast<int>(packet_.size());
    }
    return {static_cast<int>(n), {}};
  }
  tun::IOResult Write(tun::Buffers bufs, std::size_t /*offset*/) override {
    flow_->delivered.fetch_add(bufs.size());
    std::lock_guard lock(flow_->mu);
    flow_->cv.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }

 private:
  std::shared_ptr<Flow> flow_;
  const bool source_;
  const std::vector<std::uint8_t> packet_ = Template();
  base::Channel<tun::Event> events_{4};
};

struct Node {
  std::shared_ptr<BenchTun> tun;
  std::unique_ptr<Device> dev;
  wg::keys::PrivateKey priv = wg::keys::GenerateKey().value();
  wg::keys::PublicKey pub = priv.Public().value();

  Node(std::shared_ptr<Flow> flow, bool source)
      : tun(std::make_shared<BenchTun>(std::move(flow), source)) {
    dev = Device::NewDevice(tun, std::make_shared<wg::conn::StdNetBind>(), wg::device::Logger{});
    (void)dev->SetPrivateKey(priv);
  }
};

// Grants n more packets and waits until the sink has them all.
void Move(Flow& flow, std::uint64_t n) {
  std::unique_lock lock(flow.mu);
  flow.granted += n;
  flow.cv.notify_all();
  flow.cv.wait(lock, [&] { return flow.closed || flow.delivered.load() >= flow.granted; });
}

void BM_DevicePath(benchmark::State& state) {
  auto flow = std::make_shared<Flow>();
  Node a(flow, true), b(flow, false);
  if (auto err = a.dev->Up(); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (auto err = b.dev->Up(); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto pa = a.dev->NewPeer(b.pub).value();
  a.dev->Allowedips().Insert(base::MustParsePrefix("10.0.0.2/32"), pa.get());
  pa->SetEndpointFromPacket(
      wg::conn::Endpoint(base::AddrPort(base::MustParseAddr("127.0.0.1"), b.dev->ListenPort())));
  pa->Start();
  auto pb = b.dev->NewPeer(a.pub).value();
  b.dev->Allowedips().Insert(base::MustParsePrefix("10.0.0.1/32"), pb.get());
  pb->Start();

  // The handshake, then enough traffic that every pool and queue has reached its size.
  Move(*flow, 200'000);

  const std::uint64_t before_allocs = alloc_count_total();
  const std::uint64_t before = flow->delivered.load();
  for (auto _ : state) Move(*flow, 16 * kBatch);
  const auto packets = static_cast<double>(flow->delivered.load() - before);
  state.counters["allocs_per_pkt"] =
      static_cast<double>(alloc_count_total() - before_allocs) / packets;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets) * kMtu);
}

BENCHMARK(BM_DevicePath)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
