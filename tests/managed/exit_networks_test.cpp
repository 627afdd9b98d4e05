// Helpers of the exit-network code: address lists, URL hosts and the throughput meter.

#include "managed/exit_networks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::managed {
namespace {

base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(ExitNetworksTest, UniqueAddrsDropsUnsetAndRepeatsAndSortsV4First) {
  const std::vector<base::Addr> got = UniqueAddrs(
      {A("10.0.0.2"), A("::1"), A("10.0.0.1"), A("10.0.0.2"), base::Addr{}, A("1.2.3.4")});
  EXPECT_EQ(got, (std::vector<base::Addr>{A("1.2.3.4"), A("10.0.0.1"), A("10.0.0.2"), A("::1")}));
}

TEST(ExitNetworksTest, URLHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cp.example.net/api", "cp.example.net"},
      {"https://cp.example.net:8443", "cp.example.net"},
      {"http://10.9.0.1:8080/x?y", "10.9.0.1"},
      {"https://[fd00::1]:443/", "fd00::1"},
      {"https://user@host.test", "host.test"},
      {"cp.example.net", ""},
      {"https://", ""},
      {"https://[fd00::1", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(URLHost(url), want) << url;
}

TEST(ExitNetworksTest, ThroughputMeterAveragesSinceThePreviousSample) {
  ThroughputMeter m;
  const base::SystemTime t0 = std::chrono::system_clock::now();
  auto totals = [](std::uint64_t rx, std::uint64_t tx) {
    std::map<std::string, tunnel::PeerTrafficTotal> t;
    tunnel::PeerTrafficTotal a;
    a.RxBytes = rx / 2;
    a.TxBytes = tx;
    tunnel::PeerTrafficTotal b;
    b.RxBytes = rx - rx / 2;
    t["a"] = a;
    t["b"] = b;
    return t;
  };
  // The first sample is the baseline.
  auto r = m.Sample(t0, totals(5000, 100));
  EXPECT_EQ(r.rx_kbps, 0);
  EXPECT_EQ(r.tx_kbps, 0);
  // 1,250,000 bytes in 10 s are 1000 kbit/s.
  r = m.Sample(t0 + std::chrono::seconds(10), totals(1'255'000, 100 + 12'500));
  EXPECT_EQ(r.rx_kbps, 1000);
  EXPECT_EQ(r.tx_kbps, 10);
  // Counters that went back give zeros and become the new baseline.
  r = m.Sample(t0 + std::chrono::seconds(20), totals(1000, 0));
  EXPECT_EQ(r.rx_kbps, 0);
  r = m.Sample(t0 + std::chrono::seconds(21), totals(1000 + 125'000, 0));
  EXPECT_EQ(r.rx_kbps, 1000);
  // A clock that did not move gives zeros.
  r = m.Sample(t0 + std::chrono::seconds(21), totals(9'000'000, 0));
  EXPECT_EQ(r.rx_kbps, 0);
}

TEST(ExitNetworksTest, GatewayThroughputWithoutAnEngineLeavesTheMeterAlone) {
  ThroughputMeter m;
  EXPECT_FALSE(GatewayThroughput(m, nullptr).has_value());
}

}  // namespace
}  // namespace corvane::managed
