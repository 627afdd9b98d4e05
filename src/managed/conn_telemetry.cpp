#include "managed/conn_telemetry.h"

#include <algorithm>

#include "appc/collector.h"
#include "base/log.h"
#include "managed/conn_log.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

base::SystemTime SystemNow() {
  return std::chrono::system_clock::now();
}

std::string AddrText(base::Addr a) {
  return a.IsValid() ? a.Unmap().String() : std::string();
}

std::string DirectionName(tunnel::FlowDirection d) {
  switch (d) {
    case tunnel::FlowDirection::kOutbound:
      return "outbound";
    case tunnel::FlowDirection::kInbound:
      return "inbound";
    default:
      return "unknown";
  }
}

void ApplyPath(const TelemetryView& view, agent::ConnectionEvent& row, const tunnel::PeerPath& p) {
  PathFields f = view.PathFieldsFor(p.PeerKeyHex, p.Relayed, p.Endpoint);
  row.PeerDeviceID = std::move(f.peer.device_id);
  row.Path = std::move(f.path);
  row.RelayRegion = std::move(f.relay_region);
  row.PeerPublicIP = std::move(f.public_ip);
}

// Hand-written character checks: these run for every row of every report.
bool AllOf(std::string_view s, std::size_t max, bool dot, bool dash) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (dot && c == '.') || (dash && c == '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ProtocolName(std::uint8_t proto) {
  switch (proto) {
    case 1:
    case 58:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    default:
      return "ip-" + std::to_string(proto);
  }
}

// ---- domain cache ----

std::size_t DomainCache::KeyHash::operator()(const Key& k) const noexcept {
  const auto a = k.querier.As16(), b = k.addr.As16();
  std::size_t h = 1469598103934665603ull;
  for (auto byte : a) h = (h ^ byte) * 1099511628211ull;
  for (auto byte : b) h = (h ^ byte) * 1099511628211ull;
  return h ^ (k.querier.IsValid() ? 1 : 0) ^ (k.addr.Is4() ? 2 : 0);
}

void DomainCache::Add(base::Addr querier, const std::vector<base::Addr>& addrs,
                      const std::string& name, base::SystemTime at) {
  if (addrs.empty() || name.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& a : addrs) {
    const Key key{querier.Unmap(), a.Unmap()};
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second->name = name;
      it->second->seen_at = at;
      order_.splice(order_.begin(), order_, it->second);
      continue;
    }
    order_.push_front(Entry{key, name, at});
    entries_[key] = order_.begin();
    while (order_.size() > kCap) {
      entries_.erase(order_.back().key);
      order_.pop_back();
    }
  }
}

std::string DomainCache::Lookup(base::Addr querier, base::Addr addr, base::SystemTime at) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{querier.Unmap(), addr.Unmap()});
  if (it == entries_.end()) return {};
  if (at - it->second->seen_at > kTTL) {
    order_.erase(it->second);
    entries_.erase(it);
    return {};
  }
  return it->second->name;
}

void DomainCache::Reset() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

// ---- telemetry ----

ConnTelemetry::ConnTelemetry(std::function<base::SystemTime()> now)
    : now_(now ? std::move(now) : SystemNow) {
  view_.store(std::make_shared<const TelemetryView>());
}

void ConnTelemetry::SetFrame(const std::string& device_id, const agent::NetMapFrame& frame) {
  auto next = std::make_shared<const TelemetryView>(device_id, frame);
  const auto prev = view_.load();
  view_.store(next);
  if (prev && !prev->SelfID().empty() && prev->SelfID() != device_id) {
    {
      std::lock_guard lock(mu_);
      dns_errors_.clear();
      dns_errors_truncated_ = 0;
      domain_attempts_.clear();
      domain_attempts_truncated_ = 0;
    }
    domains_.Reset();
  }
}

std::vector<tunnel::AccessLockTarget> ConnTelemetry::AccessLockTargets(
    const agent::NetMapFrame& frame) {
  return FrameAccessLockTargets(frame);
}

std::shared_ptr<tunnel::ConnectionObserver> ConnTelemetry::ConnectionLog() {
  std::lock_guard lock(log_mu_);
  return log_.lock();
}

void ConnTelemetry::AttachLog(std::shared_ptr<managed::ConnectionLog> log) {
  std::lock_guard lock(log_mu_);
  log_ = log;
}

void ConnTelemetry::ObserveQuery(const dnsd::QueryEvent& e) {
  const auto view = View();
  const base::SystemTime at = now_();
  if (e.Remote) {
    if (const appc::Matcher* cd = view->ConnectorDomains(); cd && !cd->MatchKeys(e.Name).empty()) {
      domains_.Add(e.Src.value_or(base::Addr()), e.Addrs, e.Name, at);
    }
    return;
  }
  if (const appc::Matcher* zones = view->RouteZones(); zones && zones->InZone(e.Name)) {
    domains_.Add(base::Addr(), e.Addrs, e.Name, at);
    if (e.RCode == 2) NoteDNSError(e.Name, "SERVFAIL", at);
    if (e.RCode == 3) NoteDNSError(e.Name, "NXDOMAIN", at);
  }
  if (e.Type != 1 && e.Type != 28) return;
  if (auto locked = view->LockedDomainFor(e.Name)) NoteDomainAttempt(*locked, at, e.Name, e.Addrs);
}

void ConnTelemetry::NoteDNSError(const std::string& name, const std::string& rcode,
                                 base::SystemTime at) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(name, rcode);
  auto it = dns_errors_.find(key);
  if (it == dns_errors_.end()) {
    if (dns_errors_.size() >= kWindowKeys) {
      ++dns_errors_truncated_;
      return;
    }
    WindowEntry e;
    e.id = ++next_id_;
    e.name = name;
    e.rcode = rcode;
    e.first_seen = at;
    it = dns_errors_.emplace(std::move(key), std::move(e)).first;
  }
  ++it->second.queries;
  it->second.last_seen = at;
}

void ConnTelemetry::NoteDomainAttempt(const LockedDomain& target, base::SystemTime at,
                                      const std::string& name,
                                      const std::vector<base::Addr>& addrs) {
  LogFlow item;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    auto key = std::make_tuple(target.resource_id, target.reason, name);
    auto it = domain_attempts_.find(key);
    if (it == domain_attempts_.end()) {
      if (domain_attempts_.size() >= kWindowKeys) {
        ++domain_attempts_truncated_;
        return;
      }
      WindowEntry e;
      e.id = ++next_id_;
      e.name = name;
      e.target = target;
      e.first_seen = at;
      it = domain_attempts_.emplace(std::move(key), std::move(e)).first;
      fresh = true;
    }
    WindowEntry& e = it->second;
    if (!e.addr.IsValid() && !addrs.empty()) e.addr = addrs.front();
    ++e.queries;
    e.last_seen = at;
    if (fresh) {
      item.id = e.id;
      item.proto = 17;
      item.direction = tunnel::FlowDirection::kOutbound;
      item.path_known = true;
      item.remote = e.addr;
      item.packets = e.queries;
      item.started_at = item.timestamp = e.first_seen;
      item.domain = name;
      item.resource_id = target.resource_id;
      item.event_type = "blocked_connection";
      item.status = "BLOCKED";
    }
  }
  if (!fresh) return;
  std::shared_ptr<managed::ConnectionLog> log;
  {
    std::lock_guard lock(log_mu_);
    log = log_.lock();
  }
  if (log) log->Offer(std::move(item));
}

std::string ConnTelemetry::DomainFor(base::Addr querier, base::Addr addr) {
  if (!addr.IsValid()) return {};
  return domains_.Lookup(querier, addr, now_());
}

std::pair<std::string, std::vector<std::string>> ConnTelemetry::ResourceHint(base::Addr querier,
                                                                             base::Addr addr) {
  std::string domain = DomainFor(querier, addr);
  if (domain.empty()) return {};
  auto ids = View()->DomainResourceIDs(domain);
  return {std::move(domain), std::move(ids)};
}

std::optional<Untranslated> ConnTelemetry::Untranslate(const TelemetryView& view, base::Addr addr,
                                                       const std::string& domain) const {
  if (!addr.IsValid()) return std::nullopt;
  const auto t = translation_.load();
  if (!t || !t->real_for_record) return std::nullopt;
  auto real = t->real_for_record(addr.Unmap());
  if (!real || !real->IsValid()) return std::nullopt;
  Untranslated out{*real, domain, std::nullopt};
  std::string pattern;
  if (out.domain.empty() && t->learned_name) {
    if (auto learned = t->learned_name(*real)) {
      out.domain = learned->first;
      pattern = learned->second;
    }
  }
  out.resource = view.DomainResource(out.domain, pattern);
  return out;
}

std::vector<agent::ConnectionEvent> ConnTelemetry::ConnectionRows(
    const std::vector<tunnel::ConnectionEvent>& events) {
  const auto view = View();
  std::vector<agent::ConnectionEvent> rows;
  rows.reserve(events.size());
  for (const auto& e : events) {
    agent::ConnectionEvent r;
    r.Proto = ProtocolName(e.Proto);
    r.Direction = DirectionName(e.Direction);
    r.RemoteAddr = AddrText(e.RemoteAddr);
    r.RemotePort = e.RemotePort;
    r.LocalAddr = AddrText(e.LocalAddr);
    r.LocalPort = e.LocalPort;
    r.TxBytes = e.TxBytes;
    r.RxBytes = e.RxBytes;
    r.StartedAt = e.StartedAt;
    r.EndedAt = e.EndedAt;
    r.Status = e.Failed ? "CONNECTION_FAILED" : "NORMAL";
    if (view->Gateway() && e.Direction == tunnel::FlowDirection::kInbound &&
        !e.ResourceID.empty() && (e.Proto == 6 || e.Proto == 17)) {
      r.ResourceID = e.ResourceID;
      r.ResourceAttribution = "allow_rule";
    }
    ApplyPath(*view, r, e.Path);
    r.Domain = e.Domain;
    if (r.Domain.empty()) {
      const bool self_client = e.Direction == tunnel::FlowDirection::kOutbound ||
                               (e.Direction == tunnel::FlowDirection::kUnknown && !view->Gateway());
      r.Domain = self_client ? DomainFor(base::Addr(), e.RemoteAddr)
                             : DomainFor(e.RemoteAddr, e.LocalAddr);
    }
    if (auto u = Untranslate(*view, e.LocalAddr, r.Domain)) {
      r.LocalAddr = AddrText(u->real);
      r.Domain = u->domain;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<agent::ConnectionEvent> ConnTelemetry::AccessRows(const tunnel::AccessLog& access) {
  const auto view = View();
  std::vector<agent::ConnectionEvent> rows;
  for (const auto& b : access.Blocked) {
    agent::ConnectionEvent r;
    r.Proto = ProtocolName(b.Proto);
    r.Direction = "inbound";
    r.RemoteAddr = AddrText(b.SrcAddr);
    r.RemotePort = b.SrcPort;
    r.LocalAddr = AddrText(b.DstAddr);
    r.LocalPort = b.DstPort;
    r.RxBytes = b.Bytes;
    r.Packets = b.Packets;
    r.StartedAt = b.FirstSeen;
    r.EndedAt = b.LastSeen;
    r.Status = "BLOCKED";
    r.Domain = b.Domain.empty() ? DomainFor(b.SrcAddr, b.DstAddr) : b.Domain;
    if (auto u = Untranslate(*view, b.DstAddr, r.Domain)) {
      r.LocalAddr = AddrText(u->real);
      r.Domain = u->domain;
      if (u->resource) r.ResourceID = u->resource->id;
    }
    ApplyPath(*view, r, b.Path);
    rows.push_back(std::move(r));
  }
  for (const auto& a : access.Attempts) {
    agent::ConnectionEvent r;
    r.Proto = ProtocolName(a.Proto);
    r.Direction = "outbound";
    r.RemoteAddr = AddrText(a.DstAddr);
    r.RemotePort = a.DstPort;
    r.TxBytes = a.Bytes;
    r.Packets = a.Packets;
    r.StartedAt = a.FirstSeen;
    r.EndedAt = a.LastSeen;
    r.Status = "BLOCKED";
    r.Reason = "policy_denied";
    r.ReasonDetail = a.Reason;
    r.ResourceID = a.ResourceID;
    r.Domain = a.Domain.empty() ? DomainFor(base::Addr(), a.DstAddr) : a.Domain;
    ApplyPath(*view, r, a.Path);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::pair<std::vector<agent::ConnectionEvent>, std::uint64_t> ConnTelemetry::HarvestDNS() {
  std::vector<WindowEntry> errors, attempts;
  std::uint64_t errors_truncated, attempts_truncated;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : dns_errors_) errors.push_back(std::move(e));
    for (auto& [k, e] : domain_attempts_) attempts.push_back(std::move(e));
    errors_truncated = dns_errors_truncated_;
    attempts_truncated = domain_attempts_truncated_;
    dns_errors_.clear();
    domain_attempts_.clear();
    dns_errors_truncated_ = domain_attempts_truncated_ = 0;
  }
  if (errors_truncated) {
    log::Debug("managed.traffic_report.dns_errors.dropped",
               {{"limit", static_cast<std::int64_t>(kWindowKeys)},
                {"queries", static_cast<std::int64_t>(errors_truncated)},
                {"reason", "key_limit"}});
  }
  auto by_first_seen = [](const WindowEntry& a, const WindowEntry& b) {
    return std::tie(a.first_seen, a.id) < std::tie(b.first_seen, b.id);
  };
  std::sort(errors.begin(), errors.end(), by_first_seen);
  std::sort(attempts.begin(), attempts.end(), by_first_seen);
  std::vector<agent::ConnectionEvent> rows;
  for (const auto& e : attempts) {
    agent::ConnectionEvent r;
    r.Proto = "udp";
    r.Direction = "outbound";
    r.Status = "BLOCKED";
    r.Reason = "policy_denied";
    r.ReasonDetail = e.target.reason;
    r.ResourceID = e.target.resource_id;
    r.Domain = e.name;
    r.Packets = e.queries;
    r.StartedAt = e.first_seen;
    r.EndedAt = e.last_seen;
    r.RemoteAddr = AddrText(e.addr);
    rows.push_back(std::move(r));
  }
  for (const auto& e : errors) {
    agent::ConnectionEvent r;
    r.Proto = "udp";
    r.Direction = "outbound";
    r.Status = "DNS_ERROR";
    r.ReasonDetail = e.rcode;
    r.Domain = e.name;
    r.Packets = e.queries;
    r.StartedAt = e.first_seen;
    r.EndedAt = e.last_seen;
    rows.push_back(std::move(r));
  }
  return {std::move(rows), attempts_truncated};
}

std::vector<agent::ConnectionEvent> ReportableRows(std::vector<agent::ConnectionEvent> rows) {
  std::vector<agent::ConnectionEvent> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    if (!AllOf(r.Domain, 253, true, true)) r.Domain.clear();
    if (!AllOf(r.ReasonDetail, 64, false, false)) r.ReasonDetail.clear();
    for (std::string* f : {&r.ResourceID, &r.PeerDeviceID, &r.RelayRegion}) {
      if (!AllOf(*f, 64, false, true)) f->clear();
    }
    if (r.ResourceID.empty()) r.ResourceAttribution.clear();
    if (r.RemoteAddr.empty() && r.Domain.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::managed
