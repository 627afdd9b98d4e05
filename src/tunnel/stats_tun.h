#pragma once
// The flow statistics stage: counts every IP packet that crosses it. Packets the local system
// sends into the tunnel are read through it (tx), packets from the tunnel are written through
// it (rx). It keeps the traffic window (bytes and sessions since the last harvest), a bounded
// flow table with TCP handshake and teardown state, and connection events: established events
// go to the observer live, closed events are buffered for harvest and go to the observer when
// flows end (at a sweep, a re-open or CloseAllFlows).
//
// Locks: the flow table is split into shards by flow hash, each with its own lock, flows and
// traffic window, so that readers of several TUN queues and writers of several device
// pipelines do not share one lock; a batch takes the lock of each shard it touches once.
// Readers of the table (snapshot, sweep, harvest) merge the shards. The fragment table and
// the event buffers have locks of their own, taken after a shard's and never around one.
// closeMu is taken before all of them by the operations that end flows, so closed events
// are delivered in order and never twice. ConnectionEstablished, the resolver and the local
// hint run under a shard lock; ConnectionClosed and the annotator run under closeMu only.

#include <array>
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
  std::string resource_id;
  std::string domain;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  base::SystemTime first_seen{};
  base::SystemTime last_seen{};
  FlowDirection direction = FlowDirection::kUnknown;
  bool fin_tx = false;
  bool fin_rx = false;
  bool closed = false;
  bool established = false;
  std::uint64_t id = 0;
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

  StatsTUN(std::shared_ptr<wireguard::tun::Device> inner, WallClock now, std::uint64_t id_base,
           bool audit = TrafficAuditFromEnvironment());

  wireguard::tun::IOResult ReadViews(int queue, wireguard::tun::Buffers bufs, std::span<int> sizes,
                                     std::size_t offset,
                                     std::span<base::PacketView> views) override;
  wireguard::tun::IOResult WriteViews(int queue, wireguard::tun::Buffers bufs, std::size_t offset,
                                      std::span<const base::PacketView> views) override;
  // The write of the filter stage above: eligible[i] (may be empty: none) marks packets a
  // rule admitted, whose new inbound flows resolver (may be null) attributes to a resource.
  wireguard::tun::IOResult WriteAdmitted(int queue, wireguard::tun::Buffers bufs,
                                         std::size_t offset,
                                         std::span<const base::PacketView> views,
                                         std::span<const std::uint8_t> eligible,
                                         const FlowResolver* resolver);

  // Fixed at installation, before packets flow.
  void SetLocalHint(std::function<std::string(base::Addr remote)> hint) {
    local_hint_ = std::move(hint);
  }
  void SetProbeAddr(base::Addr a) { probe_addr_ = a; }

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

  std::size_t FlowCount();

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

  static void TrackPackets(std::span<const base::PacketView> views,
                           std::span<const std::uint8_t> eligible, bool tx,
                           std::vector<ParsedPacket>& batch);
  void ApplyBatch(std::span<const ParsedPacket> batch, bool tx, const FlowResolver* resolver);
  // The flows of one shard: the records lie densely in fixed-size chunks (a removal moves the
  // last one into the gap; chunks never move, so growing copies nothing) and an open-addressing
  // index with linear probing finds them. Each index slot holds a hash tag and the record's
  // position, so a probe seldom touches a record that is not the one sought. Memory grows only
  // when a shard holds more flows than it ever did; the packet path allocates nothing once
  // the flows are known.
  class FlowTable {
   public:
    struct Node {
      FlowKey key;
      FlowStats stats;
      std::uint64_t hash = 0;
    };
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    FlowTable() : slots_(std::size_t{1} << kInitialBits, 0), bits_(kInitialBits) {}
    std::uint32_t Find(const FlowKey& k, std::uint64_t h) const;
    // k must be absent. Returns its record's position; positions change only on Erase.
    std::uint32_t Insert(const FlowKey& k, std::uint64_t h, FlowStats s);
    // Removes the record at i; the last record takes its position.
    void Erase(std::uint32_t i);
    void Clear();
    std::size_t size() const { return size_; }
    Node& operator[](std::uint32_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
    const Node& operator[](std::uint32_t i) const {
      return chunks_[i >> kChunkBits][i & (kChunk - 1)];
    }

   private:
    static constexpr int kInitialBits = 10;
    static constexpr int kChunkBits = 8;
    static constexpr std::uint32_t kChunk = std::uint32_t{1} << kChunkBits;
    std::size_t Mask() const { return slots_.size() - 1; }
    // The top bits of the hash pick the shard; the ones just below them pick the slot.
    std::size_t Home(std::uint64_t h) const {
      return static_cast<std::size_t>(h >> (64 - kShardBits - bits_)) & Mask();
    }
    // A slot: the low bits of the hash above the record's position + 1 (0: empty).
    static constexpr int kPosBits = 17;
    static constexpr std::uint32_t kPosMask = (std::uint32_t{1} << kPosBits) - 1;
    static_assert(kMaxFlows < kPosMask);
    static std::uint32_t Tag(std::uint64_t h) { return static_cast<std::uint32_t>(h) << kPosBits; }
    std::size_t SlotOf(std::uint32_t i) const;
    void Place(std::uint64_t h, std::uint32_t i);
    void Grow();

    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::uint32_t size_ = 0;
    std::vector<std::uint32_t> slots_;
    int bits_;
  };
  // A part of the flow table: the flows whose hash picks it, and the window bytes and
  // sessions of its packets.
  struct alignas(64) Shard {
    std::mutex mu;
    FlowTable flows;
    TrafficWindow window;
  };
  static constexpr int kShardBits = 4;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  static std::uint64_t Mix(const FlowKey& k) noexcept {
    std::uint64_t h = k.Hash();
    h ^= h >> 31;
    return h * 0x9e3779b97f4a7c15ull;
  }
  static std::size_t ShardOf(std::uint64_t mixed) noexcept {
    return static_cast<std::size_t>(mixed >> (64 - kShardBits));
  }
  // last: the flow of the shard's previous packet in this batch (null when none); a batch
  // mostly holds one flow's packets, which then skip the index. Records stay put when the
  // table grows, and nothing is erased during a batch.
  // Returns whether the packet starts a fragment series to remember.
  bool ApplyOneLocked(Shard& shard, const ParsedPacket& p, bool tx, base::SystemTime now,
                      std::uint64_t hash, const FlowResolver* resolver,
                      const ConnectionObserverBox* observer, FlowTable::Node*& last);
  std::uint64_t NewFlowID() { return next_flow_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::pair<std::string, std::string> InitialResource(const ParsedPacket& p, bool tx,
                                                      FlowDirection d,
                                                      const FlowResolver* resolver) const;
  static void NoteWindowBytes(TrafficWindow& w, bool tx, std::uint64_t n) {
    (tx ? w.tx_bytes : w.rx_bytes) += n;
  }
  void NoteReopened(ConnectionEvent e);
  // The batch's fragment work in its order: first fragments are remembered, later ones join
  // their flow. Runs after the shards, which made the flows.
  void ApplyFragments(std::span<const ParsedPacket> batch, std::span<const std::uint8_t> tracked,
                      bool tx, base::SystemTime now);
  void TrackFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now);
  void RecordClosed(std::vector<ConnectionEvent> events);

  const WallClock now_;
  std::function<std::string(base::Addr)> local_hint_;
  base::Addr probe_addr_;
  base::AtomicSharedPtr<const ConnectionAnnotator> annotator_;
  ObserverSlot observer_;

  std::mutex close_mu_;  // before every other lock
  std::array<Shard, kShards> shards_;
  // Flows in all shards together, held to kMaxFlows.
  std::atomic<std::size_t> flow_total_{0};
  std::atomic<std::uint64_t> flows_untracked_{0};
  std::atomic<std::uint64_t> next_flow_id_;

  std::mutex events_mu_;  // after a shard's lock
  std::vector<ConnectionEvent> events_;
  std::uint64_t events_truncated_ = 0;
  std::vector<ConnectionEvent> reopened_;

  std::mutex frag_mu_;  // never held with a shard's lock
  std::unique_ptr<std::unordered_map<FragKey, FragEntry, FragKeyHash>> fragments_;
  TrafficWindow fragment_window_;  // bytes of the fragments without a transport header
  std::atomic<std::uint64_t> fragments_unmatched_{0};

  const bool audit_;
  std::atomic<std::uint64_t> audit_write_calls_{0}, audit_write_pkts_{0}, audit_write_bytes_{0};
};

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wireguard::tun::Device> inner);

}  // namespace corvane::tunnel
