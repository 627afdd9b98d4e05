#pragma once
// The host's load for the network report: CPU and memory use read from /proc, with the
// running engine's tunnel count.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/reports.h"
#include "base/timer.h"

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

// CPU use is measured over at least this long: over a few clock ticks it is all or nothing.
inline constexpr std::chrono::seconds kCpuSampleMin{5};

// Samples the host: CPU use since the previous measurement (since boot for the first; a sample
// sooner than kCpuSampleMin after it repeats its figure), memory in use now. A figure that
// cannot be read is 0.
class MetricsCollector {
 public:
  explicit MetricsCollector(std::string proc_root = "/proc",
                            std::function<base::MonoTime()> now = nullptr);
  HostMetric Collect(std::int64_t active_tunnels);

 private:
  const std::string proc_root_;
  const std::function<base::MonoTime()> now_;
  std::mutex mu_;
  std::optional<CpuTimes> prev_;
  base::MonoTime prev_at_{};
  double cpu_percent_ = 0;
};

}  // namespace corvane::managed
