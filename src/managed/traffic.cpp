/*
 * Turns an engine's running accounting into reports of one window each. BuildTrafficReport drains
 * a TrafficSource, lets ConnTelemetry shape the rows and returns the finished report, with
 * per-peer rows supplied by a callback. PeerTrafficDiffer makes byte deltas from cumulative totals
 * and needs a key-to-device map in the form PeerHexToDeviceID produces. The harvests consume what
 * they return, so a window whose report is lost cannot be built again. PeerTrafficDiffer and
 * FlushQueue each guard their state with a mutex of their own.
 */
#include "managed/traffic.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "agent/errors.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "managed/conn_telemetry.h"
#include "tunnel/engine.h"

namespace corvane::managed {

namespace log = base::log;

namespace {

class EngineSource final : public TrafficSource {
 public:
  explicit EngineSource(tunnel::Engine& engine, std::shared_ptr<tunnel::Engine> keep = nullptr)
      : keep_(std::move(keep)), engine_(engine) {}
  void CloseAllFlows() override { engine_.CloseAllFlows(); }
  tunnel::AccessLog HarvestAccessLog() override { return engine_.HarvestAccessLog(); }
  std::optional<ConnectionEvents> HarvestConnectionEvents() override {
    auto got = engine_.HarvestConnectionEvents();
    if (!got) return std::nullopt;
    return ConnectionEvents{std::move(got->events), got->truncated};
  }
  std::optional<tunnel::TrafficWindow> HarvestTrafficWindow() override {
    return engine_.HarvestTrafficWindow();
  }
  std::optional<std::map<std::string, tunnel::PeerTrafficTotal>> PeerTrafficTotals() override {
    return engine_.PeerTrafficTotals();
  }

 private:
  // Null when the source was made from a plain reference, in which case the caller keeps the
  // engine alive. Calls go through engine_ either way.
  std::shared_ptr<tunnel::Engine> keep_;
  tunnel::Engine& engine_;
};

// The difference is unsigned, so a smaller new value would wrap to a huge one. 900 then 1000 gives
// 100; 900 then 40 gives 40.
std::uint64_t Delta(std::uint64_t now, std::uint64_t before) {
  return now < before ? now : now - before;
}

}  // namespace

std::unique_ptr<TrafficSource> EngineTrafficSource(tunnel::Engine& engine) {
  return std::make_unique<EngineSource>(engine);
}

std::shared_ptr<TrafficSource> EngineTrafficSource(std::shared_ptr<tunnel::Engine> engine) {
  if (!engine) return nullptr;
  // Stays valid after the pointer is moved: only ownership passes on, the engine itself stays
  // where it is.
  tunnel::Engine& e = *engine;
  return std::make_shared<EngineSource>(e, std::move(engine));
}

std::vector<agent::PeerTraffic> PeerTrafficDiffer::Diff(
    const std::map<std::string, tunnel::PeerTrafficTotal>& totals,
    const std::unordered_map<std::string, std::string>& device_ids) {
  // Held from the first lookup to the replacement of prev_, so two concurrent calls cannot report
  // the same bytes twice.
  std::lock_guard lk(mu_);
  std::vector<agent::PeerTraffic> rows;
  for (const auto& [key, total] : totals) {
    auto id = device_ids.find(key);
    // The total of a skipped peer still enters prev_ below, so bytes counted while its id was
    // unknown do not appear in a later delta.
    if (id == device_ids.end()) continue;
    tunnel::PeerTrafficTotal before;
    if (auto p = prev_.find(key); p != prev_.end()) before = p->second;
    const std::uint64_t tx = Delta(total.tx_bytes, before.tx_bytes);
    const std::uint64_t rx = Delta(total.rx_bytes, before.rx_bytes);
    if (tx != 0 || rx != 0) rows.push_back({id->second, tx, rx});
  }
  prev_ = totals;  // keys that disappeared are forgotten
  // prev_ already holds the new totals, so the traffic of rows cut here is not carried over to the
  // next call. With 130 rows the two least busy go.
  if (rows.size() > kMaxPeerRows) {
    // Stable: the first of equally busy rows wins.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.tx_bytes + a.rx_bytes > b.tx_bytes + b.rx_bytes;
    });
    rows.resize(kMaxPeerRows);
  }
  return rows;
}

// The frame carries keys in base64 while traffic totals are keyed by hex, so each key is decoded
// and encoded again to make the lookup in Diff match.
std::unordered_map<std::string, std::string> PeerHexToDeviceID(const agent::NetMapFrame& frame) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& peer : frame.peers) {
    if (peer.public_key.empty() || peer.device_id.empty()) continue;
    auto raw = base::Base64Decode(peer.public_key);
    if (!raw.ok() || raw->size() != 32) continue;
    // For a key listed twice the later peer's device id stands.
    out[base::HexEncode(*raw)] = peer.device_id;
  }
  return out;
}

std::string NewTrafficReportID() {
  unsigned char raw[16];
  // A short read counts as a failure too, so an id never contains bytes that were not filled in.
  if (::getrandom(raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw)) {
    return base::HexEncode(std::span(raw));
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[40];
  // Eight date digits, T, six time digits, a dot and nine digits of nanoseconds: 25 characters,
  // well within buf. tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
  return buf;
}

bool RejectedTrafficReport(const base::Error& err) {
  // Errors of another kind and other statuses, such as 500, give false.
  const auto* ce = err.As<agent::ControlplaneError>();
  return ce != nullptr && (ce->status == 400 || ce->status == 413 || ce->status == 422);
}

std::optional<agent::TrafficReport> BuildTrafficReport(TrafficSource& source,
                                                       agent::TimePoint start, agent::TimePoint end,
                                                       const HarvestPeersFunc& harvest_peers,
                                                       ConnTelemetry* telemetry) {
  // Harvested first: when there is no window the function returns before it has drained events,
  // the access log or DNS rows.
  auto window = source.HarvestTrafficWindow();
  if (!window) return std::nullopt;
  agent::TrafficReport r;
  r.report_id = NewTrafficReportID();
  r.window_start = start;
  r.window_end = end;
  r.tx_bytes = window->tx_bytes;
  r.rx_bytes = window->rx_bytes;
  r.sessions_started = window->sessions_started;
  if (harvest_peers) {
    if (auto peers = harvest_peers(source)) r.peers = std::move(*peers);
  }
  // Without telemetry the rows still go out, with nothing to attribute them to.
  ConnTelemetry fallback;
  ConnTelemetry& t = telemetry ? *telemetry : fallback;
  std::vector<agent::ConnectionEvent> rows;
  if (auto events = source.HarvestConnectionEvents()) {
    r.events_truncated = events->truncated;
    rows = t.ConnectionRows(events->events);
  }
  // Kept as a local because its two truncation counters are needed again for the sum below.
  const tunnel::AccessLog access = source.HarvestAccessLog();
  auto access_rows = t.AccessRows(access);
  rows.insert(rows.end(), std::make_move_iterator(access_rows.begin()),
              std::make_move_iterator(access_rows.end()));
  auto [dns_rows, attempts_refused] = t.HarvestDNS();
  rows.insert(rows.end(), std::make_move_iterator(dns_rows.begin()),
              std::make_move_iterator(dns_rows.end()));
  r.events = ReportableRows(std::move(rows));
  r.blocked_packets_truncated =
      access.blocked_truncated + access.attempts_truncated + attempts_refused;
  return r;
}

bool FlushQueue::Push(agent::TrafficReport report) {
  std::lock_guard lk(mu_);
  if (reports_.size() >= kFlushQueueSlots) {
    // A reference into the deque, so the log line must be written before pop_front destroys the
    // report.
    const agent::TrafficReport& dropped = reports_.front();
    log::Warn("managed.traffic_report.dropped",
              {{"reason", "queue_full"},
               {"phase", "flush"},
               {"events", static_cast<std::int64_t>(dropped.events.size())},
               {"window_start", base::FormatRFC3339(dropped.window_start)}});
    reports_.pop_front();
  }
  reports_.push_back(std::move(report));
  return true;
}

std::vector<agent::TrafficReport> FlushQueue::TakeAll() {
  std::lock_guard lk(mu_);
  // Oldest first. Moving and clearing under one lock puts a concurrent Push wholly in this batch
  // or wholly in the next.
  std::vector<agent::TrafficReport> out(std::make_move_iterator(reports_.begin()),
                                        std::make_move_iterator(reports_.end()));
  reports_.clear();
  return out;
}

}  // namespace corvane::managed
