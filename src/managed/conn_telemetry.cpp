/*
 * Adds names, peers and resources to raw flow and DNS events, for the traffic report and for the
 * connection log. SetFrame swaps in an immutable view that readers hold as a snapshot, while
 * ObserveQuery feeds the domain cache and two bounded windows of DNS errors and locked lookups.
 * ConnectionRows and AccessRows turn events into rows with the view, the cache and the address
 * translation; HarvestDNS turns the windows into rows and empties them. ReportableRows then strips
 * fields that do not fit the allowed form. The windows, the link to the log and the cache each
 * have their own lock, and no two are held together here.
 */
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

// Of the peer only the device id enters the row. Moving is fine because f is a local copy, not
// part of the view.
void ApplyPath(const TelemetryView& view, agent::ConnectionEvent& row, const tunnel::PeerPath& p) {
  PathFields f = view.PathFieldsFor(p.peer_key_hex, p.relayed, p.endpoint);
  row.peer_device_id = std::move(f.peer.device_id);
  row.path = std::move(f.path);
  row.relay_region = std::move(f.relay_region);
  row.peer_public_ip = std::move(f.public_ip);
}

// Hand-written character checks: these run for every row of every report.
bool AllOf(std::string_view s, std::size_t max, bool dot, bool dash) {
  // The limit counts bytes, and letters outside ASCII fail, so a name in raw UTF-8 is refused.
  // With dot and dash allowed "a-1.b_c" passes; without dot it does not.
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
  return base::ProtocolName(proto, "ip-");
}

// ---- domain cache ----

std::size_t DomainCache::KeyHash::operator()(const Key& k) const noexcept {
  // Each byte is xored in and multiplied by the prime, the FNV-1a step, so the order of querier
  // and address matters. The last line mixes in what the 16 bytes alone may not show: whether
  // there is a querier and whether the address is IPv4.
  const auto a = k.querier.As16(), b = k.addr.As16();
  std::size_t h = 1469598103934665603ull;
  for (auto byte : a) h = (h ^ byte) * 1099511628211ull;
  for (auto byte : b) h = (h ^ byte) * 1099511628211ull;
  return h ^ (k.querier.IsValid() ? 1 : 0) ^ (k.addr.Is4() ? 2 : 0);
}

// order_ lists the entries with the newest first and entries_ points into it, so both must change
// together under mu_. Lookup does not reorder, so the entry evicted at the cap is the one whose
// last Add is oldest, however often it was read.
void DomainCache::Add(base::Addr querier, const std::vector<base::Addr>& addrs,
                      const std::string& name, base::SystemTime at) {
  if (addrs.empty() || name.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& a : addrs) {
    // Both addresses are unmapped here and in Lookup; otherwise an IPv4 address and its
    // IPv6-mapped form would miss each other.
    const Key key{querier.Unmap(), a.Unmap()};
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second->name = name;
      it->second->seen_at = at;
      // Splicing moves the node without invalidating iterators, so the one stored in entries_
      // stays good.
      order_.splice(order_.begin(), order_, it->second);
      continue;
    }
    order_.push_front(Entry{key, name, at});
    entries_[key] = order_.begin();
    while (order_.size() > kCap) {
      // The map entry goes first, because its key is read from the list node that pop_back
      // destroys.
      entries_.erase(order_.back().key);
      order_.pop_back();
    }
  }
}

std::string DomainCache::Lookup(base::Addr querier, base::Addr addr, base::SystemTime at) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{querier.Unmap(), addr.Unmap()});
  if (it == entries_.end()) return {};
  // An entry exactly kTTL old still counts. Expired ones are removed only when looked up; the rest
  // stay until the cap pushes them out. The list node is erased first, since it is reached through
  // the map iterator.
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
  // Starts with an empty view, so readers can use the view before the first frame arrives.
  view_.store(std::make_shared<const TelemetryView>());
}

// Publishes a whole new view instead of changing the old one: a reader in the middle of a batch
// keeps its own snapshot.
void ConnTelemetry::SetFrame(const std::string& device_id, const agent::NetMapFrame& frame) {
  const auto prev = view_.load();
  // The same content for the same device: the view stands.
  if (prev && prev->SelfID() == device_id && prev->Digest().SameContent(frame.digest)) return;
  auto next = std::make_shared<const TelemetryView>(device_id, frame);
  view_.store(next);
  // Names and lookups gathered as another device must not be reported for the new one. The initial
  // view has an empty id and does not count as a change, so what was observed before the first
  // frame is kept, as it is when the same device gets new content.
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
  // Held weakly: the log owns a strong pointer to its telemetry, and a strong one back would keep
  // both alive forever.
  log_ = log;
}

// A query from a peer can only feed the cache, under the peer's address and for connector domains.
// One of this device's own is checked against the route zones, cached without a querier, and then
// goes on to the locked domains, so a single query can count for both.
void ConnTelemetry::ObserveQuery(const dnsd::QueryEvent& e) {
  const auto view = View();
  const base::SystemTime at = now_();
  if (e.remote) {
    if (const appc::Matcher* cd = view->ConnectorDomains(); cd && !cd->MatchKeys(e.name).empty()) {
      domains_.Add(e.src.value_or(base::Addr()), e.addrs, e.name, at);
    }
    return;
  }
  if (const appc::Matcher* zones = view->RouteZones(); zones && zones->InZone(e.name)) {
    domains_.Add(base::Addr(), e.addrs, e.name, at);
    // DNS response codes: 2 is a server failure, 3 a name that does not exist. Other codes leave
    // no error entry.
    if (e.rcode == 2) NoteDNSError(e.name, "SERVFAIL", at);
    if (e.rcode == 3) NoteDNSError(e.name, "NXDOMAIN", at);
  }
  // Only address queries, A (1) and AAAA (28), count as an attempt to reach a locked name.
  if (e.type != 1 && e.type != 28) return;
  if (auto locked = view->LockedDomainFor(e.name)) NoteDomainAttempt(*locked, at, e.name, e.addrs);
}

// Folds repeats into one entry per name and code: three failures of the same name with the same
// code give one entry with queries 3, the first time and the last time. At kWindowKeys a new key
// is only counted as truncated, while known keys go on counting.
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

// The log gets one item per resource, reason and name in a window; repeats only raise the
// counters. Once HarvestDNS has emptied the window, the next lookup is fresh again and logged
// again.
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
    // Keeps the first address ever answered. A lookup without answers leaves it open for a later
    // one to fill.
    if (!e.addr.IsValid() && !addrs.empty()) e.addr = addrs.front();
    ++e.queries;
    e.last_seen = at;
    if (fresh) {
      // Copied while mu_ is held, because a harvest on another thread may take the entry as soon
      // as the lock is released.
      item.id = e.id;
      item.proto = 17;
      item.direction = tunnel::FlowDirection::kOutbound;
      // There is no flow and so no path; marking it known keeps Record from asking the resolver
      // for one.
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
  // Offered with both locks released; the strong pointer keeps the log alive for the call. If the
  // log is gone, the attempt still stands in the window for the report.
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
  // The ids are looked up before domain is moved into the result.
  auto ids = View()->DomainResourceIDs(domain);
  return {std::move(domain), std::move(ids)};
}

// Gives nothing for an invalid address, without a translation, or when the address has no real one
// behind it. The caller passes its own view so that the result matches the rest of its row or
// line.
std::optional<Untranslated> ConnTelemetry::Untranslate(const TelemetryView& view, base::Addr addr,
                                                       const std::string& domain) const {
  if (!addr.IsValid()) return std::nullopt;
  const auto t = translation_.load();
  if (!t || !t->real_for_record) return std::nullopt;
  auto real = t->real_for_record(addr.Unmap());
  if (!real || !real->IsValid()) return std::nullopt;
  Untranslated out{*real, domain, std::nullopt};
  std::string pattern;
  // A name the caller already has wins. Only without one are the learned name and its pattern
  // used, and the pattern then helps to find the resource. A result may still carry no resource.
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
  // One view serves the whole batch, so a frame that arrives meanwhile cannot mix two states in
  // one report.
  const auto view = View();
  std::vector<agent::ConnectionEvent> rows;
  rows.reserve(events.size());
  for (const auto& e : events) {
    agent::ConnectionEvent r;
    r.proto = ProtocolName(e.proto);
    r.direction = DirectionName(e.direction);
    r.remote_addr = AddrText(e.remote_addr);
    r.remote_port = e.remote_port;
    r.local_addr = AddrText(e.local_addr);
    r.local_port = e.local_port;
    r.tx_bytes = e.tx_bytes;
    r.rx_bytes = e.rx_bytes;
    r.started_at = e.started_at;
    r.ended_at = e.ended_at;
    r.status = e.failed ? "CONNECTION_FAILED" : "NORMAL";
    // Only a gateway's inbound TCP (6) and UDP (17) flows name a resource; on other rows the
    // event's id is left out.
    if (view->Gateway() && e.direction == tunnel::FlowDirection::kInbound &&
        !e.resource_id.empty() && (e.proto == 6 || e.proto == 17)) {
      r.resource_id = e.resource_id;
      r.resource_attribution = "allow_rule";
    }
    ApplyPath(*view, r, e.path);
    r.domain = e.domain;
    if (r.domain.empty()) {
      const bool self_client = e.direction == tunnel::FlowDirection::kOutbound ||
                               (e.direction == tunnel::FlowDirection::kUnknown && !view->Gateway());
      // Mirrors Record: as client the device's own lookups for the remote address are searched,
      // otherwise the peer's lookups for the local one.
      r.domain = self_client ? DomainFor(base::Addr(), e.remote_addr)
                             : DomainFor(e.remote_addr, e.local_addr);
    }
    // Comes after the cache lookup, which needs the address as the flow carried it; only then are
    // the address and the name replaced by the real ones.
    if (auto u = Untranslate(*view, e.local_addr, r.domain)) {
      r.local_addr = AddrText(u->real);
      r.domain = u->domain;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Blocked flows become inbound rows, and attempts of this device outbound ones. Only the attempts
// carry a reason and bring their own resource id; a blocked row gets an id only through the
// translation.
std::vector<agent::ConnectionEvent> ConnTelemetry::AccessRows(const tunnel::AccessLog& access) {
  const auto view = View();
  std::vector<agent::ConnectionEvent> rows;
  for (const auto& b : access.blocked) {
    agent::ConnectionEvent r;
    r.proto = ProtocolName(b.proto);
    r.direction = "inbound";
    r.remote_addr = AddrText(b.src_addr);
    r.remote_port = b.src_port;
    r.local_addr = AddrText(b.dst_addr);
    r.local_port = b.dst_port;
    r.rx_bytes = b.bytes;
    r.packets = b.packets;
    r.started_at = b.first_seen;
    r.ended_at = b.last_seen;
    r.status = "BLOCKED";
    r.domain = b.domain.empty() ? DomainFor(b.src_addr, b.dst_addr) : b.domain;
    if (auto u = Untranslate(*view, b.dst_addr, r.domain)) {
      r.local_addr = AddrText(u->real);
      r.domain = u->domain;
      if (u->resource) r.resource_id = u->resource->id;
    }
    ApplyPath(*view, r, b.path);
    rows.push_back(std::move(r));
  }
  for (const auto& a : access.attempts) {
    agent::ConnectionEvent r;
    r.proto = ProtocolName(a.proto);
    r.direction = "outbound";
    r.remote_addr = AddrText(a.dst_addr);
    r.remote_port = a.dst_port;
    r.tx_bytes = a.bytes;
    r.packets = a.packets;
    r.started_at = a.first_seen;
    r.ended_at = a.last_seen;
    r.status = "BLOCKED";
    r.reason = "policy_denied";
    r.reason_detail = a.reason;
    r.resource_id = a.resource_id;
    r.domain = a.domain.empty() ? DomainFor(base::Addr(), a.dst_addr) : a.domain;
    ApplyPath(*view, r, a.path);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The entries are moved out under mu_, and sorting and row building happen after it is released,
// so DNS observers wait only briefly. Truncated attempts go back to the caller, while truncated
// errors are only logged.
std::pair<std::vector<agent::ConnectionEvent>, std::uint64_t> ConnTelemetry::HarvestDNS() {
  std::vector<WindowEntry> errors, attempts;
  std::uint64_t errors_truncated, attempts_truncated;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, e] : dns_errors_) errors.push_back(std::move(e));
    for (auto& [k, e] : domain_attempts_) attempts.push_back(std::move(e));
    errors_truncated = dns_errors_truncated_;
    attempts_truncated = domain_attempts_truncated_;
    // The maps still hold their keys with emptied entries after the move; left in place they would
    // take further counts and not be fresh again.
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
    // The id settles equal times: of two entries first seen at the same instant, 4 comes before 7.
    return std::tie(a.first_seen, a.id) < std::tie(b.first_seen, b.id);
  };
  std::sort(errors.begin(), errors.end(), by_first_seen);
  std::sort(attempts.begin(), attempts.end(), by_first_seen);
  std::vector<agent::ConnectionEvent> rows;
  for (const auto& e : attempts) {
    agent::ConnectionEvent r;
    r.proto = "udp";
    r.direction = "outbound";
    r.status = "BLOCKED";
    r.reason = "policy_denied";
    r.reason_detail = e.target.reason;
    r.resource_id = e.target.resource_id;
    r.domain = e.name;
    // For DNS rows the packet count is the number of queries folded into the entry.
    r.packets = e.queries;
    r.started_at = e.first_seen;
    r.ended_at = e.last_seen;
    r.remote_addr = AddrText(e.addr);
    rows.push_back(std::move(r));
  }
  for (const auto& e : errors) {
    agent::ConnectionEvent r;
    r.proto = "udp";
    r.direction = "outbound";
    r.status = "DNS_ERROR";
    // The code text goes into reason_detail; its letters pass the check in ReportableRows.
    r.reason_detail = e.rcode;
    r.domain = e.name;
    r.packets = e.queries;
    r.started_at = e.first_seen;
    r.ended_at = e.last_seen;
    rows.push_back(std::move(r));
  }
  return {std::move(rows), attempts_truncated};
}

// A field that breaks the rules is emptied and its row kept. A row is dropped only when neither a
// remote address nor a domain is left.
std::vector<agent::ConnectionEvent> ReportableRows(std::vector<agent::ConnectionEvent> rows) {
  std::vector<agent::ConnectionEvent> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // 253 is the longest a DNS name can be in text form.
    if (!AllOf(r.domain, 253, true, true)) r.domain.clear();
    if (!AllOf(r.reason_detail, 64, false, false)) r.reason_detail.clear();
    for (std::string* f : {&r.resource_id, &r.peer_device_id, &r.relay_region}) {
      if (!AllOf(*f, 64, false, true)) f->clear();
    }
    // Has to follow the loop above, which may just have cleared the id that the attribution
    // explains.
    if (r.resource_id.empty()) r.resource_attribution.clear();
    // Checked after the cleaning: a row with the domain "bad name" and no address has lost its
    // domain to the space by now and is dropped, while with an address it stays.
    if (r.remote_addr.empty() && r.domain.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::managed
