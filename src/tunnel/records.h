#pragma once
// The records in which traffic and access statistics leave the engine, and the observer that
// hears about connections as they happen. All records are plain values, copied when handed
// out; byte counts are sizes of whole IP packets as they crossed the tunnel device.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netip.h"
#include "base/sync.h"

namespace corvane::tunnel {

enum class FlowDirection : std::uint8_t { kUnknown = 0, kOutbound = 1, kInbound = 2 };
// "outbound", "inbound", "unknown" (also for values outside the enum).
std::string String(FlowDirection d);

// The peer that carries an address.
struct PeerPath {
  std::string peer_key_hex;  // empty when no peer route covers the address
  bool relayed = false;
  base::Addr endpoint;  // of the direct transport endpoint; invalid when relayed or unknown
  friend bool operator==(const PeerPath&, const PeerPath&) = default;
};

struct ConnectionEvent {
  std::string resource_id;
  std::string domain;
  std::uint64_t id = 0;
  std::uint8_t proto = 0;
  FlowDirection direction = FlowDirection::kUnknown;
  base::Addr remote_addr;
  std::uint16_t remote_port = 0;
  base::Addr local_addr;
  std::uint16_t local_port = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  base::SystemTime started_at{};
  base::SystemTime ended_at{};  // zero in an established event
  bool failed = false;
  PeerPath path;  // closed events only
  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

struct TrafficWindow {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t sessions_started = 0;
  friend bool operator==(const TrafficWindow&, const TrafficWindow&) = default;
};

struct PeerTrafficTotal {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  friend bool operator==(const PeerTrafficTotal&, const PeerTrafficTotal&) = default;
};

// An inbound flow the packet filter dropped.
struct BlockedFlow {
  std::uint64_t id = 0;
  std::uint8_t proto = 0;
  base::Addr src_addr;
  std::uint16_t src_port = 0;
  base::Addr dst_addr;
  std::uint16_t dst_port = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  base::SystemTime first_seen{};
  base::SystemTime last_seen{};
  std::string domain;
  PeerPath path;
  friend bool operator==(const BlockedFlow&, const BlockedFlow&) = default;
};

// Outbound packets towards a resource whose access is locked.
struct AccessAttempt {
  std::uint64_t id = 0;
  std::string resource_id;
  std::string reason;
  std::uint8_t proto = 0;
  base::Addr dst_addr;
  std::uint16_t dst_port = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  base::SystemTime first_seen{};
  base::SystemTime last_seen{};
  std::string domain;
  PeerPath path;
  friend bool operator==(const AccessAttempt&, const AccessAttempt&) = default;
};

// One harvest of the access recorder; both lists oldest first, then by ID.
struct AccessLog {
  std::vector<BlockedFlow> blocked;
  std::uint64_t blocked_truncated = 0;
  std::vector<AccessAttempt> attempts;
  std::uint64_t attempts_truncated = 0;
};

// Hears about connections as the engine sees them. Called synchronously from packet and
// sweeping tasks, possibly at the same time: must return quickly, never block, and never call
// back into the engine (ConnectionEstablished runs under the flow table's lock).
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void ConnectionEstablished(ConnectionEvent e) = 0;
  virtual void ConnectionClosed(ConnectionEvent e) = 0;
  virtual void ConnectionBlocked(BlockedFlow b) = 0;
  virtual void AccessAttempted(AccessAttempt a) = 0;
};

// Holds one observer so that packet paths read it through one atomic pointer, which a null
// pointer leaves without any observer.
class ConnectionObserverBox {
 public:
  explicit ConnectionObserverBox(std::shared_ptr<ConnectionObserver> o) : o_(std::move(o)) {}
  void ConnectionEstablished(ConnectionEvent e) const { o_->ConnectionEstablished(std::move(e)); }
  void ConnectionClosed(ConnectionEvent e) const { o_->ConnectionClosed(std::move(e)); }
  void ConnectionBlocked(BlockedFlow b) const { o_->ConnectionBlocked(std::move(b)); }
  void AccessAttempted(AccessAttempt a) const { o_->AccessAttempted(std::move(a)); }

 private:
  std::shared_ptr<ConnectionObserver> o_;
};
using ObserverSlot = base::AtomicSharedPtr<const ConnectionObserverBox>;
inline void StoreObserver(ObserverSlot& slot, std::shared_ptr<ConnectionObserver> o) {
  slot.store(o ? std::make_shared<const ConnectionObserverBox>(std::move(o)) : nullptr);
}

// The wall clock of the statistics; tests give their own.
using WallClock = std::function<base::SystemTime()>;
base::SystemTime SystemNow();

// The start of a record identifier counter: 63 random bits, or the Unix time in nanoseconds
// when the random source fails. random fills its span and says whether it could.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
std::uint64_t RandomFlowIDBase();
std::uint64_t RandomFlowIDBase(const RandomSource& random, base::SystemTime now);

}  // namespace corvane::tunnel
