#pragma once
// In-process stand-ins for a TUN and a UDP network, so two WireGuard devices can talk to each
// other inside one test process.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "wireguard/conn/conn.h"
#include "wireguard/tun/tun.h"

namespace corvane::wireguard::testing {

using Bytes = std::vector<std::uint8_t>;

// A TUN whose outbound packets the test injects and whose inbound packets it collects. With
// several queues, each has its own injected packets, and the queue of every written packet is
// kept.
class FakeTun final : public tun::Device {
 public:
  explicit FakeTun(int mtu = 1420, int queues = 1) : in_(static_cast<std::size_t>(queues)), mtu_(mtu) {}
  int BatchSize() const override { return 1; }
  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cv_.notify_all();
    events_.Close();
    return {};
  }
  base::Channel<tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return mtu_.load(); }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  tun::IOResult Read(tun::Buffers bufs, std::span<int> sizes, std::size_t offset) override {
    return ReadQueue(0, bufs, sizes, offset);
  }
  int Queues() const override { return static_cast<int>(in_.size()); }
  tun::IOResult ReadQueue(int q, tun::Buffers bufs, std::span<int> sizes, std::size_t offset) override {
    reads_.fetch_add(1);
    std::unique_lock lock(mu_);
    auto& in = in_.at(static_cast<std::size_t>(q));
    cv_.wait(lock, [&] { return closed_ || !in.empty(); });
    if (closed_) return {0, tun::ErrDeviceClosed};
    Bytes p = std::move(in.front());
    in.pop_front();
    std::copy(p.begin(), p.end(), bufs[0].begin() + static_cast<std::ptrdiff_t>(offset));
    sizes[0] = static_cast<int>(p.size());
    return {1, {}};
  }
  tun::IOResult Write(tun::Buffers bufs, std::size_t offset) override { return WriteQueue(0, bufs, offset); }
  tun::IOResult WriteQueue(int q, tun::Buffers bufs, std::size_t offset) override {
    std::lock_guard lock(mu_);
    for (const auto& b : bufs) {
      out_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
      out_queue_.push_back(q);
    }
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }

  void Inject(Bytes packet, int queue = 0) {
    std::lock_guard lock(mu_);
    in_.at(static_cast<std::size_t>(queue)).push_back(std::move(packet));
    cv_.notify_all();
  }
  // Waits for the next packet the device wrote and the queue it was written on.
  std::pair<Bytes, int> NextWithQueue(base::Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return {};
    std::pair<Bytes, int> p{std::move(out_.front()), out_queue_.front()};
    out_.pop_front();
    out_queue_.pop_front();
    return p;
  }
  // Waits for the next packet the device wrote; empty after the timeout.
  Bytes Next(base::Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return {};
    Bytes p = std::move(out_.front());
    out_.pop_front();
    out_queue_.pop_front();
    return p;
  }
  std::size_t Written() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  void SendEvent(tun::Event e) { events_.TrySend(e); }
  // Read calls so far: the device has handled n injected packets once this exceeds n.
  int Reads() const { return reads_.load(); }
  void SetMTU(int mtu) { mtu_ = mtu; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::deque<Bytes>> in_;
  std::deque<Bytes> out_;
  std::deque<int> out_queue_;
  bool closed_ = false;
  std::atomic<int> mtu_;
  std::atomic<int> reads_{0};
  base::Channel<tun::Event> events_{10};
};

// A network of fake binds on 127.0.0.1, each with its own port; a tap sees every datagram.
class FakeNet {
 public:
  struct Datagram {
    std::uint16_t from, to;
    Bytes data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint16_t, std::deque<std::pair<std::uint16_t, Bytes>>> queues;
  std::map<std::uint16_t, bool> open;
  std::vector<Datagram> log;
  bool drop = false;
  std::uint16_t next_port = 40000;

  void Deliver(std::uint16_t from, std::uint16_t to, Bytes data) {
    std::lock_guard lock(mu);
    log.push_back({from, to, data});
    if (drop || !open[to]) return;
    queues[to].emplace_back(from, std::move(data));
    cv.notify_all();
  }
  std::vector<Datagram> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

class FakeBind final : public conn::Bind {
 public:
  explicit FakeBind(std::shared_ptr<FakeNet> net) : net_(std::move(net)) {}
  int BatchSize() const override { return 1; }
  base::Error Close() override {
    std::lock_guard lock(net_->mu);
    if (port_) net_->open[port_] = false;
    ++generation_;
    net_->cv.notify_all();
    return {};
  }
  base::Result<conn::Opened> Open(std::uint16_t port) override {
    std::lock_guard lock(net_->mu);
    if (port_ && net_->open[port_]) return conn::ErrBindAlreadyOpen;
    if (port == 0) port = net_->next_port++;
    if (net_->open[port]) return base::Errorf("listen: %w", base::Error::FromErrno(EADDRINUSE));
    port_ = port;
    net_->open[port] = true;
    net_->queues[port].clear();
    const int gen = generation_;
    conn::Opened out;
    out.port = port;
    out.fns.push_back({[this, port, gen](conn::Buffers bufs, std::span<int> sizes,
                                         std::span<conn::Endpoint> eps) -> conn::RecvResult {
                         recvs_.fetch_add(1);
                         std::unique_lock lock(net_->mu);
                         net_->cv.wait(lock, [&] { return gen != generation_ || !net_->queues[port].empty(); });
                         if (gen != generation_) return {0, base::Errorf("recv: %w", conn::ErrClosed)};
                         auto [from, data] = std::move(net_->queues[port].front());
                         net_->queues[port].pop_front();
                         std::copy(data.begin(), data.end(), bufs[0].begin());
                         sizes[0] = static_cast<int>(data.size());
                         eps[0] = conn::Endpoint(base::AddrPort(base::MustParseAddr("127.0.0.1"), from));
                         return {1, {}};
                       },
                       "fake"});
    return out;
  }
  base::Result<conn::Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = base::AddrPort::Parse(text);
    if (!ap) return ap.error();
    return conn::Endpoint(*ap);
  }
  base::Error Send(conn::Buffers bufs, const conn::Endpoint& ep) override {
    for (const auto& b : bufs) net_->Deliver(port_, ep.Dst().Port(), Bytes(b.begin(), b.end()));
    return {};
  }
  base::Error SetMark(std::uint32_t) override { return {}; }
  std::uint16_t port() const { return port_; }
  // Receive calls so far. Receivers take turns and each handles its datagram before the next
  // call, so once this grows past the count seen when a datagram was queued, it was handled.
  int Recvs() const { return recvs_.load(); }

 private:
  std::shared_ptr<FakeNet> net_;
  std::atomic<int> recvs_{0};
  std::uint16_t port_ = 0;
  int generation_ = 0;
};

// A minimal IPv4/UDP packet from src to dst carrying payload.
inline Bytes Ipv4Udp(std::string_view src, std::string_view dst, std::string_view payload) {
  Bytes p(28 + payload.size());
  p[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(p.size());
  p[2] = total >> 8;
  p[3] = total & 0xFF;
  p[8] = 64;
  p[9] = 17;
  auto s = base::MustParseAddr(src).As4();
  auto d = base::MustParseAddr(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const std::uint16_t csum = ~sum & 0xFFFF;
  p[10] = csum >> 8;
  p[11] = csum & 0xFF;
  p[20] = 0x30;
  p[22] = 0x30;
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>((8 + payload.size()) & 0xFF);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace corvane::wireguard::testing
