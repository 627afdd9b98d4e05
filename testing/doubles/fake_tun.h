#pragma once
// A TUN device in process: the test queues the batches Read hands out (per queue of a
// multi-queue device) and collects what the device under test writes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/sync.h"
#include "wireguard/tun/tun.h"

namespace corvane::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeTun final : public wireguard::tun::Device {
 public:
  struct Options {
    int mtu = 1420;
    int queues = 1;
    // The most packets one Read hands out (a queued batch may not exceed it).
    int batch_size = 1;
    // When nothing is queued Read reports the device closed instead of waiting, for tests
    // that call Read on the test's own thread.
    bool closed_when_drained = false;
  };

  explicit FakeTun(int mtu = 1420, int queues = 1)
      : FakeTun(Options{.mtu = mtu, .queues = queues}) {}
  explicit FakeTun(Options o) : opts_(o), in_(static_cast<std::size_t>(o.queues)), mtu_(o.mtu) {}

  int BatchSize() const override { return opts_.batch_size; }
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
  base::Channel<wireguard::tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return mtu_.load(); }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  int Queues() const override { return static_cast<int>(in_.size()); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override {
    return ReadQueue(0, bufs, sizes, offset);
  }
  wireguard::tun::IOResult ReadQueue(int q, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset) override {
    reads_.fetch_add(1);
    std::unique_lock lock(mu_);
    auto& in = in_.at(static_cast<std::size_t>(q));
    cv_.wait(lock, [&] { return closed_ || !in.empty() || opts_.closed_when_drained; });
    if (closed_ || in.empty()) return {0, wireguard::tun::ErrDeviceClosed};
    std::vector<Bytes> batch = std::move(in.front());
    in.pop_front();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].begin(), batch[i].end(),
                bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(batch[i].size());
    }
    return {static_cast<int>(batch.size()), read_err_};
  }
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) override {
    return WriteQueue(0, bufs, offset);
  }
  wireguard::tun::IOResult WriteQueue(int q, wireguard::tun::Buffers bufs,
                                      std::size_t offset) override {
    std::lock_guard lock(mu_);
    ++write_calls_;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      if (static_cast<int>(i) == fail_at_) {
        cv_.notify_all();
        return {static_cast<int>(i), base::Error::New("write failed")};
      }
      written_.push_back(
          {Bytes(bufs[i].begin() + static_cast<std::ptrdiff_t>(offset), bufs[i].end()), q});
    }
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }

  // One packet for Read on the given queue.
  void Inject(Bytes packet, int queue = 0) { QueueBatch({std::move(packet)}, queue); }
  // A batch Read hands out at once.
  void QueueBatch(std::vector<Bytes> batch, int queue = 0) {
    std::lock_guard lock(mu_);
    in_.at(static_cast<std::size_t>(queue)).push_back(std::move(batch));
    cv_.notify_all();
  }
  // Every later Read reports err beside its packets.
  void SetReadError(base::Error err) {
    std::lock_guard lock(mu_);
    read_err_ = std::move(err);
  }
  // Writes fail at this index of their batch (-1: never).
  void FailWriteAt(int index) {
    std::lock_guard lock(mu_);
    fail_at_ = index;
  }

  // Waits for the next packet the device wrote and the queue it was written on; empty after
  // the timeout.
  std::pair<Bytes, int> NextWithQueue(base::Duration timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return next_ < written_.size(); })) return {};
    return written_[next_++];
  }
  Bytes Next(base::Duration timeout = std::chrono::seconds(5)) {
    return NextWithQueue(timeout).first;
  }
  // Written packets Next has not taken yet.
  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return written_.size() - next_;
  }
  // Every packet written so far, on any queue or on one.
  std::vector<Bytes> Written(int queue = -1) {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const auto& [p, q] : written_)
      if (queue < 0 || q == queue) out.push_back(p);
    return out;
  }
  int WriteCalls() {
    std::lock_guard lock(mu_);
    return write_calls_;
  }
  void SendEvent(wireguard::tun::Event e) { events_.TrySend(e); }
  // Read calls so far: the device has handled n injected packets once this exceeds n.
  int Reads() const { return reads_.load(); }
  void SetMTU(int mtu) { mtu_ = mtu; }

 private:
  const Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::deque<std::vector<Bytes>>> in_;
  std::vector<std::pair<Bytes, int>> written_;
  std::size_t next_ = 0;
  base::Error read_err_;
  int fail_at_ = -1;
  int write_calls_ = 0;
  bool closed_ = false;
  std::atomic<int> mtu_;
  std::atomic<int> reads_{0};
  base::Channel<wireguard::tun::Event> events_{10};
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

}  // namespace corvane::testing
