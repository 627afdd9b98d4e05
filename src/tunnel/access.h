#pragma once
// The access recorder: inbound packets the packet filter dropped, and outbound packets
// towards resources whose access is locked for this member, kept as small deduplicated tables
// between harvests. Each new row is announced to the connection observer (after the lock is
// released). One per engine, across data-plane restarts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "base/packet_view.h"
#include "base/sync.h"
#include "tunnel/records.h"

namespace corvane::tunnel {

struct AccessLockTarget {
  std::string resource_id;
  std::string reason;
  base::Prefix prefix;
  std::uint16_t port = 0;  // 0: every port
  bool granted = false;    // a granted row that decides records nothing
};

// The destination address of an IPv4 or IPv6 packet, by its version nibble; none for anything
// shorter than its header or of another version.
std::optional<base::Addr> PacketDestination(std::span<const std::uint8_t> pkt) noexcept;
std::optional<base::Addr> PacketDestination(const base::PacketView& view) noexcept;

class AccessRecorder {
 public:
  static constexpr std::size_t kMaxBlocked = 256;
  static constexpr std::size_t kMaxAttempts = 64;

  AccessRecorder(WallClock now, std::uint64_t id_base);

  // Replaces the target list: rows with a resource or granted and a valid prefix, masked,
  // longest prefix first and specific ports before port 0. An empty list stops recording.
  void SetTargets(const std::vector<AccessLockTarget>& targets);
  bool HasTargets() const { return targets_.load() != nullptr; }
  void SetObserver(std::shared_ptr<ConnectionObserver> observer);
  // (source, destination) -> domain; null clears it.
  void SetDomainHint(std::function<std::string(base::Addr, base::Addr)> hint);

  // An inbound packet the filter dropped.
  void NoteDropped(const base::PacketView& view);
  void NoteDropped(std::span<const std::uint8_t> pkt) { NoteDropped(base::ParsePacketView(pkt)); }
  // An outbound packet; cheap for destinations no target covers.
  void NoteOutbound(const base::PacketView& view);
  void NoteOutbound(std::span<const std::uint8_t> pkt) { NoteOutbound(base::ParsePacketView(pkt)); }

  // The rows since the last harvest, oldest first (then by ID); empties the tables.
  AccessLog Harvest();

 private:
  struct BlockedKey {
    std::uint8_t proto;
    base::Addr src;
    std::uint16_t src_port;
    base::Addr dst;
    std::uint16_t dst_port;
    friend bool operator==(const BlockedKey&, const BlockedKey&) = default;
  };
  struct AttemptKey {
    std::string resource, reason;
    std::uint8_t proto;
    base::Addr dst;
    std::uint16_t dst_port;
    friend bool operator==(const AttemptKey&, const AttemptKey&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const BlockedKey& k) const noexcept;
    std::size_t operator()(const AttemptKey& k) const noexcept;
  };
  using TargetList = std::vector<AccessLockTarget>;
  using DomainHint = std::function<std::string(base::Addr, base::Addr)>;

  std::string DomainFor(base::Addr src, base::Addr dst) const;

  const WallClock now_;
  base::AtomicSharedPtr<const TargetList> targets_;
  ObserverSlot observer_;
  base::AtomicSharedPtr<const DomainHint> domain_hint_;

  std::mutex mu_;
  std::unordered_map<BlockedKey, BlockedFlow, KeyHash> blocked_;
  std::uint64_t blocked_truncated_ = 0;
  std::unordered_map<AttemptKey, AccessAttempt, KeyHash> attempts_;
  std::uint64_t attempts_truncated_ = 0;
  std::uint64_t next_id_;
};

std::shared_ptr<AccessRecorder> NewAccessRecorder();

}  // namespace corvane::tunnel
