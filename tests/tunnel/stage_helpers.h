#pragma once
// Helpers of the packet-stage tests: a device below the stages that hands out scripted read
// batches and keeps what is written, a clock the test moves, and an observer that records.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "doubles/fake_tun.h"
#include "filter/packets.h"
#include "tunnel/records.h"
#include "wireguard/tun/tun.h"

namespace corvane::tunnel::testing {

using Bytes = testpkt::Bytes;
inline constexpr std::size_t kOffset = 16;

// The device below the stages: Read hands out the queued batches (each packet placed at the
// offset), then reports the device closed; Write keeps each packet's bytes.
inline std::shared_ptr<corvane::testing::FakeTun> NewScriptDevice(int queues = 1) {
  return std::make_shared<corvane::testing::FakeTun>(corvane::testing::FakeTun::Options{
      .queues = queues, .batch_size = 128, .closed_when_drained = true});
}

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
  wireguard::tun::Buffers Bufs() const { return spans_; }
  std::span<int> Sizes() { return sizes_; }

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
  WallClock Fn() {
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
