/*
 * Turns single packets into counted rows: each recorded packet is reduced to a key, looked up in a
 * hash table, and either updates the row found there or adds one under a new ID. Targets and the
 * domain hint are published whole through shared pointers, so the packet paths work on a snapshot
 * while a setter swaps in another. mu_ guards both tables, their overflow counters and the ID
 * counter they share. Harvest drains the tables, so a flow that shows up again later gets a new
 * row and a new announcement.
 */
#include "tunnel/access.h"

#include <algorithm>

#include "tunnel/flowkey.h"

namespace corvane::tunnel {

std::optional<base::Addr> PacketDestination(std::span<const std::uint8_t> pkt) noexcept {
  if (pkt.empty()) return std::nullopt;
  const int v = pkt[0] >> 4;
  if (v == 4 && pkt.size() >= 20) return base::Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]});
  if (v == 6 && pkt.size() >= 40) return base::Addr::FromSlice(pkt.subspan(24, 16));
  return std::nullopt;
}

std::optional<base::Addr> PacketDestination(const base::PacketView& view) noexcept {
  if (view.version == 0) return std::nullopt;
  return view.dst;
}

std::size_t AccessRecorder::KeyHash::operator()(const BlockedKey& k) const noexcept {
  // The factor 31 keeps a flow and its reverse from hashing alike. The shifts give the small
  // fields separate bits: proto in 0 to 7, dst_port in 8 to 23, src_port in 24 to 39.
  return k.src.Hash() ^ (k.dst.Hash() * 31) ^
         ((std::size_t{k.src_port} << 24 | std::size_t{k.dst_port} << 8 | k.proto) *
          0x9e3779b97f4a7c15ull);
}

std::size_t AccessRecorder::KeyHash::operator()(const AttemptKey& k) const noexcept {
  return std::hash<std::string>()(k.resource) ^ (std::hash<std::string>()(k.reason) * 7) ^
         (k.dst.Hash() * 31) ^ ((std::size_t{k.dst_port} << 8 | k.proto) * 0x9e3779b97f4a7c15ull);
}

AccessRecorder::AccessRecorder(WallClock now, std::uint64_t id_base)
    : now_(std::move(now)), next_id_(id_base) {}

std::shared_ptr<AccessRecorder> NewAccessRecorder() {
  return std::make_shared<AccessRecorder>(SystemNow, RandomFlowIDBase());
}

void AccessRecorder::SetTargets(const std::vector<AccessLockTarget>& targets) {
  if (targets.empty()) {
    targets_.store(nullptr);
    return;
  }
  auto list = std::make_shared<TargetList>();
  for (const AccessLockTarget& t : targets) {
    // A granted row may lack a resource ID because it is never recorded; it only takes part in
    // choosing the deciding row.
    if ((t.resource_id.empty() && !t.granted) || !t.prefix.IsValid()) continue;
    AccessLockTarget kept = t;
    kept.prefix = t.prefix.Masked();
    list->push_back(std::move(kept));
  }
  // NoteOutbound takes the first match, so this order is the precedence: a /32 with port 443, then
  // the same /32 with port 0, then a /24. Rows that tie keep the caller's order.
  std::stable_sort(list->begin(), list->end(),
                   [](const AccessLockTarget& a, const AccessLockTarget& b) {
                     if (a.prefix.Bits() != b.prefix.Bits())
                       return a.prefix.Bits() > b.prefix.Bits();
                     return a.port != 0 && b.port == 0;
                   });
  targets_.store(std::move(list));
}

void AccessRecorder::SetObserver(std::shared_ptr<ConnectionObserver> observer) {
  StoreObserver(observer_, std::move(observer));
}

void AccessRecorder::SetDomainHint(std::function<std::string(base::Addr, base::Addr)> hint) {
  // An empty function is stored as null because calling it would throw.
  domain_hint_.store(hint ? std::make_shared<const DomainHint>(std::move(hint)) : nullptr);
}

std::string AccessRecorder::DomainFor(base::Addr src, base::Addr dst) const {
  if (auto hint = domain_hint_.load()) return (*hint)(src, dst);
  return {};
}

void AccessRecorder::NoteOutbound(const base::PacketView& view) {
  const std::shared_ptr<const TargetList> targets = targets_.load();
  if (!targets) return;
  std::optional<base::Addr> dst = PacketDestination(view);
  if (!dst) return;
  dst = dst->Unmap();
  const auto contains = [&](const AccessLockTarget& t) { return t.prefix.Contains(*dst); };
  // Ports play no part yet, so traffic outside the target prefixes leaves before the flow key is
  // built and without taking the lock.
  if (std::none_of(targets->begin(), targets->end(), contains)) return;
  const FlowKeyResult r = FlowKeyOf(view, true);
  if (!r.ok || r.meta.fragment) return;
  const AccessLockTarget* decide = nullptr;
  for (const AccessLockTarget& t : *targets) {
    if (contains(t) && (t.port == 0 || t.port == r.key.remote_port)) {
      decide = &t;
      break;
    }
  }
  if (!decide || decide->granted) return;

  const base::SystemTime now = now_();
  AttemptKey key{decide->resource_id, decide->reason, r.key.proto, *dst, r.key.remote_port};
  AccessAttempt copy;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(key);
    if (it == attempts_.end()) {
      // A full table still updates the rows it has. The counter counts packets, not destinations:
      // three packets to a 65th destination add three.
      if (attempts_.size() >= kMaxAttempts) {
        ++attempts_truncated_;
        return;
      }
      AccessAttempt a;
      a.id = ++next_id_;
      a.resource_id = decide->resource_id;
      a.reason = decide->reason;
      a.proto = r.key.proto;
      a.dst_addr = *dst;
      a.dst_port = r.key.remote_port;
      // The key holds no source, so packets from different sources share a row and the hint gets a
      // default address instead. It runs with mu_ held and must not call back into Harvest or the
      // Note methods.
      a.domain = DomainFor(base::Addr(), *dst);
      a.first_seen = now;
      it = attempts_.emplace(std::move(key), std::move(a)).first;
      fresh = true;
    }
    it->second.packets++;
    it->second.bytes += static_cast<std::uint64_t>(r.meta.size);
    it->second.last_seen = now;
    // Copied under the lock, since Harvest may move the row away once it is released. The observer
    // therefore sees the row with its first packet counted.
    if (fresh) copy = it->second;
  }
  if (fresh) {
    if (auto o = observer_.load()) o->AccessAttempted(std::move(copy));
  }
}

void AccessRecorder::NoteDropped(const base::PacketView& view) {
  const FlowKeyResult r = FlowKeyOf(view, false);
  BlockedFlow copy;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    // Without a usable key there is no row to charge, so such packets show up only in the
    // truncated count, even while the table has room.
    if (!r.ok || r.meta.fragment) {
      ++blocked_truncated_;
      return;
    }
    // For an inbound packet the remote end is the source and the local end the destination, the
    // reverse of NoteOutbound.
    BlockedKey key{r.key.proto, r.key.remote_addr, r.key.remote_port, r.key.local_addr,
                   r.key.local_port};
    const base::SystemTime now = now_();
    auto it = blocked_.find(key);
    if (it == blocked_.end()) {
      if (blocked_.size() >= kMaxBlocked) {
        ++blocked_truncated_;
        return;
      }
      BlockedFlow b;
      b.id = ++next_id_;
      b.proto = r.key.proto;
      b.src_addr = r.key.remote_addr;
      b.src_port = r.key.remote_port;
      b.dst_addr = r.key.local_addr;
      b.dst_port = r.key.local_port;
      b.domain = DomainFor(b.src_addr, b.dst_addr);
      b.first_seen = now;
      it = blocked_.emplace(key, std::move(b)).first;
      fresh = true;
    }
    it->second.packets++;
    it->second.bytes += static_cast<std::uint64_t>(r.meta.size);
    it->second.last_seen = now;
    if (fresh) copy = it->second;
  }
  if (fresh) {
    if (auto o = observer_.load()) o->ConnectionBlocked(std::move(copy));
  }
}

AccessLog AccessRecorder::Harvest() {
  AccessLog log;
  {
    std::lock_guard lock(mu_);
    log.blocked.reserve(blocked_.size());
    for (auto& [k, b] : blocked_) log.blocked.push_back(std::move(b));
    log.attempts.reserve(attempts_.size());
    for (auto& [k, a] : attempts_) log.attempts.push_back(std::move(a));
    blocked_.clear();
    attempts_.clear();
    log.blocked_truncated = std::exchange(blocked_truncated_, 0);
    log.attempts_truncated = std::exchange(attempts_truncated_, 0);
  }
  // Sorting needs no lock, as the rows now belong to this call. IDs grow with insertion, so they
  // settle equal timestamps and make up for the tables' arbitrary order.
  const auto compare_seen = [](const auto& a, const auto& b) {
    if (a.first_seen != b.first_seen) return a.first_seen < b.first_seen;
    return a.id < b.id;
  };
  std::sort(log.blocked.begin(), log.blocked.end(), compare_seen);
  std::sort(log.attempts.begin(), log.attempts.end(), compare_seen);
  return log;
}

}  // namespace corvane::tunnel
