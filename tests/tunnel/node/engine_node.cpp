// Test helper: one tunnel engine run from a configuration file in the engine's JSON form, on a
// TUN of its own (the engine's Start) or on a TUN descriptor it inherited (StartWithTUN),
// until SIGINT or SIGTERM.
//
//   engine_node <config.json> [--fd N] [--dns-stub] [--manual-clock] [--presence-interval S]
//               [--endpoint-watch-interval S] [--fallback-interval S]
//
// Standard output, one line per event: "state <state> <mode> [<error>]", "category
// <category>" after an error that has one, "listen_port <port>", "devices <rows>",
// "challenge <resource id> <reason>" when a resource-authentication challenge fires,
// "endpoint <addr:port>" when the public endpoint changes, and "stopped ok" or
// "stopped <error>" when the run returns. Log lines go to standard error.
// Commands on standard input, each answered by one line: "reconfigure <peers.json>" ("ok" or
// "error <text>"), "count" (peers), "prefixes" (tunnel prefixes, space-separated), "port",
// "filter <rules.json>" (an array of {"srcIPs", "dstPorts": [{"resourceId", "net", "ports",
// "proto"}]}; "ok" or "error <text>"), "nofilter", "access <targets.json>" (an array of
// {"resourceId", "reason", "prefix", "port", "granted"}), "challenges <list.json>" (an array
// of {"resourceId", "resourceName", "routePrefix", "reason"}), "grant <src> <dst> <resource>",
// "sweep" ("ok <flows that stay>"), "harvest" (one JSON object: the traffic window, the
// connection events and their truncated count, the access log, and what the connection
// observer heard since the last harvest), "advance <seconds>" (only with --manual-clock:
// moves the statistics' wall clock and the grants' clock forward), "stun <host:port>" (the
// network map's STUN server; "ok"), "discover <server>..." (the mapping of the WireGuard
// socket: "mapped <addr:port>" or "error <text>"), "infra <relay> <stun> <ticket>" ("-" for an
// empty value), "relaymap <file.json>" ({"relay_map": the network map's relay map, "homes":
// {hex key: {"region", "node"}}}), "relayed" (the hex keys of the peers bound to a relay,
// space-separated), "homeregion <code>" ("-" for none), "presence" (the endpoints of the
// home-relay presence and of its grace binding: "<presence> <grace>", "-" for none),
// "presence_advance <seconds>" (moves the presence clock forward, so a grace period can end
// without waiting for it), "migration_advance <seconds>" (moves the clock of the path health
// checks and of the migration back to direct paths forward: their delays, windows and
// back-offs pass without waiting for them).
//
// --presence-interval runs the home-relay presence tick every S seconds instead of 30;
// --endpoint-watch-interval probes the public endpoint every S seconds instead of 60;
// --fallback-interval runs the relay-fallback pass S seconds after the start and every S
// seconds after that, instead of 30.
//
// --dns-stub answers overlay DNS: "big.test" gets an answer too large for one packet,
// "silent.test" gets none, any other name an A record 100.100.100.100.

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "agent/netmap.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/timer.h"
#include "filter/filter.h"
#include "peer/config.h"
#include "svclog/svclog.h"
#include "tunnel/engine.h"
#include "tunnel/node/dns_stub.h"
#include "wireguard/tun/native_tun.h"

using namespace corvane;

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Keeps what the engine's connection observer hears, for the next harvest.
class Observed final : public tunnel::ConnectionObserver {
 public:
  struct Entry {
    std::string kind;
    tunnel::ConnectionEvent event;
    tunnel::BlockedFlow blocked;
    tunnel::AccessAttempt attempt;
  };
  void ConnectionEstablished(tunnel::ConnectionEvent e) override {
    Add({"established", std::move(e), {}, {}});
  }
  void ConnectionClosed(tunnel::ConnectionEvent e) override {
    Add({"closed", std::move(e), {}, {}});
  }
  void ConnectionBlocked(tunnel::BlockedFlow b) override { Add({"blocked", {}, std::move(b), {}}); }
  void AccessAttempted(tunnel::AccessAttempt a) override { Add({"attempt", {}, {}, std::move(a)}); }
  std::vector<Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  void Add(Entry e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Entry> entries_;
};

void WriteEvent(base::JsonWriter& w, const tunnel::ConnectionEvent& e) {
  w.BeginObject();
  w.Member("id", e.id).Member("proto", e.proto).Member("direction", tunnel::String(e.direction));
  w.Member("remote", base::AddrPort(e.remote_addr, e.remote_port).String());
  w.Member("local", base::AddrPort(e.local_addr, e.local_port).String());
  w.Member("tx", e.tx_bytes).Member("rx", e.rx_bytes).Member("failed", e.failed);
  w.Member("ended", e.ended_at != base::SystemTime{}).Member("peer", e.path.peer_key_hex);
  w.EndObject();
}

void WriteBlocked(base::JsonWriter& w, const tunnel::BlockedFlow& b) {
  w.BeginObject();
  w.Member("id", b.id).Member("proto", b.proto);
  w.Member("src", base::AddrPort(b.src_addr, b.src_port).String());
  w.Member("dst", base::AddrPort(b.dst_addr, b.dst_port).String());
  w.Member("packets", b.packets).Member("bytes", b.bytes).Member("peer", b.path.peer_key_hex);
  w.EndObject();
}

void WriteAttempt(base::JsonWriter& w, const tunnel::AccessAttempt& a) {
  w.BeginObject();
  w.Member("id", a.id).Member("resource", a.resource_id).Member("reason", a.reason);
  w.Member("proto", a.proto).Member("dst", base::AddrPort(a.dst_addr, a.dst_port).String());
  w.Member("packets", a.packets).Member("bytes", a.bytes).Member("peer", a.path.peer_key_hex);
  w.EndObject();
}

std::string Harvest(tunnel::Engine& engine, Observed& observed) {
  base::JsonWriter w;
  w.BeginObject();
  auto window = engine.HarvestTrafficWindow().value_or(tunnel::TrafficWindow{});
  w.Key("window").BeginObject();
  w.Member("tx", window.tx_bytes)
      .Member("rx", window.rx_bytes)
      .Member("sessions", window.sessions_started);
  w.EndObject();
  auto events = engine.HarvestConnectionEvents().value_or(tunnel::Engine::ConnectionEvents{});
  w.Key("events").BeginArray();
  for (const auto& e : events.events) WriteEvent(w, e);
  w.EndArray();
  w.Member("truncated", events.truncated);
  tunnel::AccessLog log = engine.HarvestAccessLog();
  w.Key("blocked").BeginArray();
  for (const auto& b : log.blocked) WriteBlocked(w, b);
  w.EndArray();
  w.Key("attempts").BeginArray();
  for (const auto& a : log.attempts) WriteAttempt(w, a);
  w.EndArray();
  w.Key("observed").BeginArray();
  for (const auto& o : observed.Take()) {
    w.BeginObject();
    w.Member("kind", o.kind);
    if (o.kind == "blocked") {
      w.Key("record");
      WriteBlocked(w, o.blocked);
    } else if (o.kind == "attempt") {
      w.Key("record");
      WriteAttempt(w, o.attempt);
    } else {
      w.Key("record");
      WriteEvent(w, o.event);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

base::Result<boost::json::array> ReadArray(const std::string& path) {
  auto body = base::ReadFile(path);
  if (!body) return body.error();
  auto v = base::ParseJson(*body);
  if (!v) return v.error();
  auto a = base::AsArray(*v);
  if (!a) return a.error();
  return **a;
}

std::string Str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

base::Error ApplyFilter(tunnel::Engine& engine, const std::string& path) {
  auto arr = ReadArray(path);
  if (!arr) return arr.error();
  std::vector<filter::RuleSpec> specs;
  for (const auto& v : *arr) {
    const auto& o = v.as_object();
    filter::RuleSpec spec;
    for (const auto& s : o.at("srcIPs").as_array()) spec.src_ips.emplace_back(s.as_string());
    for (const auto& d : o.at("dstPorts").as_array()) {
      const auto& dm = d.as_object();
      spec.dst_ports.push_back(
          {Str(dm, "resourceId"), Str(dm, "net"), Str(dm, "ports"), Str(dm, "proto")});
    }
    specs.push_back(std::move(spec));
  }
  auto [rules, errs] = filter::ParseRules(specs);
  if (!errs.empty()) return base::Error::Join(errs);
  engine.SetPacketFilter(filter::New(std::move(rules)));
  return {};
}

base::Error ApplyTargets(tunnel::Engine& engine, const std::string& path) {
  auto arr = ReadArray(path);
  if (!arr) return arr.error();
  std::vector<tunnel::AccessLockTarget> targets;
  for (const auto& v : *arr) {
    const auto& o = v.as_object();
    auto prefix = base::ParsePrefix(Str(o, "prefix"));
    if (!prefix) return prefix.error();
    std::uint16_t port = 0;
    if (auto it = o.find("port"); it != o.end())
      port = static_cast<std::uint16_t>(it->value().to_number<int>());
    bool granted = false;
    if (auto it = o.find("granted"); it != o.end()) granted = it->value().as_bool();
    targets.push_back({Str(o, "resourceId"), Str(o, "reason"), *prefix, port, granted});
  }
  engine.SetAccessLockTargets(targets);
  return {};
}

base::Error ApplyChallenges(tunnel::Engine& engine, const std::string& path) {
  auto arr = ReadArray(path);
  if (!arr) return arr.error();
  std::vector<tunnel::ResourceAuthenticationChallenge> list;
  for (const auto& v : *arr) {
    const auto& o = v.as_object();
    list.push_back(
        {Str(o, "resourceId"), Str(o, "resourceName"), Str(o, "routePrefix"), Str(o, "reason")});
  }
  engine.SetResourceAuthenticationChallenges(list);
  return {};
}

base::Error ApplyRelayMap(tunnel::Engine& engine, const std::string& path) {
  auto body = base::ReadFile(path);
  if (!body) return body.error();
  auto v = base::ParseJson(*body);
  if (!v) return v.error();
  const auto& o = v->as_object();
  std::string line = "{\"relay_map\":" + boost::json::serialize(o.at("relay_map")) + "}";
  auto decoded = agent::DecodeNetMapLine(line);
  if (!decoded) return decoded.error();
  std::shared_ptr<const agent::NetMapRelayMap> map;
  if (decoded->frame.relay_map)
    map = std::make_shared<const agent::NetMapRelayMap>(*decoded->frame.relay_map);
  std::unordered_map<std::string, tunnel::PeerRelayHome> homes;
  if (auto it = o.find("homes"); it != o.end()) {
    for (const auto& [key, home] : it->value().as_object()) {
      homes[std::string(key)] = {Str(home.as_object(), "region"), Str(home.as_object(), "node")};
    }
  }
  engine.SetRelayMap(map, homes);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_node <config.json> [--fd N] [--dns-stub]\n");
    return 2;
  }
  int fd = -1;
  bool dns_stub = false;
  bool manual_clock = false;
  int presence_interval = 0;
  int endpoint_watch_interval = 0;
  int fallback_interval = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fd" && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else if (arg == "--dns-stub") {
      dns_stub = true;
    } else if (arg == "--manual-clock") {
      manual_clock = true;
    } else if (arg == "--presence-interval" && i + 1 < argc) {
      presence_interval = std::atoi(argv[++i]);
    } else if (arg == "--endpoint-watch-interval" && i + 1 < argc) {
      endpoint_watch_interval = std::atoi(argv[++i]);
    } else if (arg == "--fallback-interval" && i + 1 < argc) {
      fallback_interval = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "engine_node: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  base::log::SetDefault(svclog::NewHandler(STDERR_FILENO, base::LogLevel::kDebug));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto text = base::ReadFile(argv[1]);
  if (!text) {
    base::log::Error("engine_node.config_failed", {{"err", text.error()}});
    return 1;
  }
  auto parsed = peer::ParseConfig(*text);
  if (!parsed) {
    base::log::Error("engine_node.config_failed", {{"err", parsed.error()}});
    return 1;
  }
  peer::Config cfg = std::move(*parsed);

  // The daemon's event loop: the engine's relay connections and DNS answers run on it.
  auto runtime = base::Runtime::Start();
  if (!runtime) {
    base::log::Error("engine_node.runtime_failed", {{"err", runtime.error()}});
    return 1;
  }
  // The statistics' wall clock runs this far ahead of the real one; the grants' clock moves
  // only when told to.
  auto skew = std::make_shared<std::atomic<std::int64_t>>(0);
  auto grant_clock = std::make_shared<base::ManualClock>();
  auto grant_queue = std::make_shared<base::TimerQueue>(*grant_clock);
  tunnel::EngineOptions options;
  // Only the STUN servers a test names ("infra") are ever asked.
  options.fallback_stun_servers = std::vector<std::string>{};
  if (manual_clock) {
    options.stats_clock = [skew] {
      return std::chrono::system_clock::now() + std::chrono::seconds(skew->load());
    };
    options.grant_queue = grant_queue.get();
  }
  // The presence clock runs this far ahead of the monotonic one.
  auto presence_skew = std::make_shared<std::atomic<std::int64_t>>(0);
  options.presence_clock = [presence_skew] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(presence_skew->load());
  };
  // The path clock likewise.
  auto migration_skew = std::make_shared<std::atomic<std::int64_t>>(0);
  options.migration_clock = [migration_skew] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(migration_skew->load());
  };
  if (presence_interval > 0) options.presence_interval = std::chrono::seconds(presence_interval);
  if (fallback_interval > 0) {
    options.relay_fallback_first = options.relay_fallback_interval =
        std::chrono::seconds(fallback_interval);
  }
  if (endpoint_watch_interval > 0)
    options.endpoint_watch_interval = std::chrono::seconds(endpoint_watch_interval);
  auto engine = tunnel::Engine::New(
      **runtime, cfg,
      [](std::string_view state, std::string_view mode, const base::Error& err) {
        std::string line =
            "state " + std::string(state) + " " + (mode.empty() ? "-" : std::string(mode));
        if (err) line += " " + err.Message();
        Say(line);
        if (err && !tunnel::CategoryOf(err).empty()) Say("category " + tunnel::CategoryOf(err));
      },
      [](const std::vector<tunnel::PeerStatus>& rows) {
        Say("devices " + std::to_string(rows.size()));
      },
      std::move(options));
  engine->SetListenPortChangeCallback(
      [](std::uint16_t port) { Say("listen_port " + std::to_string(port)); });
  auto observed = std::make_shared<Observed>();
  engine->SetConnectionObserver(observed);
  engine->SetResourceAuthenticationHandler([](const tunnel::ResourceAuthenticationChallenge& c) {
    Say("challenge " + c.resource_id + " " + c.reason);
  });
  engine->SetEndpointChangeCallback([](base::AddrPort ep) { Say("endpoint " + ep.String()); });
  if (dns_stub) {
    engine->SetDNSResponder(
        tunnel::RespondNow([](const base::Context&, std::span<const std::uint8_t> q) {
          return testnode::StubAnswer(q);
        }));
  }

  std::shared_ptr<wireguard::tun::Device> given;
  if (fd >= 0) {
    auto dev = wireguard::tun::CreateTUNFromFile(fd, tunnel::kTunnelMTU);
    if (!dev) {
      base::log::Error("engine_node.tun_failed", {{"err", dev.error()}});
      return 1;
    }
    given = std::move(*dev);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread run([&, c = ctx] {
    result = given ? engine->StartWithTUN(c, given) : engine->Start(c);
    Say(result ? "stopped " + result.Message() : "stopped ok");
    // A run that ends by itself ends the program too.
    ::kill(::getpid(), SIGTERM);
  });

  std::thread commands(
      [engine, observed, skew, grant_clock, manual_clock, presence_skew, migration_skew] {
        std::string line;
        while (std::getline(std::cin, line)) {
          if (line.rfind("reconfigure ", 0) == 0) {
            auto body = base::ReadFile(line.substr(12));
            if (!body) {
              Say("error " + body.error().Message());
              continue;
            }
            auto peers = peer::ParsePeers(*body);
            if (!peers) {
              Say("error " + peers.error().Message());
              continue;
            }
            base::Error err = engine->ReconfigurePeers(*peers);
            Say(err ? "error " + err.Message() : "ok");
          } else if (line == "count") {
            Say(std::to_string(engine->ActivePeerCount()));
          } else if (line == "prefixes") {
            std::string out;
            for (const base::Prefix& p : engine->TunnelPrefixes())
              out += (out.empty() ? "" : " ") + p.String();
            Say(out);
          } else if (line == "port") {
            Say(std::to_string(engine->ListenPort()));
          } else if (line.rfind("filter ", 0) == 0) {
            base::Error err = ApplyFilter(*engine, line.substr(7));
            Say(err ? "error " + err.Message() : "ok");
          } else if (line == "nofilter") {
            engine->SetPacketFilter(nullptr);
            Say("ok");
          } else if (line.rfind("access ", 0) == 0) {
            base::Error err = ApplyTargets(*engine, line.substr(7));
            Say(err ? "error " + err.Message() : "ok");
          } else if (line.rfind("challenges ", 0) == 0) {
            base::Error err = ApplyChallenges(*engine, line.substr(11));
            Say(err ? "error " + err.Message() : "ok");
          } else if (line.rfind("grant ", 0) == 0) {
            std::istringstream in(line.substr(6));
            std::string src, dst, resource;
            in >> src >> dst >> resource;
            auto s = base::ParseAddr(src);
            auto d = base::ParseAddr(dst);
            if (!s || !d) {
              Say("error bad address");
              continue;
            }
            engine->GrantResolved(*s, std::span(&*d, 1), std::span(&resource, 1));
            Say("ok");
          } else if (line.rfind("infra ", 0) == 0) {
            std::istringstream in(line.substr(6));
            std::string relay_ep, stun, ticket;
            in >> relay_ep >> stun >> ticket;
            auto value = [](const std::string& v) { return v == "-" ? std::string() : v; };
            engine->UpdateInfra(value(relay_ep), value(stun), value(ticket));
            Say("ok");
          } else if (line.rfind("relaymap ", 0) == 0) {
            base::Error err = ApplyRelayMap(*engine, line.substr(9));
            Say(err ? "error " + err.Message() : "ok");
          } else if (line == "relayed") {
            std::string out;
            for (const std::string& hex : engine->RelayedPeers())
              out += (out.empty() ? "" : " ") + hex;
            Say(out.empty() ? "-" : out);
          } else if (line.rfind("homeregion ", 0) == 0) {
            const std::string code = line.substr(11);
            engine->SetHomeRegion(code == "-" ? std::string() : code);
            Say("ok");
          } else if (line == "presence") {
            auto value = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
            const tunnel::HomeRelayPresence presence = engine->HomeRelayPresenceEndpoints();
            Say(value(presence.endpoint) + " " + value(presence.grace_endpoint));
          } else if (line.rfind("presence_advance ", 0) == 0) {
            presence_skew->fetch_add(std::atoi(line.c_str() + 17));
            Say("ok");
          } else if (line.rfind("migration_advance ", 0) == 0) {
            migration_skew->fetch_add(std::atoi(line.c_str() + 18));
            Say("ok");
          } else if (line == "sweep") {
            Say("ok " + std::to_string(engine->SweepFlowStats().size()));
          } else if (line == "harvest") {
            Say(Harvest(*engine, *observed));
          } else if (line.rfind("advance ", 0) == 0 && manual_clock) {
            const int seconds = std::atoi(line.c_str() + 8);
            skew->fetch_add(seconds);
            grant_clock->Advance(std::chrono::seconds(seconds));
            Say("ok");
          } else if (line.rfind("stun ", 0) == 0) {
            engine->UpdateInfra("", line.substr(5), "");
            Say("ok");
          } else if (line.rfind("discover ", 0) == 0) {
            std::vector<std::string> servers;
            std::istringstream words(line.substr(9));
            for (std::string w; words >> w;) servers.push_back(w);
            auto [ctx, cancel] =
                base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
            auto ep = engine->DiscoverMappedEndpoint(ctx, servers);
            cancel();
            Say(ep ? "mapped " + ep->String() : "error " + ep.error().Message());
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
  std::fflush(stdout);
  std::_Exit(result ? 1 : 0);
}
