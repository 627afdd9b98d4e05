#pragma once
// The provider's shared state, each cell behind a lock of its own: the channel record with its
// start generation and channel epoch, the consecutive-drop count and the outbound counters.
//
// A channel's descriptors are an owned object: the pumps and the control watch hold a
// reference while they use the numbers, and the descriptors are closed only when the last
// reference goes. Taking a channel out of the record shuts it down (which wakes every blocked
// reader) but never closes a number that a pump may still be about to use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::extension {

class ChannelEnds {
 public:
  // Owns both (either may be -1).
  ChannelEnds(int fd, int ctrl) : fd_(fd), ctrl_(ctrl) {}
  ~ChannelEnds();
  ChannelEnds(const ChannelEnds&) = delete;
  ChannelEnds& operator=(const ChannelEnds&) = delete;

  int fd() const { return fd_; }      // the extension's end of the datagram pair
  int Ctrl() const { return ctrl_; }  // the control connection to the daemon
  // Both directions of both, so that blocked reads and writes return.
  void Shutdown();
  // What the daemon said it takes (its answer on the control connection); 0 until then.
  std::uint8_t PeerFormat() const { return peer_format_.load(std::memory_order_acquire); }
  void SetPeerFormat(std::uint8_t format) { peer_format_.store(format, std::memory_order_release); }

 private:
  const int fd_, ctrl_;
  std::atomic<std::uint8_t> peer_format_{0};
};

struct ReadStats {
  std::int64_t batches = 0, packets = 0, write_errs = 0;
};

class ProviderState {
 public:
  using Channel = std::shared_ptr<ChannelEnds>;

  bool IsCurrentStart(std::int64_t generation) const;
  // The channel when both generation and epoch are current.
  Channel ChannelFD(std::int64_t generation, std::int64_t epoch) const;
  Channel ChannelCtrl(std::int64_t generation, std::int64_t epoch) const {
    return ChannelFD(generation, epoch);
  }
  // The current channel of a current generation, whatever its epoch.
  Channel SessionFD(std::int64_t generation) const;
  // The new epoch, or none when the generation is stale (the caller keeps channel then).
  // A replaced channel is shut down.
  std::optional<std::int64_t> PublishChannel(Channel channel, std::int64_t generation);
  // Takes the channel out and shuts it down when generation and epoch match.
  bool DiscardChannel(std::int64_t generation, std::int64_t epoch);
  // A stop: the generation moves on and the channel is shut down.
  void TeardownChannel();
  // A start: the generation moves on, the old channel is shut down and the drop count starts
  // afresh, so that a new session does not inherit the drops of an earlier one. Returns the
  // new generation.
  std::int64_t BeginStart();
  std::int64_t Generation() const;

  // The consecutive-drop rule: a channel that lived shorter than 30 s counts one more drop,
  // a longer one starts the count at 1. Returns the count.
  std::int64_t CountDrop(bool short_lived);
  std::int64_t RebuildAttempts() const;

  // One batch of count packets: the new counters.
  ReadStats AddBatch(std::int64_t count);
  std::int64_t AddWriteError();
  ReadStats Stats() const;

 private:
  mutable std::mutex channel_mu_;
  std::int64_t generation_ = 0, epoch_ = 0;
  Channel channel_;

  mutable std::mutex rebuild_mu_;
  std::int64_t rebuild_attempts_ = 0;

  mutable std::mutex stats_mu_;
  ReadStats stats_;
};

}  // namespace corvane::extension
