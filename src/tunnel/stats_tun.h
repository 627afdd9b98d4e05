#pragma once
// The flow statistics stage: counts every IP packet that crosses it. Packets the local system
// sends into the tunnel are read through it (tx), packets from the tunnel are written through
// it (rx). It keeps the traffic window (bytes and sessions since the last harvest), a bounded
// flow table with TCP handshake and teardown state, and connection events: established events
// go to the observer live, closed events are buffered for harvest and go to the observer when
// flows end (at a sweep, a re-open or CloseAllFlows).
//
// Locks: mu guards all table state and is taken once per packet batch; closeMu is taken
// before mu by the operations that end flows, so closed events are delivered in order and
// never twice. ConnectionEstablished, the resolver and the local hint run under mu;
// ConnectionClosed and the annotator run under closeMu only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "tunnel/flowkey.h"
#include "tunnel/records.h"
#include "tunnel/stages.h"

namespace corvane::tunnel {

struct FlowStats {
  std::string ResourceID;
  std::string Domain;
  std::uint64_t TxBytes = 0;
  std::uint64_t RxBytes = 0;
  base::SystemTime FirstSeen{};
  base::SystemTime LastSeen{};
  FlowDirection Direction = FlowDirection::Unknown;
  bool FinTx = false;
  bool FinRx = false;
  bool Closed = false;
  bool Established = false;
  std::uint64_t ID = 0;
};

// The JSON form: every field but ResourceID and Domain, under its field name.
std::string MarshalFlowStats(const FlowStats& s);

// (resource id, domain) of an admitted inbound flow; called under the table lock.
using FlowResolver = std::function<std::pair<std::string, std::string>(const FlowKey&)>;
using ConnectionAnnotator =
    std::function<std::vector<ConnectionEvent>(std::vector<ConnectionEvent>)>;

// Whether CORVANE_TRAFFIC_AUDIT is "1": each harvest then logs what the writes carried.
bool TrafficAuditFromEnvironment();

class StatsTUN final : public WrappingTUN {
 public:
  static constexpr std::size_t kMaxFlows = 65536;
  static constexpr std::size_t kMaxFragments = 4096;
  static constexpr std::size_t kMaxEvents = 512;
  static constexpr std::size_t kMaxReopened = 512;
  static constexpr base::Duration kTCPIdle = std::chrono::seconds(90);
  static constexpr base::Duration kOtherIdle = std::chrono::seconds(30);
  static constexpr base::Duration kFragmentLife = std::chrono::seconds(30);

  StatsTUN(std::shared_ptr<wireguard::tun::Device> inner, WallClock now, std::uint64_t idBase,
           bool audit = TrafficAuditFromEnvironment());

  wireguard::tun::IOResult ReadViews(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset,
                                     std::span<base::PacketView> views) override;
  wireguard::tun::IOResult WriteViews(int queue, wireguard::tun::Buffers bufs, std::size_t offset,
                                      std::span<const base::PacketView> views) override;
  // The write of the filter stage above: eligible[i] (may be empty: none) marks packets a
  // rule admitted, whose new inbound flows resolver (may be null) attributes to a resource.
  wireguard::tun::IOResult writeAdmitted(int queue, wireguard::tun::Buffers bufs,
                                         std::size_t offset,
                                         std::span<const base::PacketView> views,
                                         std::span<const std::uint8_t> eligible,
                                         const FlowResolver* resolver);

  // Fixed at installation, before packets flow.
  void SetLocalHint(std::function<std::string(base::Addr remote)> hint) {
    localHint_ = std::move(hint);
  }
  void SetProbeAddr(base::Addr a) { probeAddr_ = a; }

  void SetAnnotator(ConnectionAnnotator annotator);
  void SetObserver(std::shared_ptr<ConnectionObserver> observer);

  // Copies of the flows that are live now (not closed, not idle).
  std::unordered_map<FlowKey, FlowStats> ActiveSnapshot();
  // Ends closed and idle flows; returns the (protocol, remote address, remote port) of the
  // flows that stay.
  std::unordered_set<PeerFlowKey> Sweep();
  void CloseAllFlows();
  TrafficWindow HarvestTrafficWindow();
  std::pair<std::vector<ConnectionEvent>, std::uint64_t> HarvestConnectionEvents();

  std::size_t flowCount();

 private:
  struct FragKey {
    base::Addr local, remote;
    bool tx = false;
    std::uint32_t id = 0;
    friend bool operator==(const FragKey&, const FragKey&) = default;
  };
  struct FragKeyHash {
    std::size_t operator()(const FragKey& k) const noexcept {
      return k.local.Hash() ^ (k.remote.Hash() * 31) ^ (std::size_t{k.id} << 1 | k.tx);
    }
  };
  struct FragEntry {
    FlowKey flow;
    base::SystemTime expires;
  };

  static void trackPackets(std::span<const base::PacketView> views,
                           std::span<const std::uint8_t> eligible, bool tx,
                           std::vector<ParsedPacket>& batch);
  void applyBatch(std::span<const ParsedPacket> batch, bool tx, const FlowResolver* resolver);
  using FlowTable = std::unordered_map<FlowKey, FlowStats>;
  // last: the flow of the batch's previous packet (end() when none); a batch mostly holds
  // one flow's packets, which then skip the table lookup. The table never rehashes (it is
  // reserved at its cap) and nothing is erased during a batch, so the iterator stays valid.
  void applyOneLocked(const ParsedPacket& p, bool tx, base::SystemTime now,
                      const FlowResolver* resolver, const ConnectionObserverBox* observer,
                      FlowTable::iterator& last);
  std::uint64_t newFlowIDLocked() { return ++nextFlowID_; }
  std::pair<std::string, std::string> initialResource(const ParsedPacket& p, bool tx,
                                                      FlowDirection d,
                                                      const FlowResolver* resolver) const;
  void noteWindowBytesLocked(bool tx, std::uint64_t n);
  void trackFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now);
  void joinFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now);
  void recordClosed(std::vector<ConnectionEvent> events);

  const WallClock now_;
  std::function<std::string(base::Addr)> localHint_;
  base::Addr probeAddr_;
  base::AtomicSharedPtr<const ConnectionAnnotator> annotator_;
  ObserverSlot observer_;

  std::mutex closeMu_;  // before mu_
  std::mutex mu_;
  FlowTable flows_;
  TrafficWindow window_;
  std::vector<ConnectionEvent> events_;
  std::uint64_t eventsTruncated_ = 0;
  std::vector<ConnectionEvent> reopened_;
  std::uint64_t flowsUntracked_ = 0;
  std::unique_ptr<std::unordered_map<FragKey, FragEntry, FragKeyHash>> fragments_;
  std::uint64_t fragmentsUnmatched_ = 0;
  std::uint64_t nextFlowID_;

  const bool audit_;
  std::atomic<std::uint64_t> auditWriteCalls_{0}, auditWritePkts_{0}, auditWriteBytes_{0};
};

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wireguard::tun::Device> inner);

}  // namespace corvane::tunnel
