#pragma once
// The host's load for the network report: CPU and memory use read from /proc, with the
// running engine's tunnel count.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/reports.h"

namespace corvane::managed {

struct HostMetric {
  double cpu_percent = 0;
  double ram_percent = 0;
  std::int64_t active_tunnels = 0;
  std::optional<agent::GatewayMetrics> gateway;  // only on a device that serves as a gateway
};

// CPU and memory figures move all the time; a report counts them as changed only once either
// has moved this many percentage points from the last reported sample, so that an otherwise
// unchanged report is still skipped.
inline constexpr double kHostLoadStep = 10.0;

// Same tunnel count and gateway figures, CPU and RAM within kHostLoadStep of each other.
bool SameHostLoad(const HostMetric& a, const HostMetric& b);

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> ParseProcStat(std::string_view text);
// Memory in use (total less available) as a percentage of the total, from /proc/meminfo.
std::optional<double> ParseMemInfoUsedPercent(std::string_view text);

// Samples the host: CPU use since the previous sample (since boot for the first), memory in use
// now. A figure that cannot be read is 0.
class MetricsCollector {
 public:
  explicit MetricsCollector(std::string proc_root = "/proc");
  HostMetric Collect(std::int64_t active_tunnels);

 private:
  const std::string proc_root_;
  std::mutex mu_;
  std::optional<CpuTimes> prev_;
};

}  // namespace corvane::managed
