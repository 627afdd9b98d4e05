#include "tunnel/stats_tun.h"

#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/log.h"

namespace corvane::tunnel {

namespace log = base::log;
namespace wgtun = wireguard::tun;

namespace {

bool isSynOnly(const PktMeta& m) {
  return m.hasFlags && (m.tcpFlags & kTCPSyn) && !(m.tcpFlags & kTCPAck);
}

FlowDirection initialDirection(const ParsedPacket& p, bool tx) {
  if (p.key.Proto == kProtoTCP) {
    if (isSynOnly(p.meta)) return tx ? FlowDirection::Outbound : FlowDirection::Inbound;
    return FlowDirection::Unknown;
  }
  return tx ? FlowDirection::Outbound : FlowDirection::Inbound;
}

bool countsAsSession(std::uint8_t proto, FlowDirection d) {
  return d == FlowDirection::Outbound && (proto == kProtoTCP || proto == kProtoUDP);
}

ConnectionEvent eventOf(const FlowKey& k, const FlowStats& s) {
  ConnectionEvent e;
  e.ResourceID = s.ResourceID;
  e.Domain = s.Domain;
  e.ID = s.ID;
  e.Proto = k.Proto;
  e.Direction = s.Direction;
  e.RemoteAddr = k.RemoteAddr;
  e.RemotePort = k.RemotePort;
  e.LocalAddr = k.LocalAddr;
  e.LocalPort = k.LocalPort;
  e.TxBytes = s.TxBytes;
  e.RxBytes = s.RxBytes;
  e.StartedAt = s.FirstSeen;
  return e;
}

ConnectionEvent establishedEvent(const FlowKey& k, const FlowStats& s) {
  return eventOf(k, s);
}

ConnectionEvent completedEvent(const FlowKey& k, const FlowStats& s) {
  ConnectionEvent e = eventOf(k, s);
  e.EndedAt = s.LastSeen;
  e.Failed = k.Proto == kProtoTCP && s.Direction != FlowDirection::Unknown && !s.Established;
  return e;
}

base::Duration idleCutoff(std::uint8_t proto) {
  return proto == kProtoTCP ? StatsTUN::kTCPIdle : StatsTUN::kOtherIdle;
}

}  // namespace

bool TrafficAuditFromEnvironment() {
  const char* v = std::getenv("CORVANE_TRAFFIC_AUDIT");
  return v && std::strcmp(v, "1") == 0;
}

std::string MarshalFlowStats(const FlowStats& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("TxBytes", s.TxBytes);
  w.Member("RxBytes", s.RxBytes);
  w.Member("FirstSeen", s.FirstSeen);
  w.Member("LastSeen", s.LastSeen);
  w.Member("Direction", static_cast<std::uint64_t>(s.Direction));
  w.Member("FinTx", s.FinTx);
  w.Member("FinRx", s.FinRx);
  w.Member("Closed", s.Closed);
  w.Member("Established", s.Established);
  w.Member("ID", s.ID);
  w.EndObject();
  return w.Take();
}

StatsTUN::StatsTUN(std::shared_ptr<wgtun::Device> inner, WallClock now, std::uint64_t idBase,
                   bool audit)
    : WrappingTUN(std::move(inner)), now_(std::move(now)), nextFlowID_(idBase), audit_(audit) {
  flows_.reserve(kMaxFlows);
}

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wgtun::Device> inner) {
  return std::make_shared<StatsTUN>(std::move(inner), systemNow, randomFlowIDBase());
}

void StatsTUN::SetAnnotator(ConnectionAnnotator annotator) {
  annotator_.store(annotator ? std::make_shared<const ConnectionAnnotator>(std::move(annotator))
                             : nullptr);
}

void StatsTUN::SetObserver(std::shared_ptr<ConnectionObserver> observer) {
  storeObserver(observer_, std::move(observer));
}

wgtun::IOResult StatsTUN::ReadViews(int queue, wgtun::Buffers bufs, std::span<int> sizes,
                                    std::size_t offset, std::span<base::PacketView> views) {
  wgtun::IOResult r = WrappingTUN::ReadViews(queue, bufs, sizes, offset, views);
  const std::size_t n = std::min<std::size_t>(r.n > 0 ? static_cast<std::size_t>(r.n) : 0,
                                              std::min(views.size(), sizes.size()));
  if (n > 0) {
    // Each TUN queue has its own reading thread: each keeps its own batch memory.
    thread_local std::vector<ParsedPacket> batch;
    trackPackets(views.first(n), {}, true, batch);
    applyBatch(batch, true, nullptr);
  }
  return r;
}

wgtun::IOResult StatsTUN::WriteViews(int queue, wgtun::Buffers bufs, std::size_t offset,
                                     std::span<const base::PacketView> views) {
  return writeAdmitted(queue, bufs, offset, views, {}, nullptr);
}

wgtun::IOResult StatsTUN::writeAdmitted(int queue, wgtun::Buffers bufs, std::size_t offset,
                                        std::span<const base::PacketView> views,
                                        std::span<const std::uint8_t> eligible,
                                        const FlowResolver* resolver) {
  if (audit_) {
    std::uint64_t bytes = 0;
    for (const auto& b : bufs) bytes += b.size() > offset ? b.size() - offset : 0;
    auditWriteCalls_.fetch_add(1, std::memory_order_relaxed);
    auditWritePkts_.fetch_add(bufs.size(), std::memory_order_relaxed);
    auditWriteBytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Writers run on several threads at once: each keeps its own batch memory.
  thread_local std::vector<ParsedPacket> batch;
  trackPackets(views.first(std::min(views.size(), bufs.size())), eligible, false, batch);
  applyBatch(batch, false, resolver);
  return WrappingTUN::WriteViews(queue, bufs, offset, views);
}

void StatsTUN::trackPackets(std::span<const base::PacketView> views,
                            std::span<const std::uint8_t> eligible, bool tx,
                            std::vector<ParsedPacket>& batch) {
  batch.clear();
  for (std::size_t i = 0; i < views.size(); ++i) {
    const FlowKeyResult r = FlowKeyOf(views[i], tx);
    if (!r.ok) continue;
    batch.push_back({i < eligible.size() && eligible[i] != 0, r.key, r.meta});
  }
}

void StatsTUN::noteWindowBytesLocked(bool tx, std::uint64_t n) {
  (tx ? window_.TxBytes : window_.RxBytes) += n;
}

std::pair<std::string, std::string> StatsTUN::initialResource(const ParsedPacket& p, bool tx,
                                                              FlowDirection d,
                                                              const FlowResolver* resolver) const {
  if (p.key.Proto != kProtoTCP && p.key.Proto != kProtoUDP) return {};
  if (!tx) {
    if (p.resourceEligible && resolver && *resolver && d == FlowDirection::Inbound)
      return (*resolver)(p.key);
    return {};
  }
  if (localHint_ && d == FlowDirection::Outbound)
    return {std::string(), localHint_(p.key.RemoteAddr)};
  return {};
}

void StatsTUN::applyBatch(std::span<const ParsedPacket> batch, bool tx,
                          const FlowResolver* resolver) {
  if (batch.empty()) return;
  const base::SystemTime now = now_();
  const std::shared_ptr<const ConnectionObserverBox> observer = observer_.load();
  std::lock_guard lock(mu_);
  FlowTable::iterator last = flows_.end();
  for (const ParsedPacket& p : batch) applyOneLocked(p, tx, now, resolver, observer.get(), last);
}

void StatsTUN::applyOneLocked(const ParsedPacket& p, bool tx, base::SystemTime now,
                              const FlowResolver* resolver, const ConnectionObserverBox* observer,
                              FlowTable::iterator& last) {
  const std::uint64_t size = static_cast<std::uint64_t>(p.meta.size);
  if (p.meta.fragment) {
    noteWindowBytesLocked(tx, size);
    joinFragmentLocked(p, tx, now);
    return;
  }
  if (p.meta.latencyProbe && p.key.LocalAddr == probeAddr_) {
    noteWindowBytesLocked(tx, size);
    return;
  }
  auto it = last != flows_.end() && last->first == p.key ? last : flows_.find(p.key);
  if (it == flows_.end()) {
    if (flows_.size() >= kMaxFlows) {
      ++flowsUntracked_;
      noteWindowBytesLocked(tx, size);
      return;
    }
    FlowStats s;
    s.Direction = initialDirection(p, tx);
    s.ID = newFlowIDLocked();
    s.FirstSeen = now;
    auto [resource, domain] = initialResource(p, tx, s.Direction, resolver);
    s.ResourceID = std::move(resource);
    s.Domain = std::move(domain);
    s.Established = p.key.Proto != kProtoTCP || s.Direction == FlowDirection::Unknown;
    it = flows_.emplace(p.key, std::move(s)).first;
    if (countsAsSession(p.key.Proto, it->second.Direction)) ++window_.SessionsStarted;
    if (it->second.Established && observer)
      observer->ConnectionEstablished(establishedEvent(it->first, it->second));
  }
  last = it;
  FlowStats& s = it->second;
  (tx ? s.TxBytes : s.RxBytes) += size;
  noteWindowBytesLocked(tx, size);

  if (isSynOnly(p.meta) && s.Closed) {
    // The old connection ends here, this SYN's bytes included; the record starts over.
    if (reopened_.size() < kMaxReopened) {
      reopened_.push_back(completedEvent(it->first, s));
    } else {
      ++eventsTruncated_;
    }
    const FlowDirection d = initialDirection(p, tx);
    if (countsAsSession(p.key.Proto, d)) ++window_.SessionsStarted;
    s.Closed = s.FinTx = s.FinRx = false;
    s.TxBytes = s.RxBytes = 0;
    s.FirstSeen = now;
    s.Direction = d;
    s.Established = d == FlowDirection::Unknown;
    s.ID = newFlowIDLocked();
    auto [resource, domain] = initialResource(p, tx, d, resolver);
    s.ResourceID = std::move(resource);
    s.Domain = std::move(domain);
  }
  s.LastSeen = now;

  if (p.meta.hasFlags) {
    const std::uint8_t f = p.meta.tcpFlags;
    if (!s.Established && (f & kTCPSyn) && (f & kTCPAck)) {
      const bool fromResponder = (s.Direction == FlowDirection::Outbound && !tx) ||
                                 (s.Direction == FlowDirection::Inbound && tx);
      if (fromResponder) {
        s.Established = true;
        if (observer) observer->ConnectionEstablished(establishedEvent(it->first, s));
      }
    }
    if (f & kTCPRst) s.Closed = true;
    if (f & kTCPFin) {
      (tx ? s.FinTx : s.FinRx) = true;
      if (s.FinTx && s.FinRx) s.Closed = true;
    }
  }
  if (p.meta.moreFragments) trackFragmentLocked(p, tx, now);
}

void StatsTUN::trackFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now) {
  if (!fragments_)
    fragments_ = std::make_unique<std::unordered_map<FragKey, FragEntry, FragKeyHash>>();
  const FragKey k{p.key.LocalAddr, p.key.RemoteAddr, tx, p.meta.fragID};
  auto it = fragments_->find(k);
  if (it == fragments_->end()) {
    if (fragments_->size() >= kMaxFragments) return;
    fragments_->emplace(k, FragEntry{p.key, now + kFragmentLife});
    return;
  }
  it->second = FragEntry{p.key, now + kFragmentLife};
}

void StatsTUN::joinFragmentLocked(const ParsedPacket& p, bool tx, base::SystemTime now) {
  if (fragments_) {
    auto it = fragments_->find(FragKey{p.key.LocalAddr, p.key.RemoteAddr, tx, p.meta.fragID});
    if (it != fragments_->end()) {
      const bool current = now < it->second.expires;
      const FlowKey flow = it->second.flow;
      if (!current || !p.meta.moreFragments) fragments_->erase(it);
      if (current) {
        if (auto f = flows_.find(flow); f != flows_.end()) {
          (tx ? f->second.TxBytes : f->second.RxBytes) += static_cast<std::uint64_t>(p.meta.size);
          f->second.LastSeen = now;
          return;
        }
      }
    }
  }
  ++fragmentsUnmatched_;
}

std::unordered_map<FlowKey, FlowStats> StatsTUN::ActiveSnapshot() {
  const base::SystemTime now = now_();
  std::unordered_map<FlowKey, FlowStats> out;
  std::lock_guard lock(mu_);
  for (const auto& [k, s] : flows_) {
    if (s.Closed || s.LastSeen < now - idleCutoff(k.Proto)) continue;
    out.emplace(k, s);
  }
  return out;
}

std::unordered_set<PeerFlowKey> StatsTUN::Sweep() {
  const base::SystemTime now = now_();
  std::unordered_set<PeerFlowKey> live;
  std::lock_guard close(closeMu_);
  std::vector<ConnectionEvent> closed;
  {
    std::lock_guard lock(mu_);
    if (flowsUntracked_ != 0) {
      log::Warn(
          "tunnel.flow_table.skipped",
          {{"reason", "limit_reached"}, {"limit", kMaxFlows}, {"untracked", flowsUntracked_}});
      flowsUntracked_ = 0;
    }
    if (fragmentsUnmatched_ != 0) {
      log::Debug("tunnel.flow_table.skipped",
                 {{"reason", "fragment_unmatched"}, {"packets", fragmentsUnmatched_}});
      fragmentsUnmatched_ = 0;
    }
    if (fragments_)
      std::erase_if(*fragments_, [&](const auto& e) { return !(e.second.expires > now); });
    closed = std::exchange(reopened_, {});
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second.Closed || it->second.LastSeen < now - idleCutoff(it->first.Proto)) {
        closed.push_back(completedEvent(it->first, it->second));
        it = flows_.erase(it);
      } else {
        live.insert(it->first.PeerKey());
        ++it;
      }
    }
  }
  recordClosed(std::move(closed));
  return live;
}

void StatsTUN::CloseAllFlows() {
  std::lock_guard close(closeMu_);
  std::vector<ConnectionEvent> closed;
  {
    std::lock_guard lock(mu_);
    closed = std::exchange(reopened_, {});
    closed.reserve(closed.size() + flows_.size());
    for (const auto& [k, s] : flows_) closed.push_back(completedEvent(k, s));
    flows_.clear();
  }
  recordClosed(std::move(closed));
}

void StatsTUN::recordClosed(std::vector<ConnectionEvent> events) {
  if (auto annotate = annotator_.load(); annotate && !events.empty())
    events = (*annotate)(std::move(events));
  if (events.empty()) return;
  const std::shared_ptr<const ConnectionObserverBox> observer = observer_.load();
  {
    std::lock_guard lock(mu_);
    for (const ConnectionEvent& e : events) {
      if (events_.size() < kMaxEvents) {
        events_.push_back(e);
      } else {
        ++eventsTruncated_;
      }
    }
  }
  if (observer)
    for (ConnectionEvent& e : events) observer->ConnectionClosed(std::move(e));
}

TrafficWindow StatsTUN::HarvestTrafficWindow() {
  TrafficWindow w;
  {
    std::lock_guard lock(mu_);
    w = std::exchange(window_, {});
  }
  if (audit_) {
    log::Info("tunnel.traffic_window.harvested", {{"write_calls", auditWriteCalls_.exchange(0)},
                                                  {"write_pkts", auditWritePkts_.exchange(0)},
                                                  {"write_bytes", auditWriteBytes_.exchange(0)},
                                                  {"window_rx", w.RxBytes},
                                                  {"window_tx", w.TxBytes}});
  }
  return w;
}

std::pair<std::vector<ConnectionEvent>, std::uint64_t> StatsTUN::HarvestConnectionEvents() {
  std::lock_guard lock(mu_);
  return {std::exchange(events_, {}), std::exchange(eventsTruncated_, 0)};
}

std::size_t StatsTUN::flowCount() {
  std::lock_guard lock(mu_);
  return flows_.size();
}

}  // namespace corvane::tunnel
