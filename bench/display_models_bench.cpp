// The display models that a page rebuilds on every draw: the Activity page's grouping of 1k
// and 10k connections with 200 per-application traffic records (attribution included), and
// the Devices and Resources pages' orders (onlineFirst, ResourceDisplay sections) of 1k and
// 10k items. Beside each, a plain code-point sort of the same names in the same run, as the
// yardstick of the machine. Prints name=value unit lines; targets: the 1k grouping within
// 16 ms and within 20x its sort; 10k within 10x the 1k figure.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/display/resources.h"
#include "app/models/activity.h"

namespace {

using namespace corvane::app;
using Clock = std::chrono::steady_clock;

const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

// The best of a few runs, in milliseconds.
template <class Fn>
double BestMs(Fn fn, int runs = 7) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

std::string Addr(std::uint32_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

std::vector<models::ConnectionEntry> Connections(std::size_t n) {
  std::vector<models::ConnectionEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    models::ConnectionEntry c;
    c.proto = i % 5 == 0 ? "udp" : "tcp";
    c.local_port = static_cast<std::uint16_t>(40000 + i % 20000);
    c.remote_addr = Addr(static_cast<std::uint32_t>(i % (n / 4 + 1)));  // four flows a far end
    c.remote_port = static_cast<std::uint16_t>(i % 3 == 0 ? 443 : 22 + i % 7);
    c.direction = i % 9 == 0 ? "inbound" : "outbound";
    c.tx_bytes = i * 1000;
    c.rx_bytes = i * 3000;
    c.first_seen = c.last_seen = kNow - std::chrono::seconds(i % 600);
    if (i % 3 == 1) {
      c.peer = models::ConnectionEntry::Peer{"node-" + std::to_string(i % 97),
                                             "peer-" + std::to_string(i % 97) + ".local"};
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<models::AppTrafficEntry> Traffic(const std::vector<models::ConnectionEntry>& conns) {
  std::vector<models::AppTrafficEntry> out;
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& c = conns[(i * 37) % conns.size()];
    models::AppTrafficEntry t;
    t.app_bundle_id = "org.example.app" + std::to_string(i % 23);
    t.proto = c.proto == "udp" ? 17 : 6;
    t.remote_addr = c.remote_addr;
    t.remote_port = c.remote_port;
    t.remote_host = "host" + std::to_string(i) + ".example";
    out.push_back(std::move(t));
  }
  return out;
}

double Activity(const std::vector<models::ConnectionEntry>& conns,
                const std::vector<models::AppTrafficEntry>& traffic) {
  std::size_t sink = 0;
  const std::set<std::string> known = {"org.example.app1", "org.example.app2"};
  const double ms = BestMs([&] {
    const models::ProxyAttribution proxy(traffic);
    auto groups = models::ActivityRows::Build(
        conns,
        [&](const models::ConnectionEntry& c) {
          return models::ActivityRows::App(std::nullopt, proxy.App(c), known);
        },
        [&](const models::ConnectionEntry& c) { return proxy.Host(c); },
        [](const std::string& app) { return app.empty() ? std::string("Other") : app; }, "");
    sink += groups.size();
  });
  if (sink == 0) std::printf("# no groups\n");
  return ms;
}

double SortNames(std::vector<std::string> names) {
  return BestMs([&] {
    auto copy = names;
    std::stable_sort(copy.begin(), copy.end());
  });
}

double Lists(std::size_t n) {
  std::vector<models::DeviceNode> devices;
  std::vector<daemon::ResourceItem> items;
  std::set<std::string> favorites;
  for (std::size_t i = 0; i < n; ++i) {
    models::DeviceNode d;
    d.node_id = "n" + std::to_string(i);
    d.hostname = (i % 2 ? "Node" : "node") + std::to_string((i * 7919) % n);
    d.is_online = i % 3 != 0;
    d.is_local_device = i == 0;
    devices.push_back(std::move(d));
    daemon::ResourceItem r;
    r.id = "r" + std::to_string(i);
    r.name = (i % 2 ? "Wiki " : "wiki ") + std::to_string((i * 7919) % n);
    r.site = i % 4 == 0 ? std::nullopt : std::optional("Site " + std::to_string(i % 13));
    r.site_online = i % 50 != 0;
    r.hidden = i % 17 == 0;
    r.access.state = daemon::ResourceAccessState::kGranted;
    items.push_back(std::move(r));
    if (i % 29 == 0) favorites.insert("r" + std::to_string(i));
  }
  std::size_t sink = 0;
  const double ms = BestMs([&] {
    sink += models::OnlineFirst(devices).size();
    sink += display::ResourceDisplay::GetSections(items, favorites).groups.size();
  });
  if (sink == 0) std::printf("# nothing\n");
  return ms;
}

std::vector<std::string> Names(const std::vector<models::ConnectionEntry>& conns) {
  std::vector<std::string> out;
  for (const auto& c : conns) out.push_back(c.remote_addr);
  return out;
}

}  // namespace

int main() {
  const auto c1k = Connections(1000), c10k = Connections(10000);
  const double a1k = Activity(c1k, Traffic(c1k));
  const double a10k = Activity(c10k, Traffic(c10k));
  const double s1k = SortNames(Names(c1k));
  const double s10k = SortNames(Names(c10k));
  std::printf("activity_build_1k_ms=%.3f ms\n", a1k);
  std::printf("activity_build_10k_ms=%.3f ms\n", a10k);
  std::printf("codepoint_sort_1k_ms=%.3f ms\n", s1k);
  std::printf("codepoint_sort_10k_ms=%.3f ms\n", s10k);
  std::printf("activity_build_1k_over_sort=%.1f x\n", a1k / s1k);
  std::printf("activity_build_10k_over_1k=%.1f x\n", a10k / a1k);
  const double l1k = Lists(1000), l10k = Lists(10000);
  std::printf("online_first_and_sections_1k_ms=%.3f ms\n", l1k);
  std::printf("online_first_and_sections_10k_ms=%.3f ms\n", l10k);
  std::printf("online_first_and_sections_1k_over_sort=%.1f x\n", l1k / s1k);
  std::printf("online_first_and_sections_10k_over_1k=%.1f x\n", l10k / l1k);
  std::printf("activity_build_1k_target_ms=16 ms\n");
  std::printf("activity_build_1k_over_sort_target=20 x\n");
  std::printf("build_10k_over_1k_target=10 x\n");
  return 0;
}
