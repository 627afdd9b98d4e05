/*
 * Turns the kernel's CPU counters and memory figures into percentages, and decides whether two
 * samples are close enough to count as the same load. Memory is read afresh on each Collect, but
 * CPU use is the difference between two counter readings. The collector therefore keeps the last
 * reading, its time and the resulting figure, all guarded by one mutex, so concurrent callers
 * share a single measurement. The parsers return nullopt for text they cannot use, which Collect
 * turns into 0.
 */
#include "managed/host_metrics.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace corvane::managed {

namespace {

// Rounds by way of tenths: 12.34 becomes 123.4, then 123, then 12.3.
double OneDecimal(double v) {
  return std::round(v * 10) / 10;
}

// The white-space separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the caller's line, so that line must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ParseU64(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be digits: "12kB" would parse as 12 but stops early and is refused.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool SameHostLoad(const HostMetric& a, const HostMetric& b) {
  if (a.active_tunnels != b.active_tunnels) return false;
  if (a.gateway.has_value() != b.gateway.has_value()) return false;
  if (a.gateway && (a.gateway->throughput_rx_kbps != b.gateway->throughput_rx_kbps ||
                    a.gateway->throughput_tx_kbps != b.gateway->throughput_tx_kbps ||
                    a.gateway->latency_ms != b.gateway->latency_ms))
    return false;
  // The comparison is strict, so a move of exactly kHostLoadStep already counts as a change.
  return std::fabs(a.cpu_percent - b.cpu_percent) < kHostLoadStep &&
         std::fabs(a.ram_percent - b.ram_percent) < kHostLoadStep;
}

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string_view> f = Fields(line);
    // Comparing the whole field skips the per-core lines such as "cpu0".
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is part of user already.
    if (f.size() < 5) return std::nullopt;
    CpuTimes t;
    std::uint64_t idle = 0;
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      std::uint64_t v = 0;
      if (!ParseU64(f[i], v)) return std::nullopt;
      t.total += v;
      if (i == 4 || i == 5) idle += v;
    }
    // For "cpu 10 0 20 60 10 0 0 0" the total is 100 and idle plus iowait is 70, so busy is 30.
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

std::optional<double> ParseMemInfoUsedPercent(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  std::uint64_t free = 0, buffers = 0, cached = 0;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) continue;
    std::uint64_t v = 0;
    if (!ParseU64(f[1], v)) continue;
    if (f[0] == "MemTotal:") total = v;
    if (f[0] == "MemAvailable:") available = v;
    if (f[0] == "MemFree:") free = v;
    if (f[0] == "Buffers:") buffers = v;
    if (f[0] == "Cached:") cached = v;
  }
  if (!total || *total == 0) return std::nullopt;
  // Kernels before 3.14 have no MemAvailable.
  const std::uint64_t avail = available ? *available : free + buffers + cached;
  // Also keeps the unsigned subtraction below from wrapping. With a total of 8000 and 6000
  // available, the result is 25.0.
  if (avail >= *total) return 0.0;
  return OneDecimal(100.0 * static_cast<double>(*total - avail) / static_cast<double>(*total));
}

MetricsCollector::MetricsCollector(std::string proc_root, std::function<base::MonoTime()> now)
    : proc_root_(std::move(proc_root)), now_(std::move(now)) {}

HostMetric MetricsCollector::Collect(std::int64_t active_tunnels) {
  HostMetric m;
  m.active_tunnels = active_tunnels;
  if (auto text = base::ReadFile(proc_root_ + "/meminfo"); text.ok()) {
    m.ram_percent = ParseMemInfoUsedPercent(*text).value_or(0);
  }
  const base::MonoTime at = now_ ? now_() : base::RealClock().Now();
  std::lock_guard lk(mu_);
  if (prev_ && at - prev_at_ < kCpuSampleMin) {
    m.cpu_percent = cpu_percent_;
    return m;
  }
  std::optional<CpuTimes> now;
  if (auto text = base::ReadFile(proc_root_ + "/stat"); text.ok()) now = ParseProcStat(*text);
  // Cleared first, so a failed read reports 0 and not the previous figure.
  cpu_percent_ = 0;
  if (now) {
    // With no earlier reading, or counters that went backwards, the totals since boot stand in for
    // the difference.
    CpuTimes d = *now;
    if (prev_ && now->total >= prev_->total && now->busy >= prev_->busy) {
      // From {30, 100} to {80, 300} busy grew by 50 and total by 200, giving 25.0.
      d = {now->busy - prev_->busy, now->total - prev_->total};
    }
    if (d.total > 0) {
      cpu_percent_ = OneDecimal(100.0 * static_cast<double>(d.busy) / static_cast<double>(d.total));
    }
  }
  // A failed read stores nullopt here, so the next call measures again without waiting out
  // kCpuSampleMin.
  prev_ = now;
  prev_at_ = at;
  m.cpu_percent = cpu_percent_;
  return m;
}

}  // namespace corvane::managed
