#pragma once
// Traffic reports: the engine's accounting cut into windows, one report per window, and the
// pieces the report loop and the engine-stop flush share.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/netmap.h"
#include "agent/reports.h"
#include "base/error.h"
#include "tunnel/records.h"

namespace corvane::tunnel {
class Engine;
}

namespace corvane::managed {

class ConnTelemetry;

// What the reports read of an engine. Every harvest returns what accumulated since the last
// one; the optional ones are empty while the engine has no data plane.
class TrafficSource {
 public:
  struct ConnectionEvents {
    std::vector<tunnel::ConnectionEvent> events;
    std::uint64_t truncated = 0;
  };
  virtual ~TrafficSource() = default;
  virtual void CloseAllFlows() = 0;
  virtual tunnel::AccessLog HarvestAccessLog() = 0;
  virtual std::optional<ConnectionEvents> HarvestConnectionEvents() = 0;
  virtual std::optional<tunnel::TrafficWindow> HarvestTrafficWindow() = 0;
  // Cumulative bytes per peer, keyed by the lower-case hex of its public key.
  virtual std::optional<std::map<std::string, tunnel::PeerTrafficTotal>> PeerTrafficTotals() = 0;
};

// An engine as a TrafficSource; engine must outlive it.
std::unique_ptr<TrafficSource> EngineTrafficSource(tunnel::Engine& engine);
// One that keeps the engine alive.
std::shared_ptr<TrafficSource> EngineTrafficSource(std::shared_ptr<tunnel::Engine> engine);

// At most this many peer rows per report: the busiest.
inline constexpr std::size_t kMaxPeerRows = 128;
// Undelivered reports the loop keeps: one day of 5-minute windows.
inline constexpr std::size_t kTrafficSpoolLimit = 288;
// Reports of engine stops waiting for the next window.
inline constexpr std::size_t kFlushQueueSlots = 8;
inline constexpr std::chrono::seconds kTrafficWindow{300};
inline constexpr std::chrono::seconds kFlushTimeout{2};

// Per-peer byte deltas between harvests of cumulative totals.
class PeerTrafficDiffer {
 public:
  // Rows for peers with a device id and traffic since the last call; a counter that went
  // backwards (the peer was re-created) counts from zero. Over kMaxPeerRows rows: the busiest,
  // busiest first.
  std::vector<agent::PeerTraffic> Diff(
      const std::map<std::string, tunnel::PeerTrafficTotal>& totals,
      const std::unordered_map<std::string, std::string>& device_ids);

 private:
  std::mutex mu_;
  std::map<std::string, tunnel::PeerTrafficTotal> prev_;
};

// Peer key (lower-case hex of the 32 key bytes) -> device id, for the frame's peers with both.
std::unordered_map<std::string, std::string> PeerHexToDeviceID(const agent::NetMapFrame& frame);

// 32 lower-case hex characters of fresh randomness; a UTC time stamp if randomness fails.
std::string NewTrafficReportID();

// The control plane refused the report itself (400, 413, 422): sending it again cannot help.
bool RejectedTrafficReport(const base::Error& err);

using HarvestPeersFunc =
    std::function<std::optional<std::vector<agent::PeerTraffic>>(TrafficSource&)>;

// One report of the window [start, end); none while the engine has no data plane.
std::optional<agent::TrafficReport> BuildTrafficReport(TrafficSource& source,
                                                       agent::TimePoint start, agent::TimePoint end,
                                                       const HarvestPeersFunc& harvest_peers,
                                                       ConnTelemetry* telemetry = nullptr);

// Reports of engine stops that could not be sent, for the report loop's next window.
class FlushQueue {
 public:
  // Queues report, dropping the oldest (logged) when full. Whether it is now queued.
  bool Push(agent::TrafficReport report);
  std::vector<agent::TrafficReport> TakeAll();

 private:
  std::mutex mu_;
  std::deque<agent::TrafficReport> reports_;
};

}  // namespace corvane::managed
