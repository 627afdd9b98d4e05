// The notification service's two list handlers at 10,000 resources and 10,000 devices: the
// resources handler (what the 60 s ticker and every change of the state run) and the device
// comparison, each with nothing due (the same list again) and with one change (a resource
// renamed; a device gone offline), and the device comparison when only the traffic figures
// moved. Beside each, one element-wise comparison of the same lists (std::vector ==) in the same
// run, as the yardstick. With --runs N every figure and its comparison are measured N times,
// alternating which goes first, and printed as the median with the runs' minimum and maximum
// (ratios are taken within each run first). Prints name=value unit lines; target: with nothing
// due, at most 2x the comparison.
//
//   bench_notifications [--runs N]

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/fakes/state.h"
#include "app/notify/service.h"

namespace {

using namespace corvane::app;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using daemon::ResourceAccessState;
using daemon::ResourceItem;
using models::DeviceNode;

const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
constexpr std::size_t kCount = 10000;

template <class Fn>
double MeanMs(Fn fn, int calls = 20) {
  const auto t0 = Steady::now();
  for (int i = 0; i < calls; ++i) fn();
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count() / calls;
}

std::vector<ResourceItem> Resources() {
  using S = ResourceAccessState;
  const S states[] = {S::kGranted, S::kGranted, S::kLocked, S::kRequestable, S::kUnknown};
  std::vector<ResourceItem> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    ResourceItem r;
    r.id = "res-" + std::to_string(i) + "-0f3c9a1e";
    r.name = "Internal wiki " + std::to_string(i);
    r.type = i % 5 == 0 ? "kubernetes" : "web_app";
    r.address = r.id + ".acme.internal";
    if (i % 7 == 0) r.alias = "alias-" + r.id;
    if (i % 4 != 0) r.site = "Site " + std::to_string(i % 13);
    r.site_online = i % 50 != 0;
    r.access.state = states[i % 5];
    // Granted access ends hours from now: nothing comes due.
    if (i % 3 == 0 && r.access.state == S::kGranted) r.access.expires_at = kNow + 2h + 1s * i;
    r.browser_url = "https://" + r.address + "/";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<DeviceNode> Devices() {
  std::vector<DeviceNode> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    DeviceNode d;
    char key[65];
    std::snprintf(key, sizeof key, "%016zx%048x", i * 2654435761u, 0);
    d.node_id = key;
    d.hostname = "laptop-" + std::to_string(i) + ".corp.acme.test";
    d.ip_address = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    d.is_online = i % 3 != 0;
    d.is_local_device = i == 0;
    d.tx_bytes = i * 1000;
    d.rx_bytes = i * 2000;
    d.tx_rate = static_cast<double>(i);
    out.push_back(std::move(d));
  }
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
      std::fprintf(stderr, "usage: bench_notifications [--runs N]\n");
      return 2;
    }
  }
  boost::asio::io_context io;
  VirtualClock clock(io);
  MemoryPreferences prefs;
  state::AppState::Options o;
  o.executor = io.get_executor();
  o.clocks = {&clock, &clock};
  o.defaults = &prefs;
  o.services = state::FakeServices(std::make_shared<state::CallLog>());
  o.inert = true;
  auto app = state::AppState::Create(std::move(o));
  models::UserInfo user;
  user.subject = "acct-bench";
  // Signed in: the handler goes through every step it has when the list changed.
  app->account.Set(models::AccountState::SignedIn(user));
  auto service = notify::NotificationService::Create(
      {.executor = io.get_executor(),
       .state = app,
       .centre = std::make_shared<notify::RecordingCentre>(),
       .preferences = &prefs,
       .clock = &clock,
       .wall_now = [] { return std::chrono::system_clock::time_point(kNow); },
       .log = {},
       .dashboard_is_key = {},
       .open_dashboard = {}});

  const std::vector<ResourceItem> resources = Resources();
  const std::vector<ResourceItem> same_resources = resources;
  std::vector<ResourceItem> renamed = resources;
  renamed[kCount / 2].name += " (old)";
  const std::vector<DeviceNode> devices = Devices();
  const std::vector<DeviceNode> same_devices = devices;
  std::vector<DeviceNode> one_offline = devices;
  one_offline[kCount / 2].is_online = !one_offline[kCount / 2].is_online;
  std::vector<DeviceNode> traffic = devices;
  for (auto& d : traffic) d.rx_bytes += 1;
  service->OnResourcesChanged(resources);

  std::size_t sink = 0;
  bool flip = false;
  struct Pair {
    std::string name;
    std::function<void()> measured;
    std::string reference_name;
    std::function<void()> reference;
  };
  const std::vector<Pair> pairs = {
      {"resources_nothing_due_10k", [&] { service->OnResourcesChanged(same_resources); },
       "compare_resources_10k", [&] { sink += resources == same_resources; }},
      // Each call sees the other list: a change every time.
      {"resources_one_change_10k",
       [&] {
         flip = !flip;
         service->OnResourcesChanged(flip ? renamed : resources);
       },
       "compare_resources_10k", [&] { sink += resources == same_resources; }},
      {"devices_nothing_due_10k",
       [&] { sink += notify::NotificationService::ChangedDevices(devices, same_devices).size(); },
       "compare_devices_10k", [&] { sink += devices == same_devices; }},
      {"devices_one_change_10k",
       [&] { sink += notify::NotificationService::ChangedDevices(devices, one_offline).size(); },
       "compare_devices_10k", [&] { sink += devices == same_devices; }},
      {"devices_traffic_only_10k",
       [&] { sink += notify::NotificationService::ChangedDevices(devices, traffic).size(); },
       "compare_devices_10k", [&] { sink += devices == same_devices; }},
  };
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  for (const auto& p : pairs) {
    p.measured();
    p.reference();
  }
  for (int run = 0; run < runs; ++run) {
    for (const auto& p : pairs) {
      double measured = 0, reference = 0;
      if (run % 2 == 0) {
        measured = MeanMs(p.measured);
        reference = MeanMs(p.reference);
      } else {
        reference = MeanMs(p.reference);
        measured = MeanMs(p.measured);
      }
      add(p.name + "_ms", measured);
      add(p.reference_name + "_ms", reference);
      add(p.name + "_over_compare", measured / reference);
    }
  }
  // The one change sent nothing (a rename decides nothing, nothing is due): the centre saw none.
  if (sink == 0) std::printf("# nothing compared\n");
  for (const auto& name : order) {
    const auto& v = figures[name];
    const bool ratio = !name.ends_with("_ms");
    std::printf(ratio ? "%s=%.2f %s" : "%s=%.3f %s", name.c_str(), Median(v), ratio ? "x" : "ms");
    if (runs > 1) {
      std::printf(ratio ? " min=%.2f max=%.2f runs=%d" : " min=%.3f max=%.3f runs=%d",
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  runs);
    }
    std::printf("\n");
  }
  std::printf("nothing_due_target=2 x\n");
  service.reset();
  app.reset();
  RunUntilIdle(io);
  return 0;
}
