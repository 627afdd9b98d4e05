// What the VPN service does with each tunnel settings event from the daemon while the tunnel
// runs: encode the record (sorted keys), compare it with the newest and the last pushed ones,
// persist it into the configuration (the provider configuration written, and the save
// request encoded as the client of the tunnel host's control socket encodes it) and push it
// (the provider message). Nothing is sent: a seam of the bench's own does the encoding the
// socket client does and answers at once. With 100, 1,000 and 10,000 routes per event, beside
// a plain Boost.JSON serialisation of the same record in the same run. --runs N alternates the
// two N times and prints medians with their minimum and maximum (ratios taken within each
// run), and the machine's load. Targets: 10,000 routes within 10 ms and 3x the plain figure.
//
//   bench_settings_push [--runs N]

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/task.h"
#include "app/vpn/vpn_manager.h"
#include "extshared/control_protocol.h"

namespace {

using namespace corvane;
using namespace corvane::app;
using namespace corvane::app::vpn;
namespace asio = boost::asio;
namespace json = boost::json;
using tunnelsettings::TunnelSettings;
using SteadyClock = std::chrono::steady_clock;

// Saves and messages cost what the socket client's encoding costs; the host is not asked.
class BenchConfigurations final : public TunnelConfigurations {
 public:
  struct Manager final : TunnelManager, TunnelConnection {
    explicit Manager(BenchConfigurations* o)
        : TunnelManager(ProviderKind::kPacketTunnel), owner(o) {}
    asio::awaitable<base::Error> Save() override {
      extshared::ControlRequest req;
      req.command = extshared::ControlRequest::Command::kSave;
      req.configuration = configuration;
      owner->sent += extshared::EncodeControlRequest(req).size();
      if (configuration.identifier.empty()) configuration.identifier = "bench";
      owner->saved = configuration;
      co_return base::Error();
    }
    asio::awaitable<base::Error> LoadFromPreferences() override {
      configuration = owner->saved;
      co_return base::Error();
    }
    asio::awaitable<base::Error> RemoveFromPreferences() override { co_return base::Error(); }
    TunnelConnection& Connection() override { return *this; }
    VPNStatus Status() const override {
      return configuration.identifier.empty() ? VPNStatus::kInvalid : VPNStatus::kConnected;
    }
    base::Error StartTunnel(std::map<std::string, std::string>) override { return {}; }
    void StopVPNTunnel() override {}
    asio::awaitable<base::Result<std::string>> SendProviderMessage(std::string message) override {
      owner->sent += ("message\n" + message).size();
      co_return std::string("ok");
    }
    BenchConfigurations* owner;
  };

  asio::awaitable<base::Result<Managers>> LoadAll(ProviderKind) override { co_return Managers{}; }
  std::shared_ptr<TunnelManager> MakeEmpty(ProviderKind) override {
    return std::make_shared<Manager>(this);
  }
  Registration ObserveStatus(std::function<void(TunnelConnection&)>) override { return nullptr; }
  Registration ObserveConfigurationChanges(std::function<void()>) override { return nullptr; }

  TunnelConfiguration saved;
  std::size_t sent = 0;
};

// n routes, distinct per variant, with the DNS part a signed-in device has.
TunnelSettings Record(int n, int variant) {
  TunnelSettings s;
  s.vpn_address = "100.64.3.7/10";
  s.routes.reserve(n);
  for (int i = 0; i < n; ++i) {
    s.routes.push_back("10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                       ".0/24");
  }
  s.routes.push_back("192.168." + std::to_string(variant) + ".0/24");
  s.dns = TunnelSettings::DNSSettings{
      {"100.127.53.53"}, {"corp.example"}, {"corp.example", "internal.example"}, "me.corp.example"};
  return s;
}

// The same record as a Boost.JSON value, serialised: the yardstick.
std::size_t PlainSerialise(const TunnelSettings& s) {
  json::object o;
  o["vpnAddress"] = s.vpn_address;
  json::array routes;
  routes.reserve(s.routes.size());
  for (const auto& r : s.routes) routes.emplace_back(r);
  o["routes"] = std::move(routes);
  json::object dns;
  json::array servers, search, match;
  for (const auto& v : s.dns->servers) servers.emplace_back(v);
  for (const auto& v : s.dns->search_domains) search.emplace_back(v);
  for (const auto& v : s.dns->match_domains) match.emplace_back(v);
  dns["servers"] = std::move(servers);
  dns["searchDomains"] = std::move(search);
  dns["matchDomains"] = std::move(match);
  dns["selfName"] = *s.dns->self_name;
  o["dns"] = std::move(dns);
  return json::serialize(o).size();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Fn>
double MeanMs(Fn fn, int calls) {
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < calls; ++i) fn(i);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count() / calls;
}

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_settings_push [--runs N]\n");
      return 2;
    }
  }
  asio::io_context io;
  auto host = std::make_shared<BenchConfigurations>();
  auto vpn = VPNManager::Create({.executor = io.get_executor(),
                                 .configurations = host,
                                 .shared_folder = "/nonexistent",
                                 .no_saved_configs = true});
  auto run_task = [&](std::function<asio::awaitable<void>()> body) {
    MainTask::Start(io.get_executor(), std::move(body));
    RunUntilIdle(io);
  };
  // A full tunnel of this service runs: every event is persisted and pushed.
  run_task([&]() -> asio::awaitable<void> {
    co_await vpn->Connect("100.64.3.7/10", Record(1, 0), false);
  });

  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto add = [&](const std::string& name, double value) {
    if (!figures.contains(name)) order.push_back(name);
    figures[name].push_back(value);
  };
  std::size_t sink = 0;
  for (int n : {100, 1000, 10000}) {
    const std::vector<TunnelSettings> records = {Record(n, 1), Record(n, 2)};
    const int calls = n >= 10000 ? 20 : 100;
    // Each event differs from the one before, as the daemon's do.
    auto handle = [&](int i) {
      const TunnelSettings& s = records[i % 2];
      run_task([&]() -> asio::awaitable<void> { co_await vpn->ApplyTunnelSettings(s); });
    };
    auto plain = [&](int i) { sink += PlainSerialise(records[i % 2]); };
    handle(0);  // warm: the allocator's pools, the first write
    plain(0);
    const std::string tag = std::to_string(n >= 1000 ? n / 1000 : n) + (n >= 1000 ? "k" : "");
    for (int run = 0; run < runs; ++run) {
      double h = 0, p = 0;
      if (run % 2 == 0) {
        h = MeanMs(handle, calls);
        p = MeanMs(plain, calls);
      } else {
        p = MeanMs(plain, calls);
        h = MeanMs(handle, calls);
      }
      add("settings_event_" + tag + "_routes_ms", h);
      add("plain_json_" + tag + "_routes_ms", p);
      add("settings_event_" + tag + "_over_plain", h / p);
    }
  }
  if (host->sent == 0 || sink == 0) std::printf("# nothing was encoded\n");
  for (const auto& name : order) {
    const auto& v = figures[name];
    const bool ratio = !name.ends_with("_ms");
    std::printf(ratio ? "%s=%.2f x" : "%s=%.3f ms", name.c_str(), Median(v));
    if (runs > 1) {
      std::printf(ratio ? " min=%.2f max=%.2f runs=%d" : " min=%.3f max=%.3f runs=%d",
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                  runs);
    }
    std::printf("\n");
  }
  std::printf("settings_event_10k_routes_target_ms=10 ms\n");
  std::printf("settings_event_10k_over_plain_target=3 x\n");
  std::printf("load=%s\n", Load().c_str());
  return 0;
}
