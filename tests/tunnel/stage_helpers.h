#pragma once
// Helpers of the packet-stage tests: a device below the stages that hands out scripted read
// batches and keeps what is written, a clock the test moves, and an observer that records.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "filter/packets.h"
#include "tunnel/records.h"
#include "wireguard/tun/tun.h"

namespace corvane::tunnel::testing {

using Bytes = testpkt::Bytes;
inline constexpr std::size_t kOffset = 16;

// Read returns the next scripted batch (each packet placed at the offset), or closed when none
// is left; Write keeps each packet's bytes and fails when told to.
class ScriptDevice final : public wireguard::tun::Device {
 public:
  int BatchSize() const override { return 128; }
  base::Error Close() override { return {}; }
  base::Channel<wireguard::tun::Event>& Events() override { return events_; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("script0"); }
  wireguard::tun::IOResult Read(wireguard::tun::Buffers bufs, std::span<int> sizes,
                                std::size_t offset) override {
    std::lock_guard lock(mu);
    if (reads.empty()) return {0, wireguard::tun::ErrDeviceClosed};
    std::vector<Bytes> batch = std::move(reads.front());
    reads.pop_front();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::copy(batch[i].begin(), batch[i].end(),
                bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = static_cast<int>(batch[i].size());
    }
    return {static_cast<int>(batch.size()), readErr};
  }
  wireguard::tun::IOResult Write(wireguard::tun::Buffers bufs, std::size_t offset) override {
    std::lock_guard lock(mu);
    ++writeCalls;
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      if (static_cast<int>(i) == failAt)
        return {static_cast<int>(i), base::Error::New("write failed")};
      written.emplace_back(bufs[i].begin() + static_cast<std::ptrdiff_t>(offset), bufs[i].end());
    }
    return {static_cast<int>(bufs.size()), {}};
  }

  std::mutex mu;
  std::deque<std::vector<Bytes>> reads;
  base::Error readErr;
  std::vector<Bytes> written;
  int writeCalls = 0;
  int failAt = -1;

 private:
  base::Channel<wireguard::tun::Event> events_{1};
};

// Buffers with room for the offset in front of each packet, as WireGuard passes them.
class Batch {
 public:
  explicit Batch(const std::vector<Bytes>& packets, std::size_t room = 0) {
    for (const Bytes& p : packets) {
      Bytes b(kOffset, 0xAA);
      b.insert(b.end(), p.begin(), p.end());
      b.resize(b.size() + room);
      store_.push_back(std::move(b));
    }
    for (Bytes& b : store_) spans_.emplace_back(b);
    sizes_.assign(store_.size(), 0);
  }
  // Empty buffers of the given size, for reads.
  static Batch Empty(std::size_t n, std::size_t size = 2048) {
    return Batch(std::vector<Bytes>(n, Bytes(size - kOffset, 0)));
  }
  wireguard::tun::Buffers bufs() const { return spans_; }
  std::span<int> sizes() { return sizes_; }

 private:
  std::vector<Bytes> store_;
  std::vector<std::span<std::uint8_t>> spans_;
  std::vector<int> sizes_;
};

class TestClock {
 public:
  base::SystemTime now = base::SystemTime(std::chrono::seconds(1'700'000'000));
  void Advance(base::Duration d) {
    now += std::chrono::duration_cast<base::SystemTime::duration>(d);
  }
  WallClock fn() {
    return [this] { return now; };
  }
};

class RecordingObserver final : public ConnectionObserver {
 public:
  void ConnectionEstablished(ConnectionEvent e) override {
    std::lock_guard lock(mu);
    established.push_back(std::move(e));
  }
  void ConnectionClosed(ConnectionEvent e) override {
    std::lock_guard lock(mu);
    closed.push_back(std::move(e));
  }
  void ConnectionBlocked(BlockedFlow b) override {
    std::lock_guard lock(mu);
    blocked.push_back(std::move(b));
  }
  void AccessAttempted(AccessAttempt a) override {
    std::lock_guard lock(mu);
    attempts.push_back(std::move(a));
  }
  std::mutex mu;
  std::vector<ConnectionEvent> established, closed;
  std::vector<BlockedFlow> blocked;
  std::vector<AccessAttempt> attempts;
};

}  // namespace corvane::tunnel::testing
