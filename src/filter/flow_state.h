#pragma once
// A bounded set of flow tuples with least-recently-used eviction. All memory is taken when it
// is built: a full state reuses the slot of the tuple it evicts, so a flood of new flows
// allocates nothing. Each call takes the state's own mutex for one lookup or insert; the
// Locked forms leave that to a caller that handles a batch.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/netip.h"
#include "filter/filter.h"

namespace corvane::filter {

// A flow seen from this device's side: for ICMP localPort holds the echo identifier.
struct FlowTuple {
  filter::Proto proto = filter::Proto::Any;
  base::Addr localAddr, remoteAddr;
  std::uint16_t localPort = 0, remotePort = 0;
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
  std::uint32_t Hash() const noexcept {
    std::uint64_t h = localAddr.Hash() * 31 + remoteAddr.Hash();
    h ^= (std::uint64_t{localPort} << 24 | std::uint64_t{remotePort} << 8 |
          static_cast<std::uint64_t>(proto)) *
         0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
};

class FlowState {
 public:
  explicit FlowState(std::size_t capacity);
  FlowState(const FlowState&) = delete;
  FlowState& operator=(const FlowState&) = delete;

  // Moves a present tuple to the front, or inserts it there (evicting the back one when full).
  void touch(const FlowTuple& t);
  // Whether the tuple is present; a hit moves it to the front.
  bool has(const FlowTuple& t);
  std::size_t size() const;
  std::size_t capacity() const { return nodes_.size(); }

  // The same under the state's mutex, which the caller holds (a batch of packets takes it
  // once for all of them).
  void touchLocked(const FlowTuple& t);
  bool hasLocked(const FlowTuple& t);
  std::mutex& mutex() const { return mu_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct node {
    FlowTuple t;
    std::uint32_t hash = 0;
    std::uint32_t prev = kNone, next = kNone;
  };

  // Slot of t in the index, or kNone.
  std::uint32_t findLocked(const FlowTuple& t, std::uint32_t hash) const;
  void eraseSlotLocked(std::uint32_t slot);
  void unlinkLocked(std::uint32_t n);
  void pushFrontLocked(std::uint32_t n);

  mutable std::mutex mu_;
  std::vector<node> nodes_;
  // Open addressing with linear probing: node index + 1, 0 for an empty slot.
  std::vector<std::uint32_t> slots_;
  std::uint32_t mask_ = 0;
  std::uint32_t head_ = kNone, tail_ = kNone;
  std::uint32_t count_ = 0;
};

}  // namespace corvane::filter
