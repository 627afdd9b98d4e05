// The host sampler's reading of /proc, and when two samples count as the same load.

#include "managed/host_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::managed {
namespace {

TEST(HostMetricsTest, ProcStatAggregateLine) {
  struct Case {
    const char* text;
    std::optional<CpuTimes> want;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 5 45 800 50 0 0 0 7 0\ncpu0 1 1 1 1 1 0 0 0 0 0\n", CpuTimes{150, 1000}},
      {"intr 1\ncpu 10 0 10 80\n", CpuTimes{20, 100}},
      {"cpu0 1 2 3 4 5\n", std::nullopt},
      {"cpu 1 2 x 4 5\n", std::nullopt},
      {"cpu 1 2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->busy, c.want->busy);
      EXPECT_EQ(got->total, c.want->total);
    }
  }
}

TEST(HostMetricsTest, MemInfoUsedPercent) {
  EXPECT_EQ(ParseMemInfoUsedPercent("MemTotal:       16000000 kB\nMemFree:  1000 kB\n"
                                    "MemAvailable:    4000000 kB\n"),
            75.0);
  // Without MemAvailable: free, buffers and page cache count as available.
  EXPECT_EQ(ParseMemInfoUsedPercent("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\n"
                                    "Cached: 300 kB\n"),
            50.0);
  EXPECT_EQ(ParseMemInfoUsedPercent("MemTotal: 3 kB\nMemAvailable: 2 kB\n"), 33.3);
  EXPECT_EQ(ParseMemInfoUsedPercent("MemFree: 100 kB\n"), std::nullopt);
  EXPECT_EQ(ParseMemInfoUsedPercent("MemTotal: 0 kB\n"), std::nullopt);
}

// CPU use is measured between samples at least kCpuSampleMin apart; a counter that went
// backwards starts again from the new reading instead of giving a negative or huge figure.
TEST(HostMetricsTest, CollectorMeasuresBetweenSamples) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "host_metrics_proc";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  write("stat", "cpu 100 0 100 800 0 0 0 0\n");
  base::MonoTime now{std::chrono::hours(1)};
  MetricsCollector collector(dir.string(), [&now] { return now; });
  HostMetric m = collector.Collect(4);
  EXPECT_EQ(m.cpu_percent, 20.0) << "since boot";
  EXPECT_EQ(m.ram_percent, 75.0);
  EXPECT_EQ(m.active_tunnels, 4);
  EXPECT_FALSE(m.gateway);
  write("stat", "cpu 190 0 100 810 0 0 0 0\n");
  now += std::chrono::seconds(1);
  EXPECT_EQ(collector.Collect(4).cpu_percent, 20.0) << "too soon: the last figure";
  now += kCpuSampleMin;
  EXPECT_EQ(collector.Collect(4).cpu_percent, 90.0);
  write("stat", "cpu 10 0 10 30 0 0 0 0\n");
  now += kCpuSampleMin;
  EXPECT_EQ(collector.Collect(4).cpu_percent, 40.0);
  std::filesystem::remove(dir / "stat");
  now += kCpuSampleMin;
  EXPECT_EQ(collector.Collect(0).cpu_percent, 0.0);

  // Another machine's /proc that exists nowhere: zeros.
  MetricsCollector none((dir / "missing").string());
  HostMetric z = none.Collect(1);
  EXPECT_EQ(z.cpu_percent, 0.0);
  EXPECT_EQ(z.ram_percent, 0.0);
  EXPECT_EQ(z.active_tunnels, 1);
}

TEST(HostMetricsTest, SameHostLoad) {
  const HostMetric base{50, 50, 2, std::nullopt};
  struct Case {
    HostMetric other;
    bool same;
  };
  const Case cases[] = {
      {{59.9, 40.1, 2, std::nullopt}, true},         {{60, 50, 2, std::nullopt}, false},
      {{50, 39.9, 2, std::nullopt}, false},          {{50, 50, 3, std::nullopt}, false},
      {{50, 50, 2, agent::GatewayMetrics{}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameHostLoad(base, c.other), c.same)
        << c.other.cpu_percent << " " << c.other.ram_percent << " " << c.other.active_tunnels;
  }
  HostMetric g1{1, 1, 0, agent::GatewayMetrics{10, 20, 3}};
  HostMetric g2 = g1;
  EXPECT_TRUE(SameHostLoad(g1, g2));
  g2.gateway->latency_ms = 4;
  EXPECT_FALSE(SameHostLoad(g1, g2));
}

}  // namespace
}  // namespace corvane::managed
