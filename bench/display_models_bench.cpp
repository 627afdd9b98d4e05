// The display models that a page rebuilds on every draw: the Activity page's grouping of 1k
// and 10k connections with 200 per-application traffic records (attribution included), and
// the Devices and Resources pages' orders (onlineFirst, ResourceDisplay sections) of 1k and
// 10k items. Beside each, a plain code-point sort of the same names in the same run, as the
// yardstick of the machine. With --runs N every figure and its sort are measured N times,
// alternating which goes first, and printed as the median with the runs' minimum and maximum
// (ratios are taken within each run first). Prints name=value unit lines; targets: the 1k
// grouping within 16 ms and within 20x its sort; 10k within 10x the 1k figure.
//
//   bench_display_models [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/display/resources.h"
#include "app/models/activity.h"

namespace {

using namespace corvane::app;
using Clock = std::chrono::steady_clock;

const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));

// One run's figure: the mean of a few calls, in milliseconds (a single call of a 1k sort is
// too short for the clock).
template <class Fn>
double MeanMs(Fn fn, int calls = 5) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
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

// The Activity page's grouping of conns, attribution included.
std::size_t BuildActivity(const std::vector<models::ConnectionEntry>& conns,
                          const std::vector<models::AppTrafficEntry>& traffic) {
  const std::set<std::string> known = {"org.example.app1", "org.example.app2"};
  const models::ProxyAttribution proxy(traffic);
  auto groups = models::ActivityRows::Build(
      conns,
      [&](const models::ConnectionEntry& c) {
        return models::ActivityRows::App(std::nullopt, proxy.App(c), known);
      },
      [&](const models::ConnectionEntry& c) { return proxy.Host(c); },
      [](const std::string& app) { return app.empty() ? std::string("Other") : app; }, "");
  return groups.size();
}

std::size_t SortNames(const std::vector<std::string>& names) {
  auto copy = names;
  std::stable_sort(copy.begin(), copy.end());
  return copy.size();
}

// The Devices and Resources pages' lists of n items each.
struct Lists {
  std::vector<models::DeviceNode> devices;
  std::vector<daemon::ResourceItem> items;
  std::set<std::string> favorites;
  std::vector<std::string> names;  // the host names and resource names the lists order
};

Lists MakeLists(std::size_t n) {
  Lists l;
  for (std::size_t i = 0; i < n; ++i) {
    models::DeviceNode d;
    d.node_id = "n" + std::to_string(i);
    d.hostname = (i % 2 ? "Node" : "node") + std::to_string((i * 7919) % n);
    d.is_online = i % 3 != 0;
    d.is_local_device = i == 0;
    l.names.push_back(d.hostname);
    l.devices.push_back(std::move(d));
    daemon::ResourceItem r;
    r.id = "r" + std::to_string(i);
    r.name = (i % 2 ? "Wiki " : "wiki ") + std::to_string((i * 7919) % n);
    r.site = i % 4 == 0 ? std::nullopt : std::optional("Site " + std::to_string(i % 13));
    r.site_online = i % 50 != 0;
    r.hidden = i % 17 == 0;
    r.access.state = daemon::ResourceAccessState::kGranted;
    l.names.push_back(r.name);
    l.items.push_back(std::move(r));
    if (i % 29 == 0) l.favorites.insert("r" + std::to_string(i));
  }
  return l;
}

std::size_t OrderLists(const Lists& l) {
  return models::OnlineFirst(l.devices).size() +
         display::ResourceDisplay::GetSections(l.items, l.favorites).groups.size();
}

std::vector<std::string> Names(const std::vector<models::ConnectionEntry>& conns) {
  std::vector<std::string> out;
  for (const auto& c : conns) out.push_back(c.remote_addr);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_display_models [--runs N]\n");
      return 2;
    }
  }
  const auto c1k = Connections(1000), c10k = Connections(10000);
  const auto t1k = Traffic(c1k), t10k = Traffic(c10k);
  const auto n1k = Names(c1k), n10k = Names(c10k);
  const Lists l1k = MakeLists(1000), l10k = MakeLists(10000);

  // Each measured figure with its yardstick, the sort of the same names.
  struct Pair {
    std::string name;
    std::function<std::size_t()> measured;
    std::string sort_name;
    std::function<std::size_t()> sort;
  };
  const std::vector<Pair> pairs = {
      {"activity_build_1k", [&] { return BuildActivity(c1k, t1k); }, "codepoint_sort_1k",
       [&] { return SortNames(n1k); }},
      {"activity_build_10k", [&] { return BuildActivity(c10k, t10k); }, "codepoint_sort_10k",
       [&] { return SortNames(n10k); }},
      {"online_first_and_sections_1k", [&] { return OrderLists(l1k); }, "codepoint_sort_names_1k",
       [&] { return SortNames(l1k.names); }},
      {"online_first_and_sections_10k", [&] { return OrderLists(l10k); },
       "codepoint_sort_names_10k", [&] { return SortNames(l10k.names); }},
  };
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  std::size_t sink = 0;
  // Once each untimed: the collator, the allocator's pools and the caches warm up.
  for (const auto& p : pairs) sink += p.measured() + p.sort();
  for (int run = 0; run < runs; ++run) {
    std::map<std::string, double> ms;
    for (const auto& p : pairs) {
      // Which goes first swaps every run: a machine that grows busier weighs on both alike.
      double measured = 0, sort = 0;
      if (run % 2 == 0) {
        measured = MeanMs([&] { sink += p.measured(); });
        sort = MeanMs([&] { sink += p.sort(); });
      } else {
        sort = MeanMs([&] { sink += p.sort(); });
        measured = MeanMs([&] { sink += p.measured(); });
      }
      ms[p.name] = measured;
      add(p.name + "_ms", measured);
      add(p.sort_name + "_ms", sort);
      add(p.name + "_over_sort", measured / sort);
    }
    add("activity_build_10k_over_1k", ms["activity_build_10k"] / ms["activity_build_1k"]);
    add("online_first_and_sections_10k_over_1k",
        ms["online_first_and_sections_10k"] / ms["online_first_and_sections_1k"]);
  }
  if (sink == 0) std::printf("# nothing built\n");
  for (const auto& name : order) {
    const auto& v = figures[name];
    const bool ratio = !name.ends_with("_ms");
    const char* unit = ratio ? "x" : "ms";
    const char* fmt = ratio ? "%s=%.1f %s" : "%s=%.3f %s";
    std::printf(fmt, name.c_str(), Median(v), unit);
    if (runs > 1) {
      std::printf(ratio ? " min=%.1f max=%.1f runs=%d" : " min=%.3f max=%.3f runs=%d",
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  runs);
    }
    std::printf("\n");
  }
  std::printf("activity_build_1k_target_ms=16 ms\n");
  std::printf("activity_build_1k_over_sort_target=20 x\n");
  std::printf("build_10k_over_1k_target=10 x\n");
  return 0;
}
