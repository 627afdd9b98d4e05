/*
 * Counts the traffic that passes through the tunnel per flow and turns finished flows into
 * connection events. Reads and writes go through TrackPackets, which extracts flow keys, and
 * ApplyBatch, which updates the sharded flow tables and then the IP fragments. Sweep has to run
 * regularly: it retires closed and idle flows and hands them to RecordClosed, from where
 * HarvestConnectionEvents collects them, while HarvestTrafficWindow takes the byte totals. Locks
 * nest in one order: close_mu_ before a shard's lock, and a shard's lock before events_mu_.
 */
#include "tunnel/stats_tun.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/log.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace wgtun = wireguard::tun;

namespace {

bool IsSynOnly(const PktMeta& m) {
  return m.has_flags && (m.tcp_flags & kTCPSyn) && !(m.tcp_flags & kTCPAck);
}

// The side that sent the first packet counts as the opener. For TCP that holds only if this packet
// is a bare SYN; a connection first seen midway stays kUnknown, as either side could have opened
// it.
FlowDirection InitialDirection(const ParsedPacket& p, bool tx) {
  if (p.key.proto == kProtoTCP) {
    if (IsSynOnly(p.meta)) return tx ? FlowDirection::kOutbound : FlowDirection::kInbound;
    return FlowDirection::kUnknown;
  }
  return tx ? FlowDirection::kOutbound : FlowDirection::kInbound;
}

bool CountsAsSession(std::uint8_t proto, FlowDirection d) {
  return d == FlowDirection::kOutbound && (proto == kProtoTCP || proto == kProtoUDP);
}

ConnectionEvent EventOf(const FlowKey& k, const FlowStats& s) {
  ConnectionEvent e;
  e.resource_id = s.resource_id;
  e.domain = s.domain;
  e.id = s.id;
  e.proto = k.proto;
  e.direction = s.direction;
  e.remote_addr = k.remote_addr;
  e.remote_port = k.remote_port;
  e.local_addr = k.local_addr;
  e.local_port = k.local_port;
  e.tx_bytes = s.tx_bytes;
  e.rx_bytes = s.rx_bytes;
  e.started_at = s.first_seen;
  return e;
}

ConnectionEvent EstablishedEvent(const FlowKey& k, const FlowStats& s) {
  return EventOf(k, s);
}

// The end is the last packet's time, not the time of the sweep, so idle waiting does not lengthen
// the connection. A TCP flow whose opening SYN was seen but never answered by a SYN-ACK is
// reported as failed; one of unknown direction is not, since its handshake may have been missed.
ConnectionEvent CompletedEvent(const FlowKey& k, const FlowStats& s) {
  ConnectionEvent e = EventOf(k, s);
  e.ended_at = s.last_seen;
  e.failed = k.proto == kProtoTCP && s.direction != FlowDirection::kUnknown && !s.established;
  return e;
}

base::Duration IdleCutoff(std::uint8_t proto) {
  return proto == kProtoTCP ? StatsTUN::kTCPIdle : StatsTUN::kOtherIdle;
}

}  // namespace

bool TrafficAuditFromEnvironment() {
  const char* v = std::getenv("CORVANE_TRAFFIC_AUDIT");
  return v && std::strcmp(v, "1") == 0;
}

// The direction is written as its number. The resource and domain are left out of the output.
std::string MarshalFlowStats(const FlowStats& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("TxBytes", s.tx_bytes);
  w.Member("RxBytes", s.rx_bytes);
  w.Member("FirstSeen", s.first_seen);
  w.Member("LastSeen", s.last_seen);
  w.Member("Direction", static_cast<std::uint64_t>(s.direction));
  w.Member("FinTx", s.fin_tx);
  w.Member("FinRx", s.fin_rx);
  w.Member("Closed", s.closed);
  w.Member("Established", s.established);
  w.Member("ID", s.id);
  w.EndObject();
  return w.Take();
}

StatsTUN::StatsTUN(std::shared_ptr<wgtun::Device> inner, WallClock now, std::uint64_t id_base,
                   bool audit)
    : WrappingTUN(std::move(inner)), now_(std::move(now)), next_flow_id_(id_base), audit_(audit) {}

// A slot holds tag bits of the hash and, in the low bits, the node's index plus one, so that 0 can
// mean empty. The tag spares most node reads, but the key comparison decides. The probe ends at an
// empty slot, which is why the table must never fill up.
std::uint32_t StatsTUN::FlowTable::Find(const FlowKey& k, std::uint64_t h) const {
  const std::uint32_t tag = Tag(h);
  for (std::size_t pos = Home(h);; pos = (pos + 1) & Mask()) {
    const std::uint32_t slot = slots_[pos];
    if (slot == 0) return kNone;
    if ((slot & ~kPosMask) != tag) continue;
    const std::uint32_t i = (slot & kPosMask) - 1;
    if ((*this)[i].key == k) return i;
  }
}

// Does not look for an existing entry: the caller must know that the key is absent and that a slot
// is free.
void StatsTUN::FlowTable::Place(std::uint64_t h, std::uint32_t i) {
  std::size_t pos = Home(h);
  while (slots_[pos] != 0) pos = (pos + 1) & Mask();
  slots_[pos] = Tag(h) | (i + 1);
}

// The load is checked with the new entry included: with 16 slots the eighth entry still fits (16
// is not above 16), and the ninth (18) doubles the table first.
std::uint32_t StatsTUN::FlowTable::Insert(const FlowKey& k, std::uint64_t h, FlowStats s) {
  // At most half the slots are used, which keeps probes short.
  if ((std::size_t{size_} + 1) * 2 > slots_.size()) Grow();
  const std::uint32_t i = size_;
  // Nodes live in fixed chunks, so adding one never moves the others, and node pointers survive an
  // insert. Chunks emptied by Erase are kept and filled again before another is allocated.
  if (i == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Node[]>(kChunk));
  (*this)[i] = Node{k, std::move(s), h};
  ++size_;
  Place(h, i);
  return i;
}

// Only the slots are rebuilt, from the hashes stored in the nodes; the nodes keep their places and
// no key is hashed again.
void StatsTUN::FlowTable::Grow() {
  ++bits_;
  slots_.assign(std::size_t{1} << bits_, 0);
  for (std::uint32_t i = 0; i < size_; ++i) Place((*this)[i].hash, i);
}

// The index must be in the table, otherwise the loop finds no match and does not end.
std::size_t StatsTUN::FlowTable::SlotOf(std::uint32_t i) const {
  std::size_t pos = Home((*this)[i].hash);
  while ((slots_[pos] & kPosMask) != i + 1) pos = (pos + 1) & Mask();
  return pos;
}

void StatsTUN::FlowTable::Erase(std::uint32_t i) {
  // Backward-shift deletion: every later slot of the probe run that may move into the hole
  // does, so lookups never need tombstones.
  std::size_t hole = SlotOf(i);
  for (std::size_t j = (hole + 1) & Mask(); slots_[j] != 0; j = (j + 1) & Mask()) {
    // With mask 15, hole 5 and j 7, an entry with home 6 stays (1 < 2), because a probe from 6
    // would never look at 5. One with home 4 moves (3 is not below 2), or the hole would cut it
    // off from its home.
    const std::size_t home = Home((*this)[(slots_[j] & kPosMask) - 1].hash);
    // The entry stays when its home lies after the hole, up to j (cyclically).
    if (((j - home) & Mask()) < ((j - hole) & Mask())) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = 0;
  // Nodes stay dense: the last one moves into the freed index and its slot is pointed there, tag
  // unchanged. SlotOf must run before the move, as it reads the node's hash at the old index.
  // Afterwards index i names another flow, and a pointer to either node is stale.
  const std::uint32_t last = size_ - 1;
  if (i != last) {
    const std::size_t pos = SlotOf(last);
    slots_[pos] = (slots_[pos] & ~kPosMask) | (i + 1);
    (*this)[i] = std::move((*this)[last]);
  }
  (*this)[last] = Node{};
  --size_;
}

// Resetting the nodes releases their strings; chunks and slots keep their size for the next flows.
void StatsTUN::FlowTable::Clear() {
  for (std::uint32_t i = 0; i < size_; ++i) (*this)[i] = Node{};
  size_ = 0;
  std::fill(slots_.begin(), slots_.end(), 0);
}

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wgtun::Device> inner) {
  return std::make_shared<StatsTUN>(std::move(inner), SystemNow, RandomFlowIDBase());
}

// An empty function is stored as null, so that RecordClosed can test the pointer alone before it
// calls.
void StatsTUN::SetAnnotator(ConnectionAnnotator annotator) {
  annotator_.store(annotator ? std::make_shared<const ConnectionAnnotator>(std::move(annotator))
                             : nullptr);
}

void StatsTUN::SetObserver(std::shared_ptr<ConnectionObserver> observer) {
  StoreObserver(observer_, std::move(observer));
}

// Packets read from the TUN leave this host, so they count as sent. They are counted after the
// read, when their number and views are known; a negative count from a failed read is taken as
// none.
wgtun::IOResult StatsTUN::ReadViews(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                    std::size_t offset, std::span<base::PacketView> views) {
  wgtun::IOResult r = WrappingTUN::ReadViews(queue, bufs, sizes, offset, views);
  const std::size_t n = std::min<std::size_t>(r.n > 0 ? static_cast<std::size_t>(r.n) : 0,
                                              std::min(views.size(), sizes.size()));
  if (n > 0) {
    // Each TUN queue has its own reading thread: each keeps its own batch memory.
    thread_local std::vector<ParsedPacket> batch;
    TrackPackets(views.first(n), {}, true, batch);
    ApplyBatch(batch, true, nullptr);
  }
  return r;
}

wgtun::IOResult StatsTUN::WriteViews(int queue, wgtun::Buffers bufs, std::size_t offset,
                                     std::span<const base::PacketView> views) {
  return WriteAdmitted(queue, bufs, offset, views, {}, nullptr);
}

// Packets written to the TUN count as received, and they are counted before the write, whatever
// its result. eligible[i] belongs to packet i; packets past its end are not eligible, so an empty
// span means none are.
wgtun::IOResult StatsTUN::WriteAdmitted(int queue, wgtun::Buffers bufs, std::size_t offset,
                                        std::span<const base::PacketView> views,
                                        std::span<const std::uint8_t> eligible,
                                        const FlowResolver* resolver) {
  if (audit_) {
    std::uint64_t bytes = 0;
    for (const auto& b : bufs) bytes += b.size() > offset ? b.size() - offset : 0;
    audit_write_calls_.fetch_add(1, std::memory_order_relaxed);
    audit_write_pkts_.fetch_add(bufs.size(), std::memory_order_relaxed);
    audit_write_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Writers run on several threads at once: each keeps its own batch memory.
  thread_local std::vector<ParsedPacket> batch;
  TrackPackets(views.first(std::min(views.size(), bufs.size())), eligible, false, batch);
  ApplyBatch(batch, false, resolver);
  return WrappingTUN::WriteViews(queue, bufs, offset, views);
}

// Packets without a flow key are dropped, so positions in batch no longer match those in views.
// That is why the eligibility flag is copied into the entry here.
void StatsTUN::TrackPackets(std::span<const base::PacketView> views,
                            std::span<const std::uint8_t> eligible, bool tx,
                            std::vector<ParsedPacket>& batch) {
  batch.clear();
  for (std::size_t i = 0; i < views.size(); ++i) {
    const FlowKeyResult r = FlowKeyOf(views[i], tx);
    if (!r.ok) continue;
    batch.push_back({i < eligible.size() && eligible[i] != 0, r.key, r.meta});
  }
}

// Returns the resource id and the domain, of which an outbound flow can get only the domain, from
// the local hint. The resolver is asked only for inbound flows whose first packet was marked
// eligible.
std::pair<std::string, std::string> StatsTUN::InitialResource(const ParsedPacket& p, bool tx,
                                                              FlowDirection d,
                                                              const FlowResolver* resolver) const {
  if (p.key.proto != kProtoTCP && p.key.proto != kProtoUDP) return {};
  if (!tx) {
    if (p.resource_eligible && resolver && *resolver && d == FlowDirection::kInbound)
      return (*resolver)(p.key);
    return {};
  }
  if (local_hint_ && d == FlowDirection::kOutbound)
    return {std::string(), local_hint_(p.key.remote_addr)};
  return {};
}

void StatsTUN::ApplyBatch(std::span<const ParsedPacket> batch, bool tx,
                          const FlowResolver* resolver) {
  if (batch.empty()) return;
  // One clock reading serves the whole batch, so its packets share the same time.
  const base::SystemTime now = now_();
  const std::shared_ptr<const ConnectionObserverBox> observer = observer_.load();
  // Each packet's shard (kShards for the fragments that carry no transport header), then the
  // packets of each shard in batch order under that shard's lock, taken once.
  thread_local std::vector<std::uint8_t> shard_index;
  thread_local std::vector<std::uint64_t> hashes;
  thread_local std::vector<std::uint32_t> order;
  thread_local std::vector<std::uint8_t> tracked;
  shard_index.resize(batch.size());
  hashes.resize(batch.size());
  tracked.assign(batch.size(), 0);
  // A counting sort by shard, shifted by two places so that placing the packets turns start into
  // the bounds. For shards 0, 2, 0 the sums give start[1] = 0 and start[3] = 2; order becomes 0,
  // 2, 1, and start then reads 0, 2, 2, 3: shard 0 has places 0 to 1, shard 1 none, shard 2 place
  // 2.
  std::array<std::uint32_t, kShards + 3> start{};
  bool fragments = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const ParsedPacket& p = batch[i];
    hashes[i] = Mix(p.key);
    const std::size_t s = p.meta.fragment ? kShards : ShardOf(hashes[i]);
    fragments |= p.meta.fragment || p.meta.more_fragments;
    shard_index[i] = static_cast<std::uint8_t>(s);
    ++start[s + 2];
  }
  for (std::size_t s = 2; s < start.size(); ++s) start[s] += start[s - 1];
  order.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    order[start[shard_index[i] + 1]++] = static_cast<std::uint32_t>(i);
  // start[s] .. start[s + 1] now bound shard s's packets in order.
  auto apply = [&](std::size_t s) {
    Shard& shard = shards_[s];
    FlowTable::Node* last = nullptr;
    for (std::uint32_t k = start[s]; k < start[s + 1]; ++k) {
      const std::uint32_t i = order[k];
      tracked[i] =
          ApplyOneLocked(shard, batch[i], tx, now, hashes[i], resolver, observer.get(), last);
    }
  };
  // A shard that another queue's thread holds is left for last rather than waited for.
  base::LockEachFreeFirst<kShards>([&](std::size_t s) { return start[s] != start[s + 1]; },
                                   [&](std::size_t s) -> std::mutex& { return shards_[s].mu; },
                                   [&](std::size_t s, std::unique_lock<std::mutex>) { apply(s); });
  // Runs after the shards, since it needs tracked to tell which first fragments belong to a
  // counted flow.
  if (fragments) ApplyFragments(batch, tracked, tx, now);
}

// The caller holds shard.mu. Returns true only for a counted packet with more fragments to follow,
// which tells ApplyFragments to remember the series. last is the flow of the previous packet in
// this shard, and spares the lookup when packets of one flow come in a row.
bool StatsTUN::ApplyOneLocked(Shard& shard, const ParsedPacket& p, bool tx, base::SystemTime now,
                              std::uint64_t hash, const FlowResolver* resolver,
                              const ConnectionObserverBox* observer, FlowTable::Node*& last) {
  const std::uint64_t size = static_cast<std::uint64_t>(p.meta.size);
  // Latency probes on the probe address add to the traffic window but make no flow, so they never
  // show up as connections.
  if (p.meta.latency_probe && p.key.local_addr == probe_addr_) {
    NoteWindowBytes(shard.window, tx, size);
    return false;
  }
  FlowTable::Node* node = last;
  if (!node || !(node->key == p.key)) {
    const std::uint32_t at = shard.flows.Find(p.key, hash);
    node = at != FlowTable::kNone ? &shard.flows[at] : nullptr;
  }
  if (!node) {
    // The place is counted before the flow is made, and the count never passes the cap, even
    // for a moment (FlowCount may be read at any time).
    std::size_t total = flow_total_.load(std::memory_order_relaxed);
    while (total < kMaxFlows &&
           !flow_total_.compare_exchange_weak(total, total + 1, std::memory_order_relaxed)) {
    }
    // At the cap the packet's bytes still enter the window, so totals stay right while the flow
    // goes unrecorded. The counter rises per packet, not per flow, and Sweep logs and resets it.
    if (total >= kMaxFlows) {
      flows_untracked_.fetch_add(1, std::memory_order_relaxed);
      NoteWindowBytes(shard.window, tx, size);
      return false;
    }
    FlowStats s;
    s.direction = InitialDirection(p, tx);
    s.id = NewFlowID();
    s.first_seen = now;
    // The resolver and the hint run under the shard's lock, so they must be quick and must not
    // call back into methods that take it, such as ActiveSnapshot. The same goes for the
    // observer's ConnectionEstablished.
    auto [resource, domain] = InitialResource(p, tx, s.direction, resolver);
    s.resource_id = std::move(resource);
    s.domain = std::move(domain);
    // Without a handshake to wait for, the flow counts as established at once; a TCP flow whose
    // SYN was seen waits for the SYN-ACK.
    s.established = p.key.proto != kProtoTCP || s.direction == FlowDirection::kUnknown;
    node = &shard.flows[shard.flows.Insert(p.key, hash, std::move(s))];
    if (CountsAsSession(p.key.proto, node->stats.direction)) ++shard.window.sessions_started;
    if (node->stats.established && observer)
      observer->ConnectionEstablished(EstablishedEvent(node->key, node->stats));
  }
  last = node;
  FlowStats& s = node->stats;
  (tx ? s.tx_bytes : s.rx_bytes) += size;
  NoteWindowBytes(shard.window, tx, size);

  // Only a closed flow starts over; a SYN repeated on an open one is just counted. The node is
  // reused, so flow_total_ stays as it is, but the new connection gets its own id and counts as a
  // session of its own.
  if (IsSynOnly(p.meta) && s.closed) {
    // The old connection ends here, this SYN's bytes included; the record starts over.
    NoteReopened(CompletedEvent(node->key, s));
    const FlowDirection d = InitialDirection(p, tx);
    if (CountsAsSession(p.key.proto, d)) ++shard.window.sessions_started;
    s.closed = s.fin_tx = s.fin_rx = false;
    s.tx_bytes = s.rx_bytes = 0;
    s.first_seen = now;
    s.direction = d;
    s.established = d == FlowDirection::kUnknown;
    s.id = NewFlowID();
    auto [resource, domain] = InitialResource(p, tx, d, resolver);
    s.resource_id = std::move(resource);
    s.domain = std::move(domain);
  }
  s.last_seen = now;

  if (p.meta.has_flags) {
    const std::uint8_t f = p.meta.tcp_flags;
    // The SYN-ACK must come from the side that did not open the flow: received for an outbound
    // flow, sent for an inbound one.
    if (!s.established && (f & kTCPSyn) && (f & kTCPAck)) {
      const bool from_responder = (s.direction == FlowDirection::kOutbound && !tx) ||
                                  (s.direction == FlowDirection::kInbound && tx);
      if (from_responder) {
        s.established = true;
        if (observer) observer->ConnectionEstablished(EstablishedEvent(node->key, s));
      }
    }
    // A reset closes the flow at once, a FIN only when both directions have sent one. The closed
    // flow stays in the table until Sweep, and late packets still add to it.
    if (f & kTCPRst) s.closed = true;
    if (f & kTCPFin) {
      (tx ? s.fin_tx : s.fin_rx) = true;
      if (s.fin_tx && s.fin_rx) s.closed = true;
    }
  }
  return p.meta.more_fragments;
}

// Called with a shard's lock held, so events_mu_ must never be held while taking a shard's lock.
// Past the limit the event is dropped and only counted.
void StatsTUN::NoteReopened(ConnectionEvent e) {
  std::lock_guard lock(events_mu_);
  if (reopened_.size() < kMaxReopened) {
    reopened_.push_back(std::move(e));
  } else {
    ++events_truncated_;
  }
}

// Later fragments carry no ports, so their flow is found through the fragment id noted from the
// first one. The batch is walked in order, which lets a first fragment serve those behind it in
// the same batch; one that arrives ahead of its first fragment stays unmatched.
void StatsTUN::ApplyFragments(std::span<const ParsedPacket> batch,
                              std::span<const std::uint8_t> tracked, bool tx,
                              base::SystemTime now) {
  // Later fragments that found their series: (flow, packet), applied under the flow's shard
  // once the fragment lock is let go.
  thread_local std::vector<std::pair<FlowKey, std::size_t>> joins;
  joins.clear();
  {
    std::lock_guard lock(frag_mu_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const ParsedPacket& p = batch[i];
      if (!p.meta.fragment) {
        if (tracked[i]) TrackFragmentLocked(p, tx, now);
        continue;
      }
      // The window takes the bytes here, matched or not, so the loop over joins adds them to the
      // flow alone and nothing is counted twice.
      NoteWindowBytes(fragment_window_, tx, static_cast<std::uint64_t>(p.meta.size));
      if (!fragments_) {
        fragments_unmatched_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto it = fragments_->find(FragKey{p.key.local_addr, p.key.remote_addr, tx, p.meta.frag_id});
      if (it == fragments_->end()) {
        fragments_unmatched_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const bool current = now < it->second.expires;
      // The key is copied because the erase below invalidates the iterator. An entry goes when it
      // has expired or when the fragment that ends the series arrives.
      const FlowKey flow = it->second.flow;
      if (!current || !p.meta.more_fragments) fragments_->erase(it);
      if (current) {
        joins.emplace_back(flow, i);
      } else {
        fragments_unmatched_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  for (const auto& [flow, i] : joins) {
    const std::uint64_t h = Mix(flow);
    Shard& shard = shards_[ShardOf(h)];
    std::lock_guard lock(shard.mu);
    // The flow is looked up afresh, as Sweep may have removed it since the fragment was noted.
    if (const std::uint32_t f = shard.flows.Find(flow, h); f != FlowTable::kNone) {
      FlowStats& s = shard.flows[f].stats;
      (tx ? s.tx_bytes : s.rx_bytes) += static_cast<std::uint64_t>(batch[i].meta.size);
      s.last_seen = now;
    } else {
      fragments_unmatched_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// The caller holds frag_mu_. A known id is overwritten with the latest flow and a new expiry,
// since ids get reused. When the map is full a new series is not noted, and its later fragments
// count as unmatched.
void StatsTUN::TrackFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now) {
  if (!fragments_)
    fragments_ = std::make_unique<std::unordered_map<FragKey, FragEntry, FragKeyHash>>();
  const FragKey k{p.key.local_addr, p.key.remote_addr, tx, p.meta.frag_id};
  auto it = fragments_->find(k);
  if (it == fragments_->end()) {
    if (fragments_->size() >= kMaxFragments) return;
    fragments_->emplace(k, FragEntry{p.key, now + kFragmentLife});
    return;
  }
  it->second = FragEntry{p.key, now + kFragmentLife};
}

// Shards are locked one after another, so the copy is not of a single instant. Idle flows are
// skipped here but stay in the table.
std::unordered_map<FlowKey, FlowStats> StatsTUN::ActiveSnapshot() {
  const base::SystemTime now = now_();
  std::unordered_map<FlowKey, FlowStats> out;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (std::uint32_t i = 0; i < shard.flows.size(); ++i) {
      const FlowTable::Node& n = shard.flows[i];
      if (n.stats.closed || n.stats.last_seen < now - IdleCutoff(n.key.proto)) continue;
      out.emplace(n.key, n.stats);
    }
  }
  return out;
}

// Returns the peer keys of the flows that remain. close_mu_ keeps this and CloseAllFlows from
// running at once, so their batches of closed events do not mix.
std::unordered_set<PeerFlowKey> StatsTUN::Sweep() {
  const base::SystemTime now = now_();
  std::unordered_set<PeerFlowKey> live;
  std::lock_guard close(close_mu_);
  if (const std::uint64_t n = flows_untracked_.exchange(0); n != 0) {
    log::Warn("tunnel.flow_table.skipped",
              {{"reason", "limit_reached"}, {"limit", kMaxFlows}, {"untracked", n}});
  }
  if (const std::uint64_t n = fragments_unmatched_.exchange(0); n != 0)
    log::Debug("tunnel.flow_table.skipped", {{"reason", "fragment_unmatched"}, {"packets", n}});
  {
    std::lock_guard lock(frag_mu_);
    if (fragments_)
      std::erase_if(*fragments_, [&](const auto& e) { return !(e.second.expires > now); });
  }
  std::vector<ConnectionEvent> closed;
  {
    std::lock_guard lock(events_mu_);
    // Reopened connections go first, so an earlier connection is reported before a later one that
    // used the same flow record.
    closed = std::exchange(reopened_, {});
  }
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    // An erased flow's place takes the last flow, which is looked at next.
    for (std::uint32_t i = 0; i < shard.flows.size();) {
      const FlowTable::Node& n = shard.flows[i];
      if (n.stats.closed || n.stats.last_seen < now - IdleCutoff(n.key.proto)) {
        // The event must be built before Erase, because n refers to the node that Erase
        // overwrites.
        closed.push_back(CompletedEvent(n.key, n.stats));
        shard.flows.Erase(i);
        flow_total_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        live.insert(n.key.PeerKey());
        ++i;
      }
    }
  }
  // No shard lock is held any more, so packets keep flowing while the annotator and observer run.
  // close_mu_ still is, so neither may call Sweep or CloseAllFlows.
  RecordClosed(std::move(closed));
  return live;
}

// Ends flows whether idle or active. Packets that arrive after their shard was cleared start new
// flows.
void StatsTUN::CloseAllFlows() {
  std::lock_guard close(close_mu_);
  std::vector<ConnectionEvent> closed;
  {
    std::lock_guard lock(events_mu_);
    closed = std::exchange(reopened_, {});
  }
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (std::uint32_t i = 0; i < shard.flows.size(); ++i)
      closed.push_back(CompletedEvent(shard.flows[i].key, shard.flows[i].stats));
    flow_total_.fetch_sub(shard.flows.size(), std::memory_order_relaxed);
    shard.flows.Clear();
  }
  RecordClosed(std::move(closed));
}

// The annotator may change the list or empty it. events_ keeps copies up to its limit, while the
// observer gets all events, those beyond the limit too, and is called outside events_mu_.
void StatsTUN::RecordClosed(std::vector<ConnectionEvent> events) {
  if (auto annotate = annotator_.load(); annotate && !events.empty())
    events = (*annotate)(std::move(events));
  if (events.empty()) return;
  const std::shared_ptr<const ConnectionObserverBox> observer = observer_.load();
  {
    std::lock_guard lock(events_mu_);
    for (const ConnectionEvent& e : events) {
      if (events_.size() < kMaxEvents) {
        events_.push_back(e);
      } else {
        ++events_truncated_;
      }
    }
  }
  if (observer)
    for (ConnectionEvent& e : events) observer->ConnectionClosed(std::move(e));
}

TrafficWindow StatsTUN::HarvestTrafficWindow() {
  TrafficWindow w;
  auto add = [&w](TrafficWindow& part) {
    // Each part is read and zeroed under its own lock, so a byte counted during the harvest falls
    // into this window or the next, never both.
    const TrafficWindow p = std::exchange(part, {});
    w.tx_bytes += p.tx_bytes;
    w.rx_bytes += p.rx_bytes;
    w.sessions_started += p.sessions_started;
  };
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    add(shard.window);
  }
  {
    std::lock_guard lock(frag_mu_);
    add(fragment_window_);
  }
  if (audit_) {
    log::Info("tunnel.traffic_window.harvested", {{"write_calls", audit_write_calls_.exchange(0)},
                                                  {"write_pkts", audit_write_pkts_.exchange(0)},
                                                  {"write_bytes", audit_write_bytes_.exchange(0)},
                                                  {"window_rx", w.rx_bytes},
                                                  {"window_tx", w.tx_bytes}});
  }
  return w;
}

// Events and the count of dropped ones are taken under one lock, so the count fits the list
// returned with it.
std::pair<std::vector<ConnectionEvent>, std::uint64_t> StatsTUN::HarvestConnectionEvents() {
  std::lock_guard lock(events_mu_);
  return {std::exchange(events_, {}), std::exchange(events_truncated_, 0)};
}

std::size_t StatsTUN::FlowCount() {
  return flow_total_.load(std::memory_order_relaxed);
}

}  // namespace corvane::tunnel
