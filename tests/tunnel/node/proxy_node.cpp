// Test helper: the daemon's tunnel-mode side on its own. Serves ext_ctrl.sock with the packet
// proxy (and flow_id.sock with the flow-identity listener), until SIGINT or SIGTERM.
//
//   proxy_node --ctrl <path> [--config <config.json>] [--dns-stub] [--flow-id <path>]
//              [--latency-interval S]
//
// Standard output, one line per event: "state <state> <mode> [<error>]", "devices <ms>
// <rows>" (the steady clock's milliseconds when the rows came, and a JSON array; every second
// while an engine runs), "stopped ok" or "stopped <error>". --latency-interval makes the
// engines probe latency every S seconds instead of 15. Log
// lines go to standard error. Commands on standard input, each answered by one line:
// "config <config.json>" and "noconfig" ("ok"), "dns on" and "dns off" ("ok"), "engine"
// ("yes" or "no"), "probe <key hex> <count>" ("ok" and the round-trip times in ms, or "error
// <text>"), "apptraffic" (a JSON array of the per-application rows), "sweep" ("ok <identities
// left>").

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "peer/config.h"
#include "svclog/svclog.h"
#include "tunnel/flow_identity.h"
#include "tunnel/node/dns_stub.h"
#include "tunnel/packet_proxy.h"

using namespace corvane;

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Rows(const std::vector<tunnel::PeerStatus>& rows) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Member("key", r.public_key_hex).Member("name", r.name).Member("ip", r.ip_address);
    w.Member("local", r.is_local_device).Member("online", r.is_online);
    w.Member("tx", r.tx_bytes).Member("rx", r.rx_bytes);
    w.Member("txRate", r.tx_rate).Member("rxRate", r.rx_rate).Member("mode", r.connection_mode);
    if (r.latency_ms) w.Member("latency", *r.latency_ms);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string AppRows(const std::vector<tunnel::AppTraffic>& rows) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Member("app", r.app_bundle_id).Member("proto", r.proto).Member("addr", r.remote_addr);
    w.Member("port", r.remote_port).Member("host", r.remote_host);
    w.Member("connections", r.connections).Member("tx", r.tx_bytes).Member("rx", r.rx_bytes);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

base::Result<peer::Config> LoadConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  return peer::ParseConfig(*text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ctrl, config_path, flow_id;
  bool dns_stub = false;
  int latency_interval = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ctrl" && i + 1 < argc) {
      ctrl = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "--flow-id" && i + 1 < argc) {
      flow_id = argv[++i];
    } else if (arg == "--dns-stub") {
      dns_stub = true;
    } else if (arg == "--latency-interval" && i + 1 < argc) {
      latency_interval = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "proxy_node: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (ctrl.empty()) {
    std::fprintf(
        stderr,
        "usage: proxy_node --ctrl <path> [--config <file>] [--dns-stub] [--flow-id <path>]\n");
    return 2;
  }
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const tunnel::DNSResponder stub =
      tunnel::RespondNow([](const base::Context&, std::span<const std::uint8_t> q) {
        return testnode::StubAnswer(q);
      });
  // The daemon's event loop: control connections, relay connections and DNS answers.
  auto runtime = base::Runtime::Start();
  if (!runtime) {
    base::log::Error("proxy_node.runtime_failed", {{"err", runtime.error()}});
    return 1;
  }
  base::Runtime& rt = **runtime;
  auto proxy = tunnel::NewPacketProxy(
      rt, ctrl,
      [](std::string_view state, std::string_view mode, const base::Error& err) {
        std::string line =
            "state " + std::string(state) + " " + (mode.empty() ? "-" : std::string(mode));
        if (err) line += " " + err.Message();
        Say(line);
      },
      [](const std::vector<tunnel::PeerStatus>& rows) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        Say("devices " + std::to_string(ms.count()) + " " + Rows(rows));
      },
      tunnel::NewDataPlaneArbiter());
  if (dns_stub) proxy->SetDNSResponder(stub);
  // Its engines ask no STUN server beyond what a test names.
  tunnel::EngineOptions options;
  options.fallback_stun_servers = std::vector<std::string>{};
  if (latency_interval > 0) options.latency_interval = std::chrono::seconds(latency_interval);
  proxy->SetEngineOptions(std::move(options));
  if (!config_path.empty()) {
    auto cfg = LoadConfig(config_path);
    if (!cfg) {
      base::log::Error("proxy_node.config_failed", {{"err", cfg.error()}});
      return 1;
    }
    proxy->SetConfig(std::move(*cfg));
  }
  auto registry = tunnel::NewFlowIdentityRegistry();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread run([&, c = ctx] {
    result = proxy->Run(c);
    Say(result ? "stopped " + result.Message() : "stopped ok");
    ::kill(::getpid(), SIGTERM);
  });
  std::thread flows;
  if (!flow_id.empty()) {
    flows = std::thread([&, c = ctx] {
      tunnel::FlowIdentityListener listener(rt, flow_id, registry);
      if (base::Error err = listener.Run(c))
        base::log::Warn("tunnel.flow_identity.run_failed", {{"err", err}});
    });
  }

  std::thread commands([proxy, registry, stub] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.rfind("config ", 0) == 0) {
        auto cfg = LoadConfig(line.substr(7));
        if (!cfg) {
          Say("error " + cfg.error().Message());
          continue;
        }
        proxy->SetConfig(std::move(*cfg));
        Say("ok");
      } else if (line == "noconfig") {
        proxy->SetConfig(std::nullopt);
        Say("ok");
      } else if (line == "dns on" || line == "dns off") {
        proxy->SetDNSResponder(line == "dns on" ? stub : tunnel::DNSResponder{});
        Say("ok");
      } else if (line == "engine") {
        Say(proxy->CurrentEngine() ? "yes" : "no");
      } else if (line.rfind("probe ", 0) == 0) {
        std::istringstream in(line.substr(6));
        std::string key;
        int count = 1;
        in >> key >> count;
        auto engine = proxy->CurrentEngine();
        if (!engine) {
          Say("error no engine");
          continue;
        }
        auto got = engine->ProbePeer(base::Context::Background(), key, count);
        if (!got) {
          Say("error " + got.error().Message());
          continue;
        }
        std::string out = "ok";
        for (double ms : *got) out += " " + base::FormatFloat(ms, 'f', 3);
        Say(out);
      } else if (line == "apptraffic") {
        auto engine = proxy->CurrentEngine();
        Say(AppRows(engine ? tunnel::JoinAppTraffic(engine->ActiveFlows(), registry->Snapshot())
                           : std::vector<tunnel::AppTraffic>{}));
      } else if (line == "sweep") {
        std::optional<std::unordered_set<tunnel::PeerFlowKey>> live;
        if (auto engine = proxy->CurrentEngine()) live = engine->SweepFlowStats();
        registry->Sweep(live, std::chrono::seconds(90));
        Say("ok " + std::to_string(registry->Size()));
      } else {
        Say("error unknown command");
      }
    }
  });
  commands.detach();  // blocked on standard input; the process ends after the run

  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  run.join();
  if (flows.joinable()) flows.join();
  std::fflush(stdout);
  std::_Exit(result ? 1 : 0);
}
