// Peer status and latency (PeerStatusWatch), and the engine's forwarders to it.

#include "tunnel/peer_status.h"

#include <algorithm>

#include "base/log.h"
#include "tunnel/engine.h"
#include "wireguard/keys/keys.h"

namespace corvane::tunnel {

namespace log = base::log;

const base::Error ErrPeerNotFound = base::Error::New("tunnel: peer not found");

// The row is also missing when no public key can be derived from the private key; a missing local
// address only leaves ip_address empty.
std::optional<PeerStatus> BuildLocalStatus(const peer::Config& cfg) {
  auto key = wireguard::keys::ParsePrivateKeyBase64(cfg.local.private_key);
  if (!key) return std::nullopt;
  auto pub = key->Public();
  if (!pub) return std::nullopt;
  PeerStatus row;
  row.public_key_hex = pub->Hex();
  if (auto addr = cfg.local.LocalAddr()) row.ip_address = addr->Addr().String();
  row.is_local_device = true;
  row.is_online = true;
  return row;
}

std::vector<PeerStatus> OfflinePeerStatuses(const peer::Config& cfg) {
  std::vector<PeerStatus> out;
  if (auto local = BuildLocalStatus(cfg)) {
    // BuildLocalStatus marks the device online, which holds only while an engine runs.
    local->is_online = false;
    out.push_back(std::move(*local));
  }
  for (const PeerStatusTemplate& t : BuildPeerTemplates(cfg.peers)) {
    PeerStatus row;
    row.public_key_hex = t.public_key_hex;
    row.name = t.name;
    row.ip_address = t.ip_address;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<base::Addr> PeerTransportEndpoints(const PeerStatsMap& sample) {
  std::vector<base::Addr> out;
  // The port is dropped, so two peers behind one address with different ports yield a single
  // entry. An endpoint that does not split or parse is skipped.
  for (const auto& [key, stats] : sample) {
    std::string_view host, port;
    if (!base::SplitHostPort(stats.endpoint, &host, &port)) continue;
    auto addr = base::ParseAddr(host);
    // Relay proxies live on the loopback; IPv6 endpoints take no IPv4 bypass.
    if (!addr || !addr->Is4() || addr->IsLoopback()) continue;
    out.push_back(*addr);
  }
  // unique only drops neighbours that are equal, hence the sort first. The fixed order also lets
  // Collect compare two lists directly, whatever order the map was walked in.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double ByteRate(std::uint64_t before, std::uint64_t now, double seconds) {
  // The subtraction is unsigned and would wrap to a huge rate if a counter restarted, say from
  // 5000 to 200. From 1000 to 4000 over 2 seconds gives 1500.
  if (seconds <= 0 || now < before) return 0;
  return static_cast<double>(now - before) / seconds;
}

bool PrefixesContain(std::span<const base::Prefix> prefixes, base::Addr addr) {
  const base::Addr a = addr.Unmap();
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const base::Prefix& p) { return p.Contains(a); });
}

// ---- the status task ----

PeerStatusWatch::PeerStatusWatch(base::Runtime& rt, std::optional<PeerStatus> local_row,
                                 WallClock clock, std::shared_ptr<LatencyProber> prober,
                                 Seams seams)
    : rt_(rt),
      local_row_(std::move(local_row)),
      clock_(clock ? std::move(clock) : SystemNow),
      prober_(std::move(prober)),
      seams_(std::move(seams)) {}

// The caller shares ownership of the sample, so it stays valid after a later tick publishes
// another.
std::shared_ptr<const PeerStatsMap> PeerStatusWatch::LatestStats() const {
  return latest_.load();
}

std::function<void()> PeerStatusWatch::Start(const base::Context& ctx,
                                             std::shared_ptr<PeerStatsReader> dev) {
  // Shared between the copies of the returned stop function; the mutex makes simultaneous stops
  // take turns.
  struct Task {
    std::mutex mu;
    base::CancelFunc cancel;
    std::unique_ptr<TaskGroup> thread;
  };
  auto w = std::make_shared<Task>();
  auto [child, cancel] = base::WithCancel(ctx);
  w->cancel = cancel;
  w->thread = std::make_unique<TaskGroup>(rt_);
  // These fields have no lock, so the stop function of an earlier run must have returned before
  // Start is called again.
  prev_.reset();
  prev_at_ = {};
  last_transport_.clear();
  reported_transport_ = false;
  // Without a thread there are no device rows; the failure is logged.
  (void)w->thread->Go([this, c = child, dev = std::move(dev)] { Watch(c, dev); });
  // Cancelling comes before waiting, or the wait would last until the parent context ends. Calling
  // this from a seam that runs on the status task would make the task wait for itself.
  return [w] {
    std::lock_guard lock(w->mu);
    w->cancel();
    w->thread->Wait();
  };
}

void PeerStatusWatch::Watch(const base::Context& ctx, std::shared_ptr<PeerStatsReader> dev) {
  auto next = std::chrono::steady_clock::now() + kPeerStatusInterval;
  while (!ctx.WaitUntil(next)) {
    // The deadline moves in whole intervals, and missed ones are skipped instead of run in a
    // burst. With a deadline of 5.0 s and a wake-up at 7.3 s, the next tick is due at 8.0 s.
    next += kPeerStatusInterval;
    const auto mono = std::chrono::steady_clock::now();
    while (next <= mono) next += kPeerStatusInterval;
    auto got = dev->PeerStats();
    // A failed read leaves the previous sample and its time in place, so the next good tick
    // computes its rates over the whole longer gap.
    if (!got) {
      log::Warn("tunnel.peer.stats.read_failed", {{"loop", "status_poll"}, {"err", got.error()}});
      continue;
    }
    auto sample = std::make_shared<const PeerStatsMap>(std::move(*got));
    std::vector<PeerStatus> rows = Collect(sample, clock_());
    if (seams_.devices) seams_.devices(rows);
  }
  latest_.store(nullptr);
  if (seams_.devices) seams_.devices({});
}

std::string PeerStatusWatch::ConnectionModeFor(const std::string& key_hex,
                                               const std::string& endpoint) const {
  // The comparison is on exact text. A peer still bound to a relay counts as direct once its
  // endpoint is anything but the proxy, or is empty.
  auto proxy = seams_.relay_proxy(key_hex);
  if (proxy && !endpoint.empty() && endpoint == *proxy) return "relay";
  return "direct";
}

std::vector<PeerStatus> PeerStatusWatch::Collect(std::shared_ptr<const PeerStatsMap> sample,
                                                 base::SystemTime now) {
  // Published before the rows are handed out, so a devices listener that reads LatestStats finds
  // the sample its rows came from.
  latest_.store(sample);
  double interval = 0;
  // Stays 0 on a run's first tick and turns negative if the clock was set back; ByteRate answers 0
  // to both.
  if (prev_) interval = std::chrono::duration<double>(now - prev_at_).count();
  auto templates = seams_.templates();

  std::vector<PeerStatus> rows;
  rows.reserve(templates->size() + 1);
  if (local_row_) rows.push_back(*local_row_);
  auto targets = std::make_shared<std::vector<ProbeTarget>>();
  // Stands in for a configured peer missing from the sample: its row is still listed, offline and
  // with zero counters.
  static const PeerStats kNone{};
  for (const PeerStatusTemplate& t : *templates) {
    auto it = sample->find(t.public_key_hex);
    const PeerStats& s = it != sample->end() ? it->second : kNone;
    PeerStatus row;
    row.public_key_hex = t.public_key_hex;
    row.name = t.name;
    row.ip_address = t.ip_address;
    row.last_handshake = s.last_handshake;
    row.tx_bytes = s.tx_bytes;
    row.rx_bytes = s.rx_bytes;
    // A default time means no handshake yet. A handshake 179 seconds old counts as online, one 180
    // seconds old does not.
    row.is_online =
        s.last_handshake != base::SystemTime{} && now - s.last_handshake < kPeerOnlineWindow;
    // An offline row keeps its byte totals and last handshake, while rates, mode, region and
    // latency stay at their defaults.
    if (row.is_online) {
      if (prev_) {
        // A peer absent from the previous sample has no baseline, so its rates stay 0 for this
        // tick.
        if (auto before = prev_->find(t.public_key_hex); before != prev_->end()) {
          row.tx_rate = ByteRate(before->second.tx_bytes, s.tx_bytes, interval);
          row.rx_rate = ByteRate(before->second.rx_bytes, s.rx_bytes, interval);
        }
      }
      row.connection_mode = ConnectionModeFor(t.public_key_hex, s.endpoint);
      if (row.connection_mode == "relay") row.relay_region = seams_.relay_region(t.public_key_hex);
      row.latency_ms = prober_->Get(t.public_key_hex);
      // A text with a prefix length is not a plain address: no probes for it.
      if (auto addr = base::ParseAddr(t.ip_address); addr && addr->Is4())
        targets->push_back({t.public_key_hex, *addr});
    }
    rows.push_back(std::move(row));
  }
  {
    // The list was built without the lock, which covers just the pointer swap against readers in
    // ProbeTargets.
    std::lock_guard lock(mu_);
    online_ = std::move(targets);
  }
  // Replaced only after the loop, which still needed the older sample; sample and time must change
  // together or the rates go wrong.
  prev_ = sample;
  prev_at_ = now;

  std::vector<base::Addr> transport = PeerTransportEndpoints(*sample);
  // An empty list is reported only after a non-empty one, telling the listener that the earlier
  // addresses are gone. The call runs on the status task, before this tick's rows reach devices.
  if (transport != last_transport_ && !(transport.empty() && !reported_transport_)) {
    last_transport_ = transport;
    reported_transport_ = true;
    if (seams_.transport_endpoints_changed) seams_.transport_endpoints_changed(transport);
  }
  return rows;
}

std::vector<ProbeTarget> PeerStatusWatch::ProbeTargets() const {
  std::lock_guard lock(mu_);
  return online_ ? *online_ : std::vector<ProbeTarget>{};
}

// ---- latency ----

void PeerStatusWatch::RunLatencyProbes(const base::Context& ctx) {
  // The prober gets a function, not a list, so each call picks up the peers of the latest tick. It
  // captures this, so the watch must outlive the run.
  prober_->Run(ctx, [this] { return ProbeTargets(); });
}

LatencyProber& PeerStatusWatch::Prober() {
  return *prober_;
}

void PeerStatusWatch::SetPinger(std::shared_ptr<Pinger> p) {
  prober_->SetPinger(std::move(p));
}

base::Result<std::vector<double>> PeerStatusWatch::ProbePeer(const base::Context& ctx,
                                                             const std::string& key_hex,
                                                             int count) {
  // The lookup uses the configured peers, not the online list, so an offline peer can be pinged
  // too.
  auto templates = seams_.templates();
  auto it = std::find_if(templates->begin(), templates->end(),
                         [&](const PeerStatusTemplate& t) { return t.public_key_hex == key_hex; });
  if (it == templates->end()) return ErrPeerNotFound;
  auto addr = base::ParseAddr(it->ip_address);
  if (!addr || !addr->Is4())
    return base::Errorf("peer overlay address is not IPv4: %q", it->ip_address);
  return prober_->ProbeOnce(ctx, *addr, std::max(count, 1));
}

// Leaves the last reported addresses alone, so calling it neither triggers nor suppresses a change
// report. A failed read also gives an empty list.
std::vector<base::Addr> PeerStatusWatch::CurrentTransportEndpoints() const {
  auto reader = seams_.stats_reader();
  if (!reader) return {};
  auto stats = reader->PeerStats();
  if (!stats) return {};
  return PeerTransportEndpoints(*stats);
}

std::vector<base::Prefix> PeerStatusWatch::CarriedPrefixes() const {
  PeerSet::PeerList list = seams_.peers();
  std::vector<base::Prefix> out;
  for (const peer::PeerConfig& p : *list) {
    // Texts that do not parse are passed over silently, and a prefix listed by two peers appears
    // twice.
    for (const std::string& text : p.allowed_ips) {
      if (auto prefix = base::ParsePrefix(text)) out.push_back(*prefix);
    }
  }
  return out;
}

// ---- the engine's forwarders ----

PeerStatusWatch::Seams Engine::PeerStatusSeams(DevicesCallback devices) {
  // The functions capture this engine by pointer, so it must outlive the watch that holds them.
  PeerStatusWatch::Seams seams;
  seams.peers = [this] { return SnapshotPeers(); };
  seams.templates = [this] { return SnapshotTemplates(); };
  seams.relay_proxy = [this](const std::string& hex) { return RelayProxyAddrFor(hex); };
  seams.relay_region = [this](const std::string& hex) { return HomeRelayRegionFor(hex); };
  seams.stats_reader = [this] { return run_.StatsReader(); };
  seams.devices = std::move(devices);
  seams.transport_endpoints_changed = [this](const std::vector<base::Addr>& list) {
    // The loaded pointer keeps the hook alive for the whole call, even if another one is stored
    // meanwhile.
    if (auto hook = on_peer_transport_endpoints_change_.load()) (*hook)(list);
  };
  return seams;
}

std::shared_ptr<const PeerStatsMap> Engine::LatestPublishedPeerStats() const {
  return peer_status_.LatestStats();
}

std::vector<base::Prefix> Engine::CarriedPrefixes() const {
  return peer_status_.CarriedPrefixes();
}

void Engine::SetPinger(std::shared_ptr<Pinger> p) {
  peer_status_.SetPinger(std::move(p));
}

base::Result<std::vector<double>> Engine::ProbePeer(const base::Context& ctx,
                                                    const std::string& key_hex, int count) {
  return peer_status_.ProbePeer(ctx, key_hex, count);
}

std::vector<base::Addr> Engine::CurrentPeerTransportEndpoints() {
  return peer_status_.CurrentTransportEndpoints();
}

}  // namespace corvane::tunnel
